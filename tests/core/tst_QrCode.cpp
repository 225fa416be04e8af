/*
 * Checks QrCode's byte-mode encoder against checks built here rather than taken from it:
 * independently built data codewords, readers for the format and version bits, and a
 * test::QrScanner that decodes each symbol back to its bytes. Data-driven slots sweep every level
 * and version at full capacity and at one byte past it, where the version must step up.
 * checkForcedMasks rebuilds each symbol under all eight masks to confirm that the encoder picks
 * the one with the lowest penalty. Further slots cover the length and argument errors, fixed
 * format and version words, penalty ties, and penaltyScore on hand-drawn 21 x 21 matrices.
 */
#include "core/QrCode.h"
#include "tests/core/QrScanner.h"
#include "tests/support/TestMain.h"

#include <QTest>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

using namespace vexora;

namespace {

// Data-tag names, indexed by ecl 0 to 3 like kLevelBits and kByteCapacity.
const char* const kLevelNames[4] = {"L", "M", "Q", "H"};
// Format-information level bits, by ecl.
constexpr int kLevelBits[4] = {1, 0, 3, 2};

// Largest byte-mode payload per version (index 0 = version 1), by level L, M, Q, H.
constexpr std::array<std::array<int, 40>, 4> kByteCapacity = {{
    {17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,  458,
     520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465, 1528,
     1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953},
    {14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,  362,
     412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125, 1190,
     1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331},
    {11,  20,  32,   46,   60,   74,   86,   108,  130,  151,  177,  203, 241, 258,
     292, 322, 364,  394,  442,  482,  509,  565,  611,  661,  715,  751, 805, 868,
     908, 982, 1030, 1112, 1168, 1228, 1283, 1351, 1423, 1499, 1579, 1663},
    {7,   14,  24,  34,  44,  58,  64,  84,   98,   119,  137,  155, 177, 194,
     220, 250, 280, 310, 338, 382, 403, 439,  461,  511,  535,  593, 625, 658,
     698, 742, 790, 842, 898, 958, 983, 1051, 1093, 1139, 1219, 1273},
}};

// Needs version 1 to 40 and ecl 0 to 3, since std::array operator[] does no range check; for
// example capacity(1, 0) is 17 and capacity(40, 3) is 1273.
int capacity(int version, int ecl) {
    return kByteCapacity[static_cast<size_t>(ecl)][static_cast<size_t>(version - 1)];
}

// Takes the low eight bits of each std::mt19937 draw, so the same seed always gives the same bytes
// and a failing row can be rerun.
std::vector<uint8_t> randomBytes(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(rng() & 0xFF);
    return out;
}

// Copies the characters before the first NUL, without the terminator.
std::vector<uint8_t> bytesOf(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

// The data codewords of one byte segment, built here independently of the encoder.
// The byte capacity leaves exactly the four-bit mode and the count field spare.
std::vector<uint8_t> dataCodewords(const std::vector<uint8_t>& data, int version, int ecl) {
    // The count field is 8 bits below version 10 and 16 bits from version 10 on.
    const int countBits = version < 10 ? 8 : 16;
    // Total data bits are (capacity + 1) * 8 + countBits, always a multiple of eight. At version 1
    // L this is (17 + 1) * 8 + 8 = 152 bits, or 19 codewords; at version 10 L it is 272 * 8 + 16 =
    // 2192 bits, or 274 codewords. data must fit capacity(version, ecl).
    const size_t capacityBits =
        static_cast<size_t>(capacity(version, ecl) + 1) * 8 + static_cast<size_t>(countBits);
    std::vector<bool> bits;
    // Appends the low width bits of value, most significant first.
    auto put = [&bits](unsigned long value, int width) {
        for (int i = width - 1; i >= 0; --i)
            bits.push_back(((value >> i) & 1) != 0);
    };
    // Writes the four-bit byte-mode indicator 0100, then the byte count.
    put(4, 4);
    put(data.size(), countBits);
    for (uint8_t b : data)
        put(b, 8);
    // Adds up to four zero terminator bits, fewer when the data already reaches the capacity.
    for (int i = 0; i < 4 && bits.size() < capacityBits; ++i)
        bits.push_back(false);
    // Zero-fills to a byte boundary before the pad bytes.
    while (bits.size() % 8 != 0)
        bits.push_back(false);
    // Alternates pad bytes 0xEC and 0x11; because both totals are byte-aligned, the loop stops
    // exactly on capacityBits.
    for (int i = 0; bits.size() < capacityBits; ++i)
        put(i % 2 == 0 ? 0xEC : 0x11, 8);
    std::vector<uint8_t> out(capacityBits / 8, 0);
    // Packs the bits most significant first: bit i goes into byte i / 8 under mask 0x80 >> (i %
    // 8).
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i])
            out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

// modules is row-major, so y picks the row and x the column.
bool dark(const QrCode& q, int x, int y) {
    return q.modules[static_cast<size_t>(y)][static_cast<size_t>(x)];
}

// The 15 format bits of the copy beside the top-left finder, bit 0 first.
int formatNearOrigin(const QrCode& q) {
    // Positions are (x, y). Bits 0 to 7 run down column 8 and skip row 6; bits 8 to 14 run left
    // along row 8 and skip column 6, where the timing patterns lie.
    const int pos[15][2] = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 7}, {8, 8},
                            {7, 8}, {5, 8}, {4, 8}, {3, 8}, {2, 8}, {1, 8}, {0, 8}};
    int bits = 0;
    for (int i = 0; i < 15; ++i)
        bits |= (dark(q, pos[i][0], pos[i][1]) ? 1 : 0) << i;
    return bits;
}

