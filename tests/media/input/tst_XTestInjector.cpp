/*
 * Runs XTestInjector against a private 1024x768 Xvfb and reads back through XEventWatcher which
 * key and button events reached its window. It also reads where the pointer sits and which buttons
 * stay held. initTestCase() starts the server, opens the watcher and creates one injector shared
 * by every test, and cleanupTestCase() tears them down in reverse order. Tests drain the watcher's
 * queue before injecting so only their own events are compared, and most then check the button
 * mask so that no button is left pressed.
 */
#include "media/input/XTestInjector.h"
#include "tests/media/input/XEventWatcher.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbFixture.h"

#include <QRegularExpression>
#include <QTest>

#include <climits>
#include <memory>

#include <X11/keysym.h>

using namespace vexora;
using vexora::test::XEventWatcher;
using vexora::test::XvfbFixture;

// Registered so that QList<InputEvent> can serve as a data column.
Q_DECLARE_METATYPE(vexora::InputEvent)

namespace {

InputEvent makeEvent(int type) {
    InputEvent e{};
    e.type = static_cast<std::uint8_t>(type);
    return e;
}
InputEvent move(int x, int y) {
    InputEvent e = makeEvent(InputEvent::PointerMove);
    e.x = x;
    e.y = y;
    return e;
}
InputEvent button(int type, int b) {
    InputEvent e = makeEvent(type);
    e.button = b;
    return e;
}
InputEvent wheel(int delta) {
    InputEvent e = makeEvent(InputEvent::Wheel);
    e.wheel = delta;
    return e;
}
InputEvent key(int type, int vk) {
    InputEvent e = makeEvent(type);
    e.vk = vk;
    return e;
}
InputEvent character(int ch) {
    InputEvent e = makeEvent(InputEvent::Character);
    e.ch = ch;
    return e;
}

// X reports each click as a press and a release; times repeats the pair, since a wheel delta can
// stand for several notches.
QStringList click(int xButton, int times = 1) {
    QStringList out;
    for (int i = 0; i < times; ++i)
        out << QStringLiteral("button press %1").arg(xButton)
            << QStringLiteral("button release %1").arg(xButton);
    return out;
}

QStringList keyStroke(int keycode) {
    return {QStringLiteral("key press %1").arg(keycode),
            QStringLiteral("key release %1").arg(keycode)};
}

// A sentinel that tells injectsXEvents() to skip the pointer position check.
const QPoint kNoPointerCheck(-1, -1);

}  // namespace

// XTest against a private Xvfb; what the server did is read back through a window of
// the test's own (key and button events) and the server's pointer position.
class XTestInjectorTest : public QObject {
    Q_OBJECT

    XvfbFixture xvfb_;
    XEventWatcher watcher_;
    std::unique_ptr<XTestInjector> injector_;

private slots:
    void initTestCase() {
        XvfbFixture::Options opts;
        opts.width = 1024;
        opts.height = 768;
        QVERIFY2(xvfb_.start(opts), qPrintable(xvfb_.error()));
        QVERIFY2(watcher_.open(), qPrintable(watcher_.error()));
        injector_ = XTestInjector::create();
        QVERIFY(injector_);
        // Discards the self-test text from create(), so later diagnostic checks on the shared
        // injector start from nothing.
        injector_->takeDiagnostics();
    }

    void cleanupTestCase() {
        // The clients are closed before the server they talk to is stopped.
        injector_.reset();
        watcher_.close();
        xvfb_.stop();
    }

    // The self-test runs on the user's live desktop: it may move the pointer and put it
    // back, but must not click whatever lies under it.
    void selfTestPressesNoButton() {
        // Puts the pointer at a known place and drains the queue, so any event after create()
        // comes from the self-test.
        watcher_.warpPointer(400, 300);
        watcher_.takeEvents();
        auto injector = XTestInjector::create();
        QVERIFY(injector);
        const QString text = QString::fromStdString(injector->takeDiagnostics());
        // The self-test moves the pointer 7 pixels right, from (400,300) to (407,300), and reports
        // where it actually landed.
        const QRegularExpression expected(QStringLiteral(
            "^XTest \\d+\\.\\d+ ext=\\d+ err=\\d+; motion \\(400,300\\)->\\(407,300\\) got "
            "\\(407,300\\) ✓motion$"));
        QVERIFY2(expected.match(text).hasMatch(), qPrintable(text));
        // These are taken after create() returns, so they cover everything the self-test did.
        QCOMPARE(watcher_.takeEvents(), QStringList());
        QCOMPARE(watcher_.buttonMask(), 0u);
        QCOMPARE(watcher_.pointer(), QPoint(400, 300));
        QCOMPARE(injector->takeDiagnostics(), std::string());
    }

