/*
 * Drives UinputInjector against a socket pair in place of the kernel device and checks every
 * kernel record it writes. It also checks the set-up failure texts and, where /dev/uinput exists,
 * a real device. Qt Test calls init() before each test function and cleanup() after it, so each
 * test gets a fresh pair and an injector that owns one end, with a 1920x1080 screen. The data
 * functions pair InputEvent lists with the exact "type/code/value" strings readRecords() must
 * return. A missing, extra or reordered record therefore shows up as a list mismatch.
 */
#include "media/input/UinputInjector.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <linux/input.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vexora;

// Registers InputEvent with the meta-type system so that QList<InputEvent> can serve as a QTest
// data column.
Q_DECLARE_METATYPE(vexora::InputEvent)

namespace {

// Value-initialises every field, so each helper below sets only what its event type reads.
InputEvent makeEvent(std::uint8_t type) {
    InputEvent e{};
    e.type = type;
    return e;
}
InputEvent move(int x, int y) {
    InputEvent e = makeEvent(InputEvent::PointerMove);
    e.x = x;
    e.y = y;
    return e;
}
InputEvent button(std::uint8_t type, int b) {
    InputEvent e = makeEvent(type);
    e.button = b;
    return e;
}
InputEvent wheel(int delta) {
    InputEvent e = makeEvent(InputEvent::Wheel);
    e.wheel = delta;
    return e;
}
InputEvent key(std::uint8_t type, int vk) {
    InputEvent e = makeEvent(type);
    e.vk = vk;
    return e;
}
InputEvent character(int ch) {
    InputEvent e = makeEvent(InputEvent::Character);
    e.ch = ch;
    return e;
}

// One kernel record as "type/code/value".
QString rec(int type, int code, int value) {
    return QStringLiteral("%1/%2/%3").arg(type).arg(code).arg(value);
}
const QString kSyn = rec(EV_SYN, SYN_REPORT, 0);

// A press and a release of one code, each closed by its own SYN_REPORT, for four records in all.
QStringList keyPress(int code) {
    return {rec(EV_KEY, code, 1), kSyn, rec(EV_KEY, code, 0), kSyn};
}

// Appended after the errno text only for open failures; the UI_DEV_SETUP failure row expects no
// hint.
const char kInstallHint[] =
    "; use the Linux installer for the desktop user, then run vexora-input-check; new group "
    "membership may require full logout/login";

}  // namespace

// The machines this suite runs on usually have no /dev/uinput (no kernel module, or a
// container), so the injector writes to one end of a socket pair instead: each packet
// read from the other end is exactly one write() of the injector.
class UinputInjectorTest : public QObject {
    Q_OBJECT

    int peer_ = -1;
    std::unique_ptr<UinputInjector> injector_;

