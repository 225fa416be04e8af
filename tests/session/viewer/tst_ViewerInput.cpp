// The viewer's senders against the test server (what it received) and a
// peer link on loopback (what the host's end received): the transport rule,
// gating by the control token, monitor requests, quality, session caps, the
// view-size debounce on a test clock, and the release of held keys and buttons.
#include "core/App.h"
#include "core/Signaling.h"
#include "session/PeerLink.h"
#include "session/viewer/ViewerInput.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/TestMain.h"

#include <QSettings>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound in milliseconds for every wait on the loopback links: both ends reaching Connected,
// a link reaching Probing, and the marker reaching the host end.
constexpr int kWaitMs = 20000;
// Call id put into each ViewerInput context; the tests check that every message sent, by link or
// by server, carries it back unchanged.
const QString kCall = QStringLiteral("1700000000042");

// One end of a link, as a session window would own it.
class LinkEnd : public QObject {
    Q_OBJECT
public:
    // Every input message this end's link hands to its input handler, in arrival order;
    // transportRule reads the host end's list.
    QList<QJsonObject> inputs;
    std::unique_ptr<PeerLink> link;

    // Wires the link's signal handler to the given callback and its input handler to the inputs
    // list, then builds the link with this object passed as its first argument.
    void make(std::function<void(const QString&, const QJsonObject&)> onSignal) {
        PeerLink::Handlers h;
        h.signal = std::move(onSignal);
        h.input = [this](const QJsonObject& o) { inputs << o; };
        link = std::make_unique<PeerLink>(this, std::move(h));
    }
    // Drops the link in the destructor body, before inputs and the QObject base are destroyed, so
    // the link whose input handler appends to inputs goes first.
    ~LinkEnd() override { link.reset(); }

public slots:
    // Accepts and discards a frame; these tests only look at input messages.
    void onP2PFrame(QByteArray) {}
};

// Reduces messages to their "kind" strings, in order, so whole sequences can be compared with one
// QCOMPARE; a message without a kind gives an empty string.
QStringList kindsOf(const QList<QJsonObject>& messages) {
    QStringList out;
    for (const QJsonObject& m : messages)
        out << m.value("kind").toString();
    return out;
}

}  // namespace

// Drives ViewerInput through its Context callbacks, which only record into the fields below, and
// checks what reached the test server or the host's end of a loopback link.
class TestViewerInput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    // QtTest pairs each _data slot with the slot of the same name without the suffix, running that
    // slot once per added row and reading the row through QFETCH.
    void transportRule_data();
    void transportRule();
    void tokenGatesInputButNotTheMonitorSwitch();
    void monitorRequestsCountOn();
    void controlState_data();
    void controlState();
    void requestControl();
    void unansweredRequestIsToldAsRefused_data();
    void unansweredRequestIsToldAsRefused();
    void quality_data();
    void quality();
    void sessionCaps_data();
    void sessionCaps();
    void viewSize_data();
    void viewSize();
    void heldKeysAndButtonsAreReleased();
    void losingTheTokenForgetsWhatWasHeld();

private:
    // Builds a ViewerInput whose callbacks write into this test's recorders; a null link leaves
    // the signalling peer as the only way out.
    std::unique_ptr<ViewerInput> makeInput(PeerLink* link);
    // The host's link and the viewer's, connected on loopback.
    bool connectLinks();

    // Test hub started once in initTestCase and shared by all tests; serverPayloads reads from it
    // what each peer sent.
    HubTestEnv env_;
    // Signalling peer acting as the viewer, rebuilt with a new id in init so each test reads only
    // its own traffic from the server.
    std::unique_ptr<SignalPeer> self_;
    // Id messages are addressed to; no peer is connected under it.
    QString host_;
    std::unique_ptr<LinkEnd> hostEnd_;
    std::unique_ptr<LinkEnd> viewerEnd_;
    // Each status the input shows, as "text (ms)", so a row can compare both the wording and how
    // long it stays.
    QStringList statuses_;
    int refreshes_ = 0;
    // Fake steady clock read through the context; viewSize moves it relative to this start value
    // and puts it back afterwards.
    std::int64_t now_ = 100000;
    // View area the input reads; nullopt stands for no picture yet, and viewSize maps an invalid
    // QSize to it.
    std::optional<QSize> area_;
    // Delay of each recheck the input asks for; viewSize expects 850 ms every time.
    QList<int> rechecks_;
    QList<QPair<int, int>> awaits_;  // (ms, request) of each wait for the token
};

