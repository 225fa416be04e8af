// The host's input ingestion, event by event. This machine has no /dev/uinput,
// so the uinput injector writes to one end of a socket pair (its stand-in for
// the kernel device) and the test reads the exact kernel records from the other.
#include "media/input/UinputInjector.h"
#include "session/host/HostInput.h"
#include "tests/support/TestMain.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QScreen>
#include <QtTest>

#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vexora;

namespace {

// Drives one HostInput per test through ingest, ingestLinkInput, injectText and releaseAll, and
// checks the kernel input records its UinputInjector writes, read back from the other socket end
// and shortened to strings such as k30+ or x123. init builds fresh hooks for every test, and their
// answers come from members the tests set: holder_ decides who may inject, desktop_ what size the
// pointer axes are scaled to, and log_ and notices_ collect what the host reports. The clock hook
// returns 1000, so lastInputMs shows whether an input was accepted. Pasted text goes through the
// process clipboard, and its key records can come after the ingest call returns, so they are
// polled for.
const QString kHolder = QStringLiteral("C00000001");
const QString kOther = QStringLiteral("C00000002");

// An invalid document, or one that is not an object, gives an empty QJsonObject.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Takes the object by value, so the caller's copy keeps its own from field while this one gets the
// sender set or overwritten.
QJsonObject from(QJsonObject o, const QString& sender) {
    o.insert(QStringLiteral("from"), sender);
    return o;
}

// Kernel records in short form: "k30+" key 30 down, "k30-" up, "w-1" wheel,
// "x123"/"y45" absolute axes; synchronisation reports are left out.
QString shortForm(const input_event& ev) {
    if (ev.type == EV_KEY)
        return QStringLiteral("k%1%2").arg(ev.code).arg(ev.value ? '+' : '-');
    if (ev.type == EV_REL && ev.code == REL_WHEEL)
        return QStringLiteral("w%1").arg(ev.value);
    // Any absolute code other than ABS_X is printed as y, which holds because the injector's only
    // absolute axes here are x and y.
    if (ev.type == EV_ABS)
        return QStringLiteral("%1%2").arg(ev.code == ABS_X ? 'x' : 'y').arg(ev.value);
    // Anything not handled above keeps its raw type, code and value, so a failed comparison shows
    // what actually came out.
    return QStringLiteral("?%1/%2/%3").arg(ev.type).arg(ev.code).arg(ev.value);
}

// press and release spell key records in shortForm's notation, so expected lists read as key
// sequences.
QString press(int code) {
    return QStringLiteral("k%1+").arg(code);
}
QString release(int code) {
    return QStringLiteral("k%1-").arg(code);
}

}  // namespace

class TestHostInput : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void tokenDecides_data();
    void tokenDecides();
    void messagesBecomeEvents_data();
    void messagesBecomeEvents();
    void pointerMapsOntoTheScreen_data();
    void pointerMapsOntoTheScreen();
    void pointerFollowsTheDesktopsSize_data();
    void pointerFollowsTheDesktopsSize();
    void linkCopyOfAPressIsDropped();
    void linkInputTakesTheLinksController();
    void releasesWhatItPressed();
    void textBeyondTheBoundIsPasted();
    void clipboardTextIsPasted();
    void missingInjectorNoticeOncePerProcess();

private:
    QStringList records();
    // The records of a delayed paste, gathered until there are as many as it has.
    QStringList pasteRecords();
    QString axis(char name, double n) const;

    // Reading end of the socket pair; cleanup closes it and sets it back to -1.
    int peer_ = -1;
    // What the holder hook answers; tokenDecides changes it per row.
    QString holder_ = kHolder;
    QStringList log_;
    QStringList notices_;
    std::unique_ptr<HostInput> input_;
    // Primary screen size given to the injector, and the base from which axis computes expected
    // axis values.
    QSize screen_;
    // What the desktop-size hook answers; empty keeps the injector's size.
    QSize desktop_;
};

