/*
 * Draws a QrCode's module grid as an 8-bit grey bitmap and reads it back with a zbar scanner set
 * to report only QR symbols, as raw bytes. decode renders at a fixed scale and passes the pixels
 * to decodeGrey, which wraps them in a zbar image, scans it and copies out the first symbol's
 * data. The scanner handle lives in scanner_ for the object's lifetime and is released through
 * ScannerDeleter.
 */
#include "tests/core/QrScanner.h"

#include "core/QrCode.h"

#include <zbar.h>

namespace vexora::test {

// zbar.h puts its C interface in namespace zbar when compiled as C++.
using namespace zbar;

namespace {

constexpr int kQuietZone = 4;
constexpr int kScale = 3;

zbar_image_scanner_t* raw(void* p) {
    return static_cast<zbar_image_scanner_t*>(p);
}

}  // namespace

void QrScanner::ScannerDeleter::operator()(void* scanner) const {
    zbar_image_scanner_destroy(raw(scanner));
}

QrScanner::QrScanner() : scanner_(zbar_image_scanner_create()) {
    zbar_image_scanner_t* s = raw(scanner_.get());
    // Disabling every symbology first and then enabling QR alone keeps zbar from reporting other
    // barcode types found in the picture.
    zbar_image_scanner_set_config(s, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(s, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // Hand back the raw bytes instead of guessing a text encoding.
    zbar_image_scanner_set_config(s, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
}

QrScanner::~QrScanner() = default;

std::vector<uint8_t> QrScanner::render(const QrCode& code, int scale, int* side) {
    // Side length in pixels: a 21-module code at scale 3 gives (21 + 8) * 3 = 87.
    const int n = (code.size + 2 * kQuietZone) * scale;
    *side = n;
    // Starting all white means the quiet zone and light modules need no drawing; only dark modules
    // are filled.
    std::vector<uint8_t> pixels(static_cast<size_t>(n) * static_cast<size_t>(n), 255);
    for (int y = 0; y < code.size; ++y) {
        for (int x = 0; x < code.size; ++x) {
            if (!code.modules[static_cast<size_t>(y)][static_cast<size_t>(x)])
                continue;
            for (int py = 0; py < scale; ++py) {
                // Each dark module becomes a scale x scale square, drawn as one run of scale bytes
                // per pixel row, shifted by the quiet zone on both axes.
                const size_t row = static_cast<size_t>((y + kQuietZone) * scale + py);
                const size_t col = static_cast<size_t>((x + kQuietZone) * scale);
                std::fill_n(pixels.begin() + static_cast<long>(row * static_cast<size_t>(n) + col),
                            scale, uint8_t{0});
            }
        }
    }
    return pixels;
}

std::optional<std::vector<uint8_t>> QrScanner::decode(const QrCode& code) {
    int side = 0;
    const std::vector<uint8_t> pixels = render(code, kScale, &side);
    return decodeGrey(pixels, side, side);
}

std::optional<std::vector<uint8_t>> QrScanner::decodeGrey(const std::vector<uint8_t>& pixels,
                                                          int width, int height) {
    std::unique_ptr<zbar_image_t, void (*)(zbar_image_t*)> image(zbar_image_create(),
                                                                 zbar_image_destroy);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    // No cleanup handler is passed, so zbar does not free the buffer; pixels stays alive until
    // after the scan and the copy below.
    zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
    // zbar_scan_image returns the number of symbols found; zero, several or an error all give
    // nothing.
    if (zbar_scan_image(raw(scanner_.get()), image.get()) != 1)
        return std::nullopt;
    const zbar_symbol_t* symbol = zbar_image_first_symbol(image.get());
    const auto* data = reinterpret_cast<const uint8_t*>(zbar_symbol_get_data(symbol));
    return std::vector<uint8_t>(data, data + zbar_symbol_get_data_length(symbol));
}

}  // namespace vexora::test