// The copy split between the top-right and bottom-left finders.
int formatSplit(const QrCode& q) {
    int bits = 0;
    // Bits 0 to 7 run leftwards along row 8 from the right edge, at x = size - 1 - i.
    for (int i = 0; i < 8; ++i)
        bits |= (dark(q, q.size - 1 - i, 8) ? 1 : 0) << i;
    // Bits 8 to 14 run down column 8 over rows size - 7 to size - 1. On a 21 x 21 symbol that is
    // rows 14 to 20, just below the module at (8, size - 8).
    for (int i = 8; i < 15; ++i)
        bits |= (dark(q, 8, q.size - 15 + i) ? 1 : 0) << i;
    return bits;
}

// Remainder of a bit word divided by a generator polynomial over GF(2).
long polyRemainder(long word, long generator) {
    // The degree is the index of the generator's top set bit, 10 for 0x537. generator must be
    // nonzero, because __builtin_clzll of zero is undefined.
    const int degree = 63 - __builtin_clzll(static_cast<unsigned long long>(generator));
    // Long division from bit 62 down: each set bit at or above the degree is cancelled by XOR with
    // the shifted generator, which leaves a remainder below 2^degree.
    for (int i = 62; i >= degree; --i) {
        if ((word >> i) & 1)
            word ^= generator << (i - degree);
    }
    return word;
}

// Checks both format copies and returns the five data bits (level bits, mask).
int formatData(const QrCode& q) {
    const int bits = formatNearOrigin(q);
    // Returns -1 when the two copies disagree, or when the word, with 0x5412 XORed away, leaves a
    // remainder by 0x537.
    if (bits != formatSplit(q) || polyRemainder(bits ^ 0x5412, 0x537) != 0)
        return -1;
    // Shifting out the ten check bits leaves the level bits above the mask; level bits 3 with mask
    // 5 give 3 << 3 | 5 = 29.
    return (bits ^ 0x5412) >> 10;
}

// Reads 18 bits. With topRight set, they come from columns size - 11 to size - 9 of rows 0 to 5,
// three per row; otherwise from the transposed block, rows size - 11 to size - 9 of columns 0 to
// 5. Bit i sits at offset (i % 3, i / 3), bit 0 first.
long versionBlock(const QrCode& q, bool topRight) {
    long bits = 0;
    for (int i = 0; i < 18; ++i) {
        const int a = q.size - 11 + i % 3;
        const int b = i / 3;
        bits |= static_cast<long>(topRight ? dark(q, a, b) : dark(q, b, a)) << i;
    }
    return bits;
}

