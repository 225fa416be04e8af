// The host's control token: requests, releases, departures and promotion, and
// the broadcasts that tell every controller about it.
#include "session/host/HostControl.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

namespace {

using Kind = ControllerList::Removal::Kind;

// "P Q R/v": P the primary, then the extras; "/v" marks a view-only controller.
void fill(ControllerList& list, const QString& setup) {
    // Only the first token's view-only flag is used, because the primary's id and call come from
    // the ControllerList constructor. Each extra gets the call id "c-" plus its id, which the send
    // hook in token() checks.
    const QStringList parts = setup.split(QLatin1Char(' '));
    for (int i = 0; i < parts.size(); ++i) {
        // Takes the id before any slash, so "R/v" yields "R".
        const QString id = parts[i].section(QLatin1Char('/'), 0, 0);
        const bool viewOnly = parts[i].endsWith(QStringLiteral("/v"));
        if (i == 0)
            list.setPrimaryViewOnly(viewOnly);
        else
            list.add({id, QStringLiteral("c-") + id, viewOnly}, nullptr);
    }
}

}  // namespace

class TestHostControl : public QObject {
    Q_OBJECT
private slots:
    void token_data();
    void token();
    void repeatsFollowTheTick();
    void hostInfoGoesToEveryController();
    void holderChangeReleasesOnce();
};

// Each row sets up the controllers, gives the token to `startHolder`, then runs the steps. It then
// gives the holder after the steps, the repeats left pending, the control_state sends the steps
// caused, and the last log line, or "" when nothing was logged. "none" is the holder value when
// nobody holds the token.
void TestHostControl::token_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("startHolder");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<int>("repeats");
    // Sent by the last step: "recipient:holder" for each "control_state".
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("lastLog");

    const QStringList none;
    // A grant broadcasts to every controller, the primary first and then the extras in the order
    // they were added, leaving 3 repeats for the tick.
    QTest::newRow("extra takes the token") << "P Q R"
                                           << "P" << QStringList{"req R"} << "R" << 3
                                           << QStringList{"P:R", "Q:R", "R:R"} << "🎮 控制令牌 → R";
    QTest::newRow("primary takes it back") << "P Q R"
                                           << "R" << QStringList{"req P"} << "P" << 3
                                           << QStringList{"P:P", "Q:P", "R:P"} << "🎮 控制令牌 → P";
    // A request by the current holder changes nothing but still broadcasts and sets the repeats
    // again.
    QTest::newRow("holder asks again: re-broadcast")
        << "P Q"
        << "Q" << QStringList{"req Q"} << "Q" << 3 << QStringList{"P:Q", "Q:Q"} << "🎮 控制令牌 → Q";
    // A view-only requester is refused with a log line and no broadcast, and the holder stays as
    // it was.
    QTest::newRow("view-only extra refused")
        << "P Q R/v"
        << "P" << QStringList{"req R"} << "P" << 0 << none << "🚫 R 是仅查看身份,拒绝其请求控制";
    QTest::newRow("view-only primary refused") << "P/v Q"
                                               << "none" << QStringList{"req P"} << "none" << 0
                                               << none << "🚫 P 是仅查看身份,拒绝其请求控制";
    // Unknown and empty ids are dropped silently: no broadcast and no log line.
    QTest::newRow("unknown requester ignored")
        << "P Q"
        << "P" << QStringList{"req X"} << "P" << 0 << none << "";
    QTest::newRow("empty requester ignored")
        << "P Q"
        << "P" << QStringList{"req "} << "P" << 0 << none << "";
    // Only the holder may release. The token then goes to nobody, not back to the primary.
    QTest::newRow("release by the holder")
        << "P Q"
        << "Q" << QStringList{"rel Q"} << "none" << 3 << QStringList{"P:none", "Q:none"}
        << "🎮 控制令牌 → none";
    QTest::newRow("release by another ignored")
        << "P Q"
        << "Q" << QStringList{"rel P"} << "Q" << 0 << none << "";
    // When the holder leaves, the token goes back to the primary, or to nobody if the primary is
    // view-only. The one who left is not told.
    QTest::newRow("holder leaves: back to the primary")
        << "P Q R"
        << "Q" << QStringList{"leave Q"} << "P" << 3 << QStringList{"P:P", "R:P"}
        << "🎮 控制令牌 → P";
    QTest::newRow("holder leaves, view-only primary: none")
        << "P/v Q"
        << "Q" << QStringList{"leave Q"} << "none" << 3 << QStringList{"P:none"}
        << "🎮 控制令牌 → none";
    QTest::newRow("non-holder leaves: nothing")
        << "P Q R"
        << "Q" << QStringList{"leave R"} << "Q" << 0 << none << "";
    // When the primary leaves while holding, the first extra in order is promoted with 5 repeats.
    // If that extra is view-only, the token goes to nobody rather than on to R.
    QTest::newRow("primary leaves holding: Q promoted with 5")
        << "P Q R"
        << "P" << QStringList{"leave P"} << "Q" << 5 << QStringList{"Q:Q", "R:Q"}
        << "🎮 控制令牌 → Q";
    QTest::newRow("primary leaves holding, Q view-only: none")
        << "P Q/v R"
        << "P" << QStringList{"leave P"} << "none" << 5 << QStringList{"Q:none", "R:none"}
        << "🎮 控制令牌 → none";
    // The primary leaving sends the 5-repeat broadcast even when it did not hold the token, but
    // the holder is unchanged, so nothing is logged.
    QTest::newRow("primary leaves while R holds: R keeps it, 5 repeats")
        << "P Q R"
        << "R" << QStringList{"leave P"} << "R" << 5 << QStringList{"Q:R", "R:R"} << "";
    // A join tells everyone the current state, the newcomer included, without changing the holder.
    QTest::newRow("a join tells everybody, 5 repeats")
        << "P Q"
        << "P" << QStringList{"join S"} << "P" << 5 << QStringList{"P:P", "Q:P", "S:P"} << "";
    // Adding an id already in the list still succeeds and sends the state again, but the list
    // keeps a single entry, so Q is told only once.
    QTest::newRow("a repeated call is told again, no second place")
        << "P Q"
        << "P" << QStringList{"join Q"} << "P" << 5 << QStringList{"P:P", "Q:P"} << "";
}

