/*
 * Builds received frames and little-endian payloads from plain values, and polls for conditions
 * that other threads bring about. The put helpers append to the caller's buffer, so calls made in
 * field order produce a packed record.
 */
#include "vehicle/services_env.h"

#include <algorithm>
#include <cstring>
#include <thread>


namespace vehicle_test {

KRO::ULKA::RecvContainer container(uint8_t cmdSet, uint8_t cmdId, const Bytes &data, int entryLen) {
    KRO::ULKA::RecvContainer c;
    std::memset(static_cast<void *>(&c), 0, sizeof(c));
    c.recvInfo.cmd_set = cmdSet;
    c.recvInfo.cmd_id = cmdId;
    // The default length counts all of `data` even when the copy below is cut: 400 bytes give a
    // length of 416 with 300 copied.
    c.recvInfo.len = static_cast<uint16_t>(entryLen >= 0 ? entryLen : static_cast<int>(data.size()) + 16);
    const size_t n = std::min(data.size(), sizeof(c.recvData.raw_ack_array));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (n > 0) {
        std::memcpy(c.recvData.raw_ack_array, data.data(), n);
    }
    c.recvInfo.buf = c.recvData.raw_ack_array;
    c.dispatchInfo.isAck = true;
    c.dispatchInfo.isCallback = true;
    return c;
}

void putLe16(Bytes &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putLe32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void putF32(Bytes &out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    putLe32(out, bits);
}

void putF64(Bytes &out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    // Low word first keeps all eight bytes little-endian: 1.0 ends in F0 3F.
    putLe32(out, static_cast<uint32_t>(bits));
    putLe32(out, static_cast<uint32_t>(bits >> 32));
}

Bytes repeat(uint8_t value, size_t n) { return Bytes(n, value); }

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look, in case the condition came true between the check above and the
            // deadline.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vehicle_test