// Starts the hub once for the whole class; the error text from start is shown if it fails.
void TestViewerInput::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

// Each test gets a new viewer peer and host id and empty recorders, so counts such as statuses_
// and awaits_ start at zero.
void TestViewerInput::init() {
    self_ = env_.peer(env_.nextId('V'));
    QVERIFY(self_);
    host_ = env_.nextId('H');
    statuses_.clear();
    refreshes_ = 0;
    area_.reset();
    rechecks_.clear();
    awaits_.clear();
}

// Both link ends are dropped before the signalling peer.
void TestViewerInput::cleanup() {
    viewerEnd_.reset();
    hostEnd_.reset();
    self_.reset();
}

std::unique_ptr<ViewerInput> TestViewerInput::makeInput(PeerLink* link) {
    ViewerInput::Context c;
    c.sig = &self_->signaling();
    // Returns the same pointer on every call, null included.
    c.link = [link] { return link; };
    c.peerId = host_;
    c.callId = kCall;
    // Messages sent over the link carry this value as "t"; transportRule compares it with now_.
    c.clock = [this] { return now_; };
    c.status = [this](const QString& text, int ms) {
        statuses_ << QStringLiteral("%1 (%2)").arg(text).arg(ms);
    };
    c.refreshCanvas = [this] { ++refreshes_; };
    c.viewArea = [this] { return area_; };
    c.recheckViewSize = [this](int ms) { rechecks_ << ms; };
    // Records each wait for the token as (delay, request number); unansweredRequestIsToldAsRefused
    // hands the number back to controlUnanswered.
    c.awaitControl = [this](int ms, int request) { awaits_ << qMakePair(ms, request); };
    return std::make_unique<ViewerInput>(std::move(c));
}

// Both ends exist before either make call, because each signal handler forwards into the other
// end's link when it runs.
bool TestViewerInput::connectLinks() {
    hostEnd_ = std::make_unique<LinkEnd>();
    viewerEnd_ = std::make_unique<LinkEnd>();
    // Candidates cross directly, as the hub would carry them over signalling.
    hostEnd_->make(
        [this](const QString& k, const QJsonObject& p) { viewerEnd_->link->forwardSignal(k, p); });
    viewerEnd_->make(
        [this](const QString& k, const QJsonObject& p) { hostEnd_->link->forwardSignal(k, p); });
    // If the host end fails to start, the viewer end is not started and the caller's QVERIFY
    // fails.
    if (!hostEnd_->link->start() || !viewerEnd_->link->start())
        return false;
    // True only once both ends report Connected within kWaitMs.
    return QTest::qWaitFor(
        [&] {
            return hostEnd_->link->state() == P2PState::Connected &&
                   viewerEnd_->link->state() == P2PState::Connected;
        },
        kWaitMs);
}

// Rows cover each action on both paths; on the link a click (down and up) arrives as four
// mouse_btn messages and a key press as four key messages, while moves and wheels come once on
// either path.
void TestViewerInput::transportRule_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("action");
    // Kinds as they arrive; over the link key and button messages come twice.
    QTest::addColumn<QStringList>("kinds");
    const QStringList click{"mouse_btn", "mouse_btn"};
    for (const bool connected : {true, false}) {
        const char* path = connected ? "connected" : "probing";
        // A click gives two messages; doubling the list gives the four expected over the link.
        const QStringList twice = connected ? click + click : click;
        QTest::addRow("%s: left click", path) << connected << "click" << twice;
        QTest::addRow("%s: key a", path)
            << connected << "key"
            << (connected ? QStringList{"key", "key", "key", "key"} : QStringList{"key", "key"});
        QTest::addRow("%s: move", path) << connected << "move" << QStringList{"mouse_move"};
        QTest::addRow("%s: wheel", path) << connected << "wheel" << QStringList{"wheel"};
    }
}