void TestHostControl::token() {
    QFETCH(QString, setup);
    QFETCH(QString, startHolder);
    QFETCH(QStringList, steps);
    QFETCH(QString, holder);
    QFETCH(int, repeats);
    QFETCH(QStringList, sent);
    QFETCH(QString, lastLog);

    ControllerList list(QStringLiteral("P"), QStringLiteral("c-P"));
    fill(list, setup);
    QStringList sends;
    QStringList log;
    HostControl::Hooks h;
    // Every message must go to the recipient's own call id, "c-" plus its id as fill() set it.
    // Only control_state messages are recorded, as "recipient:holder".
    h.send = [&sends](const QString& to, const QString& call, const QString& kind,
                      const QJsonObject& payload) {
        QCOMPARE(call, QStringLiteral("c-") + to);
        if (kind == QLatin1String("control_state"))
            sends << to + QLatin1Char(':') + payload.value("holder").toString();
    };
    h.log = [&log](const QString& line) { log << line; };
    HostControl control(list, std::move(h));
    // Sets the starting holder, then clears what that produced, so the checks below see only what
    // the steps caused.
    control.setControlHolder(startHolder, 0);
    sends.clear();
    log.clear();
    for (const QString& step : steps) {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString who = step.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("req")) {
            control.onControlRequest(QStringLiteral("req_control"), who);
        } else if (verb == QLatin1String("rel")) {
            control.onControlRequest(QStringLiteral("release_control"), who);
        } else if (verb == QLatin1String("leave")) {
            // The list removes the controller first, and HostControl is then told through the
            // list's removal result.
            control.left(list.remove(who, QString()));
        } else if (verb == QLatin1String("join")) {
            // A join works in the same order: the list changes first, then joined() is called.
            QVERIFY(list.add({who, QStringLiteral("c-") + who, false}, nullptr));
            control.joined();
        }
    }
    QCOMPARE(control.holder(), holder);
    QCOMPARE(control.controlStateRepeats(), repeats);
    QCOMPARE(sends, sent);
    QCOMPARE(log.isEmpty() ? QString() : log.last(), lastLog);
    // Whatever the steps did, the list must never hold more extras than its limit.
    QVERIFY(list.extraCount() <= ControllerList::kMaxExtras);
}

