#include "core/QrCode.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

namespace vexora {

namespace {

// Error-correction codewords per block, by level (L, M, Q, H) and version.
// Version 0 does not exist; its entries are never read.
constexpr int8_t kEccPerBlock[4][41] = {
    {-1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};

// Number of error-correction blocks, by level and version.
constexpr int8_t kNumBlocks[4][41] = {
    {-1, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {-1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {-1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
};

// Level bits of the format information, indexed by ecl (L, M, Q, H).
constexpr int kFormatLevelBits[4] = {1, 0, 3, 2};

constexpr int kMinVersion = 1;
constexpr int kMaxVersion = 40;
constexpr long kPenaltyRun = 3;
constexpr long kPenaltyBlock = 3;
constexpr long kPenaltyFinder = 40;
constexpr long kPenaltyBalance = 10;

bool bit(long value, int i) {
    return ((value >> i) & 1) != 0;
}

// Multiplication in GF(256) with the reducing polynomial 0x11D.
uint8_t gfMultiply(uint8_t x, uint8_t y) {
    int z = 0;
    for (int i = 7; i >= 0; --i) {
        z = (z << 1) ^ ((z >> 7) * 0x11D);
        z ^= ((y >> i) & 1) * x;
    }
    return static_cast<uint8_t>(z);
}

// Generator polynomial of the given degree, highest coefficient (always 1) left out.
std::vector<uint8_t> rsGenerator(int degree) {
    std::vector<uint8_t> coeffs(static_cast<size_t>(degree), 0);
    coeffs.back() = 1;
    uint8_t root = 1;
    for (int i = 0; i < degree; ++i) {
        for (size_t j = 0; j < coeffs.size(); ++j) {
            coeffs[j] = gfMultiply(coeffs[j], root);
            if (j + 1 < coeffs.size())
                coeffs[j] ^= coeffs[j + 1];
        }
        root = gfMultiply(root, 0x02);
    }
    return coeffs;
}

std::vector<uint8_t> rsRemainder(const uint8_t* data, size_t len,
                                 const std::vector<uint8_t>& generator) {
    std::vector<uint8_t> rem(generator.size(), 0);
    for (size_t k = 0; k < len; ++k) {
        const uint8_t factor = data[k] ^ rem.front();
        rem.erase(rem.begin());
        rem.push_back(0);
        for (size_t i = 0; i < rem.size(); ++i)
            rem[i] ^= gfMultiply(generator[i], factor);
    }
    return rem;
}

// Runs of one colour along a line, for the finder-like pattern rule. The newest
// run is at index 0; the area outside the symbol counts as light.
class RunHistory {
public:
    explicit RunHistory(int size) : size_(size) {}

    void push(int run) {
        for (size_t i = runs_.size() - 1; i > 0; --i)
            runs_[i] = runs_[i - 1];
        runs_[0] = run;
    }

    // Light b, dark n, light n, dark 3n, light n, dark n, light a (oldest first).
    int countFinders() const {
        const int n = runs_[1];
        const bool core =
            n > 0 && runs_[2] == n && runs_[3] == n * 3 && runs_[4] == n && runs_[5] == n;
        if (!core)
            return 0;
        return (runs_[0] >= n * 4 && runs_[6] >= n ? 1 : 0) +
               (runs_[6] >= n * 4 && runs_[0] >= n ? 1 : 0);
    }

    // Closes the line as if light modules followed it.
    int finish(bool lastDark, int lastRun) {
        if (lastDark) {
            push(lastRun);
            lastRun = 0;
        }
        push(lastRun + size_);
        return countFinders();
    }

private:
    int size_;
    std::array<int, 7> runs_{};
};

// Rules 1 and 3 along one line of modules (1 = dark).
long linePenalty(const std::vector<uint8_t>& line) {
    const int size = static_cast<int>(line.size());
    long penalty = 0;
    RunHistory history(size);
    bool colour = false;
    int run = 0;          // modules of the current run inside the symbol
    int lightPad = size;  // the area before the line joins the first light run
    for (uint8_t module : line) {
        const bool dark = module != 0;
        if (dark == colour) {
            ++run;
            if (run == 5)
                penalty += kPenaltyRun;
            else if (run > 5)
                ++penalty;
            continue;
        }
        history.push(run + (colour ? 0 : lightPad));
        if (!colour)
            penalty += history.countFinders() * kPenaltyFinder;
        lightPad = 0;
        colour = dark;
        run = 1;
    }
    return penalty + history.finish(colour, run + (colour ? 0 : lightPad)) * kPenaltyFinder;
}

// Inverts the non-function modules where `hit(x, y)` holds.
template <typename Hit>
void invertWhere(std::vector<std::vector<bool>>& modules,
                 const std::vector<std::vector<bool>>& isFunction, Hit hit) {
    const int size = static_cast<int>(modules.size());
    for (int y = 0; y < size; ++y) {
        std::vector<bool>& row = modules[static_cast<size_t>(y)];
        const std::vector<bool>& fixed = isFunction[static_cast<size_t>(y)];
        for (int x = 0; x < size; ++x) {
            if (hit(x, y) && !fixed[static_cast<size_t>(x)])
                row[static_cast<size_t>(x)].flip();
        }
    }
}

}  // namespace

QrCode QrCode::encode(const std::vector<uint8_t>& data, int ecl) {
    const long n = static_cast<long>(data.size());
    int version = kMinVersion;
    for (;; ++version) {
        if (version > kMaxVersion)
            throw std::length_error("数据过长,无法编码为二维码");
        const long countBits = version <= 9 ? 8 : 16;
        if (4 + countBits + 8 * n <= dataCodewords(version, ecl) * 8L)
            break;
    }
    const int countBits = version <= 9 ? 8 : 16;
    const size_t capacityBits = static_cast<size_t>(dataCodewords(version, ecl)) * 8;

    std::vector<bool> bits;
    bits.reserve(capacityBits);
    auto append = [&bits](long value, int width) {
        for (int i = width - 1; i >= 0; --i)
            bits.push_back(bit(value, i));
    };
    append(0x4, 4);
    append(n, countBits);
    for (uint8_t b : data)
        append(b, 8);
    append(0, static_cast<int>(std::min<size_t>(4, capacityBits - bits.size())));
    append(0, static_cast<int>((8 - bits.size() % 8) % 8));
    for (uint8_t pad = 0xEC; bits.size() < capacityBits; pad ^= 0xEC ^ 0x11)
        append(pad, 8);

    std::vector<uint8_t> codewords(capacityBits / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        codewords[i >> 3] |= static_cast<uint8_t>(bits[i] << (7 - (i & 7)));
    return QrCode(version, ecl, codewords, -1);
}

QrCode::QrCode(int version_, int ecl_, const std::vector<uint8_t>& dataCodewords, int mask)
    : version(version_), size(version_ * 4 + 17), ecl(ecl_) {
    // A wrong count would read or place codewords outside the symbol.
    if (version < kMinVersion || version > kMaxVersion ||
        static_cast<long>(dataCodewords.size()) != QrCode::dataCodewords(version, ecl))
        throw std::invalid_argument("QR data codewords do not match version and level");
    const auto side = static_cast<size_t>(size);
    modules.assign(side, std::vector<bool>(side, false));
    isFunction_.assign(side, std::vector<bool>(side, false));

    drawFunctionPatterns();
    drawCodewords(addEccAndInterleave(dataCodewords));
    if (mask < 0)
        mask = chooseMask();
    applyMask(mask);
    drawFormatBits(mask);
    isFunction_.clear();
    isFunction_.shrink_to_fit();
}

int QrCode::rawModules(int ver) {
    // All modules less finders with separators, format information and timing.
    int result = (16 * ver + 128) * ver + 64;
    if (ver >= 2) {
        const int numAlign = ver / 7 + 2;
        // Alignment patterns, less the parts that overlap the timing patterns.
        result -= (25 * numAlign - 10) * numAlign - 55;
        if (ver >= 7)
            result -= 36;  // two version information blocks
    }
    return result;
}

int QrCode::dataCodewords(int ver, int level) {
    return rawModules(ver) / 8 - kEccPerBlock[level][ver] * kNumBlocks[level][ver];
}

std::vector<int> QrCode::alignmentPositions(int ver) {
    if (ver == 1)
        return {};
    const int numAlign = ver / 7 + 2;
    // Even spacing from the far side; version 32 is the one exception in the standard.
    const int step = ver == 32 ? 26 : (ver * 4 + numAlign * 2 + 1) / (numAlign * 2 - 2) * 2;
    std::vector<int> result(static_cast<size_t>(numAlign));
    result[0] = 6;
    for (int i = numAlign - 1, pos = ver * 4 + 10; i >= 1; --i, pos -= step)
        result[static_cast<size_t>(i)] = pos;
    return result;
}

void QrCode::setFunctionModule(int x, int y, bool dark) {
    modules[static_cast<size_t>(y)][static_cast<size_t>(x)] = dark;
    isFunction_[static_cast<size_t>(y)][static_cast<size_t>(x)] = true;
}

void QrCode::drawFunctionPatterns() {
    for (int i = 0; i < size; ++i) {
        setFunctionModule(6, i, i % 2 == 0);
        setFunctionModule(i, 6, i % 2 == 0);
    }
    drawFinder(3, 3);
    drawFinder(size - 4, 3);
    drawFinder(3, size - 4);

    const std::vector<int> pos = alignmentPositions(version);
    const size_t count = pos.size();
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < count; ++j) {
            const bool onFinder =
                (i == 0 && j == 0) || (i == 0 && j == count - 1) || (i == count - 1 && j == 0);
            if (!onFinder)
                drawAlignment(pos[i], pos[j]);
        }
    }
    drawFormatBits(0);  // reserves the area; redrawn once the mask is known
    drawVersion();
}

void QrCode::drawFinder(int cx, int cy) {
    // 7x7 finder plus its one-module light separator, clipped at the symbol edge.
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            const int x = cx + dx;
            const int y = cy + dy;
            if (x < 0 || x >= size || y < 0 || y >= size)
                continue;
            const int dist = std::max(std::abs(dx), std::abs(dy));
            setFunctionModule(x, y, dist != 2 && dist != 4);
        }
    }
}

void QrCode::drawAlignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx)
            setFunctionModule(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
}

void QrCode::drawFormatBits(int mask) {
    const int data = kFormatLevelBits[ecl] << 3 | mask;
    int rem = data;
    for (int i = 0; i < 10; ++i)
        rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    const int bits = (data << 10 | rem) ^ 0x5412;

    // Copy around the top-left finder.
    for (int i = 0; i <= 5; ++i)
        setFunctionModule(8, i, bit(bits, i));
    setFunctionModule(8, 7, bit(bits, 6));
    setFunctionModule(8, 8, bit(bits, 7));
    setFunctionModule(7, 8, bit(bits, 8));
    for (int i = 9; i < 15; ++i)
        setFunctionModule(14 - i, 8, bit(bits, i));

    // Copy split between the top-right and bottom-left finders, plus the dark module.
    for (int i = 0; i < 8; ++i)
        setFunctionModule(size - 1 - i, 8, bit(bits, i));
    for (int i = 8; i < 15; ++i)
        setFunctionModule(8, size - 15 + i, bit(bits, i));
    setFunctionModule(8, size - 8, true);
}

void QrCode::drawVersion() {
    if (version < 7)
        return;
    int rem = version;
    for (int i = 0; i < 12; ++i)
        rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const long bits = static_cast<long>(version) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
        const int a = size - 11 + i % 3;
        const int b = i / 3;
        setFunctionModule(a, b, bit(bits, i));
        setFunctionModule(b, a, bit(bits, i));
    }
}