// Sends one action, then a marker; on the link path it reads the host end, and on the probing path
// it reads what the server relayed, then compares kinds and fields.
void TestViewerInput::transportRule() {
    QFETCH(bool, connected);
    QFETCH(QString, action);
    QFETCH(QStringList, kinds);
    // Keeps the unanswered link alive for the whole test.
    std::unique_ptr<LinkEnd> lonely;
    PeerLink* link = nullptr;
    if (connected) {
        QVERIFY(connectLinks());
        link = viewerEnd_->link.get();
    } else {
        // A link nobody answers: it probes and never connects.
        lonely = std::make_unique<LinkEnd>();
        // Its signals go nowhere, so no candidate ever reaches a peer and the link stays in
        // Probing.
        lonely->make([](const QString&, const QJsonObject&) {});
        QVERIFY(lonely->link->start());
        QVERIFY(
            QTest::qWaitFor([&] { return lonely->link->state() == P2PState::Probing; }, kWaitMs));
        link = lonely->link.get();
    }
    auto input = makeInput(link);
    if (action == QLatin1String("click")) {
        input->sendMouseButton("left", true);
        input->sendMouseButton("left", false);
    } else if (action == QLatin1String("key")) {
        // Virtual key 65 with ext false, down then up; the checks below find the same vk and ext
        // in the first message.
        input->sendKey(65, true, false);
        input->sendKey(65, false, false);
    } else if (action == QLatin1String("move")) {
        input->sendMouseMove(0.5, 0.25);
    } else {
        input->sendWheel(0, -120);
    }
    // A marker behind them on the same path: once it is there, so are they.
    input->sendInput({{"to", host_}, {"call_id", kCall}, {"kind", "mark"}});
    QList<QJsonObject> got;
    if (connected) {
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !hostEnd_->inputs.isEmpty() &&
                       hostEnd_->inputs.last().value("kind").toString() == QLatin1String("mark");
            },
            kWaitMs));
        // Everything before the trailing marker is the action's output.
        got = hostEnd_->inputs.mid(0, hostEnd_->inputs.size() - 1);
    }
    // Waits until the server has everything the peer sent before reading the relayed input
    // payloads.
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    const QList<QJsonObject> relayed = serverPayloads(env_.server(), self_->id(), "input");
    if (connected) {
        // With a connected link nothing goes through the server.
        QCOMPARE(relayed.size(), 0);
    } else {
        // On the probing path the server relayed everything, marker last.
        QCOMPARE(kindsOf(relayed).last(), QStringLiteral("mark"));
        got = relayed.mid(0, relayed.size() - 1);
    }
    QCOMPARE(kindsOf(got), kinds);
    for (int i = 0; i < got.size(); ++i) {
        const QJsonObject& m = got.at(i);
        QCOMPARE(m.value("to").toString(), host_);
        QCOMPARE(m.value("call_id").toString(), kCall);
        // "t" appears only on messages sent over the link, where it equals now_.
        QCOMPARE(m.contains("t"), connected);
        if (connected)
            QCOMPARE(m.value("t").toInteger(), now_);
        // Over the link, buttons and keys come in pairs: for a click got is [down, down, up, up],
        // so index 1 equals 0 and 3 equals 2.
        if (connected && kinds.at(i) != QLatin1String("mouse_move") &&
            kinds.at(i) != QLatin1String("wheel") && i % 2 == 1)
            QCOMPARE(m, got.at(i - 1));  // the copy is the same message
    }
    if (action == QLatin1String("click")) {
        QCOMPARE(got.first().value("btn").toString(), QStringLiteral("left"));
        QCOMPARE(got.first().value("down").toBool(), true);
        QCOMPARE(got.last().value("down").toBool(), false);
    } else if (action == QLatin1String("key")) {
        QCOMPARE(got.first().value("vk").toInt(), 65);
        QCOMPARE(got.first().value("ext").toBool(), false);
        QCOMPARE(got.last().value("down").toBool(), false);
    } else if (action == QLatin1String("move")) {
        QCOMPARE(got.first().value("x").toDouble(), 0.5);
        QCOMPARE(got.first().value("y").toDouble(), 0.25);
    } else {
        QCOMPARE(got.first().value("dx").toInt(), 0);
        QCOMPARE(got.first().value("dy").toInt(), -120);
    }
}