    // Every packet written since the last call; a packet that is not one whole
    // input_event record with time zero fails the test.
    QStringList readRecords() {
        QStringList out;
        for (;;) {
            input_event ev{};
            // The buffer has eight spare bytes because a seqpacket read truncates to the buffer
            // size. Without them an oversized write would look like a whole record; with them its
            // real size, up to sizeof ev + 8, is reported.
            char buf[sizeof ev + 8];
            // MSG_DONTWAIT makes an empty queue return -1 at once, which ends the loop. The
            // injector's writes must therefore already be queued when inject() returns.
            const ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            if (n != static_cast<ssize_t>(sizeof ev)) {
                out << QStringLiteral("packet of %1 bytes").arg(n);
                // A wrong-sized packet is reported and not decoded, so the comparison fails and
                // names its size.
                continue;
            }
            std::memcpy(&ev, buf, sizeof ev);
            // Timestamps must be left at zero; a non-zero time adds an extra entry just before the
            // record itself.
            if (ev.input_event_sec != 0 || ev.input_event_usec != 0)
                out << QStringLiteral("non-zero time");
            out << rec(ev.type, ev.code, ev.value);
        }
        return out;
    }

private slots:
    void init() {
        int fds[2];
        QCOMPARE(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        // adopt() gives fds[0] to the injector, which closes it when destroyed; the test keeps
        // only peer_.
        injector_ = std::make_unique<UinputInjector>(UinputDevice::adopt(fds[0]));
        injector_->setScreenSize(1920, 1080);
    }

    void cleanup() {
        injector_.reset();
        ::close(peer_);
        peer_ = -1;
    }

    void injectsKernelRecords_data() {
        QTest::addColumn<QList<InputEvent>>("events");
        QTest::addColumn<QStringList>("records");

        // Each move yields ABS_X, then ABS_Y, then one SYN_REPORT.
        auto moveRow = [](const char* name, int x, int y, int ax, int ay) {
            QTest::newRow(name) << QList<InputEvent>{move(x, y)}
                                << QStringList{rec(EV_ABS, ABS_X, ax), rec(EV_ABS, ABS_Y, ay),
                                               kSyn};
        };
        moveRow("move top-left", 0, 0, 0, 0);
        moveRow("move top-right", 1919, 0, 32767, 0);
        moveRow("move bottom-left", 0, 1079, 0, 32767);
        moveRow("move bottom-right", 1919, 1079, 32767, 32767);
        // The expected values match x*32767/(width-1) rounded down: 960*32767/1919 ≈ 16392.04
        // gives 16392, and 540*32767/1079 ≈ 16398.7 gives 16398.
        moveRow("move centre", 960, 540, 16392, 16398);
        // Out-of-range coordinates land on the edges: 3000 past the right gives 32767, and -5
        // above the top gives 0.
        moveRow("move outside is clamped", 3000, -5, 32767, 0);

        auto buttonRow = [](const char* name, int b, int code) {
            QTest::newRow(name) << QList<InputEvent>{button(InputEvent::ButtonDown, b),
                                                     button(InputEvent::ButtonUp, b)}
                                << keyPress(code);
        };
        buttonRow("left button", 0, BTN_LEFT);
        buttonRow("right button", 1, BTN_RIGHT);
        buttonRow("middle button", 2, BTN_MIDDLE);
        // Only indices 0, 1 and 2 have their own buttons; other indices such as 5 and -1 are
        // expected as a left click.
        buttonRow("button 5 is left", 5, BTN_LEFT);
        buttonRow("button -1 is left", -1, BTN_LEFT);

        auto wheelRow = [](const char* name, int delta, int notches) {
            QTest::newRow(name) << QList<InputEvent>{wheel(delta)}
                                << QStringList{rec(EV_REL, REL_WHEEL, notches), kSyn};
        };
        // The wheel rows expect 120 units per notch, rounded toward zero but never below one notch
        // for a non-zero delta: 60 gives 1, 130 gives 1 and -1 gives -1.
        wheelRow("wheel up two notches", 240, 2);
        wheelRow("wheel down three notches", -360, -3);
        wheelRow("wheel half notch up", 60, 1);
        wheelRow("wheel smallest down", -1, -1);
        wheelRow("wheel 130 is one notch", 130, 1);
        // A zero delta writes nothing, not even a SYN_REPORT.
        QTest::newRow("wheel zero scrolls nothing") << QList<InputEvent>{wheel(0)} << QStringList{};

        struct KeyRow {
            const char* name;
            int vk;
            int code;
        };
        // Each vk code, named by its row, must produce one press and one release of the matching
        // kernel key; shift 16 and left shift 160 both give KEY_LEFTSHIFT.
        const KeyRow keys[] = {
            {"A", 'A', KEY_A},
            {"Q", 'Q', KEY_Q},
            {"Z", 'Z', KEY_Z},
            {"M", 'M', KEY_M},
            {"digit 0", '0', KEY_0},
            {"digit 1", '1', KEY_1},
            {"digit 9", '9', KEY_9},
            {"numpad 0", 96, KEY_KP0},
            {"numpad 5", 101, KEY_KP5},
            {"numpad 9", 105, KEY_KP9},
            {"numpad *", 106, KEY_KPASTERISK},
            {"numpad +", 107, KEY_KPPLUS},
            {"numpad -", 109, KEY_KPMINUS},
            {"numpad .", 110, KEY_KPDOT},
            {"numpad /", 111, KEY_KPSLASH},
            {"F1", 112, KEY_F1},
            {"F10", 121, KEY_F10},
            {"F11", 122, KEY_F11},
            {"F12", 123, KEY_F12},
            {"F13", 124, KEY_F13},
            {"F24", 135, KEY_F24},
            {"shift", 16, KEY_LEFTSHIFT},
            {"left shift", 160, KEY_LEFTSHIFT},
            {"right shift", 161, KEY_RIGHTSHIFT},
            {"control", 17, KEY_LEFTCTRL},
            {"right control", 163, KEY_RIGHTCTRL},
            {"alt", 18, KEY_LEFTALT},
            {"right alt", 165, KEY_RIGHTALT},
            {"left win", 91, KEY_LEFTMETA},
            {"right win", 92, KEY_RIGHTMETA},
            {"apps", 93, KEY_COMPOSE},
            {"backspace", 8, KEY_BACKSPACE},
            {"return", 13, KEY_ENTER},
            {"pause", 19, KEY_PAUSE},
            {"caps lock", 20, KEY_CAPSLOCK},
            {"escape", 27, KEY_ESC},
            {"space", 32, KEY_SPACE},
            {"page up", 33, KEY_PAGEUP},
            {"page down", 34, KEY_PAGEDOWN},
            {"left", 37, KEY_LEFT},
            {"down", 40, KEY_DOWN},
            {"print", 44, KEY_PRINT},
            {"delete", 46, KEY_DELETE},
            {"num lock", 144, KEY_NUMLOCK},
            {"scroll lock", 145, KEY_SCROLLLOCK},
            {"semicolon", 186, KEY_SEMICOLON},
            {"equal", 187, KEY_EQUAL},
            {"period", 190, KEY_DOT},
            {"grave", 192, KEY_GRAVE},
            {"left brace", 219, KEY_LEFTBRACE},
            {"backslash", 220, KEY_BACKSLASH},
            {"apostrophe", 222, KEY_APOSTROPHE},
        };
        for (const KeyRow& k : keys) {
            QTest::newRow(qPrintable(QStringLiteral("key %1").arg(k.name)))
                << QList<InputEvent>{key(InputEvent::KeyDown, k.vk), key(InputEvent::KeyUp, k.vk)}
                << keyPress(k.code);
        }
        // Values that no row maps, such as 108 and 136, as well as negatives and out-of-range
        // values, must write nothing at all.
        for (int vk : {0xFF, 0, 108, 136, -1, 100000}) {
            QTest::newRow(qPrintable(QStringLiteral("unknown key %1").arg(vk)))
                << QList<InputEvent>{key(InputEvent::KeyDown, vk), key(InputEvent::KeyUp, vk)}
                << QStringList{};
        }

        // Only lowercase letters are typed as characters; uppercase, digits, space, zero and 200
        // are expected to write nothing.
        QTest::newRow("character q") << QList<InputEvent>{character('q')} << keyPress(KEY_Q);
        QTest::newRow("character a") << QList<InputEvent>{character('a')} << keyPress(KEY_A);
        for (int ch : {int('Q'), int('1'), int(' '), 0, 200}) {
            QTest::newRow(qPrintable(QStringLiteral("character %1 ignored").arg(ch)))
                << QList<InputEvent>{character(ch)} << QStringList{};
        }
        // Each event still carries a valid vk and character, so only the unknown type value
        // decides that nothing is written.
        for (int type : {0, 8, 255}) {
            InputEvent e = key(InputEvent::KeyDown, 'A');
            e.type = static_cast<std::uint8_t>(type);
            e.ch = 'a';
            QTest::newRow(qPrintable(QStringLiteral("type %1 ignored").arg(type)))
                << QList<InputEvent>{e} << QStringList{};
        }
    }

    void injectsKernelRecords() {
        QFETCH(QList<InputEvent>, events);
        QFETCH(QStringList, records);
        // Events are injected back to back and read once, so the expected list covers the whole
        // sequence.
        for (const InputEvent& e : events)
            injector_->inject(e);
        QCOMPARE(readRecords(), records);
    }

    // A delta from the wire is bounded before it becomes kernel events: one message must
    // not scroll millions of notches.
    void hugeWheelDeltaIsClamped_data() {
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("notches");
        // At 120 units per notch the cap of 100 notches is reached at 12000, while 11999 rounds
        // down to 99. INT_MIN, whose magnitude does not fit in an int, must still give -100.
        QTest::newRow("twice the limit up") << 24000 << 100;
        QTest::newRow("twice the limit down") << -24000 << -100;
        QTest::newRow("one notch over the limit") << 12120 << 100;
        QTest::newRow("limit up") << 12000 << 100;
        QTest::newRow("limit down") << -12000 << -100;
        QTest::newRow("just over the limit up") << 12001 << 100;
        QTest::newRow("just over the limit down") << -12001 << -100;
        QTest::newRow("just under the limit up") << 11999 << 99;
        QTest::newRow("INT_MAX") << INT_MAX << 100;
        QTest::newRow("INT_MIN") << INT_MIN << -100;
        QTest::newRow("INT_MIN + 1") << INT_MIN + 1 << -100;
    }

    void hugeWheelDeltaIsClamped() {
        QFETCH(int, delta);
        QFETCH(int, notches);
        injector_->inject(wheel(delta));
        QCOMPARE(readRecords(), (QStringList{rec(EV_REL, REL_WHEEL, notches), kSyn}));
    }

    void axisScaling_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("ax");
        QTest::addColumn<int>("ay");
        // A width or height of zero or below puts both axes at 0, whatever the coordinates are.
        QTest::newRow("no size yet") << 0 << 0 << 500 << 500 << 0 << 0;
        QTest::newRow("negative size") << -10 << -10 << 5 << 5 << 0 << 0;
        // With one pixel there is no span to scale over, so even y=3 maps to 0; with two pixels,
        // pixel 1 is already the far edge.
        QTest::newRow("one pixel") << 1 << 1 << 0 << 3 << 0 << 0;
        QTest::newRow("two pixels") << 2 << 2 << 1 << 0 << 32767 << 0;
        QTest::newRow("4k far corner") << 3840 << 2160 << 3839 << 2159 << 32767 << 32767;
        // Scaling INT_MAX by 32767 does not fit in 32 bits, and these rows require the result to
        // clamp to the edges instead.
        QTest::newRow("large values do not overflow")
            << 1920 << 1080 << 2147483647 << -2147483647 << 32767 << 0;
    }

