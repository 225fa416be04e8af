// The viewer's key, button and message mapping: the keysyms of the host's key
// table map back to the codes it injects them for, a shifted symbol goes as
// its key's unshifted one, and nothing else is sent.
#include "media/input/XTestInjector.h"
#include "session/viewer/InputMapping.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

class TestInputMapping : public QObject {
    Q_OBJECT
private slots:
    // Each *_data slot fills a table, and the slot of the same name then runs once per row, with
    // QFETCH reading the columns by name.
    void keyCases_data();
    void keyCases();
    void everyHostKeyRowMapsBack();
    void onlyHostKeysymsHaveCodes();
    void buttonNames_data();
    void buttonNames();
    void messages_data();
    void messages();
};

void TestInputMapping::keyCases_data() {
    QTest::addColumn<uint>("keysym");
    QTest::addColumn<uint>("unshifted");  // the key's first level; 0: unknown
    QTest::addColumn<bool>("keypad");
    QTest::addColumn<int>("vk");  // -1: not sent
    // Whether the code is sent with the extended flag; in these rows only keypad keys that get a
    // code set it.
    QTest::addColumn<bool>("ext");
    QTest::newRow("a") << 0x61u << 0x61u << false << 65 << false;
    QTest::newRow("A (Shift+a)") << 0x41u << 0x61u << false << 65 << false;
    // A capital letter still gets its letter's code when the first level is unknown (0), unlike
    // the shifted punctuation in the "exclam, key unknown" row further down, which is dropped.
    QTest::newRow("A, key unknown") << 0x41u << 0u << false << 65 << false;
    // The left-hand Shift, Control and Alt come out as the generic codes 16, 17 and 18, while the
    // right-hand Shift keeps its own code, 161.
    QTest::newRow("Shift_L generic") << 0xFFE1u << 0xFFE1u << false << 16 << false;
    QTest::newRow("Control_L generic") << 0xFFE3u << 0u << false << 17 << false;
    QTest::newRow("Alt_L generic") << 0xFFE9u << 0u << false << 18 << false;
    QTest::newRow("Shift_R") << 0xFFE2u << 0u << false << 161 << false;
    QTest::newRow("Return") << 0xFF0Du << 0xFF0Du << false << 13 << false;
    QTest::newRow("Super_L") << 0xFFEBu << 0u << false << 91 << false;
    QTest::newRow("semicolon") << 0x3Bu << 0x3Bu << false << 186 << false;
    QTest::newRow("apostrophe") << 0x27u << 0x27u << false << 222 << false;
    QTest::newRow("digit 0") << 0x30u << 0x30u << false << 48 << false;
    // A digit gets its code even with the first level unknown, because a digit is its own
    // unshifted symbol.
    QTest::newRow("digit 9") << 0x39u << 0u << false << 57 << false;
    QTest::newRow("z") << 0x7Au << 0x7Au << false << 90 << false;
    // Shifted symbols of a US keyboard go as the key they are on.
    QTest::newRow("exclam (Shift+1)") << 0x21u << 0x31u << false << 49 << false;
    QTest::newRow("at (Shift+2)") << 0x40u << 0x32u << false << 50 << false;
    QTest::newRow("numbersign (Shift+3)") << 0x23u << 0x33u << false << 51 << false;
    QTest::newRow("dollar (Shift+4)") << 0x24u << 0x34u << false << 52 << false;
    QTest::newRow("percent (Shift+5)") << 0x25u << 0x35u << false << 53 << false;
    QTest::newRow("asciicircum (Shift+6)") << 0x5Eu << 0x36u << false << 54 << false;
    QTest::newRow("ampersand (Shift+7)") << 0x26u << 0x37u << false << 55 << false;
    QTest::newRow("asterisk (Shift+8)") << 0x2Au << 0x38u << false << 56 << false;
    QTest::newRow("parenleft (Shift+9)") << 0x28u << 0x39u << false << 57 << false;
    QTest::newRow("parenright (Shift+0)") << 0x29u << 0x30u << false << 48 << false;
    QTest::newRow("underscore (Shift+minus)") << 0x5Fu << 0x2Du << false << 189 << false;
    QTest::newRow("plus (Shift+equal)") << 0x2Bu << 0x3Du << false << 187 << false;
    QTest::newRow("braceleft") << 0x7Bu << 0x5Bu << false << 219 << false;
    QTest::newRow("braceright") << 0x7Du << 0x5Du << false << 221 << false;
    QTest::newRow("bar (Shift+backslash)") << 0x7Cu << 0x5Cu << false << 220 << false;
    QTest::newRow("colon") << 0x3Au << 0x3Bu << false << 186 << false;
    QTest::newRow("quotedbl") << 0x22u << 0x27u << false << 222 << false;
    QTest::newRow("less") << 0x3Cu << 0x2Cu << false << 188 << false;
    QTest::newRow("greater") << 0x3Eu << 0x2Eu << false << 190 << false;
    QTest::newRow("question") << 0x3Fu << 0x2Fu << false << 191 << false;
    QTest::newRow("asciitilde") << 0x7Eu << 0x60u << false << 192 << false;
    QTest::newRow("ISO_Left_Tab (Shift+Tab)") << 0xFE20u << 0xFF09u << false << 9 << false;
    QTest::newRow("exclam, key unknown: not sent") << 0x21u << 0u << false << -1 << false;
    // A keypad digit is its key's second level: the digit wins over KP_Home.
    QTest::newRow("keypad 5, Num Lock on") << 0xFFB5u << 0xFF9Du << true << 101 << true;
    QTest::newRow("keypad 0") << 0xFFB0u << 0xFF9Eu << true << 96 << true;
    // The keypad digit is mapped by its own keysym, so keypad 9 gets 105 even with the first level
    // unknown.
    QTest::newRow("keypad 9") << 0xFFB9u << 0u << true << 105 << true;
    QTest::newRow("keypad Enter's neighbour KP_Add") << 0xFFABu << 0xFFABu << true << 107 << true;
    QTest::newRow("F1") << 0xFFBEu << 0xFFBEu << false << 112 << false;
    QTest::newRow("F12") << 0xFFC9u << 0u << false << 123 << false;
    // With Num Lock off, keypad 5 reports KP_Begin, which has no code, so nothing is sent even
    // though the keypad flag is set.
    QTest::newRow("keypad 5, Num Lock off (KP_Begin)") << 0xFF9Du << 0xFF9Du << true << -1 << false;
    // Function keys are mapped up to F12 (123); F13 has no code.
    QTest::newRow("F13") << 0xFFCAu << 0xFFCAu << false << -1 << false;
    QTest::newRow("no keysym") << 0u << 0u << false << -1 << false;
    // A keysym outside the host's table is dropped even when its key's first level is known.
    QTest::newRow("Cyrillic a") << 0x6C1u << 0x6C6u << false << -1 << false;
}

