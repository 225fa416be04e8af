// The controllers of a hosted session: joining, replacing, leaving, promotion.
#include "session/host/ControllerList.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

namespace {

using Kind = ControllerList::Removal::Kind;

// Writes each controller as peer/call, adding /v when it is view-only, and joins them with spaces.
// The order is that of the list passed in, so all() puts the primary first.
QString ids(const QList<ControllerPeer>& list) {
    QStringList out;
    for (const ControllerPeer& c : list)
        out << c.peerId + QLatin1Char('/') + c.callId +
                   (c.viewOnly ? QStringLiteral("/v") : QString());
    return out.join(QLatin1Char(' '));
}

// P primary (c-P, view-only), Q and R extras.
void addThree(ControllerList& l) {
    // The constructor takes only the primary's peer and call ids, so its view-only flag is set
    // here. Passing nullptr as the count pointer asks for no count back.
    l.setPrimaryViewOnly(true);
    l.add({QStringLiteral("Q"), QStringLiteral("c-Q"), true}, nullptr);
    l.add({QStringLiteral("R"), QStringLiteral("c-R"), false}, nullptr);
}

}  // namespace

class TestControllerList : public QObject {
    Q_OBJECT
private slots:
    void remove_data();
    void remove();
    void promotionOnlyOfAnExtraThatMayLead_data();
    void promotionOnlyOfAnExtraThatMayLead();
    void atMostThreeExtras();
    void secondCallOfAnExtraReplacesItsEntry();
    void hasByCallOrPeer();
};

void TestControllerList::remove_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("callId");
    // The kind is stored as an int so the enum can sit in a QTest column.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("after");

    QTest::newRow("extra by call id") << ""
                                      << "c-R" << int(Kind::Extra) << "R"
                                      << "P/c-P/v Q/c-Q/v";
    QTest::newRow("extra by peer id") << "Q"
                                      << "" << int(Kind::Extra) << "Q"
                                      << "P/c-P/v R/c-R";
    // The call id decides when given: Q's peer id with R's call removes R.
    QTest::newRow("call id wins over peer id") << "Q"
                                               << "c-R" << int(Kind::Extra) << "R"
                                               << "P/c-P/v Q/c-Q/v";
    // Removing the primary promotes Q, the first extra. Q keeps its view-only flag, so the
    // promoted primary can be view-only.
    QTest::newRow("primary promotes first extra") << ""
                                                  << "c-P" << int(Kind::Promoted) << "P"
                                                  << "Q/c-Q/v R/c-R";
    QTest::newRow("primary by peer id") << "P"
                                        << "" << int(Kind::Promoted) << "P"
                                        << "Q/c-Q/v R/c-R";
    // Peer P is in the list, but the unknown call id decides, so nothing is removed.
    QTest::newRow("unknown call") << "P"
                                  << "c-Z" << int(Kind::None) << ""
                                  << "P/c-P/v Q/c-Q/v R/c-R";
    QTest::newRow("unknown peer") << "X"
                                  << "" << int(Kind::None) << ""
                                  << "P/c-P/v Q/c-Q/v R/c-R";
    // With both ids empty, nothing matches.
    QTest::newRow("nothing named") << ""
                                   << "" << int(Kind::None) << ""
                                   << "P/c-P/v Q/c-Q/v R/c-R";
}

void TestControllerList::remove() {
    QFETCH(QString, peer);
    QFETCH(QString, callId);
    QFETCH(int, kind);
    QFETCH(QString, left);
    QFETCH(QString, after);
    // Each row starts from a fresh list, so earlier removals do not carry over.
    ControllerList l(QStringLiteral("P"), QStringLiteral("c-P"));
    addThree(l);
    const ControllerList::Removal r = l.remove(peer, callId);
    QCOMPARE(int(r.kind), kind);
    QCOMPARE(r.leftPeer, left);
    QCOMPARE(ids(l.all()), after);
}

void TestControllerList::promotionOnlyOfAnExtraThatMayLead_data() {
    QTest::addColumn<QStringList>("mayLead");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("after");
    // The extras are asked in list order. Q is the first that may lead, so it is promoted and the
    // order stays as it was.
    QTest::newRow("the first") << QStringList{"Q", "R"} << int(Kind::Promoted) << "Q/c-Q/v R/c-R";
    // Q is refused, so R is promoted and moves to the front, and Q stays as an extra after it.
    QTest::newRow("the second, past the first")
        << QStringList{"R"} << int(Kind::Promoted) << "R/c-R Q/c-Q/v";
    // Nobody takes the place: the list stays as it was and the session ends.
    QTest::newRow("none") << QStringList{} << int(Kind::PrimaryAlone) << "P/c-P/v Q/c-Q/v R/c-R";
}

