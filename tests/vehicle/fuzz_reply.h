// A reply or push as the engine hands it to a decoder: the payload in a heap block of exactly
// its length, so that AddressSanitizer sees any read past it, wrapped the way the link adapter
// wraps it. Shared by the fuzz fixtures of the interface modules.
#ifndef ULKA_TESTS_VEHICLE_FUZZ_REPLY_H
#define ULKA_TESTS_VEHICLE_FUZZ_REPLY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/cmd_info.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/reply_types.h"

namespace vehicle_test {

// The most the link core hands over in one frame.
inline constexpr size_t kMaxPayload = 1024;

class Reply {
public:
    // entryLen < 0: the payload is the input; otherwise the entry length (payload + 16) is
    // entryLen and the input is cut or zero-padded to it.
    Reply(uint8_t cmdSet, uint8_t cmdId, const uint8_t *data, size_t size, int entryLen) {
        size_t n = size;
        if (entryLen >= 0) {
            n = entryLen > KRO::ULKA::ACK::ENTRY_LENGTH_BASE
                    ? static_cast<size_t>(entryLen) - KRO::ULKA::ACK::ENTRY_LENGTH_BASE
                    : 0;
        }
        if (n > kMaxPayload) n = kMaxPayload;
        bytes_.assign(n, 0);
        if (n > 0 && size > 0) std::memcpy(bytes_.data(), data, n < size ? n : size);
        info_ = ulka_test::DeliveredInfo(cmdSet, cmdId, static_cast<uint32_t>(n));
        container_ = KRO::ULKA::recvFrameAdapting(info_, payload());
    }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;

    const KRO::ULKA::RecvContainer &container() const { return container_; }
    T_CmdInfo &info() { return info_; }
    uint8_t *payload() { return bytes_.empty() ? nullptr : bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
    T_CmdInfo info_{};
    KRO::ULKA::RecvContainer container_;
};

}  // namespace vehicle_test

#endif  // ULKA_TESTS_VEHICLE_FUZZ_REPLY_H