    void injectsXEvents_data() {
        QTest::addColumn<QList<InputEvent>>("events");
        QTest::addColumn<QStringList>("xEvents");
        QTest::addColumn<QPoint>("pointer");
        // The rows follow the screen the watcher reports, so the edges are w-1 and h-1 rather than
        // fixed numbers.
        const int w = watcher_.screenWidth();
        const int h = watcher_.screenHeight();

        // Moves raise no key or button events; only the pointer position is checked.
        QTest::newRow("move top-left")
            << QList<InputEvent>{move(0, 0)} << QStringList{} << QPoint(0, 0);
        QTest::newRow("move top-right")
            << QList<InputEvent>{move(w - 1, 0)} << QStringList{} << QPoint(w - 1, 0);
        QTest::newRow("move bottom-left")
            << QList<InputEvent>{move(0, h - 1)} << QStringList{} << QPoint(0, h - 1);
        QTest::newRow("move bottom-right")
            << QList<InputEvent>{move(w - 1, h - 1)} << QStringList{} << QPoint(w - 1, h - 1);
        QTest::newRow("move centre")
            << QList<InputEvent>{move(w / 2, h / 2)} << QStringList{} << QPoint(w / 2, h / 2);

        auto buttonRow = [](const char* name, int b, int xButton) {
            QTest::newRow(name) << QList<InputEvent>{button(InputEvent::ButtonDown, b),
                                                     button(InputEvent::ButtonUp, b)}
                                << click(xButton) << kNoPointerCheck;
        };
        // The expected X button numbers are 1 for left, 2 for middle and 3 for right, and an index
        // such as 5 becomes left.
        buttonRow("left button", 0, 1);
        buttonRow("right button", 1, 3);
        buttonRow("middle button", 2, 2);
        buttonRow("button 5 is left", 5, 1);

        auto wheelRow = [](const char* name, int delta, QStringList xEvents) {
            QTest::newRow(name) << QList<InputEvent>{wheel(delta)} << xEvents << kNoPointerCheck;
        };
        // Each notch is a click on button 4 (up) or 5 (down). Deltas count in units of 120, and a
        // non-zero remainder below one notch still gives one click: 30 gives one click and 360
        // gives three.
        wheelRow("wheel up one notch", 120, click(4));
        wheelRow("wheel up small delta", 30, click(4));
        wheelRow("wheel up three notches", 360, click(4, 3));
        wheelRow("wheel down two notches", -240, click(5, 2));
        wheelRow("wheel down small delta", -1, click(5));
        wheelRow("wheel zero scrolls nothing", 0, {});

        struct KeyRow {
            const char* name;
            int vk;
            unsigned long keysym;
        };
        // Keycodes are looked up in the server's own keymap rather than fixed, and letter vk codes
        // map to the lowercase keysym.
        const KeyRow keys[] = {
            {"A", 'A', XK_a},
            {"Z", 'Z', XK_z},
            {"digit 0", '0', XK_0},
            {"digit 7", '7', XK_7},
            {"numpad 0", 96, XK_KP_0},
            {"numpad 9", 105, XK_KP_9},
            {"numpad *", 106, XK_KP_Multiply},
            {"numpad +", 107, XK_KP_Add},
            {"numpad -", 109, XK_KP_Subtract},
            {"numpad .", 110, XK_KP_Decimal},
            {"numpad /", 111, XK_KP_Divide},
            {"F1", 112, XK_F1},
            {"F12", 123, XK_F12},
            {"shift", 16, XK_Shift_L},
            {"right shift", 161, XK_Shift_R},
            {"control", 17, XK_Control_L},
            {"right control", 163, XK_Control_R},
            {"alt", 18, XK_Alt_L},
            {"left win", 91, XK_Super_L},
            {"return", 13, XK_Return},
            {"escape", 27, XK_Escape},
            {"space", 32, XK_space},
            {"page up", 33, XK_Prior},
            {"left", 37, XK_Left},
            {"delete", 46, XK_Delete},
            {"num lock", 144, XK_Num_Lock},
            {"grave", 192, XK_grave},
            {"apostrophe", 222, XK_apostrophe},
        };
        for (const KeyRow& k : keys) {
            const int kc = watcher_.keycode(k.keysym);
            // A keysym missing from the keymap fails the data function, since keycode 0 would make
            // the row expect events for keycode 0.
            QVERIFY2(kc != 0, k.name);
            QTest::newRow(qPrintable(QStringLiteral("key %1").arg(k.name)))
                << QList<InputEvent>{key(InputEvent::KeyDown, k.vk), key(InputEvent::KeyUp, k.vk)}
                << keyStroke(kc) << kNoPointerCheck;
        }
        // Unlike the uinput suite, F13 (124) and F24 (135) have no mapping here and must produce
        // no events.
        for (int vk : {124, 135, 0xFF, 0, 108, -1}) {
            QTest::newRow(qPrintable(QStringLiteral("unknown key %1").arg(vk)))
                << QList<InputEvent>{key(InputEvent::KeyDown, vk), key(InputEvent::KeyUp, vk)}
                << QStringList{} << kNoPointerCheck;
        }

        QTest::newRow("character a") << QList<InputEvent>{character('a')}
                                     << keyStroke(watcher_.keycode(XK_a)) << kNoPointerCheck;
        QTest::newRow("character 5") << QList<InputEvent>{character('5')}
                                     << keyStroke(watcher_.keycode(XK_5)) << kNoPointerCheck;
        // Only letters and digits are typed; space, punctuation, newline and out-of-range values
        // are ignored.
        for (int ch : {int(' '), int(','), int('\n'), 0, 200, -3}) {
            QTest::newRow(qPrintable(QStringLiteral("character %1 ignored").arg(ch)))
                << QList<InputEvent>{character(ch)} << QStringList{} << kNoPointerCheck;
        }
        // Button, vk and character are all set, so only the type value decides that nothing is
        // injected.
        for (int type : {0, 8, 255}) {
            InputEvent e = key(type, 'A');
            e.button = 1;
            e.ch = 'a';
            QTest::newRow(qPrintable(QStringLiteral("type %1 ignored").arg(type)))
                << QList<InputEvent>{e} << QStringList{} << kNoPointerCheck;
        }
    }