void TestControllerList::promotionOnlyOfAnExtraThatMayLead() {
    QFETCH(QStringList, mayLead);
    QFETCH(int, kind);
    QFETCH(QString, after);
    ControllerList l(QStringLiteral("P"), QStringLiteral("c-P"));
    addThree(l);
    QStringList asked;
    // The callback is given an extra's peer id and answers whether that peer may take the
    // primary's place.
    const ControllerList::Removal r =
        l.remove(QString(), QStringLiteral("c-P"), [&](const QString& peer) {
            asked << peer;
            return mayLead.contains(peer);
        });
    QCOMPARE(int(r.kind), kind);
    QCOMPARE(r.leftPeer, QStringLiteral("P"));
    QCOMPARE(ids(l.all()), after);
    // remaining tracks the extras left after the removal. For example, when Q is promoted, only R
    // stays an extra, so remaining is 1.
    QCOMPARE(r.remaining, l.extraCount());
    QVERIFY(!asked.isEmpty());
    // An extra's own departure does not ask.
    asked.clear();
    // This removes the last extra by peer id alone.
    l.remove(l.extras().last().peerId, QString(), [&](const QString& peer) {
        asked << peer;
        return false;
    });
    QVERIFY(asked.isEmpty());
}

void TestControllerList::atMostThreeExtras() {
    ControllerList l(QStringLiteral("P"), QStringLiteral("c-P"));
    // count starts at -1 so the test can see that add() writes it.
    int count = -1;
    for (const char* id : {"A", "B", "C"})
        QVERIFY(l.add({QString::fromLatin1(id), QStringLiteral("c-") + QLatin1String(id), false},
                      &count));
    QCOMPARE(count, 3);
    // A fourth extra is refused, and the count is written as 3 again.
    QVERIFY(!l.add({QStringLiteral("D"), QStringLiteral("c-D"), false}, &count));
    QCOMPARE(count, 3);
    // takeExtras() returns the extras in the order they joined and leaves none behind.
    QCOMPARE(ids(l.takeExtras()), QStringLiteral("A/c-A B/c-B C/c-C"));
    QCOMPARE(l.extraCount(), 0);
    // The primary alone cannot leave the list: the session ends instead.
    QCOMPARE(int(l.remove(QStringLiteral("P"), QString()).kind), int(Kind::PrimaryAlone));
    // The refused removal leaves P as primary.
    QCOMPARE(l.peerId(), QStringLiteral("P"));
}

void TestControllerList::secondCallOfAnExtraReplacesItsEntry() {
    ControllerList l(QStringLiteral("P"), QStringLiteral("c-P"));
    addThree(l);
    // A fills the third and last extra place.
    l.add({QStringLiteral("A"), QStringLiteral("c-A"), false}, nullptr);
    int count = 0;
    // A new call from Q succeeds even with all three places taken. The count stays 3, Q keeps its
    // first place, and it takes the new view-only flag, which is false here.
    QVERIFY(l.add({QStringLiteral("Q"), QStringLiteral("c-Q2"), false}, &count));
    QCOMPARE(count, 3);
    QCOMPARE(ids(l.extras()), QStringLiteral("Q/c-Q2 R/c-R A/c-A"));
    // The old call is gone with its entry.
    QVERIFY(!l.has(QString(), QStringLiteral("c-Q")));
}

void TestControllerList::hasByCallOrPeer() {
    ControllerList l(QStringLiteral("P"), QStringLiteral("c-P"));
    addThree(l);
    QVERIFY(l.has(QString(), QStringLiteral("c-P")));
    QVERIFY(l.has(QString(), QStringLiteral("c-R")));
    QVERIFY(l.has(QStringLiteral("X"), QStringLiteral("c-Q")));
    // Q is a known peer, but the given call id c-Z matches nothing, so has() is false.
    QVERIFY(!l.has(QStringLiteral("Q"), QStringLiteral("c-Z")));
    // With no call id, the peer id alone decides.
    QVERIFY(l.has(QStringLiteral("Q"), QString()));
    QVERIFY(l.has(QStringLiteral("P"), QString()));
    QVERIFY(!l.has(QString(), QString()));
    QVERIFY(l.isExtra(QStringLiteral("R")));
    QVERIFY(!l.isExtra(QStringLiteral("P")));
}

VEXORA_TEST_MAIN(TestControllerList)
#include "tst_ControllerList.moc"