    void axisScaling() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, ax);
        QFETCH(int, ay);
        // The size changes after init(), so moves must use the new size rather than the 1920x1080
        // set in init().
        injector_->setScreenSize(width, height);
        injector_->inject(move(x, y));
        QCOMPARE(readRecords(),
                 (QStringList{rec(EV_ABS, ABS_X, ax), rec(EV_ABS, ABS_Y, ay), kSyn}));
    }

    void destructionClosesDevice() {
        injector_.reset();
        char buf[64];
        // End of stream on the peer: the injector's descriptor is closed.
        QCOMPARE(recv(peer_, buf, sizeof buf, MSG_DONTWAIT), ssize_t(0));
    }

    void setUpFailureText_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing device")
            << QStringLiteral("missing")
            << QStringLiteral("uinput open failed: ") + QString::fromLocal8Bit(strerror(ENOENT)) +
                   QLatin1String(kInstallHint);
        QTest::newRow("directory")
            << QStringLiteral(".")
            << QStringLiteral("uinput open failed: ") + QString::fromLocal8Bit(strerror(EISDIR)) +
                   QLatin1String(kInstallHint);
        // A real character device that is not uinput: open succeeds, the set-up does not.
        QTest::newRow("not a uinput device") << QStringLiteral("/dev/null")
                                             << QStringLiteral("uinput UI_DEV_SETUP failed: ") +
                                                    QString::fromLocal8Bit(strerror(ENOTTY));
    }

    void setUpFailureText() {
        QFETCH(QString, path);
        QFETCH(QString, text);
        QTemporaryDir dir;
        // Relative paths resolve inside a fresh temporary directory, so "missing" cannot exist and
        // "." is the directory itself; /dev/null is used as given.
        const QString full = path.startsWith('/') ? path : dir.filePath(path);
        UinputInjector injector{UinputDevice(full.toStdString())};
        QVERIFY(!injector.init());
        QCOMPARE(QString::fromStdString(injector.takeDiagnostics()), text);
        // takeDiagnostics() hands the text over once, and a second call returns empty.
        QCOMPARE(injector.takeDiagnostics(), std::string());
        // A failed set-up leaves nothing open; events are dropped without a crash.
        injector.inject(key(InputEvent::KeyDown, 'A'));
        // Calling init() again after a failure fails again rather than reporting success.
        QVERIFY(!injector.init());
    }

    void realDeviceMissingText() {
        if (QFileInfo::exists(QStringLiteral("/dev/uinput")))
            QSKIP("/dev/uinput exists on this machine; deviceCreation covers it");
        UinputInjector injector;
        // A default-constructed injector opens /dev/uinput, so where the node is absent the text
        // is the ENOENT open failure followed by the install hint.
        QVERIFY(!injector.init());
        QCOMPARE(QString::fromStdString(injector.takeDiagnostics()),
                 QStringLiteral("uinput open failed: ") + QString::fromLocal8Bit(strerror(ENOENT)) +
                     QLatin1String(kInstallHint));
    }

    void deviceCreation() {
        if (!QFileInfo::exists(QStringLiteral("/dev/uinput")))
            QSKIP("/dev/uinput does not exist here (uinput kernel module absent)");
        auto injector = std::make_unique<UinputInjector>();
        QVERIFY2(injector->init(), injector->takeDiagnostics().c_str());
        QCOMPARE(injector->takeDiagnostics(),
                 std::string("uinput virtual device created at /dev/uinput ✓"));
        // Returns true without creating another device, which the count check below enforces by
        // expecting exactly one entry.
        QVERIFY(injector->init());  // already set up: no second device

        auto devices = [] {
            QFile f(QStringLiteral("/proc/bus/input/devices"));
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        // The device's identity and name lines, as the kernel lists them in
        // /proc/bus/input/devices.
        const QString entry = QStringLiteral(
            "I: Bus=0003 Vendor=1234 Product=5678 Version=0001\n"
            "N: Name=\"Vexora Virtual Input\"");
        // Polls for up to 10000 ms until the count matches. One entry shows that the second init()
        // added no device, and zero entries after reset() show that destruction removes it.
        QTRY_COMPARE_WITH_TIMEOUT(devices().count(entry), 1, 10000);
        injector.reset();
        QTRY_COMPARE_WITH_TIMEOUT(devices().count(entry), 0, 10000);
    }
};

VEXORA_TEST_MAIN(UinputInjectorTest)
#include "tst_UinputInjector.moc"
