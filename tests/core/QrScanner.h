#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vexora {
class QrCode;
}

namespace vexora::test {

// Decodes QR symbols with zbar, an independent reader: the symbol is drawn as a
// grey image with a four-module quiet zone, the way the controller shows it.
class QrScanner {
public:
    QrScanner();
    ~QrScanner();
    QrScanner(const QrScanner&) = delete;
    QrScanner& operator=(const QrScanner&) = delete;

    // The bytes of the one symbol zbar finds, or nothing when it reads none or several.
    std::optional<std::vector<uint8_t>> decode(const QrCode& code);
    // The same for a picture already drawn: `width` x `height` 8-bit grey pixels, rows packed.
    std::optional<std::vector<uint8_t>> decodeGrey(const std::vector<uint8_t>& pixels, int width,
                                                   int height);

    // 8-bit grey pixels (0 dark, 255 light), `scale` pixels per module.
    static std::vector<uint8_t> render(const QrCode& code, int scale, int* side);

private:
    struct ScannerDeleter {
        void operator()(void* scanner) const;
    };
    std::unique_ptr<void, ScannerDeleter> scanner_;
};

}  // namespace vexora::test