std::vector<uint8_t> QrCode::addEccAndInterleave(const std::vector<uint8_t>& data) const {
    const int numBlocks = kNumBlocks[ecl][version];
    const int blockEcc = kEccPerBlock[ecl][version];
    const int rawCodewords = rawModules(version) / 8;
    const int numShort = numBlocks - rawCodewords % numBlocks;
    const int shortLen = rawCodewords / numBlocks;  // data + ecc of a short block

    // Short blocks come first; long blocks carry one more data codeword.
    const std::vector<uint8_t> generator = rsGenerator(blockEcc);
    std::vector<std::vector<uint8_t>> blocks;
    size_t offset = 0;
    for (int i = 0; i < numBlocks; ++i) {
        const size_t dataLen = static_cast<size_t>(shortLen - blockEcc + (i < numShort ? 0 : 1));
        std::vector<uint8_t> block(data.begin() + static_cast<long>(offset),
                                   data.begin() + static_cast<long>(offset + dataLen));
        const std::vector<uint8_t> ecc = rsRemainder(block.data(), block.size(), generator);
        offset += dataLen;
        if (i < numShort)
            block.push_back(0);  // placeholder, skipped when interleaving
        block.insert(block.end(), ecc.begin(), ecc.end());
        blocks.push_back(std::move(block));
    }

    std::vector<uint8_t> result;
    result.reserve(static_cast<size_t>(rawCodewords));
    for (size_t i = 0; i < blocks[0].size(); ++i) {
        for (int j = 0; j < numBlocks; ++j) {
            if (i != static_cast<size_t>(shortLen - blockEcc) || j >= numShort)
                result.push_back(blocks[static_cast<size_t>(j)][i]);
        }
    }
    return result;
}

