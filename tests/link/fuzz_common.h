// Shared parts of the libFuzzer targets for the frame protocols. Every buffer is a heap block of
// exactly its capacity, so AddressSanitizer stops at the first byte read or written past it;
// a broken promise of the assembler or of Unpack traps.
#ifndef ULKA_TESTS_FUZZ_COMMON_H
#define ULKA_TESTS_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "link/platform_tables.h"
#include "link/internal/protocol.h"

namespace link_test {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The OS table once per process; no console, so rejected frames cost no output.
inline T_ProtocolOps Setup(E_ProtocolType type) {
    static const bool registered = [] {
        return UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal) == ULKA_STAT_OK;
    }();
    Check(registered);
    T_ProtocolOps ops{};
    Check(UlkaProtocol_getProtocolOps(type, &ops) == ULKA_STAT_OK);
    return ops;
}

// Feeds the bytes to a fresh assembler of the given capacity and unpacks every completed frame
// into a data buffer of the same size, as a channel does.
inline void FeedAndUnpack(const T_ProtocolOps &ops, void *handle, const uint8_t *bytes, size_t size,
                          uint32_t capacity) {
    std::vector<uint8_t> parseBuf(capacity);
    std::vector<uint8_t> data(capacity);
    T_CmdParse parse{parseBuf.data(), 0, capacity};
    for (size_t i = 0; i < size; ++i) {
        uint8_t *frame = nullptr;
        uint32_t frameLen = 0;
        const E_UlkaStat st = ops.Parse(&parse, bytes[i], &frame, &frameLen);
        Check(st == ULKA_STAT_OK || st == ULKA_STAT_NOT_READY || st == ULKA_STAT_ERR);
        Check(parse.parseIndex <= capacity);
        if (st != ULKA_STAT_OK) continue;
        Check(frame == parseBuf.data() && frameLen <= capacity);
        uint32_t len = 0;
        Check(ops.GetFrameLen(frame, &len) == ULKA_STAT_OK && len == frameLen);
        T_CmdInfo info{};
        if (ops.Unpack(handle, frame, &info, data.data()) == ULKA_STAT_OK) {
            Check(info.dataLen <= frameLen);
        }
    }
}

}  // namespace link_test

#endif  // ULKA_TESTS_FUZZ_COMMON_H
