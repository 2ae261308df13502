// libFuzzer target: the chunk assembler against the byte assembler on arbitrary bytes. The first
// bytes pick the protocol, the buffer's capacity and how the rest is cut into runs; both
// assemblers take the rest, and any difference in frames, the byte each completes at, the
// status of a run, the lines logged or the state left at the end aborts the run.
//   byte 0      protocol: SDK, V1 or USB multi-channel (modulo 3)
//   bytes 1, 2  capacity, a little-endian word: with its top three bits set, one of the
//               channels' own buffer sizes (byte 1 picks); with them 110, the length the first
//               header in the bytes names plus byte 1 as a signed offset; else its low 13 bits
//               (at least 1)
//   byte 3      the number of run lengths that follow (low 3 bits; 0: the rest is one run)
//   then        that many run lengths, used in turn: 1 to 192, or 128 to 8192 in steps of 128
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/chunk_compare.h"
#include "link/fuzz_common.h"
#include "link/internal/channel.h"
#include "link/logger.h"

namespace {

std::vector<std::string> g_lines;

E_UlkaStat Capture(const uint8_t *data, uint16_t len) {
    g_lines.emplace_back(reinterpret_cast<const char *>(data), len);
    return ULKA_STAT_OK;
}

void ClearLines() { g_lines.clear(); }
std::vector<std::string> Lines() { return g_lines; }

const link_test::LogTap kTap{ClearLines, Lines};

// The length the first header in the bytes names, 0 without one: a buffer just as long as a
// frame, or a byte shorter or longer, is where the two paths' length checks part if they part.
uint32_t FirstFrameLen(const T_ProtocolOps &ops, const uint8_t *in, size_t size) {
    static const uint8_t kSdkStart[] = {0xAA};
    static const uint8_t kV1Start[] = {0x55};
    static const uint8_t kUsbmcStart[] = {0x55, 0x50, 0x05, 0x55};
    const uint8_t *start = kSdkStart;
    size_t startLen = sizeof(kSdkStart);
    size_t need = 3;
    if (ops.type == PROTOCOL_V1) {
        start = kV1Start;
        startLen = sizeof(kV1Start);
    } else if (ops.type == PROTOCOL_USBMC) {
        start = kUsbmcStart;
        startLen = sizeof(kUsbmcStart);
        need = 20;
    }
    const void *at = memmem(in, size, start, startLen);
    if (at == nullptr) return 0;
    const size_t off = static_cast<size_t>(static_cast<const uint8_t *>(at) - in);
    if (size - off < need) return 0;
    uint32_t len = 0;
    link_test::Check(ops.GetFrameLen(in + off, &len) == ULKA_STAT_OK);
    return len;
}

uint32_t Capacity(uint8_t low, uint8_t high, const T_ProtocolOps &ops, const uint8_t *in, size_t size) {
    static const uint32_t kChannels[] = {ULKA_CHANNEL_UART_BUF_LEN, ULKA_CHANNEL_LIVEVIEW_BUF_LEN,
                                         ULKA_CHANNEL_BULK_BUF_LEN, 4096};
    const uint32_t word = static_cast<uint32_t>(high) << 8 | low;
    if ((high & 0xE0) == 0xE0) return kChannels[low % 4];
    if ((high & 0xE0) == 0xC0) {
        const int64_t c = static_cast<int64_t>(FirstFrameLen(ops, in, size)) + static_cast<int8_t>(low);
        return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(c, 1), ULKA_CHANNEL_BULK_BUF_LEN));
    }
    return std::max<uint32_t>(word & 0x1FFF, 1);
}

size_t RunLength(uint8_t v) { return v < 0xC0 ? v + 1u : (v - 0xBFu) * 128u; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const T_ProtocolOps kOps[] = {link_test::Setup(PROTOCOL_SDK), link_test::Setup(PROTOCOL_V1),
                                         link_test::Setup(PROTOCOL_USBMC)};
    // Warnings and errors only: the rejections, without a debug line formatted per byte.
    static const bool kConsole = [] {
        const T_UlkaLoggerConsole console{ULKA_LOGGER_CONSOLE_LOG_LEVEL_WARNING, Capture};
        return UlkaLogger_AddConsole(&console) == ULKA_STAT_OK;
    }();
    link_test::Check(kConsole);
    if (size < 4) return 0;

    const T_ProtocolOps &ops = kOps[bytes[0] % 3];
    link_test::Check(ops.ParseChunk != nullptr);
    const size_t runCount = bytes[3] & 7;
    size_t at = 4;
    std::vector<size_t> runs;
    for (size_t k = 0; k < runCount && at < size; ++k) runs.push_back(RunLength(bytes[at++]));
    const uint8_t *in = bytes + at;
    const size_t n = size - at;
    const uint32_t capacity = Capacity(bytes[1], bytes[2], ops, in, n);

    const link_test::Outcome ref = link_test::ByBytes(ops, in, n, capacity, kTap);
    const link_test::Outcome got = link_test::ByChunks(ops, in, n, capacity, runs, ref, kTap);
    const std::string difference = link_test::Difference(ref, got);
    if (!difference.empty()) {
        std::fprintf(stderr, "chunk path differs (protocol %u, capacity %u, %zu run lengths, %zu bytes): %s\n",
                     static_cast<unsigned>(ops.type), static_cast<unsigned>(capacity), runs.size(), n,
                     difference.c_str());
        std::abort();
    }
    return 0;
}