void QrCode::drawCodewords(const std::vector<uint8_t>& codewords) {
    const size_t totalBits = codewords.size() * 8;
    size_t i = 0;
    // Column pairs from the right, zig-zagging up and down; column 6 is timing.
    for (int right = size - 1; right >= 1; right -= 2) {
        if (right == 6)
            right = 5;
        const bool upward = ((right + 1) & 2) == 0;
        for (int vert = 0; vert < size; ++vert) {
            const int y = upward ? size - 1 - vert : vert;
            for (int j = 0; j < 2; ++j) {
                const int x = right - j;
                if (isFunction_[static_cast<size_t>(y)][static_cast<size_t>(x)])
                    continue;
                // Remainder bits after the last codeword stay light.
                if (i < totalBits) {
                    modules[static_cast<size_t>(y)][static_cast<size_t>(x)] =
                        bit(codewords[i >> 3], 7 - static_cast<int>(i & 7));
                    ++i;
                }
            }
        }
    }
}

void QrCode::applyMask(int mask) {
    auto& m = modules;
    const auto& f = isFunction_;
    switch (mask) {
        case 0:
            invertWhere(m, f, [](int x, int y) { return (x + y) % 2 == 0; });
            break;
        case 1:
            invertWhere(m, f, [](int, int y) { return y % 2 == 0; });
            break;
        case 2:
            invertWhere(m, f, [](int x, int) { return x % 3 == 0; });
            break;
        case 3:
            invertWhere(m, f, [](int x, int y) { return (x + y) % 3 == 0; });
            break;
        case 4:
            invertWhere(m, f, [](int x, int y) { return (x / 3 + y / 2) % 2 == 0; });
            break;
        case 5:
            invertWhere(m, f, [](int x, int y) { return x * y % 2 + x * y % 3 == 0; });
            break;
        case 6:
            invertWhere(m, f, [](int x, int y) { return (x * y % 2 + x * y % 3) % 2 == 0; });
            break;
        default:
            invertWhere(m, f, [](int x, int y) { return ((x + y) % 2 + x * y % 3) % 2 == 0; });
            break;
    }
}