    void injectsXEvents() {
        QFETCH(QList<InputEvent>, events);
        QFETCH(QStringList, xEvents);
        QFETCH(QPoint, pointer);
        // Drains the queue so that only this row's events are compared.
        watcher_.takeEvents();
        for (const InputEvent& e : events)
            injector_->inject(e);
        QCOMPARE(watcher_.takeEvents(), xEvents);
        // Rows using the sentinel skip this check because their key and button events give no
        // target position.
        if (pointer != kNoPointerCheck)
            QCOMPARE(watcher_.pointer(), pointer);
        // Every row presses and releases in pairs, so no button may remain down.
        QCOMPARE(watcher_.buttonMask(), 0u);
    }

    // A delta from the wire is bounded before it becomes clicks: INT_MIN and INT_MAX
    // used to fake some 18 million clicks, holding the injector for minutes.
    void hugeWheelDeltaIsClamped_data() {
        QTest::addColumn<int>("delta");
        QTest::addColumn<QStringList>("xEvents");
        // The cap is the same as in the uinput suite: 100 clicks, reached at 12000, while -11999
        // gives 99 down clicks.
        QTest::newRow("twice the limit up") << 24000 << click(4, 100);
        QTest::newRow("twice the limit down") << -24000 << click(5, 100);
        QTest::newRow("one notch over the limit") << 12120 << click(4, 100);
        QTest::newRow("limit up") << 12000 << click(4, 100);
        QTest::newRow("limit down") << -12000 << click(5, 100);
        QTest::newRow("just over the limit up") << 12001 << click(4, 100);
        QTest::newRow("just over the limit down") << -12001 << click(5, 100);
        QTest::newRow("just under the limit down") << -11999 << click(5, 99);
        QTest::newRow("INT_MAX") << INT_MAX << click(4, 100);
        QTest::newRow("INT_MIN") << INT_MIN << click(5, 100);
        QTest::newRow("INT_MIN + 1") << INT_MIN + 1 << click(5, 100);
    }

