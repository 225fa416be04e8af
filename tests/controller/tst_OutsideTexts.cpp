// Texts from the server in the controller window on a real X desktop, the test
// server as the hostile side: a help ticket whose description or names are huge
// or carry a right-to-left override, as its notice pop-up and the ticket list
// show them. Shown texts stay within the bound with the length noted, a cut
// description is copied whole by a click on its note (real X input), override
// characters show as what they are, and short texts come out whole.
#include "controller/CtlWindow.h"
#include "controller/TicketPopup.h"
#include "controller/WholeText.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/StallMeter.h"
#include "widgets/OutsideText.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QScrollBar>
#include <QTextBlock>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);
constexpr int kBound = OutsideText::kShownChars;

}  // namespace

class TestOutsideTexts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
    }
    void init() {
        env_.server().controlPost("/test/state", {{"help_tickets", QJsonArray()}});
        w_ = env_.openWindow();
        QVERIFY(w_);
        QVERIFY(env_.loginAndConnect(w_.get()));
    }
    void cleanup() {
        DesktopFixture::screenshot(QStringLiteral("outside-%1-%2")
                                       .arg(++shots_)
                                       .arg(QString::fromLatin1(QTest::currentTestFunction())));
        w_.reset();
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }
    void ticketTextsAreBounded_data();
    void ticketTextsAreBounded();

private:
    CtlTestEnv env_;
    std::unique_ptr<CtlWindow> w_;
    int shots_ = 0;
};

void TestOutsideTexts::ticketTextsAreBounded_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("deviceShown");

    QTest::newRow("short texts, whole") << "收银台"
                                        << "开不了机 <b>x</b>"
                                        << "收银台";
    QTest::newRow("64 Ki description")
        << "收银台" << QStringLiteral("黑屏无法启动 ").repeated(64 * 1024 / 7 + 1) << "收银台";
    // Plain ASCII: the server sends it in one WebSocket frame.
    QTest::newRow("256 Ki description")
        << "收银台" << QStringLiteral("black screen ").repeated(256 * 1024 / 13 + 1) << "收银台";
    QTest::newRow("override in the device name")
        << QStringLiteral("机\u202Etxt.exe") << "开不了机" << QStringLiteral("机<U+202E>txt.exe");
}

void TestOutsideTexts::ticketTextsAreBounded() {
    QFETCH(QString, device);
    QFETCH(QString, description);
    QFETCH(QString, deviceShown);
    const QJsonObject ticket{{"id", 31},
                             {"status", "waiting"},
                             {"cafe_name", "一号店"},
                             {"device_name", device},
                             {"device_sig_id", "123456789"},
                             {"fault_type", "黑屏"},
                             {"description", description},
                             {"created_at", 1700000000}};
    env_.server().controlPost("/test/state", {{"help_tickets", QJsonArray{ticket}}});
    QJsonObject notice = ticket;
    notice.insert("type", "help_notify");
    StallMeter stalls;
    QElapsedTimer shown;
    shown.start();
    QVERIFY(pushFromServer(env_.server(), kCtrl, notice));

    TicketPopup* popup = nullptr;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     popup = w_->findChild<TicketPopup*>();
                     return popup && popup->isVisible();
                 },
                 kWaitMs),
             qPrintable(env_.logText().right(2000)));
    auto* tree = w_->findChild<QTreeWidget*>(QStringLiteral("ticketTree"));
    QVERIFY(tree);
    QVERIFY(QTest::qWaitFor([&] { return tree->topLevelItemCount() == 1; }, kWaitMs));
    qInfo("description of %lld characters: pop-up and list after %lld ms, longest stall %lld ms",
          qlonglong(description.size()), shown.elapsed(), stalls.worstMs());

    // The list's cells: the bound, the note, the override shown.
    QTreeWidgetItem* row = tree->topLevelItem(0);
    QCOMPARE(row->text(1), deviceShown);
    QCOMPARE(row->text(3), OutsideText::plain(description));
    QVERIFY(row->text(3).size() <= kBound + 16);
    QCOMPARE(row->text(3).endsWith(QStringLiteral("…(共 %1 字)").arg(description.size())),
             description.size() > kBound);

    // The pop-up: the same, in its rich text.
    auto* text = popup->findChild<WholeText*>();
    QVERIFY(text);
    const QString plain = text->toPlainText();
    QVERIFY2(plain.size() <= kBound + 64, qPrintable(QString::number(plain.size())));
    QVERIFY(plain.contains(deviceShown));
    QVERIFY(!plain.contains(QChar(0x202E)));
    if (description.size() <= kBound) {
        QVERIFY(plain.endsWith(description));
        return;
    }
    const QString note = QStringLiteral("…(共 %1 字)").arg(description.size());
    QVERIFY(plain.endsWith(description.left(kBound) + note));

    // The note is a link: a click copies the whole description.
    QVERIFY(DesktopFixture::activate(popup));
    text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
    QTextCursor at = text->document()->find(note);
    QVERIFY(!at.isNull());
    at.setPosition(at.selectionStart() + 2);
    const QPoint spot = text->cursorRect(at).center();
    QVERIFY(DesktopFixture::clickAt(text->viewport(), spot));
    QVERIFY(QTest::qWaitFor(
        [&] { return QGuiApplication::clipboard()->text(QClipboard::Clipboard) == description; },
        kWaitMs));
}

VEXORA_TEST_DESKTOP_MAIN(TestOutsideTexts)
#include "tst_OutsideTexts.moc"
