// Entries for the chunk decoder and every reply and push handler of the flight and mission
// modules, fed arbitrary bytes: the libFuzzer targets and the robustness test drive them.
#ifndef ULKA_TESTS_FLIGHT_MISSION_FUZZ_H
#define ULKA_TESTS_FLIGHT_MISSION_FUZZ_H

#include <cstddef>
#include <cstdint>

namespace flight_test {

// The bytes are one downloaded waypoint chunk, copied to a buffer of exactly their size.
void feedChunkDecoder(const uint8_t *data, size_t size);

// Byte 0 (modulo 18) picks the handler (15 and 16: the control authority and action replies,
// 17 the chunk decoder); byte 1 bit 7 set takes the reply length from bytes 2-3 instead of
// the payload's own (byte 1's low bits are the sender of a push); the rest is the payload.
// Logging is switched off on first use.
void feedMissionHandlers(const uint8_t *data, size_t size);

}  // namespace flight_test

#endif  // ULKA_TESTS_FLIGHT_MISSION_FUZZ_H