    void hugeWheelDeltaIsClamped() {
        QFETCH(int, delta);
        QFETCH(QStringList, xEvents);
        watcher_.takeEvents();
        injector_->inject(wheel(delta));
        QCOMPARE(watcher_.takeEvents(), xEvents);
        QCOMPARE(watcher_.buttonMask(), 0u);
    }

    void firstMoveProbe_data() {
        QTest::addColumn<int>("confineSize");
        QTest::addColumn<QString>("selfTestVerdict");
        QTest::addColumn<QString>("probeVerdict");
        // A confineSize of 0 leaves the pointer free, and 1 pins it so even the self-test's short
        // move fails. With 40, the self-test's 7-pixel move gets through but the jump to (600,500)
        // only gets partway.
        QTest::newRow("server obeys")
            << 0 << QStringLiteral("✓motion") << QStringLiteral("  ✓ moved");
        QTest::newRow("pointer held still")
            << 1 << QStringLiteral("✗motion BLOCKED") << QStringLiteral("  ✗ X server ignored");
        QTest::newRow("pointer confined")
            << 40 << QStringLiteral("✓motion") << QStringLiteral("  ⚠ partial move");
    }

    void firstMoveProbe() {
        QFETCH(int, confineSize);
        QFETCH(QString, selfTestVerdict);
        QFETCH(QString, probeVerdict);
        watcher_.warpPointer(300, 300);
        if (confineSize > 0)
            QVERIFY(watcher_.confinePointer(300, 300, confineSize));
        auto injector = XTestInjector::create();
        QVERIFY(injector);
        const QString selfTest = QString::fromStdString(injector->takeDiagnostics());
        // Only the verdict at the end of the self-test line is compared, since the version and
        // coordinates vary.
        QVERIFY2(selfTest.endsWith(QStringLiteral(") ") + selfTestVerdict), qPrintable(selfTest));

        // The before and after positions are read around the first move so the expected probe line
        // can quote them exactly.
        const QPoint before = watcher_.pointer();
        injector->inject(move(600, 500));
        const QPoint after = watcher_.pointer();
        QCOMPARE(QString::fromStdString(injector->takeDiagnostics()),
                 QStringLiteral("XTest probe: cmd=(600,500)  before=(%1,%2)  after=(%3,%4)")
                         .arg(before.x())
                         .arg(before.y())
                         .arg(after.x())
                         .arg(after.y()) +
                     probeVerdict);
        // Only the first move is probed.
        injector->inject(move(610, 510));
        QCOMPARE(injector->takeDiagnostics(), std::string());
        // Confinement is released so later tests can move the pointer; only the free row can check
        // that the second move arrived.
        if (confineSize > 0)
            watcher_.releaseConfinement();
        else
            QCOMPARE(watcher_.pointer(), QPoint(610, 510));
    }

    void serverWithoutXtest() {
        XvfbFixture plain;
        XvfbFixture::Options opts;
        opts.extraArgs = QStringList{QStringLiteral("-extension"), QStringLiteral("XTEST")};
        QVERIFY2(plain.start(opts), qPrintable(plain.error()));
        // Both the factory and a bare init() fail when the server lacks XTEST, and init() leaves
        // no diagnostic text in that case.
        QVERIFY(!XTestInjector::create());
        XTestInjector injector;
        QVERIFY(!injector.init());
        QCOMPARE(injector.takeDiagnostics(), std::string());
        injector.inject(move(1, 1));  // no display: nothing happens
    }

    void noDisplay() {
        const QByteArray saved = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        auto injector = XTestInjector::create();
        // DISPLAY is put back before QVERIFY, which returns on failure and would otherwise leave
        // it unset for the rest of the run.
        qputenv("DISPLAY", saved);
        QVERIFY(!injector);
    }
};

VEXORA_TEST_MAIN(XTestInjectorTest)
#include "tst_XTestInjector.moc"
