// The viewer's toolbar actions on a real X desktop (Xvfb with openbox),
// clicked with real X input, against a host that is a peer of the test server:
// keyboard take-over with its X grab and Ctrl+Shift, mute against a private
// PulseAudio daemon, the host's monitors, quality, disconnect, sending a file
// through the file dialog, invite, the record placeholder, the Win key, and a
// host that vanishes.
#include "core/App.h"
#include "core/Signaling.h"
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "session/MediaFrame.h"
#include "session/RelayEnvelope.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "session/viewer/FrameCanvas.h"
#include "session/viewer/ViewerMedia.h"
#include "tests/session/fixtures/TestPicture.h"
#include "tests/session/fixtures/ToolbarSession.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/FileMode.h"
#include "tests/support/PulseAudioFixture.h"

#include <QDirIterator>
#include <QFileDialog>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest>

#include <map>

using namespace vexora;
using namespace vexora::test;

namespace {

// Every qWaitFor in this file is bounded by this shared wait, so a condition that never comes true
// fails its step instead of hanging the run.
constexpr int kWaitMs = kToolbarWaitMs;

// "vk+" or "vk-" of each key message.
QStringList keys(const QList<QJsonObject>& inputs) {
    QStringList out;
    // Only messages of kind "key" count; mouse and monitor messages are skipped, and the order of
    // arrival is kept, so a list can be compared whole. For example, vk 16 with down true gives
    // "16+".
    for (const QJsonObject& m : inputs) {
        if (m.value("kind").toString() == QLatin1String("key"))
            out << QStringLiteral("%1%2")
                       .arg(m.value("vk").toInt())
                       .arg(m.value("down").toBool() ? "+" : "-");
    }
    return out;
}

// Keys whose last message pressed them: they would stay down on the host.
QStringList stillDown(const QStringList& keyMessages) {
    std::map<QString, bool> down;
    // The last message of a key decides its state, because later entries overwrite earlier ones in
    // the map. For example, ["17+", "17-", "91+"] leaves 17 false and 91 true, so the result is
    // ["91"]. The map orders keys as strings, not as numbers.
    for (const QString& k : keyMessages)
        down[k.chopped(1)] = k.endsWith('+');
    QStringList out;
    for (const auto& [vk, d] : down) {
        if (d)
            out << vk;
    }
    return out;
}

// The indices of the monitor requests among `inputs`.
QList<int> monitorRequests(const QList<QJsonObject>& inputs) {
    QList<int> out;
    // Requests are kept in the order they were sent, so a sequence that wraps can be checked as a
    // whole.
    for (const QJsonObject& m : inputs) {
        if (m.value("kind").toString() == QLatin1String("set_monitor"))
            out << m.value("index").toInt();
    }
    return out;
}

// Files below `dir`, recursively.
QStringList filesBelow(const QString& dir) {
    QStringList out;
    // Hidden files are included so that dot files under the home directory are counted too.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    // Sorting makes two listings equal whenever they hold the same files, whatever order the
    // directory walk returns them in.
    out.sort();
    return out;
}

}  // namespace

// Each test slot gets a fresh ToolbarSession from init and loses it in cleanup, while the hub
// environment and the sound server run once for the whole run.
class TestSessionToolbarActions : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Stops the private sound daemon that initTestCase started, after the last test.
    void cleanupTestCase() { pulse_.stop(); }
    void init();
    void cleanup();
    void takeOverGrabsTheKeyboard();
    void muteClosesThePlayer();
    void monitorsOfTheHost();
    void hugeMonitorWithTinyDpiLeavesTheWindow();
    void qualityReachesTheHost();
    void disconnectSaysBye();
    void sendFile_data();
    void sendFile();
    void inviteReachesTheHub();
    void recordWritesNoFile();
    void winKeyAndControlToken();
    void hostVanishingLeavesTheToolbarWorking();