void TestHostInput::init() {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so each recv in records returns at most one message
    // the injector wrote.
    QCOMPARE(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // The test keeps only fds[1]; fds[0] goes to the injector below and is not closed by the test
    // itself.
    peer_ = fds[1];
    // A full socket drops records, as a full kernel queue would, instead of blocking.
    QCOMPARE(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // Reset for every test, because tokenDecides leaves holder_ set to whatever its last row used.
    holder_ = kHolder;
    log_.clear();
    notices_.clear();
    HostInput::Hooks h;
    h.holder = [this] { return holder_; };
    // A fixed clock makes lastInputMs exactly 1000 after an accepted input, while it stays 0 when
    // nothing was accepted, as tokenDecides checks.
    h.clock = [] { return std::int64_t(1000); };
    h.log = [this](const QString& line) { log_ << line; };
    h.notifyPrimary = [this](const QString& text) { notices_ << text; };
    // An invalid size is the empty answer, so by default the injector keeps the screen size set
    // below.
    desktop_ = QSize();
    h.desktopSize = [this] { return desktop_; };
    input_ = std::make_unique<HostInput>(std::move(h));
    // The injector is sized from the same screen_ that axis uses, so expected axis values match
    // what it writes.
    auto injector = std::make_unique<UinputInjector>(UinputDevice::adopt(fds[0]));
    screen_ = QGuiApplication::primaryScreen()->geometry().size();
    injector->setScreenSize(screen_.width(), screen_.height());
    input_->setInjector(std::move(injector));
}

void TestHostInput::cleanup() {
    // Destroys the host and its injector, so the next init starts from a new HostInput and a new
    // socket pair.
    input_.reset();
    ::close(peer_);
    peer_ = -1;
}

// Drains the records already waiting without blocking: a short read, an empty socket (recv returns
// -1) or a closed writer (recv returns 0) ends the loop.
QStringList TestHostInput::records() {
    QStringList out;
    for (;;) {
        input_event ev{};
        const ssize_t n = recv(peer_, &ev, sizeof ev, MSG_DONTWAIT);
        if (n != ssize_t(sizeof ev))
            break;
        // Synchronisation reports are skipped, so expectations list only keys, wheel and axes.
        if (ev.type != EV_SYN)
            out << shortForm(ev);
    }
    return out;
}

QStringList TestHostInput::pasteRecords() {
    // The four records one paste consists of; only their count is used to stop waiting.
    const QStringList paste{press(KEY_LEFTCTRL), press(KEY_V), release(KEY_V),
                            release(KEY_LEFTCTRL)};
    QStringList got;
    // A short list after the wait fails the caller's comparison.
    (void)QTest::qWaitFor(
        [&] {
            // Records from each poll are appended, because the paste can arrive across several
            // drains.
            got << records();
            return got.size() >= paste.size();
        },
        10000);
    return got;
}

// The absolute axis record for the fraction n of the primary screen.
QString TestHostInput::axis(char name, double n) const {
    const int size = name == 'x' ? screen_.width() : screen_.height();
    // Scales the fraction to the last pixel and truncates, e.g. 0.5 on a width of 1920 gives
    // trunc(959.5) = 959; axisValue then turns that pixel into the device's axis value for that
    // size.
    const int pixel = int(std::trunc(n * (size - 1)));
    return QStringLiteral("%1%2").arg(name).arg(UinputInjector::axisValue(pixel, size));
}

void TestHostInput::tokenDecides_data() {
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("injected");
    // Each row sets the token holder and the sender; only the first row, where the two match a
    // real controller, injects anything.
    QTest::newRow("holder") << kHolder << kHolder << true;
    QTest::newRow("another controller") << kHolder << kOther << false;
    QTest::newRow("empty from") << kHolder << QString() << false;
    // A holder of none means nobody holds the token, so even kHolder is refused.
    QTest::newRow("nobody holds it") << QStringLiteral("none") << kHolder << false;
    // A sender literally named none, equal to the none holder, is still refused.
    QTest::newRow("a sender named none")
        << QStringLiteral("none") << QStringLiteral("none") << false;
}

void TestHostInput::tokenDecides() {
    QFETCH(QString, holder);
    QFETCH(QString, sender);
    QFETCH(bool, injected);
    holder_ = holder;
    // vk 65 becomes KEY_A, as the expected record shows.
    input_->ingest(from(json(R"({"kind":"key","vk":65,"down":true})"), sender));
    QCOMPARE(records(), injected ? QStringList{press(KEY_A)} : QStringList{});
    // lastInputMs takes the clock hook's value only when the input was injected.
    QCOMPARE(input_->lastInputMs(), injected ? 1000 : 0);
}

void TestHostInput::messagesBecomeEvents_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QStringList>("expected");
    // An x1 button is expected to come out as a left-button press.
    QTest::newRow("x1 presses the left button")
        << QByteArray(R"({"kind":"mouse_btn","btn":"x1","down":true})")
        << QStringList{press(BTN_LEFT)};
    QTest::newRow("right up") << QByteArray(R"({"kind":"mouse_btn","btn":"right","down":false})")
                              << QStringList{release(BTN_RIGHT)};
    // With no down field the button is released.
    QTest::newRow("middle, down missing")
        << QByteArray(R"({"kind":"mouse_btn","btn":"middle"})") << QStringList{release(BTN_MIDDLE)};
    // With both x and y the pointer moves before the press; y 1 is the bottom edge, whose axis
    // value here is 32767.
    QTest::newRow("button with x and y moves first")
        << QByteArray(R"({"kind":"mouse_btn","btn":"left","down":true,"x":0,"y":1})")
        << QStringList{QStringLiteral("x0"), QStringLiteral("y32767"), press(BTN_LEFT)};
    // x without y is not taken as a position, so only the press comes out.
    QTest::newRow("button with x only just presses")
        << QByteArray(R"({"kind":"mouse_btn","btn":"left","down":true,"x":0.5})")
        << QStringList{press(BTN_LEFT)};
    // 120 is one notch, so a delta of -120 becomes a wheel record of -1.
    QTest::newRow("wheel one notch towards the user")
        << QByteArray(R"({"kind":"wheel","dx":0,"dy":-120})") << QStringList{"w-1"};
    // 10^9 / 120 would be millions of notches; the result is held to 100.
    QTest::newRow("wheel 10^9 is 100 notches")
        << QByteArray(R"({"kind":"wheel","dy":1000000000})") << QStringList{"w100"};
    // A delta too large to convert is dropped rather than clamped.
    QTest::newRow("wheel 1e300 is absent")
        << QByteArray(R"({"kind":"wheel","dy":1e300})") << QStringList{};
    QTest::newRow("key ignores ext")
        << QByteArray(R"({"kind":"key","vk":65,"down":true,"ext":true})")
        << QStringList{press(KEY_A)};
    // A key code too large to convert is dropped as well.
    QTest::newRow("vk 1e300 is absent")
        << QByteArray(R"({"kind":"key","vk":1e300,"down":true})") << QStringList{};
    // A code sent as a string is not read as a number, so nothing is injected.
    QTest::newRow("vk NaN-like string is absent")
        << QByteArray(R"({"kind":"key","vk":"65","down":true})") << QStringList{};
    // Text is typed key by key, with left Shift around capitals and !, so Hello! gives 16 records.
    QTest::newRow("typed text") << QByteArray(R"({"kind":"text","str":"Hello!"})")
                                << QStringList{
                                       press(KEY_LEFTSHIFT),   press(KEY_H),   release(KEY_H),
                                       release(KEY_LEFTSHIFT), press(KEY_E),   release(KEY_E),
                                       press(KEY_L),           release(KEY_L), press(KEY_L),
                                       release(KEY_L),         press(KEY_O),   release(KEY_O),
                                       press(KEY_LEFTSHIFT),   press(KEY_1),   release(KEY_1),
                                       release(KEY_LEFTSHIFT)};
    QTest::newRow("unknown kind") << QByteArray(R"({"kind":"scroll","dy":5})") << QStringList{};
    // Switching monitors with no capture running produces no records.
    QTest::newRow("set_monitor without capture")
        << QByteArray(R"({"kind":"set_monitor","index":1})") << QStringList{};
}

void TestHostInput::messagesBecomeEvents() {
    QFETCH(QByteArray, message);
    QFETCH(QStringList, expected);
    // Every row is sent as the holder, so only the message itself decides the records.
    input_->ingest(from(json(message.constData()), kHolder));
    QCOMPARE(records(), expected);
}

void TestHostInput::pointerMapsOntoTheScreen_data() {
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("nx");
    QTest::addColumn<double>("ny");
    QTest::newRow("centre") << 0.5 << 0.5 << 0.5 << 0.5;
    QTest::newRow("top left") << 0.0 << 0.0 << 0.0 << 0.0;
    QTest::newRow("bottom right") << 1.0 << 1.0 << 1.0 << 1.0;
    // Each axis is clamped to 0..1 on its own: 1.5 becomes the right edge and -0.2 the top.
    QTest::newRow("clamped to the right of the top row") << 1.5 << -0.2 << 1.0 << 0.0;
}

void TestHostInput::pointerMapsOntoTheScreen() {
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, nx);
    QFETCH(double, ny);
    QJsonObject move{{"kind", "mouse_move"}, {"x", x}, {"y", y}, {"t", 5}};
    input_->ingest(from(move, kHolder));
    // One move gives an x record then a y record; desktop_ is empty, so the injector's screen size
    // scales them.
    QCOMPARE(records(), (QStringList{axis('x', nx), axis('y', ny)}));
}

