/*
 * Writes reproducible pseudo-random files and hashes files, so that tests can compare a copy with
 * its source.
 */
#include "tests/support/FileContent.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstdint>
#include <random>

namespace vexora::test {

bool writeRandomFile(const QString& path, qint64 size) {
    constexpr qint64 kBlock = 1024 * 1024;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // The seed depends only on the size, so equal sizes give equal bytes.
    std::mt19937_64 gen{std::uint64_t(size) * 7919u + 1};
    // The buffer is at most 1 MiB, so a 10-byte file uses a 10-byte block.
    QByteArray block(int(qMin<qint64>(size, kBlock)), '\0');
    for (qint64 left = size; left > 0;) {
        const int n = int(qMin<qint64>(left, block.size()));
        auto* words = reinterpret_cast<std::uint64_t*>(block.data());
        // Whole words come from the generator and the remaining tail byte by byte. For n = 10 the
        // bound is i < 1, so word 0 fills bytes 0 to 7 and bytes 8 and 9 are set singly.
        for (int i = 0; i < (n + 7) / 8 && i < block.size() / 8; ++i)
            words[i] = gen();
        for (int i = (n / 8) * 8; i < n; ++i)
            block[i] = char(gen());
        if (f.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

QByteArray sha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "missing: " + path.toUtf8();
    QCryptographicHash h(QCryptographicHash::Sha256);
    // Reads the device to its end in chunks.
    h.addData(&f);
    return h.result().toHex();
}

}  // namespace vexora::test