void TestInputMapping::keyCases() {
    QFETCH(uint, keysym);
    QFETCH(uint, unshifted);
    QFETCH(bool, keypad);
    QFETCH(int, vk);
    QFETCH(bool, ext);
    // The keypad flag reaches InputMapping::key only through Qt's keypad modifier.
    const Qt::KeyboardModifiers mods = keypad ? Qt::KeypadModifier : Qt::NoModifier;
    // Press and release must give the same code and flag, differing only in the down field.
    for (const bool down : {true, false}) {
        const std::optional<InputMapping::Key> key =
            InputMapping::key(keysym, unshifted, mods, down);
        // A row with -1 expects no key in either direction, so a key that has no code is dropped
        // on release as well.
        if (vk < 0) {
            QVERIFY(!key);
            continue;
        }
        QVERIFY(key);
        QCOMPARE(int(key->vk), vk);
        QCOMPARE(key->down, down);
        QCOMPARE(key->ext, ext);
    }
}

// Every row of the host's table: the keysym it injects for a code comes back
// as that code (the left-hand Shift, Control and Alt as the generic ones).
void TestInputMapping::everyHostKeyRowMapsBack() {
    // Counts the codes the host gives a keysym, so a row added to or lost from its table changes
    // the total checked at the end.
    int rows = 0;
    // keysymFor returns 0 for a code that has no row, and that code is skipped.
    for (int vk = 0; vk < 256; ++vk) {
        const unsigned long keysym = XTestInjector::keysymFor(vk);
        if (keysym == 0)
            continue;
        ++rows;
        const std::optional<std::uint32_t> back = InputMapping::virtualKey(std::uint32_t(keysym));
        QVERIFY2(back, qPrintable(QStringLiteral("vk %1 keysym 0x%2").arg(vk).arg(keysym, 0, 16)));
        // Codes 160, 162 and 164 are the left-hand keys that come back as the generic 16, 17 and
        // 18; every other code must come back unchanged.
        const int expected = vk == 160 ? 16 : vk == 162 ? 17 : vk == 164 ? 18 : vk;
        QCOMPARE(int(*back), expected);
    }
    // 10 digits, 26 letters, 10 keypad digits, 12 function keys and 48 single codes.
    QCOMPARE(rows, 106);
}