void TestHostInput::pointerFollowsTheDesktopsSize_data() {
    QTest::addColumn<QSize>("resized");
    // An invalid size leaves desktop_ at screen_, so the second move must give the same records as
    // the first.
    QTest::newRow("control: the same size") << QSize();
    QTest::newRow("a game shrinks the screen") << QSize(1001, 601);
    QTest::newRow("and grows it beyond the start") << QSize(2560, 1440);
}

// The kernel device scales its absolute axes to the whole desktop: after the screen
// changes size mid-session, the same pixel must give the axis value of the new size.
void TestHostInput::pointerFollowsTheDesktopsSize() {
    QFETCH(QSize, resized);
    const QJsonObject move{{"kind", "mouse_move"}, {"x", 0.75}, {"y", 0.25}, {"t", 5}};
    // The first move reports the start size, so its records must match the injector's initial
    // scaling.
    desktop_ = screen_;
    input_->ingest(from(move, kHolder));
    QCOMPARE(records(), (QStringList{axis('x', 0.75), axis('y', 0.25)}));

    if (resized.isValid())
        desktop_ = resized;
    // now is screen_ in the control row and the resized size in the others.
    const QSize now = desktop_;
    input_->ingest(from(move, kHolder));
    // The pixel still comes from the start screen size; only the axis scale follows the new
    // desktop size, e.g. 0.75 on a 1920 wide screen gives pixel 1439 in every row.
    const int px = int(std::trunc(0.75 * (screen_.width() - 1)));
    const int py = int(std::trunc(0.25 * (screen_.height() - 1)));
    QCOMPARE(records(),
             (QStringList{QStringLiteral("x%1").arg(UinputInjector::axisValue(px, now.width())),
                          QStringLiteral("y%1").arg(UinputInjector::axisValue(py, now.height()))}));
}