private:
    // These helpers read s_ on each call, so they follow the current session and are valid only
    // between init and cleanup.
    RemoteSessionWindow* w() const { return s_->window(); }
    const SessionToolbar& bar() const { return w()->sessionToolbar(); }
    QString status() const { return w()->statusBar()->currentMessage(); }
    void shot(const QString& step);
    // Streams of the viewer's player at the sound server.
    int playerStreams();

    HubTestEnv env_;
    // A sound server owned by the test; playerStreams asks it which streams the viewer has open.
    PulseAudioFixture pulse_;
    std::unique_ptr<ToolbarSession> s_;
    // Numbers screenshots across the whole run and is never reset, so their names sort in the
    // order they were taken.
    int shot_ = 0;
};

void TestSessionToolbarActions::initTestCase() {
    QString error;
    // If the hub environment cannot start, the reason is printed and every test that follows has
    // no server.
    QVERIFY2(env_.start(&error), qPrintable(error));
    // After the hub set-up, which names an absent sound server.
    QVERIFY2(pulse_.start(), qPrintable(pulse_.error()));
}

void TestSessionToolbarActions::init() {
    // The persisted display mode and quality are reset before the window opens, so each test
    // starts from the same choices. qualityReachesTheHost expects quality 3 to show as the checked
    // default.
    settings().setValue(QStringLiteral("Session/DisplayMode"), 0);
    settings().setValue(QStringLiteral("Session/Quality"), 3);
    s_ = std::make_unique<ToolbarSession>(env_);
    // open returns an empty string on success; anything else is the reason, printed with the
    // failure.
    const QString problem = s_->open();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestSessionToolbarActions::cleanup() {
    // QtTest runs cleanup even after a failed check, so the "end" screenshot shows the state the
    // test failed in, taken before the window closes.
    shot(QStringLiteral("end"));
    s_->close();
    s_.reset();
}

void TestSessionToolbarActions::shot(const QString& step) {
    // Named by case and row, e.g. "actions-14-sendFile-dialog_cancelled-dialog".
    QString name = QString::fromLatin1(QTest::currentTestFunction());
    // Tests without data rows have no tag, so their names are the function name alone.
    if (const char* row = QTest::currentDataTag())
        name += QLatin1Char('-') + QString::fromUtf8(row).replace(QRegularExpression("\\W+"), "_");
    DesktopFixture::screenshot(
        QStringLiteral("actions-%1-%2-%3").arg(++shot_, 2, 10, QLatin1Char('0')).arg(name, step));
}

int TestSessionToolbarActions::playerStreams() {
    int n = 0;
    // Only sink inputs named "remote audio" that belong to this test's own process count, so
    // streams of other clients of the same daemon are ignored. The process id property is text, so
    // the pid is compared as a string.
    for (const QJsonValue& v : pulse_.list(QStringLiteral("sink-inputs"))) {
        const QJsonObject p = v.toObject().value("properties").toObject();
        if (p.value("media.name").toString() == QLatin1String("remote audio") &&
            p.value("application.process.id").toString() ==
                QString::number(QCoreApplication::applicationPid()))
            ++n;
    }
    return n;
}

void TestSessionToolbarActions::takeOverGrabsTheKeyboard() {
    QVERIFY(s_->click(bar().takeOverAction));
    QVERIFY(QTest::qWaitFor([&] { return w()->takeOver(); }, kWaitMs));
    // The canvas holds Qt's keyboard grab, which keeps the keys even when another window has the
    // focus.
    QCOMPARE(QWidget::keyboardGrabber(), w()->canvas());
    QVERIFY(bar().takeOverAction->isChecked());
    QCOMPARE(bar().takeOverAction->text(), QStringLiteral("✋"));
    QCOMPARE(bar().takeOverAction->toolTip(), QStringLiteral("已接管（Ctrl+Shift 释放）"));
    QCOMPARE(status(), QStringLiteral("已接管键盘 — Ctrl+Shift 释放"));

    // Another window takes the focus; the grab keeps the keys for the host.
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    other.resize(300, 200);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QVERIFY(DesktopFixture::activate(&other));
    QVERIFY(QTest::qWaitFor([&] { return other.isActiveWindow(); }, kWaitMs));
    shot(QStringLiteral("other-focused"));
    QVERIFY(DesktopFixture::type(QStringLiteral("ab")));
    // The wait is for at least four messages, but the comparison is exact, so any extra key
    // message also fails.
    QVERIFY(QTest::qWaitFor([&] { return keys(s_->hostInputs()).size() >= 4; }, kWaitMs));
    QCOMPARE(keys(s_->hostInputs()), (QStringList{"65+", "65-", "66+", "66-"}));

    // Ctrl+Shift ends it.
    QVERIFY(DesktopFixture::xdotool({"keydown", "ctrl"}));
    QVERIFY(DesktopFixture::xdotool({"keydown", "shift"}));
    QVERIFY(QTest::qWaitFor([&] { return !w()->takeOver(); }, kWaitMs));
    // The keys are let go only after the take-over has ended, so these releases must not reach the
    // host; the comparison below shows that only Control's press and its release were sent.
    QVERIFY(DesktopFixture::xdotool({"keyup", "shift"}));
    QVERIFY(DesktopFixture::xdotool({"keyup", "ctrl"}));
    QCOMPARE(QWidget::keyboardGrabber(), nullptr);
    QVERIFY(!bar().takeOverAction->isChecked());
    QCOMPARE(bar().takeOverAction->text(), QStringLiteral("🕹"));
    QCOMPARE(bar().takeOverAction->toolTip(), QStringLiteral("接管键鼠（Ctrl+Shift 释放）"));
    QCOMPARE(status(), QStringLiteral("已释放键鼠接管"));
    shot(QStringLiteral("released"));

    // Without the grab, keys for the other window stay there. The Win key
    // button then marks the end of what the host gets.
    QVERIFY(DesktopFixture::activate(&other));
    // Without the grab, "c" goes to the other window only, so no "67+" may appear.
    QVERIFY(DesktopFixture::type(QStringLiteral("c")));
    // The Win key's press and release arrive after anything typed before them, so waiting for
    // "91-" means every earlier message has arrived.
    QVERIFY(s_->click(bar().winKeyAction));
    QVERIFY(QTest::qWaitFor([&] { return keys(s_->hostInputs()).contains("91-"); }, kWaitMs));
    const QStringList got = keys(s_->hostInputs());
    QVERIFY2(!got.contains("16+") && !got.contains("16-"), qPrintable(got.join(' ')));
    QVERIFY2(!got.contains("67+"), qPrintable(got.join(' ')));
    QVERIFY2(stillDown(got).isEmpty(), qPrintable(got.join(' ')));
    // The Control pressed first was the only modifier sent, and it was let go
    // when the take-over ended.
    QCOMPARE(got.mid(4), (QStringList{"17+", "17-", "91+", "91-"}));
}

void TestSessionToolbarActions::muteClosesThePlayer() {
    // The viewer's player has exactly one stream open before muting; muting has to close it, not
    // just silence it.
    QVERIFY(QTest::qWaitFor([&] { return playerStreams() == 1; }, kWaitMs));
    QVERIFY(s_->click(bar().muteAction));
    QVERIFY(QTest::qWaitFor([&] { return w()->muted(); }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return playerStreams() == 0; }, kWaitMs));
    QVERIFY(bar().muteAction->isChecked());
    QCOMPARE(bar().muteAction->toolTip(), QStringLiteral("取消静音"));
    shot(QStringLiteral("muted"));
    QVERIFY(s_->click(bar().muteAction));
    QVERIFY(QTest::qWaitFor([&] { return !w()->muted(); }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return playerStreams() == 1; }, kWaitMs));
    QVERIFY(!bar().muteAction->isChecked());
    QCOMPARE(bar().muteAction->toolTip(), QStringLiteral("静音"));
    // After unmuting, the reopened player runs at 48000 Hz.
    QCOMPARE(w()->viewerMedia().playerRate(), 48000);
}

