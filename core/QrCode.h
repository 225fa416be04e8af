#pragma once

#include <cstdint>
#include <vector>

namespace vexora {

// A QR Code symbol (Model 2, versions 1 to 40) holding one byte-mode segment.
// Drawn by the program itself so the controller can show its login address
// without a third-party library. The quiet zone is left to whoever renders it.
class QrCode {
public:
    // Smallest version that holds `data` at level `ecl` (0 L, 1 M, 2 Q, 3 H),
    // mask chosen by penalty. Throws std::length_error when version 40 is too small.
    static QrCode encode(const std::vector<uint8_t>& data, int ecl);

    // Builds the symbol from exactly the data codewords of `version` at `ecl`;
    // `mask` -1 picks the mask by penalty, 0 to 7 forces that mask. Throws
    // std::invalid_argument for a version outside 1 to 40 or a wrong number of codewords.
    QrCode(int version, int ecl, const std::vector<uint8_t>& dataCodewords, int mask);

    // Penalty of the symbol as it stands (lower is easier to scan).
    long penaltyScore() const;

    int version;
    int size;
    int ecl;
    std::vector<std::vector<bool>> modules;  // [y][x], true = dark

private:
    static int rawModules(int version);
    static int dataCodewords(int version, int ecl);
    static std::vector<int> alignmentPositions(int version);

    void setFunctionModule(int x, int y, bool dark);
    void drawFunctionPatterns();
    void drawFinder(int cx, int cy);
    void drawAlignment(int cx, int cy);
    void drawFormatBits(int mask);
    void drawVersion();
    std::vector<uint8_t> addEccAndInterleave(const std::vector<uint8_t>& data) const;
    void drawCodewords(const std::vector<uint8_t>& codewords);
    void applyMask(int mask);
    int chooseMask();

    // Modules that belong to function patterns; only needed while building.
    std::vector<std::vector<bool>> isFunction_;
};

}  // namespace vexora