void TestHostControl::repeatsFollowTheTick() {
    ControllerList list(QStringLiteral("P"), QStringLiteral("c-P"));
    fill(list, QStringLiteral("P Q R"));
    int states = 0;
    HostControl::Hooks h;
    h.send = [&states](const QString&, const QString&, const QString& kind, const QJsonObject&) {
        states += kind == QLatin1String("control_state");
    };
    h.log = [](const QString&) {};
    HostControl control(list, std::move(h));
    control.onControlRequest(QStringLiteral("req_control"), QStringLiteral("Q"));
    // One round: P, Q and R each get the new state once.
    QCOMPARE(states, 3);
    // Now and in each of the next three seconds, then silence.
    for (int second = 1; second <= 5; ++second)
        control.tick();
    // 3 × 4 is the first round plus three tick rounds, matching the 3 repeats that token() reports
    // after a grant. The fourth and fifth ticks add nothing.
    QCOMPARE(states, 3 * 4);
}

void TestHostControl::hostInfoGoesToEveryController() {
    ControllerList list(QStringLiteral("P"), QStringLiteral("c-P"));
    fill(list, QStringLiteral("P Q"));
    QStringList sends;
    HostControl::Hooks h;
    h.send = [&sends](const QString& to, const QString&, const QString& kind,
                      const QJsonObject& payload) {
        // Monitor messages are recorded with the index taken from their payload, showing that the
        // object from the monitors hook is sent as given. Other kinds are recorded by name only.
        if (kind == QLatin1String("monitors"))
            sends << to + QStringLiteral(":monitors:") +
                         QString::number(payload.value("index").toInt());
        else
            sends << to + QLatin1Char(':') + kind;
    };
    h.log = [](const QString&) {};
    h.monitors = [] { return QJsonObject{{"count", 2}, {"index", 1}}; };
    HostControl control(list, std::move(h));
    control.broadcastHostInfo(true);
    // Each controller gets monitors, host_caps and enc_info in that order, the primary's three
    // before Q's.
    QCOMPARE(sends, (QStringList{"P:monitors:1", "P:host_caps", "P:enc_info", "Q:monitors:1",
                                 "Q:host_caps", "Q:enc_info"}));
    // After a frame-triggered broadcast the tick repeats it twice.
    sends.clear();
    for (int second = 0; second < 4; ++second)
        control.tick();
    // Four ticks are run so that a third repeat would show. 2 × 6 is two full rounds of three
    // kinds to both controllers.
    QCOMPARE(sends.size(), 2 * 6);
}

void TestHostControl::holderChangeReleasesOnce() {
    ControllerList list(QStringLiteral("P"), QStringLiteral("c-P"));
    fill(list, QStringLiteral("P Q"));
    QStringList changes;
    HostControl::Hooks h;
    h.log = [](const QString&) {};
    // The hook fires only on a real change: granting P to P again and the second drop add nothing,
    // so five calls give three entries.
    h.holderChanged = [&changes](const QString& from, const QString& to) {
        changes << from + QStringLiteral("→") + to;
    };
    HostControl control(list, std::move(h));
    // Before any holder is set, the old value reads "none".
    control.setControlHolder(QStringLiteral("P"), 5);
    control.onControlRequest(QStringLiteral("req_control"), QStringLiteral("P"));
    control.onControlRequest(QStringLiteral("req_control"), QStringLiteral("Q"));
    control.dropHolder();
    control.dropHolder();
    QCOMPARE(changes, (QStringList{"none→P", "P→Q", "Q→none"}));
}

VEXORA_TEST_MAIN(TestHostControl)
#include "tst_HostControl.moc"