// The decodes table expects empty data at level 0 to land at version 1, so this gives a 21 x 21
// matrix for penaltyScore to redraw.
QrCode emptySymbol() {
    return QrCode::encode({}, 0);
}

}  // namespace

class QrCodeTest : public QObject {
    Q_OBJECT

private:
    // Decodes symbols back to bytes; one instance serves every slot.
    test::QrScanner scanner_;

    // Rebuilds chosen under each mask 0 to 7 from dataCodewords, so the encoder's own codeword
    // path is not reused. Each forced symbol must carry its level and mask in both format copies
    // and decode back to data. The strict < keeps the first mask that reaches the lowest penalty.
    void checkForcedMasks(const std::vector<uint8_t>& data, const QrCode& chosen) {
        const std::vector<uint8_t> codewords = dataCodewords(data, chosen.version, chosen.ecl);
        int best = -1;
        long bestPenalty = 0;
        for (int mask = 0; mask < 8; ++mask) {
            const QrCode forced(chosen.version, chosen.ecl, codewords, mask);
            QCOMPARE(formatData(forced), kLevelBits[chosen.ecl] << 3 | mask);
            QVERIFY2(scanner_.decode(forced) == data, qPrintable(QString("mask %1").arg(mask)));
            const long penalty = forced.penaltyScore();
            if (best < 0 || penalty < bestPenalty) {
                best = mask;
                bestPenalty = penalty;
            }
        }
        // The automatic choice is the forced symbol of lowest penalty, lowest mask on a tie.
        QCOMPARE(formatData(chosen) & 7, best);
        // Matching the whole matrix also shows that the encoder's codewords equal the ones built
        // here.
        QVERIFY(chosen.modules == QrCode(chosen.version, chosen.ecl, codewords, best).modules);
    }

private slots:
    // For each level there are rows for empty, one byte and seven bytes at version 1, then each
    // version at full capacity and, below version 40, one byte more, which must move to the next
    // version. That makes 4 * (3 + 40 + 39) + 1 = 329 rows.
    void decodesAtEveryLevelAndMask_data() {
        QTest::addColumn<int>("ecl");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("version");
        for (int ecl = 0; ecl < 4; ++ecl) {
            const char* level = kLevelNames[ecl];
            QTest::addRow("%s empty", level) << ecl << 0 << 1;
            QTest::addRow("%s one byte", level) << ecl << 1 << 1;
            QTest::addRow("%s short", level) << ecl << 7 << 1;
            for (int v = 1; v <= 40; ++v) {
                QTest::addRow("%s v%d full", level, v) << ecl << capacity(v, ecl) << v;
                if (v < 40)
                    QTest::addRow("%s v%d full+1", level, v)
                        << ecl << capacity(v, ecl) + 1 << v + 1;
            }
        }
        // Fits version 1 at Q, but the level asked for is kept.
        QTest::addRow("M not raised to Q") << 1 << capacity(1, 2) << 1;
    }

    void decodesAtEveryLevelAndMask() {
        QFETCH(int, ecl);
        QFETCH(int, length);
        QFETCH(int, version);
        // The seed length * 4 + ecl differs for every pair of length and level, since ecl is below
        // 4.
        const std::vector<uint8_t> data =
            randomBytes(length, static_cast<unsigned>(length * 4 + ecl));

        const QrCode q = QrCode::encode(data, ecl);
        QCOMPARE(q.version, version);
        // The side is 4 * version + 17: 21 at version 1 and 177 at version 40.
        QCOMPARE(q.size, 4 * version + 17);
        QCOMPARE(q.ecl, ecl);
        QCOMPARE(q.modules.size(), static_cast<size_t>(q.size));
        for (const std::vector<bool>& row : q.modules)
            QCOMPARE(row.size(), static_cast<size_t>(q.size));
        // Only the level bits are checked here; checkForcedMasks checks the mask.
        QCOMPARE(formatData(q) >> 3, kLevelBits[ecl]);
        // The module at (8, size - 8) must be dark in every symbol.
        QVERIFY(dark(q, 8, q.size - 8));
        QVERIFY(scanner_.decode(q) == data);
        checkForcedMasks(data, q);
    }

