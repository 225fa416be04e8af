/*
 * Walks one fuzz input record by record: each next() takes a two-byte big-endian length and up to
 * that many bytes.
 */
#include "tests/fuzz/FuzzRecords.h"

#include <algorithm>

namespace vexora::fuzz {

bool FuzzRecords::next(const std::uint8_t** record, std::size_t* length) {
    if (size_ < 2)
        return false;
    const std::size_t announced = std::size_t(data_[0]) << 8 | data_[1];
    // With input {0x01, 0x00, 'a'}, 256 bytes are announced but the record is 1 byte long, and the
    // input is then used up.
    const std::size_t n = std::min(announced, size_ - 2);
    *record = data_ + 2;
    *length = n;
    data_ += 2 + n;
    size_ -= 2 + n;
    return true;
}

}  // namespace vexora::fuzz