void TestSessionToolbarActions::monitorsOfTheHost() {
    QAction* monitor = bar().monitorAction;
    // The name holds markup and an entity, so the title test below can tell text shown as it is
    // from text that was rendered as HTML.
    const QString name = QStringLiteral("<b>二号</b> &amp; <i>x</i>");
    s_->hostSignal(
        QStringLiteral("monitors"),
        {{"count", 2}, {"index", 0}, {"name", name}, {"w", 1920}, {"h", 1080}, {"dpi", 96}});
    QVERIFY(QTest::qWaitFor([&] { return monitor->isVisible(); }, kWaitMs));
    QCOMPARE(monitor->toolTip(), QStringLiteral("切换显示器（当前 1/2）"));
    // The host's text is shown as it is.
    QCOMPARE(w()->windowTitle(), QStringLiteral("远程会话 — %1 (%2)").arg(s_->host()->id(), name));
    const QImage one = monitor->icon().pixmap(QSize(20, 20), 2.0).toImage();
    // The badge sits at the bottom-right corner.
    QCOMPARE(one.pixelColor(one.width() - 6, one.height() - 4).name(), QStringLiteral("#1d4ed8"));
    shot(QStringLiteral("two-monitors"));

    // With two monitors and index 0 current, a click asks the host for index 1 and carries this
    // call's id.
    QVERIFY(s_->click(monitor));
    const QJsonObject request = s_->host()->waitFor("input", [](const QJsonObject& m) {
        return m.value("kind").toString() == QLatin1String("set_monitor");
    });
    QCOMPARE(request.value("index").toInt(), 1);
    QCOMPARE(request.value("call_id").toString(), s_->callId());
    QCOMPARE(status(), QStringLiteral("已请求切换显示器…"));

    // The host's notice, not the click, moves the current index; the tooltip and the badge icon
    // follow it.
    s_->hostSignal(QStringLiteral("monitors"), {{"count", 2}, {"index", 1}});
    QVERIFY(QTest::qWaitFor(
        [&] { return monitor->toolTip() == QStringLiteral("切换显示器（当前 2/2）"); }, kWaitMs));
    QVERIFY(monitor->icon().pixmap(QSize(20, 20), 2.0).toImage() != one);
    shot(QStringLiteral("second"));

    // The host's count is its own figure: the next index past the largest wraps.
    s_->hostSignal(QStringLiteral("monitors"), {{"count", 2147483647}, {"index", 2147483646}});
    QVERIFY(QTest::qWaitFor(
        [&] {
            return monitor->toolTip() == QStringLiteral("切换显示器（当前 2147483647/2147483647）");
        },
        kWaitMs));
    QVERIFY(s_->click(monitor));
    QVERIFY(s_->click(monitor));
    // The earlier request for index 1 is among them, so three requests in all means both new
    // clicks were sent: the first asks for 2147483647 and the second wraps to 0.
    QVERIFY(
        QTest::qWaitFor([&] { return monitorRequests(s_->hostInputs()).size() >= 3; }, kWaitMs));
    QCOMPARE(monitorRequests(s_->hostInputs()), (QList<int>{1, 2147483647, 0}));

    // Back to one monitor (count 0 counts as one): the action goes.
    s_->hostSignal(QStringLiteral("monitors"), {{"count", 0}, {"index", 5}});
    QVERIFY(QTest::qWaitFor([&] { return !monitor->isVisible(); }, kWaitMs));
    // An index of 5 beyond a single monitor is stored as 0.
    QCOMPARE(w()->remoteMonitors().count, 1);
    QCOMPARE(w()->remoteMonitors().index, 0);
}