// Another holder puts the input in token mode without the token, so pointer, wheel and key input
// is dropped and nothing is held, while the monitor switch still goes out.
void TestViewerInput::tokenGatesInputButNotTheMonitorSwitch() {
    auto input = makeInput(nullptr);
    input->setMonitors(2, 0);
    input->onControlState({{"holder", "C00000099"}});
    QVERIFY(input->tokenMode());
    QVERIFY(!input->ownsControl());
    input->sendMouseMove(0.5, 0.5);
    input->sendMouseButton("left", true);
    input->sendWheel(0, 120);
    input->sendKey(65, true, false);
    input->requestMonitor();
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    const QList<QJsonObject> sent = serverPayloads(env_.server(), self_->id(), "input");
    QCOMPARE(kindsOf(sent), QStringList{"set_monitor"});
    QVERIFY(input->heldKeys().isEmpty());
    QVERIFY(input->heldButtons().isEmpty());
}

// Starting from index 0 with three monitors, three requests send 1, 2 and 3; after setMonitors(3,
// 2) the next sends 3; each request shows a 2000 ms status.
void TestViewerInput::monitorRequestsCountOn() {
    auto input = makeInput(nullptr);
    // With the default single monitor a request sends nothing and shows no status.
    input->requestMonitor();  // one monitor: nothing
    QVERIFY(statuses_.isEmpty());
    input->setMonitors(3, 0);
    for (int i = 0; i < 3; ++i)
        input->requestMonitor();
    // A "monitors" notice resets the count to the host's current index.
    input->setMonitors(3, 2);
    input->requestMonitor();
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    QList<int> indices;
    for (const QJsonObject& m : serverPayloads(env_.server(), self_->id(), "input")) {
        QCOMPARE(m.value("kind").toString(), QStringLiteral("set_monitor"));
        QCOMPARE(m.value("to").toString(), host_);
        QCOMPARE(m.value("call_id").toString(), kCall);
        indices << m.value("index").toInt();
    }
    QCOMPARE(indices, (QList<int>{1, 2, 3, 3}));
    QCOMPARE(statuses_.size(), 4);
    QCOMPARE(statuses_.first(), QStringLiteral("已请求切换显示器… (2000)"));
}

// In these rows a status and a canvas refresh come only when token mode or ownership changes;
// before any state the input is not in token mode and counts as owning.
void TestViewerInput::controlState_data() {
    QTest::addColumn<QStringList>("holders");  // "self" stands for the viewer's own id
    QTest::addColumn<bool>("tokenMode");
    QTest::addColumn<bool>("owns");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<int>("refreshes");
    const QString none =
        QStringLiteral("👁 当前无人持有控制权，可点「请求控制」 (5000)");
    const QString mine = QStringLiteral("🎮 你拥有控制权 (5000)");
    const QString other = QStringLiteral("👁 仅查看 — 控制权在 C00000007 (5000)");
    QTest::newRow("none, then again: nothing new")
        << QStringList{"none", "none"} << true << false << "✋ 请求控制" << QStringList{none} << 1;
    QTest::newRow("own on a fresh window")
        << QStringList{"self"} << true << true << "🎮 控制中" << QStringList{mine} << 1;
    QTest::newRow("own, then another") << QStringList{"self", "C00000007"} << true << false
                                       << "✋ 请求控制" << QStringList{mine, other} << 2;
    QTest::newRow("another, then none: same flags, nothing new")
        << QStringList{"C00000007", "none"} << true << false << "✋ 请求控制" << QStringList{other}
        << 1;
    // An empty holder leaves the initial flags: no token mode, owning, empty button text.
    QTest::newRow("empty holder changes nothing")
        << QStringList{""} << false << true << "" << QStringList{} << 0;
}

// Feeds the holders in order, replacing "self" with this peer's id, then compares flags, button
// text, statuses and refreshes.
void TestViewerInput::controlState() {
    QFETCH(QStringList, holders);
    QFETCH(bool, tokenMode);
    QFETCH(bool, owns);
    QFETCH(QString, text);
    QFETCH(QStringList, statuses);
    QFETCH(int, refreshes);
    auto input = makeInput(nullptr);
    for (const QString& h : holders)
        input->onControlState({{"holder", h == QLatin1String("self") ? self_->id() : h}});
    QCOMPARE(input->tokenMode(), tokenMode);
    QCOMPARE(input->ownsControl(), owns);
    QCOMPARE(input->controlText(), text);
    QCOMPARE(statuses_, statuses);
    QCOMPARE(refreshes_, refreshes);
}