void TestHostInput::linkCopyOfAPressIsDropped() {
    // vk 16 is recorded as KEY_LEFTSHIFT.
    const QJsonObject down = json(R"({"kind":"key","vk":16,"down":true,"t":77})");
    const QJsonObject up = json(R"({"kind":"key","vk":16,"down":false,"t":78})");
    // Both copies of each, then the first copy of the next one lost on the way.
    input_->ingestLinkInput(down, kHolder);
    input_->ingestLinkInput(down, kHolder);
    input_->ingestLinkInput(up, kHolder);
    input_->ingestLinkInput(up, kHolder);
    // Same message as the first press, yet coming after the release it is injected again, so only
    // a copy right after its original is dropped.
    input_->ingestLinkInput(down, kHolder);
    QCOMPARE(records(),
             (QStringList{press(KEY_LEFTSHIFT), release(KEY_LEFTSHIFT), press(KEY_LEFTSHIFT)}));
    // Moves are sent once and never paired.
    const QJsonObject move = json(R"({"kind":"mouse_move","x":0,"y":0})");
    input_->ingestLinkInput(move, kHolder);
    input_->ingestLinkInput(move, kHolder);
    // Four records: x and y from each copy, since both copies of a move are injected.
    QCOMPARE(records().size(), 4);
}

void TestHostInput::linkInputTakesTheLinksController() {
    // Naming the holder does not help a message from another controller's link.
    const QJsonObject key = json(R"({"kind":"key","vk":65,"down":true,"from":"C00000001"})");
    // The link's controller, kOther, decides; the from field naming the holder is not used.
    input_->ingestLinkInput(key, kOther);
    QCOMPARE(records(), QStringList{});
    // An empty or missing "from" over the link is the link's controller.
    input_->ingestLinkInput(json(R"({"kind":"key","vk":66,"down":true,"from":""})"), kHolder);
    QCOMPARE(records(), QStringList{press(KEY_B)});
}

