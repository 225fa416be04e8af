// Media reassembly fed sequences of datagrams as the transport hands them over:
// each record is one byte of milliseconds since the previous datagram, then the
// datagram. Only accepted headers of the media types reach the reassembler.
#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PReassembler.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzRecords.h"

using namespace vexora;

namespace {

bool isMediaType(std::uint8_t type) {
    const auto t = P2PPacketType(type);
    return t == P2PPacketType::Media || t == P2PPacketType::Control || t == P2PPacketType::Parity ||
           t == P2PPacketType::Aux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    P2PReassembler reassembler;
    fuzz::FuzzRecords records(data, size);
    const std::uint8_t* record = nullptr;
    std::size_t length = 0;
    std::int64_t nowNs = 1'000'000'000;
    std::uint64_t expected = 0, lost = 0;
    while (records.next(&record, &length)) {
        if (length == 0)
            continue;
        nowNs += std::int64_t(record[0]) * 1'000'000;
        P2PHeader h;
        if (!parseHeader(record + 1, length - 1, &h) || !isMediaType(h.type))
            continue;
        const auto out = reassembler.onDatagram(h, record + 1 + 16, nowNs);
        fuzz::check(!out.complete ||
                        (out.type != std::uint8_t(P2PPacketType::Parity) && !out.message.isEmpty()),
                    "a complete message is a non-empty data message");
        fuzz::check(!out.videoLost || out.lostAny, "lost video is a loss");
        const auto c = reassembler.takeCounters();
        expected += c.expected;
        lost += c.lost;
        fuzz::check(lost <= expected, "no more lost than expected");
    }
    return 0;
}