// In the host-scaled mode a notice of the largest size at dpi 1 would need a
// window 96 times larger than any widget: the window stays as it is.
void TestSessionToolbarActions::hugeMonitorWithTinyDpiLeavesTheWindow() {
    // Mode 3, host-scaled, is set directly without the menu.
    w()->setDisplayMode(false, 3);
    s_->hostSignal(QStringLiteral("monitors"),
                   {{"count", 1}, {"w", 1280}, {"h", 720}, {"dpi", 96}});
    // At 96 dpi one host pixel is one logical pixel, so the canvas takes the host's 1280 × 720.
    QVERIFY(QTest::qWaitFor([&] { return w()->canvas()->size() == QSize(1280, 720); }, kWaitMs));
    const QSize before = w()->size();
    s_->hostSignal(QStringLiteral("monitors"),
                   {{"count", 1}, {"w", 16777215}, {"h", 16777215}, {"dpi", 1}});
    QVERIFY(QTest::qWaitFor([&] { return w()->remoteMonitors().dpi == 1; }, kWaitMs));
    // Such a notice gives no valid logical size, so nothing is resized.
    QVERIFY(!w()->remoteLogicalSize().isValid());
    s_->hostSignal(
        QStringLiteral("monitors"),
        {{"count", 1}, {"w", 2147483647}, {"h", 2147483647}, {"dpi", 1}, {"name", "end"}});
    // The name in the title shows that this last notice was handled before the size is compared.
    QVERIFY(QTest::qWaitFor([&] { return w()->windowTitle().endsWith("(end)"); }, kWaitMs));
    QCOMPARE(w()->size(), before);
    // The stored width is still 16777215 from the notice before, so the size of the int-max notice
    // was not taken, while its name was.
    QCOMPARE(w()->remoteMonitors().width, 16777215);
    // repaint paints at once, so drawing with these values is exercised within the test.
    w()->canvas()->repaint();
}

