// Frame throughput in bytes of frame per second, beside the checks alone over the same bytes:
// assembling should cost little more than the checks it must compute.
#include <benchmark/benchmark.h>

#include <vector>

#include "link/internal/crc.h"
#include "link/logger.h"
#include "link/request.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "link/platform_tables.h"
#include "link/internal/protocol_sdk.h"
#include "link/internal/protocol_usbmc.h"
#include "link/internal/protocol_v1.h"
#ifdef ULKA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// Takes what the product's console takes (information and above) and throws it away, so the
// frames pay for the logger as they do on board.
E_UlkaStat DiscardLine(const uint8_t *data, uint16_t len) {
    // Marks both arguments as used, so the compiler cannot treat the line handed over as unneeded.
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(len);
    return ULKA_STAT_OK;
}

// Each benchmark that needs the logger or the protocols calls this first, and the library may
// enter a benchmark function several times while it settles the iteration count. The flag keeps
// the console from being added again on each entry.
void RegisterOsal() {
    static bool done = false;
    if (done) return;
    // Static, because its address is handed to the logger and must stay valid after this function
    // returns.
    static const T_UlkaLoggerConsole console{ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, DiscardLine};
    UlkaLogger_AddConsole(&console);
    UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal);
    done = true;
}

// The factor 31 is odd, so each run of 256 bytes holds every value once: 7, 38, 69 and so on.
// Equal sizes give equal payloads.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// dataLen must be the length of the payload later given to Pack with this request. The sequence
// number is fixed at 1, so repeated packs describe the same frame.
T_CmdInfo Request(uint8_t cmdSet, uint8_t cmdId, uint32_t dataLen) {
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 42, 3, cmdSet, cmdId, dataLen, ULKA_COMMAND_NEED_ACK_NO_NEED);
    info.seqNum = 1;
    return info;
}

// One protocol under test: type selects the operations, the command pair goes into the request,
// and bufSize sizes the pack, parse and unpack buffers alike.
struct Proto {
    E_ProtocolType type;
    uint8_t cmdSet, cmdId;
    uint32_t bufSize;
};

// A 1,024-byte buffer leaves 24 bytes for framing around the largest payload used with this
// protocol, 1,000 bytes.
const Proto kSdk{PROTOCOL_SDK, 0x02, 0x05, 1024};
const Proto kV1{PROTOCOL_V1, 0x02, 0x05, 1024};
// 0x20000 is 131,072 bytes, enough for the 65,536-byte payload and its framing.
const Proto kUsbmc{PROTOCOL_USBMC, 0x66, 0x01, 0x20000};