// Outside token mode a request sends nothing; while owning it asks to release, and with no holder
// it asks for control; neither carries a payload, each shows a 3000 ms status.
void TestViewerInput::requestControl() {
    auto input = makeInput(nullptr);
    input->requestControl();  // not in token mode: nothing
    input->onControlState({{"holder", self_->id()}});
    input->requestControl();
    input->onControlState({{"holder", "none"}});
    input->requestControl();
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    const QList<QJsonObject> sent = serverPayloads(env_.server(), self_->id(), "signal");
    QCOMPARE(kindsOf(sent), (QStringList{"release_control", "req_control"}));
    for (const QJsonObject& m : sent) {
        QVERIFY(!m.contains("payload"));
        QCOMPARE(m.value("to").toString(), host_);
        QCOMPARE(m.value("call_id").toString(), kCall);
    }
    QVERIFY(statuses_.contains(QStringLiteral("已请求释放控制权… (3000)")));
    QVERIFY(statuses_.contains(QStringLiteral("已请求控制权… (3000)")));
    // The token itself waits for the host.
    QVERIFY(!input->ownsControl());
}

// An empty answer means no control state arrives before the wait ends.
void TestViewerInput::unansweredRequestIsToldAsRefused_data() {
    QTest::addColumn<QString>("answer");  // the holder the host names before the wait ends
    QTest::addColumn<bool>("refused");
    QTest::newRow("no answer") << "" << true;
    QTest::newRow("the token comes") << "self" << false;
    QTest::newRow("another takes it") << "C00000007" << true;
}

// The host gives no word when it refuses a request (a view-only viewer): after
// the wait the viewer says so, unless the token came.
void TestViewerInput::unansweredRequestIsToldAsRefused() {
    // requestControl asks for one 5000 ms wait; controlUnanswered with that wait's request number
    // shows the refusal unless the viewer holds the token by then.
    QFETCH(QString, answer);
    QFETCH(bool, refused);
    const QString text = QStringLiteral("🚫 控制请求未获同意(仅查看的会话不能取得控制权) (5000)");
    auto input = makeInput(nullptr);
    input->onControlState({{"holder", "none"}});
    input->requestControl();
    QCOMPARE(awaits_.size(), 1);
    QCOMPARE(awaits_.at(0).first, 5000);
    if (!answer.isEmpty())
        input->onControlState({{"holder", answer == QLatin1String("self") ? self_->id() : answer}});
    // Clears earlier statuses so only what controlUnanswered shows is compared.
    statuses_.clear();
    input->controlUnanswered(awaits_.at(0).second);
    QCOMPARE(statuses_, refused ? QStringList{text} : QStringList{});
    // A wait that a later request took over says nothing; the later one does.
    if (!refused)
        return;
    // Still in token mode without the token, so a second request goes out and asks for a second
    // wait.
    input->requestControl();
    QCOMPARE(awaits_.size(), 2);
    statuses_.clear();
    input->controlUnanswered(awaits_.at(0).second);
    QCOMPARE(statuses_, QStringList{});
    input->controlUnanswered(awaits_.at(1).second);
    QCOMPARE(statuses_, QStringList{text});
}

// Modes 1 to 4 each have a label; out of range values show the nearest end label, 0 the first and
// 7 the last.
void TestViewerInput::quality_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("label");
    QTest::newRow("1") << 1 << "高清优先";
    QTest::newRow("2") << 2 << "流畅优先";
    QTest::newRow("3") << 3 << "均衡";
    QTest::newRow("4") << 4 << "极致";
    QTest::newRow("0 shows the first label") << 0 << "高清优先";
    QTest::newRow("7 shows the last label") << 7 << "极致";
}