int QrCode::chooseMask() {
    // Applying a mask twice removes it, so all eight are tried on the one matrix.
    int best = 0;
    long bestPenalty = -1;
    for (int m = 0; m < 8; ++m) {
        applyMask(m);
        drawFormatBits(m);
        const long penalty = penaltyScore();
        if (bestPenalty < 0 || penalty < bestPenalty) {
            best = m;
            bestPenalty = penalty;
        }
        applyMask(m);
    }
    return best;
}

long QrCode::penaltyScore() const {
    const auto side = static_cast<size_t>(size);
    long penalty = 0;
    long dark = 0;
    std::vector<uint8_t> line(side);
    std::vector<uint8_t> above(side);
    for (size_t y = 0; y < side; ++y) {
        std::copy(modules[y].begin(), modules[y].end(), line.begin());
        penalty += linePenalty(line);
        for (size_t x = 0; x < side; ++x) {
            dark += line[x];
            if (y > 0 && x + 1 < side && line[x] == line[x + 1] && line[x] == above[x] &&
                line[x] == above[x + 1])
                penalty += kPenaltyBlock;
        }
        line.swap(above);
    }
    for (size_t x = 0; x < side; ++x) {
        for (size_t y = 0; y < side; ++y)
            line[y] = modules[y][x];
        penalty += linePenalty(line);
    }
    // Ten points for every started 5 % that the dark share strays from one half.
    const long total = static_cast<long>(size) * size;
    const long k = (std::labs(dark * 20 - total * 10) + total - 1) / total - 1;
    return penalty + k * kPenaltyBalance;
}

}  // namespace vexora