void TestSessionToolbarActions::qualityReachesTheHost() {
    QStringList checked;
    QVERIFY(s_->chooseFromMenu(bar().qualityAction, QStringLiteral("🚀 极致（最高画质 + 帧率）"),
                               &checked));
    // Quality 3 from init shows as the checked default before the choice.
    QCOMPARE(checked, QStringList{"⚖ 均衡（默认）"});
    const QJsonObject q = s_->host()->waitFor("signal", [](const QJsonObject& m) {
        return m.value("kind").toString() == QLatin1String("quality");
    });
    // The quality signal carries mode 4, the same value that is kept in the window and in the
    // settings.
    QCOMPARE(q.value("payload").toObject().value("mode").toInt(), 4);
    QCOMPARE(w()->quality(), 4);
    QCOMPARE(settings().value(QStringLiteral("Session/Quality")).toInt(), 4);
    QCOMPARE(status(), QStringLiteral("画质 → 极致"));
}

void TestSessionToolbarActions::disconnectSaysBye() {
    // The hub is fetched before the click, because disconnecting takes the window away and w() can
    // no longer be used to reach it.
    SessionHub* hub = hubOf(&s_->controller());
    QVERIFY(s_->click(bar().disconnectAction));
    const QJsonObject bye = s_->host()->waitFor("bye");
    QCOMPARE(bye.value("reason").toString(), QStringLiteral("controller_closed"));
    QCOMPARE(bye.value("call_id").toString(), s_->callId());
    QVERIFY(QTest::qWaitFor([&] { return !hub->window(); }, kWaitMs));
    // Exactly one bye: closing the window after the disconnect does not send a second one.
    QCOMPARE(s_->host()->receivedOf("bye").size(), 1);
}

void TestSessionToolbarActions::sendFile_data() {
    QTest::addColumn<bool>("choose");
    QTest::newRow("a file chosen") << true;
    QTest::newRow("dialog cancelled") << false;
}