void TestHostInput::releasesWhatItPressed() {
    input_->ingest(from(json(R"({"kind":"key","vk":16,"down":true})"), kHolder));
    input_->ingest(from(json(R"({"kind":"mouse_btn","btn":"right","down":true})"), kHolder));
    input_->ingest(from(json(R"({"kind":"key","vk":65,"down":true})"), kHolder));
    input_->ingest(from(json(R"({"kind":"key","vk":65,"down":false})"), kHolder));
    // Drains the press records so that only releaseAll's output is compared below.
    records();
    // Shift and the right button are still down; A was pressed and released, so it is not counted.
    QCOMPARE(input_->heldCount(), 2);
    input_->releaseAll();
    QStringList released = records();
    // Sorted because the order of the releases is not part of the check.
    released.sort();
    QCOMPARE(released, (QStringList{release(BTN_RIGHT), release(KEY_LEFTSHIFT)}));
    QCOMPARE(input_->heldCount(), 0);
    // A second releaseAll has nothing left to release.
    input_->releaseAll();
    QCOMPARE(records(), QStringList{});
}

void TestHostInput::textBeyondTheBoundIsPasted() {
    // Far more characters than HostInput::kTypedTextLimit, so this text is not typed.
    const QString text(100000, QLatin1Char('a'));
    input_->ingest(from(QJsonObject{{"kind", "text"}, {"str", text}}, kHolder));
    // Nothing is typed; one paste follows once the clipboard holds the text.
    QCOMPARE(records(), QStringList{});
    // The clipboard already holds the text when ingest returns, before any paste records arrive.
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
    const QStringList paste{press(KEY_LEFTCTRL), press(KEY_V), release(KEY_V),
                            release(KEY_LEFTCTRL)};
    QCOMPARE(pasteRecords(), paste);
    // At the bound it is still typed (more records than the socket holds: the
    // first ones tell), and the clipboard is left alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("sentinel"));
    // Called directly with exactly kTypedTextLimit characters.
    input_->injectText(QString(HostInput::kTypedTextLimit, QLatin1Char('a')), false);
    // Only the first records are compared, because the nonblocking socket drops records once it is
    // full.
    QCOMPARE(records().mid(0, 2), (QStringList{press(KEY_A), release(KEY_A)}));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("sentinel"));
}

void TestHostInput::clipboardTextIsPasted() {
    const QStringList paste{press(KEY_LEFTCTRL), press(KEY_V), release(KEY_V),
                            release(KEY_LEFTCTRL)};
    // The first row asks for the clipboard through via; the second is short and has no via, yet it
    // is pasted too.
    const char* rows[] = {R"({"kind":"text","str":"ok","via":"clipboard"})",
                          R"({"kind":"text","str":"你好"})"};
    for (const char* row : rows) {
        const QJsonObject message = json(row);
        input_->ingest(from(message, kHolder));
        // ingest itself injects nothing; the paste records follow later and are polled for.
        QCOMPARE(records(), QStringList{});
        QCOMPARE(QGuiApplication::clipboard()->text(), message.value("str").toString());
        QCOMPARE(pasteRecords(), paste);
    }
}

void TestHostInput::missingInjectorNoticeOncePerProcess() {
    // Two sessions of one process, neither with an injector.
    for (int session = 0; session < 2; ++session) {
        // These hooks have no desktopSize, and setInjector is never called, so neither host has an
        // injector.
        HostInput::Hooks h;
        h.holder = [] { return kHolder; };
        h.clock = [] { return std::int64_t(1); };
        h.log = [this](const QString& line) { log_ << line; };
        h.notifyPrimary = [this](const QString& text) { notices_ << text; };
        // Each session gets a new HostInput, so the once-only state checked below is held outside
        // the instance.
        HostInput input(std::move(h));
        input.ingest(from(json(R"({"kind":"key","vk":65,"down":true})"), kHolder));
        input.ingest(from(json(R"({"kind":"mouse_move","x":0,"y":0})"), kHolder));
    }
    // Two sessions with a key and a move each give one such log line and one notice, not one per
    // input or per instance.
    QCOMPARE(log_.filter(QStringLiteral("inj_ 为空")).size(), 1);
    QCOMPARE(
        notices_,
        QStringList{QStringLiteral("[屏幕共享] ⚠ Linux inj_ 为空，鼠键注入失败 (XTest 缺失)")});
}

VEXORA_TEST_GUI_MAIN(TestHostInput)
#include "tst_HostInput.moc"