// The raw mode, out of range ones included, is saved under Session/Quality and sent as the payload
// of one quality signal; only the status label is limited to the known ones.
void TestViewerInput::quality() {
    QFETCH(int, mode);
    QFETCH(QString, label);
    auto input = makeInput(nullptr);
    input->setQuality(mode);
    QCOMPARE(settings().value("Session/Quality").toInt(), mode);
    QCOMPARE(statuses_, QStringList{QStringLiteral("画质 → %1 (3000)").arg(label)});
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    const QList<QJsonObject> sent = serverPayloads(env_.server(), self_->id(), "signal");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value("kind").toString(), QStringLiteral("quality"));
    QCOMPARE(sent.first().value("payload").toObject(), (QJsonObject{{"mode", mode}}));
    // Removes the saved group so the value does not carry into the next row or test.
    settings().remove("Session");
}

// Quality 3 counts as the default and adds no quality message; any other value adds one after the
// caps.
void TestViewerInput::sessionCaps_data() {
    QTest::addColumn<int>("quality");
    QTest::addColumn<QStringList>("kinds");
    QTest::newRow("default quality") << 3 << QStringList{"cursor_local", "codec_caps"};
    QTest::newRow("saved quality 2") << 2 << QStringList{"cursor_local", "codec_caps", "quality"};
}

// sendSessionCaps refreshes the canvas once and sends cursor_local with an empty payload,
// codec_caps with hevc false, and the quality only when it is not 3.
void TestViewerInput::sessionCaps() {
    QFETCH(int, quality);
    QFETCH(QStringList, kinds);
    auto input = makeInput(nullptr);
    input->sendSessionCaps(quality);
    QCOMPARE(refreshes_, 1);
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    const QList<QJsonObject> sent = serverPayloads(env_.server(), self_->id(), "signal");
    QCOMPARE(kindsOf(sent), kinds);
    QCOMPARE(sent.at(0).value("payload").toObject(), QJsonObject{});
    QCOMPARE(sent.at(1).value("payload").toObject(), (QJsonObject{{"hevc", false}}));
    if (quality != 3)
        QCOMPARE(sent.at(2).value("payload").toObject(), (QJsonObject{{"mode", quality}}));
    settings().remove("Session");
}

// Each step: at `ms` the view area is `size` (invalid: nothing to report yet)
// and sendViewSize runs.
using ViewSteps = QList<QPair<int, QSize>>;

// In these rows a size is sent once it has stayed the same for at least 800 ms, each change asks
// for a recheck in 850 ms, and a change against the last sent size is sent only if it is big
// enough.
void TestViewerInput::viewSize_data() {
    QTest::addColumn<ViewSteps>("steps");
    QTest::addColumn<QList<QSize>>("sent");
    QTest::addColumn<int>("rechecks");
    const QSize a(1000, 562);
    // A is first seen at 0 and asks for one recheck; at 799 it is not yet stable, at 850 it is
    // sent, at 2000 it is already sent.
    QTest::newRow("first report once stable for 800 ms")
        << ViewSteps{{0, a}, {799, a}, {850, a}, {2000, a}} << QList<QSize>{a} << 1;
    // Four different sizes ask for four rechecks; a is stable only at 1700, 800 ms after 900, so
    // it is the only size sent.
    QTest::newRow("continuous resizing sends nothing until stable")
        << ViewSteps{{0, QSize(900, 500)},
                     {300, QSize(950, 520)},
                     {600, QSize(980, 540)},
                     {900, a},
                     {1500, a},
                     {1700, a}}
        << QList<QSize>{a} << 4;
    // 1020 against 1000 is 2 % wider: it asks for a recheck at 1000 but is still not sent at 1850
    // or 5000.
    QTest::newRow("a 2 % change is never reported") << ViewSteps{{0, a},
                                                                 {850, a},
                                                                 {1000, QSize(1020, 562)},
                                                                 {1850, QSize(1020, 562)},
                                                                 {5000, QSize(1020, 562)}}
                                                    << QList<QSize>{a} << 2;
    // 585 against 562 is about 4 % taller, so after the recheck at 1000 it is sent at 1850, 850 ms
    // later.
    QTest::newRow("a 4 % change in height is")
        << ViewSteps{{0, a}, {850, a}, {1000, QSize(1000, 585)}, {1850, QSize(1000, 585)}}
        << QList<QSize>{a, QSize(1000, 585)} << 2;
    QTest::newRow("display mode 2 reports (0, 0) once") << ViewSteps{{0, a},
                                                                     {850, a},
                                                                     {1000, QSize(0, 0)},
                                                                     {1850, QSize(0, 0)},
                                                                     {3000, QSize(0, 0)}}
                                                        << QList<QSize>{a, QSize(0, 0)} << 2;
    QTest::newRow("(0, 0) first, then a size")
        << ViewSteps{{0, QSize(0, 0)}, {850, QSize(0, 0)}, {900, a}, {1750, a}}
        << QList<QSize>{QSize(0, 0), a} << 2;
    // With no view area there is nothing to send and no recheck is asked for.
    QTest::newRow("nothing before the first picture")
        << ViewSteps{{0, QSize()}, {850, QSize()}, {5000, QSize()}} << QList<QSize>{} << 0;
}