void TestSessionToolbarActions::sendFile() {
    QFETCH(bool, choose);
    QTemporaryDir dir;
    // The space in the file name checks that the chosen path arrives whole.
    const QString path = dir.filePath(QStringLiteral("report 1.txt"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("hello");
    f.close();
    QSignalSpy requested(w(), &RemoteSessionWindow::requestSendFile);
    bool driven = false;
    QString caption;
    QTimer driver;
    // The timer fires from whichever event loop is running, including a modal dialog's own, and
    // drives the dialog with real X keys once it is visible.
    driver.setInterval(100);
    connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // The timer stops first, so the dialog is handled only once.
        driver.stop();
        caption = dialog->windowTitle();
        shot(QStringLiteral("dialog"));
        if (choose)
            driven = DesktopFixture::type(path) && DesktopFixture::key(QStringLiteral("Return"));
        else
            driven = DesktopFixture::key(QStringLiteral("Escape"));
    });
    driver.start();
    QVERIFY(s_->click(bar().sendFileAction));
    // Finished means both that the keys were sent and that no modal widget is still open.
    QVERIFY(QTest::qWaitFor([&] { return driven && !QApplication::activeModalWidget(); }, kWaitMs));
    QCOMPARE(caption, QStringLiteral("选择要发送的文件"));
    if (choose) {
        QVERIFY(QTest::qWaitFor([&] { return requested.size() == 1; }, kWaitMs));
        QCOMPARE(requested.first().first().toString(), path);
        QCOMPARE(status(), QStringLiteral("已发起文件传输：report 1.txt"));
    } else {
        // After a cancel, 200 ms gives a late signal time to show; none may come.
        QTest::qWait(200);
        QCOMPARE(requested.size(), 0);
    }
}

void TestSessionToolbarActions::inviteReachesTheHub() {
    // The invite goes to the hub and names the host of this call.
    QSignalSpy invited(hubOf(&s_->controller()), &SessionHub::inviteRequested);
    QVERIFY(s_->click(bar().inviteAction));
    QVERIFY(QTest::qWaitFor([&] { return invited.size() == 1; }, kWaitMs));
    QCOMPARE(invited.first().first().toString(), s_->host()->id());
}

void TestSessionToolbarActions::recordWritesNoFile() {
    const QString home = QDir::homePath();
    const QStringList before = filesBelow(home);
    QStringList entries;
    QVERIFY(s_->chooseFromMenu(bar().captureAction, QStringLiteral("⏺ 录视频"), nullptr,
                               &entries));
    QCOMPARE(entries, (QStringList{"📸 拍照（截图）", "⏺ 录视频"}));
    QVERIFY(w()->recording());
    QCOMPARE(status(), QStringLiteral("录制中（占位 — 编码落盘尚未接入）"));
    shot(QStringLiteral("recording"));
    // Recording lasts 1.5 s, long enough for a file to appear in the home directory if one were
    // written.
    QTest::qWait(1500);
    entries.clear();
    QVERIFY(s_->chooseFromMenu(bar().captureAction, QStringLiteral("⏹ 停止录制"), nullptr,
                               &entries));
    // While recording, the second entry turns into the stop entry.
    QCOMPARE(entries, (QStringList{"📸 拍照（截图）", "⏹ 停止录制"}));
    QVERIFY(!w()->recording());
    QCOMPARE(status(), QStringLiteral("已停止录制"));
    // The settings file may have been rewritten; nothing else appeared.
    QStringList after = filesBelow(home);
    QCOMPARE(after, before);
}