// The other way round: a keysym gets a code only if the host injects that
// keysym (or, for capitals, its lower-case key) for the code.
void TestInputMapping::onlyHostKeysymsHaveCodes() {
    int mapped = 0;
    // Covers every 16-bit keysym, both the Latin-1 range and the 0xFFxx range of the function and
    // modifier keys.
    for (std::uint32_t keysym = 0; keysym <= 0xFFFF; ++keysym) {
        const std::optional<std::uint32_t> vk = InputMapping::virtualKey(keysym);
        if (!vk)
            continue;
        ++mapped;
        const unsigned long injected = XTestInjector::keysymFor(int(*vk));
        // A capital maps to the code of its lower-case letter, which is 32 higher: 0x41 is checked
        // against the host's 0x61.
        const bool capital = keysym >= 0x41 && keysym <= 0x5A;
        QVERIFY2(injected == (capital ? keysym + 32 : keysym),
                 qPrintable(QStringLiteral("keysym 0x%1 → vk %2").arg(keysym, 0, 16).arg(*vk)));
    }
    QCOMPARE(mapped, 103 + 26);  // 106 codes less the three left-hand duplicates, plus A..Z
}

void TestInputMapping::buttonNames_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("name");
    QTest::newRow("left") << int(Qt::LeftButton) << "left";
    QTest::newRow("right") << int(Qt::RightButton) << "right";
    QTest::newRow("middle") << int(Qt::MiddleButton) << "middle";
    QTest::newRow("back") << int(Qt::BackButton) << "x1";
    QTest::newRow("forward") << int(Qt::ForwardButton) << "x2";
    // buttonName falls back to "left" for any button it does not name, NoButton included.
    QTest::newRow("extra 3 counts as left") << int(Qt::ExtraButton3) << "left";
    QTest::newRow("none counts as left") << int(Qt::NoButton) << "left";
}

void TestInputMapping::buttonNames() {
    QFETCH(int, button);
    QFETCH(QString, name);
    QCOMPARE(InputMapping::buttonName(Qt::MouseButton(button)), name);
}

void TestInputMapping::messages_data() {
    QTest::addColumn<QJsonObject>("message");
    // QJsonObject keeps its keys sorted, so each expected text lists them alphabetically rather
    // than in argument order.
    QTest::addColumn<QByteArray>("json");
    // Coordinates are fractions; a whole number such as 1 is written without a decimal point.
    QTest::newRow("move") << InputMapping::mouseMove(0.25, 1)
                          << QByteArray(R"({"kind":"mouse_move","x":0.25,"y":1})");
    QTest::newRow("button") << InputMapping::mouseButton("x2", true)
                            << QByteArray(R"({"btn":"x2","down":true,"kind":"mouse_btn"})");
    QTest::newRow("wheel") << InputMapping::wheel(0, -240)
                           << QByteArray(R"({"dx":0,"dy":-240,"kind":"wheel"})");
    // The Key is built as {vk, down, ext}: here code 101 released with ext set, as the keypad 5
    // row produces.
    QTest::newRow("key") << InputMapping::keyMessage({101, false, true})
                         << QByteArray(R"({"down":false,"ext":true,"kind":"key","vk":101})");
    QTest::newRow("monitor") << InputMapping::setMonitor(3)
                             << QByteArray(R"({"index":3,"kind":"set_monitor"})");
}

void TestInputMapping::messages() {
    QFETCH(QJsonObject, message);
    QFETCH(QByteArray, json);
    // Comparing the compact bytes makes key names, value types and key order all count.
    QCOMPARE(QJsonDocument(message).toJson(QJsonDocument::Compact), json);
}

VEXORA_TEST_MAIN(TestInputMapping)
#include "tst_InputMapping.moc"
