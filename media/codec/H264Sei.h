#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The frame-sequence and echo-timestamp SEI messages (user data unregistered) that
// travel inside every encoded access unit, and the key-frame test of the viewer.
// Pure byte functions without state; safe on any thread.
namespace vexora {

using SeiTag = std::array<uint8_t, 16>;

// "VexoraFrameSeq1" and "VexoraEchoTs-v1", each with its terminating zero byte.
const SeiTag& frameSeqTag();
const SeiTag& echoTsTag();

// Inserts the SEI NAL for tag and value in front of the first slice (at the front
// when there is no slice). Units of 4 bytes or fewer stay unchanged.
void insertSei(std::vector<uint8_t>& accessUnit, const SeiTag& tag, uint64_t value);
void embedFrameSeq(std::vector<uint8_t>& accessUnit, uint64_t sequence);
void embedEchoTs(std::vector<uint8_t>& accessUnit, uint64_t echoMs);

// True and *out set when an SEI with this tag stands before the first slice;
// *out is written only on success.
bool findSei(const uint8_t* data, size_t length, const SeiTag& tag, uint64_t* out);
bool extractFrameSeq(const uint8_t* data, size_t length, uint64_t* out);
bool extractEchoTs(const uint8_t* data, size_t length, uint64_t* out);

// True when the first slice of the access unit is an IDR slice.
bool isIdrFrame(const uint8_t* data, size_t length);

}  // namespace vexora