void TestSessionToolbarActions::winKeyAndControlToken() {
    QVERIFY(s_->click(bar().winKeyAction));
    QVERIFY(QTest::qWaitFor([&] { return keys(s_->hostInputs()).size() >= 2; }, kWaitMs));
    QCOMPARE(keys(s_->hostInputs()), (QStringList{"91+", "91-"}));
    // Token mode shows the control action; clicking it asks the host.
    QVERIFY(!bar().controlAction->isVisible());
    // A control state with holder "none" switches the viewer to token mode, which shows the
    // control action.
    s_->hostSignal(QStringLiteral("control_state"), {{"holder", "none"}});
    QVERIFY(QTest::qWaitFor([&] { return bar().controlAction->isVisible(); }, kWaitMs));
    QCOMPARE(bar().controlAction->text(), QStringLiteral("✋ 请求控制"));
    QVERIFY(s_->click(bar().controlAction));
    // Clicking the control action sends a req_control signal to the host.
    QVERIFY(QTest::qWaitFor([&] { return !s_->hostSignals("req_control").isEmpty(); }, kWaitMs));
    shot(QStringLiteral("token"));
}

void TestSessionToolbarActions::hostVanishingLeavesTheToolbarWorking() {
    // One picture from the host through the server, decoded on the canvas.
    auto encoder = H264Encoder::create(kTestPictureWidth, kTestPictureHeight, 30, 4000);
    QVERIFY(encoder);
    const std::vector<std::uint8_t> px = testPicture(24);
    EncodedFrame out;
    QVERIFY(encoder->encode(px.data(), kTestPictureWidth * 4, out) && !out.data.empty());
    embedFrameSeq(out.data, 1);
    const QByteArray frame =
        MediaFrame::video(out.data.data(), out.data.size(), kTestPictureWidth, kTestPictureHeight);
    s_->host()->signaling().sendBinary(
        RelayEnvelope::wrap(signalingOf(&s_->controller())->deviceId(), frame));
    QVERIFY(QTest::qWaitFor([&] { return !w()->canvas()->frame().isNull(); }, kWaitMs));
    // The decoded frame is kept to compare with the file saved after the host is gone.
    const QImage shown = w()->canvas()->frame();

    const QString hostId = s_->host()->id();
    s_->dropHost();
    // The host has left once the server no longer lists its connection.
    QVERIFY(QTest::qWaitFor([&] { return env_.server().wsClient(hostId).isEmpty(); }, kWaitMs));
    // Zoom, display mode and mute must all still work with no host on the other end.
    QVERIFY(s_->click(bar().zoomInAction));
    QVERIFY(QTest::qWaitFor([&] { return w()->zoomPercent() == 125; }, kWaitMs));
    QVERIFY(s_->chooseFromMenu(bar().displayModeAction, QStringLiteral("窗口 · 拉伸填满")));
    QCOMPARE(w()->displayMode(), 1);
    QVERIFY(s_->click(bar().muteAction));
    QVERIFY(QTest::qWaitFor([&] { return w()->muted(); }, kWaitMs));
    shot(QStringLiteral("alone"));
    // The last picture is still there to save, as the user saves it.
    QVERIFY(s_->chooseFromMenu(bar().captureAction, QStringLiteral("📸 拍照（截图）")));
    const QString prefix = QStringLiteral("已保存 ");
    QVERIFY2(status().startsWith(prefix), qPrintable(status()));
    // The status text after the prefix is the saved file's path.
    const QString path = status().mid(prefix.size());
    // The saved file can be read and written by its owner only.
    QCOMPARE(fileMode(path), 0600);
    const QImage saved(path, "PNG");
    QCOMPARE(saved.size(), shown.size());
    // The file matches the shown frame exactly; the PSNR of at least 30 dB against the source
    // checks that the decoded picture resembles what was encoded.
    QCOMPARE(saved.convertToFormat(shown.format()), shown);
    QVERIFY(psnr(saved, px) >= 30);
    SessionHub* hub = hubOf(&s_->controller());
    // Disconnecting with no host still closes the window and frees the hub.
    QVERIFY(s_->click(bar().disconnectAction));
    QVERIFY(QTest::qWaitFor([&] { return !hub->window(); }, kWaitMs));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionToolbarActions)
#include "tst_SessionToolbarActions.moc"
