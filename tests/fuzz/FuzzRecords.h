#pragma once

#include <cstddef>
#include <cstdint>

namespace vexora::fuzz {

// Splits one fuzz input into a sequence of records (datagrams, access units,
// messages): each is a 16-bit big-endian length and that many bytes; the last
// record takes what is left when its length runs past the end.
class FuzzRecords {
public:
    FuzzRecords(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next record; false when the input is used up.
    bool next(const std::uint8_t** record, std::size_t* length);

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace vexora::fuzz