    void tooLongRaisesLengthError_data() {
        QTest::addColumn<int>("ecl");
        QTest::addColumn<int>("length");
        for (int ecl = 0; ecl < 4; ++ecl)
            QTest::addRow("%s v40 full+1", kLevelNames[ecl]) << ecl << capacity(40, ecl) + 1;
        // 70000 bytes is past the largest capacity, 2953, and past what a 16-bit count field can
        // hold.
        QTest::addRow("L 70000") << 0 << 70000;
    }

    void tooLongRaisesLengthError() {
        QFETCH(int, ecl);
        QFETCH(int, length);
        try {
            // Returning normally instead of throwing std::length_error reaches QFAIL.
            QrCode::encode(std::vector<uint8_t>(static_cast<size_t>(length), 'x'), ecl);
            QFAIL("no length error");
        } catch (const std::length_error& e) {
            // The message is compared exactly, so any change to the encoder's text breaks this
            // row.
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("数据过长,无法编码为二维码"));
        }
    }

    void wrongCodewordCountIsRefused_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("count");
        // Below version 10, dataCodewords yields capacity + 2 bytes: at version 1 M that is (14 +
        // 1) * 8 + 8 = 128 bits, or 16 codewords. The rows miss that count by one either way, give
        // none at version 5, or use versions outside 1 to 40.
        const int v1 = capacity(1, 1) + 2;
        QTest::addRow("one short") << 1 << v1 - 1;
        QTest::addRow("one over") << 1 << v1 + 1;
        QTest::addRow("none") << 5 << 0;
        QTest::addRow("version 0") << 0 << v1;
        QTest::addRow("version 41") << 41 << v1;
    }

    void wrongCodewordCountIsRefused() {
        QFETCH(int, version);
        QFETCH(int, count);
        // Each row must make the constructor throw std::invalid_argument.
        QVERIFY_THROWS_EXCEPTION(
            std::invalid_argument,
            QrCode(version, 1, std::vector<uint8_t>(static_cast<size_t>(count), 0xEC), -1));
    }

    void formatInformationWords_data() {
        QTest::addColumn<int>("ecl");
        QTest::addColumn<int>("word");
        // Mask 0 words from the standard's format information table.
        QTest::addRow("L") << 0 << 0x77C4;
        // For M, level bits 0 and mask 0 unmask to an all-zero word, so this word equals the
        // 0x5412 that formatData strips.
        QTest::addRow("M") << 1 << 0x5412;
        QTest::addRow("Q") << 2 << 0x355F;
        QTest::addRow("H") << 3 << 0x1689;
    }

    void formatInformationWords() {
        QFETCH(int, ecl);
        QFETCH(int, word);
        // Version 1 with no data bytes, only terminator and pad codewords, under forced mask 0.
        const QrCode q(1, ecl, dataCodewords({}, 1, ecl), 0);
        QCOMPARE(formatNearOrigin(q), word);
        QCOMPARE(formatSplit(q), word);
    }

    void versionInformation_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("word");
        QTest::addRow("v7") << 7 << 0x07C94;
        QTest::addRow("v8") << 8 << 0x085BC;
        QTest::addRow("v40") << 40 << 0x28C69;
    }

    void versionInformation() {
        QFETCH(int, version);
        QFETCH(int, word);
        // capacity(version, 1) bytes fill that version at M exactly, so encode must pick it; seed
        // 7 keeps the data fixed.
        const QrCode q = QrCode::encode(randomBytes(capacity(version, 1), 7), 1);
        QCOMPARE(q.version, version);
        // Both copies must carry the same 18-bit word, bit 0 first.
        QCOMPARE(versionBlock(q, true), static_cast<long>(word));
        QCOMPARE(versionBlock(q, false), static_cast<long>(word));
    }

    void equalPenaltiesTakeLowerMask_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("mask");
        // Found by search: masks 2 and 7, and masks 0 and 2, score lowest and equal.
        QTest::addRow("2 ties 7") << QByteArray("tie-55") << 2;
        QTest::addRow("0 ties 2") << QByteArray("tie-301") << 0;
    }

    void equalPenaltiesTakeLowerMask() {
        QFETCH(QByteArray, text);
        QFETCH(int, mask);
        const std::vector<uint8_t> data = bytesOf(text.constData());
        // Encoded at level M; checkForcedMasks then confirms the tie and that the lower mask wins.
        const QrCode q = QrCode::encode(data, 1);
        QCOMPARE(formatData(q) & 7, mask);
        checkForcedMasks(data, q);
    }

    void penaltyScore_data() {
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<long>("penalty");
        // Each pattern names the dark modules of a 21 x 21 matrix.
        QTest::addRow("all light") << QByteArray("light") << 2088L;
        QTest::addRow("all dark") << QByteArray("dark") << 2088L;
        QTest::addRow("checkerboard") << QByteArray("checker") << 0L;
        QTest::addRow("finder at row start") << QByteArray("row start") << 2104L;
        QTest::addRow("finder mid row") << QByteArray("row middle") << 2096L;
        QTest::addRow("finder at column end") << QByteArray("column end") << 2099L;
        QTest::addRow("finder twice as wide") << QByteArray("wide") << 2025L;
        QTest::addRow("finder, short light after") << QByteArray("short light") << 2046L;
        // Light runs narrower than the pattern's modules on one side do not count.
        QTest::addRow("wide finder, thin light after") << QByteArray("thin after") << 1923L;
        QTest::addRow("wide finder, thin light before") << QByteArray("thin before") << 1912L;
    }

    void penaltyScore() {
        QFETCH(QByteArray, pattern);
        QFETCH(long, penalty);
        // True when v is in list.
        auto in = [](int v, std::initializer_list<int> list) {
            return std::find(list.begin(), list.end(), v) != list.end();
        };
        // A copy used as a 21 x 21 canvas. Every module is overwritten below, so none of the
        // encoder's pattern reaches the score.
        QrCode q = emptySymbol();
        for (int y = 0; y < q.size; ++y) {
            for (int x = 0; x < q.size; ++x) {
                bool d = false;
                // For "row start", row 10 reads dark, light, three dark, light, dark from column
                // 0, a 1:1:3:1:1 run at the left edge. "row middle" moves it to columns 7 to 13,
                // and "column end" stands it in column 3, ending at row 20. "wide" doubles each
                // run on row 4, columns 4 to 17. "short light" leaves two light modules before a
                // dark one at column 9. The "thin" rows put a one-module light gap after or before
                // the wide run.
                if (pattern == "dark")
                    d = true;
                else if (pattern == "checker")
                    d = (x + y) % 2 == 0;
                else if (pattern == "row start")
                    d = y == 10 && in(x, {0, 2, 3, 4, 6});
                else if (pattern == "row middle")
                    d = y == 10 && in(x, {7, 9, 10, 11, 13});
                else if (pattern == "column end")
                    d = x == 3 && in(y, {14, 16, 17, 18, 20});
                else if (pattern == "wide")
                    d = y == 4 && in(x, {4, 5, 8, 9, 10, 11, 12, 13, 16, 17});
                else if (pattern == "short light")
                    d = y == 10 && in(x, {0, 2, 3, 4, 6, 9});
                else if (pattern == "thin after")
                    d = y == 4 && in(x, {4, 5, 8, 9, 10, 11, 12, 13, 16, 17, 19, 20});
                else if (pattern == "thin before")
                    d = y == 4 && in(x, {0, 1, 2, 4, 5, 8, 9, 10, 11, 12, 13, 16, 17});
                // Writes straight into the public matrix; penaltyScore reads whatever it holds.
                q.modules[static_cast<size_t>(y)][static_cast<size_t>(x)] = d;
            }
        }
        QCOMPARE(q.penaltyScore(), penalty);
    }
};

VEXORA_TEST_MAIN(QrCodeTest)
#include "tst_QrCode.moc"