// Each step moves the fake clock to its time, sets the view area and calls sendViewSize; missing w
// or h read as -1 so they show up in the comparison.
void TestViewerInput::viewSize() {
    QFETCH(ViewSteps, steps);
    QFETCH(QList<QSize>, sent);
    QFETCH(int, rechecks);
    auto input = makeInput(nullptr);
    const std::int64_t start = now_;
    for (const auto& [ms, size] : steps) {
        now_ = start + ms;
        area_ = size.isValid() ? std::optional<QSize>(size) : std::nullopt;
        input->sendViewSize();
    }
    now_ = start;
    QCOMPARE(rechecks_.size(), rechecks);
    for (int ms : rechecks_)
        QCOMPARE(ms, 850);
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    QList<QSize> got;
    for (const QJsonObject& m : serverPayloads(env_.server(), self_->id(), "signal")) {
        QCOMPARE(m.value("kind").toString(), QStringLiteral("view_size"));
        const QJsonObject p = m.value("payload").toObject();
        got << QSize(p.value("w").toInt(-1), p.value("h").toInt(-1));
    }
    QCOMPARE(got, sent);
}

// Key 65 and the right button are let go, so 16, 101 and left stay held; the seven messages sent
// are followed by three releases in order keys then buttons, with ext kept on 101.
void TestViewerInput::heldKeysAndButtonsAreReleased() {
    auto input = makeInput(nullptr);
    input->sendKey(16, true, false);
    input->sendKey(101, true, true);
    input->sendKey(65, true, false);
    input->sendKey(65, false, false);
    input->sendMouseButton("left", true);
    input->sendMouseButton("right", true);
    input->sendMouseButton("right", false);
    QCOMPARE(input->heldKeys(), (QList<std::uint32_t>{16, 101}));
    QCOMPARE(input->heldButtons(), QList<QString>{"left"});
    input->releaseHeld();
    // The first call emptied both lists, so the second adds nothing to the ten messages.
    input->releaseHeld();  // nothing held any more: nothing sent
    QVERIFY(input->heldKeys().isEmpty());
    QVERIFY(input->heldButtons().isEmpty());
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    const QList<QJsonObject> all = serverPayloads(env_.server(), self_->id(), "input");
    QCOMPARE(all.size(), 7 + 3);
    const QList<QJsonObject> releases = all.mid(7);
    QCOMPARE(releases.at(0).value("vk").toInt(), 16);
    QCOMPARE(releases.at(1).value("vk").toInt(), 101);
    QCOMPARE(releases.at(1).value("ext").toBool(), true);
    QCOMPARE(releases.at(2).value("btn").toString(), QStringLiteral("left"));
    for (const QJsonObject& r : releases)
        QCOMPARE(r.value("down").toBool(), false);
}

// The host lets go of what it pressed when the token moves; releases sent
// after that would come from a controller that no longer holds it.
void TestViewerInput::losingTheTokenForgetsWhatWasHeld() {
    auto input = makeInput(nullptr);
    input->onControlState({{"holder", self_->id()}});
    input->sendKey(16, true, false);
    input->sendMouseButton("left", true);
    input->onControlState({{"holder", "C00000005"}});
    QVERIFY(input->heldKeys().isEmpty());
    QVERIFY(input->heldButtons().isEmpty());
    input->releaseHeld();
    QVERIFY(serverFlushed(env_.server(), self_->signaling()));
    QCOMPARE(serverPayloads(env_.server(), self_->id(), "input").size(), 2);
}

VEXORA_TEST_MAIN(TestViewerInput)
#include "tst_ViewerInput.moc"