void BM_Crc32(benchmark::State &state) {
    const auto data = Pattern(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(UlkaCrc_crc32Calc(data.data(), static_cast<uint32_t>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1024)->Arg(65536);

// Runs the body of BM_Crc32 unchanged with the carry-less multiply disallowed, then allows it
// again so that later benchmarks are unaffected.
void BM_Crc32Tables(benchmark::State &state) {
    UlkaCrc_allowCarrylessMultiply(false);
    BM_Crc32(state);
    UlkaCrc_allowCarrylessMultiply(true);
}
BENCHMARK(BM_Crc32Tables)->Arg(64)->Arg(1024)->Arg(65536);

#ifdef ULKA_HAVE_ZLIB
void BM_ZlibCrc32(benchmark::State &state) {
    const auto data = Pattern(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // zlib inverts the start value on entry, so passing 0xFFFFC55C makes its register begin at
        // 0x3AA3.
        benchmark::DoNotOptimize(crc32(0x3AA3 ^ 0xFFFFFFFFu, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(1024)->Arg(65536);
#endif

// getProtocolOps fills the table of functions and Init supplies the handle the other operations
// take. Payload, request and buffer are made before the loop, so the timing covers Pack alone,
// including the log line it writes.
void BM_Pack(benchmark::State &state, Proto p) {
    RegisterOsal();
    T_ProtocolOps ops{};
    UlkaProtocol_getProtocolOps(p.type, &ops);
    void *handle = nullptr;
    ops.Init(&handle);
    const auto data = Pattern(static_cast<size_t>(state.range(0)));
    const T_CmdInfo info = Request(p.cmdSet, p.cmdId, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> buf(p.bufSize);
    uint32_t len = 0;
    for (auto _ : state) {
        // Leaves by break rather than return, so the handle still reaches Deinit after a failure.
        if (ops.Pack(handle, buf.data(), p.bufSize, &len, &info, data.data()) != ULKA_STAT_OK) {
            state.SkipWithError("pack failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    // len is the frame length that Pack wrote, so header and checks count as well as payload.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    ops.Deinit(handle);
}
BENCHMARK_CAPTURE(BM_Pack, sdk, kSdk)->Arg(64)->Arg(1000);
BENCHMARK_CAPTURE(BM_Pack, v1, kV1)->Arg(64)->Arg(1000);
BENCHMARK_CAPTURE(BM_Pack, usbmc, kUsbmc)->Arg(1000)->Arg(65536);

// A run of 16 frames fed byte by byte, each completed frame unpacked.
void BM_AssembleUnpack(benchmark::State &state, Proto p) {
    RegisterOsal();
    T_ProtocolOps ops{};
    UlkaProtocol_getProtocolOps(p.type, &ops);
    void *handle = nullptr;
    ops.Init(&handle);
    const auto data = Pattern(static_cast<size_t>(state.range(0)));
    const T_CmdInfo info = Request(p.cmdSet, p.cmdId, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> frame(p.bufSize);
    uint32_t len = 0;
    ops.Pack(handle, frame.data(), p.bufSize, &len, &info, data.data());
    std::vector<uint8_t> stream;
    // The buffer is larger than the frame, so only the first len bytes are copied. The frames
    // follow each other without a gap, and the parser has to find each boundary itself.
    for (int i = 0; i < 16; ++i) stream.insert(stream.end(), frame.begin(), frame.begin() + len);

    std::vector<uint8_t> parseBuf(p.bufSize), out(p.bufSize);
    // Holds the partly assembled frame between calls. It lives outside the timed loop, and as the
    // stream ends on a frame boundary, each pass begins with a new frame.
    T_CmdParse parse{parseBuf.data(), 0, p.bufSize};
    uint8_t *got = nullptr;
    uint32_t gotLen = 0;
    size_t frames = 0;
    for (auto _ : state) {
        for (uint8_t b : stream) {
            // Any other status only means that this byte completed no frame. A completed one is
            // unpacked at once, before the next byte goes into the parser.
            if (ops.Parse(&parse, b, &got, &gotLen) == ULKA_STAT_OK) {
                T_CmdInfo rx{};
                ops.Unpack(handle, got, &rx, out.data());
                ++frames;
            }
        }
    }
    // Guards the figure: 100 passes must yield exactly 1,600 frames. Without this check, a parser
    // that skipped frames would look faster.
    if (frames != 16 * static_cast<size_t>(state.iterations())) state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    ops.Deinit(handle);
}
BENCHMARK_CAPTURE(BM_AssembleUnpack, sdk, kSdk)->Arg(64)->Arg(1000);
BENCHMARK_CAPTURE(BM_AssembleUnpack, v1, kV1)->Arg(64)->Arg(1000);
BENCHMARK_CAPTURE(BM_AssembleUnpack, usbmc, kUsbmc)->Arg(64)->Arg(1000)->Arg(65536);

// Sixteen packed frames of one kind back to back, as one read delivers them.
std::vector<uint8_t> Stream(const T_ProtocolOps &ops, void *handle, Proto p, size_t dataLen, uint32_t *frameLen) {
    const auto data = Pattern(dataLen);
    const T_CmdInfo info = Request(p.cmdSet, p.cmdId, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> frame(p.bufSize);
    // The frame length goes back to the caller through frameLen, which must not be null because
    // the copy below reads it.
    ops.Pack(handle, frame.data(), p.bufSize, frameLen, &info, data.data());
    std::vector<uint8_t> stream;
    // The result is exactly 16 times *frameLen long, which BM_FrameChecksums relies on when it
    // steps from frame to frame.
    for (int i = 0; i < 16; ++i) stream.insert(stream.end(), frame.begin(), frame.begin() + *frameLen);
    return stream;
}

// The same run handed to the chunk assembler, as a channel hands it a whole read.
void BM_AssembleUnpackChunks(benchmark::State &state, Proto p) {
    RegisterOsal();
    T_ProtocolOps ops{};
    UlkaProtocol_getProtocolOps(p.type, &ops);
    void *handle = nullptr;
    ops.Init(&handle);
    uint32_t len = 0;
    const auto stream = Stream(ops, handle, p, static_cast<size_t>(state.range(0)), &len);
    std::vector<uint8_t> parseBuf(p.bufSize), out(p.bufSize);
    T_CmdParse parse{parseBuf.data(), 0, p.bufSize};
    size_t frames = 0;
    for (auto _ : state) {
        uint32_t pos = 0;
        // A call hands back at most one frame, so a stream of 16 needs at least 16 calls, each
        // offered everything from pos onwards.
        while (pos < stream.size()) {
            uint8_t *got = nullptr;
            uint32_t gotLen = 0;
            uint32_t used = 0;
            const E_UlkaStat st = ops.ParseChunk(&parse, stream.data() + pos,
                                                 static_cast<uint32_t>(stream.size()) - pos, &used, &got, &gotLen);
            // Advances whatever the status, since bytes can be consumed without completing a
            // frame. The loop ends once every byte has been used.
            pos += used;
            if (st == ULKA_STAT_OK) {
                T_CmdInfo rx{};
                ops.Unpack(handle, got, &rx, out.data());
                ++frames;
            }
        }
    }
    if (frames != 16 * static_cast<size_t>(state.iterations())) state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    ops.Deinit(handle);
}
BENCHMARK_CAPTURE(BM_AssembleUnpackChunks, sdk, kSdk)->Arg(64)->Arg(1000);
BENCHMARK_CAPTURE(BM_AssembleUnpackChunks, v1, kV1)->Arg(64)->Arg(1000);
BENCHMARK_CAPTURE(BM_AssembleUnpackChunks, usbmc, kUsbmc)->Arg(64)->Arg(1000)->Arg(65536);

// The yardstick of the two above: only the checks the frames carry, over the same 16 frames
// (SDK: CRC16 of the header and CRC32; V1: CRC8 and CRC16). The multi-channel frame has none, so
// its yardstick is the CRC32 over the same bytes.
void BM_FrameChecksums(benchmark::State &state, Proto p) {
    // Needed here too, although only checksums are timed, because Stream packs a real frame first.
    RegisterOsal();
    T_ProtocolOps ops{};
    UlkaProtocol_getProtocolOps(p.type, &ops);
    void *handle = nullptr;
    ops.Init(&handle);
    uint32_t len = 0;
    const auto stream = Stream(ops, handle, p, static_cast<size_t>(state.range(0)), &len);
    for (auto _ : state) {
        // Adding the results gives one value that depends on every checksum, so a single
        // DoNotOptimize keeps them all. Wrap-around does no harm, as the sum is never compared.
        uint32_t sum = 0;
        for (size_t at = 0; at < stream.size(); at += len) {
            const uint8_t *f = stream.data() + at;
            if (p.type == PROTOCOL_SDK) {
                // The CRC16 covers the first 10 bytes; the CRC32 leaves out the last 4, the room
                // its own value takes.
                sum += UlkaCrc_ibmCrc16Calc(f, 10) + UlkaCrc_crc32Calc(f, len - 4);
            } else if (p.type == PROTOCOL_V1) {
                // Likewise the CRC8 covers the first 3 bytes, and the CRC16 all but the last 2.
                sum += UlkaCrc_crc8Calc(f, 3) + UlkaCrc_ccittCrc16Calc(f, len - 2);
            } else {
                sum += UlkaCrc_crc32Calc(f, len);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    // Counts whole frames, as the assembling benchmarks do, so the rates compare directly even
    // though the checks skip a few bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    ops.Deinit(handle);
}
BENCHMARK_CAPTURE(BM_FrameChecksums, sdk, kSdk)->Arg(64)->Arg(1000);
BENCHMARK_CAPTURE(BM_FrameChecksums, v1, kV1)->Arg(64)->Arg(1000);
BENCHMARK_CAPTURE(BM_FrameChecksums, usbmc, kUsbmc)->Arg(64)->Arg(1000)->Arg(65536);

// One line below every console's level, as each frame's pack and unpack log one.
void BM_LogLineNobodyTakes(benchmark::State &state) {
    // Puts the information-level console in place first, so the debug line is measured against a
    // registered console that does not want it.
    RegisterOsal();
    for (auto _ : state) {
        ULKA_LOG_DEBUG("bench", "Pack - sender:0x%02X receiver:0x%02X cmdset:0x%02X cmdid:0x%02X", 42, 3, 2, 5);
    }
}
BENCHMARK(BM_LogLineNobodyTakes);

}  // namespace
