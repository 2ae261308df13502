// One entry for every push and reply decoder of the telemetry and service modules, fed arbitrary bytes:
// the libFuzzer target and the robustness test both drive it.
#ifndef ULKA_TESTS_VEHICLE_PUSH_DECODERS_FUZZ_H
#define ULKA_TESTS_VEHICLE_PUSH_DECODERS_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vehicle_test {

// Byte 0 (modulo 15) picks the decoder: 0-7 the pushes (subscription, broadcast in its three
// forms, hardware sync, battery, firewall challenge and policy requests), 8-14 the replies
// (version, heartbeat record, the older interface's adapters, subscription and broadcast
// replies, MFIO, payload and mobile device data). Byte 1 bit 7 set takes the entry length from bytes 2-3 instead of
// the payload's own (the payload is cut or zero-padded to it); the rest is the payload, handed
// over in a block of exactly its length. For the firewall, byte 1 bit 6 picks the serial
// channel and bit 5 a sender (bits 0-4) other than the firewall device. Logging is switched off
// on first use.
void feedPushDecoders(const uint8_t *data, size_t size);

// Empty while the decoders' state is sound: every bound topic lies inside its package's buffer
// and the sizes the packages were started with are unchanged. Otherwise what is wrong.
std::string checkInvariants();

}  // namespace vehicle_test

#endif  // ULKA_TESTS_VEHICLE_PUSH_DECODERS_FUZZ_H
