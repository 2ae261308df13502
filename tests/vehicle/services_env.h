// Shared by the tests of the telemetry and aircraft-service modules: the Linux OS table, received
// frames built from bytes, and a wait on a condition.
#ifndef ULKA_TESTS_VEHICLE_SERVICES_ENV_H
#define ULKA_TESTS_VEHICLE_SERVICES_ENV_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "vehicle/reply_types.h"

namespace vehicle_test {

typedef std::vector<uint8_t> Bytes;

// Fields of packed records are compared by value: a reference to one may be misaligned.
template <typename T>
T value(T v) {
    return v;
}

// A container as the older interface hands a push over: `data` copied (at most 300 bytes), the
// entry length `data.size() + 16` unless `entryLen` is given.
KRO::ULKA::RecvContainer container(uint8_t cmdSet, uint8_t cmdId, const Bytes &data, int entryLen = -1);

void putLe16(Bytes &out, uint16_t v);
void putLe32(Bytes &out, uint32_t v);
void putF32(Bytes &out, float v);
void putF64(Bytes &out, double v);
Bytes repeat(uint8_t value, size_t n);

// Polls `done` every 5 ms until it holds or `timeout` passes; the last result.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout);

}  // namespace vehicle_test

#endif  // ULKA_TESTS_VEHICLE_SERVICES_ENV_H
