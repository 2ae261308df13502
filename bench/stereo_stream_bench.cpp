// The KX09 front VGA stereo stream on the perception bulk channel: two 640 x 480 images with
// their 14-byte image records, 20 pairs a second, as USB multi-channel frames. From the bulk read
// (a device table that hands out what one transfer would) through the channel's assembler and
// Unpack to the handler call. The counter core_share is the CPU time of one second of stream as
// a share of one core (0.01 = 1 %). The perception decode and pairing above the handler are not
// included.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "channel.h"
#include "logger.h"
#include "osal_linux.h"
#include "linux_platform.h"
#include "platform_tables.h"
#include "protocol_usbmc.h"
#include "ulka_le.h"

namespace {

constexpr uint32_t kImageBytes = 640 * 480;
constexpr uint32_t kImageRecord = 14;
constexpr uint32_t kImagesPerSecond = 2 * 20;
constexpr uint32_t kTransfer = 0x80000;  // the channel's read buffer

E_UlkaStat DiscardLine(const uint8_t *, uint16_t) { return ULKA_STAT_OK; }

void RegisterOsal() {
    static bool done = false;
    if (done) return;
    static const T_UlkaLoggerConsole console{ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, DiscardLine};
    UlkaLogger_AddConsole(&console);
    UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal);
    done = true;
}

// One second of stream, back to back, handed out in transfers of at most the buffer's size.
struct Device {
    std::vector<uint8_t> stream;
    size_t pos = 0;
};
Device g_device;

E_UlkaStat ReadTransfer(const T_HalObj *, uint8_t *buf, uint32_t *len) {
    const size_t n = std::min<size_t>(*len, g_device.stream.size() - g_device.pos);
    std::memcpy(buf, g_device.stream.data() + g_device.pos, n);
    g_device.pos = (g_device.pos + n) % g_device.stream.size();
    *len = static_cast<uint32_t>(n);
    return ULKA_STAT_OK;
}
E_UlkaStat WriteNothing(const T_HalObj *, const uint8_t *, uint32_t) { return ULKA_STAT_OK; }
E_UlkaStat CloseNothing(T_HalObj *) { return ULKA_STAT_OK; }

std::vector<uint8_t> OneSecond() {
    std::vector<uint8_t> out;
    for (uint32_t n = 0; n < kImagesPerSecond; ++n) {
        std::vector<uint8_t> f(ULKA_USBMC_HEADER_LEN + kImageRecord + kImageBytes);
        const uint8_t magic[4] = {0x55, 0x50, 0x05, 0x55};
        std::memcpy(f.data(), magic, 4);
        UlkaLe_Put32(&f[4], 0x01);  // perception images
        UlkaLe_Put32(&f[8], ULKA_USBMC_HEADER_LEN);
        UlkaLe_Put32(&f[12], kImageRecord + kImageBytes);
        UlkaLe_Put16(&f[16], static_cast<uint16_t>(n));
        for (size_t i = ULKA_USBMC_HEADER_LEN; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 13 + n);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the bulk receive task does with each frame: the handler sees the descriptor and data.
void ImageHandler(const T_CmdInfo &info, const uint8_t *data) {
    benchmark::DoNotOptimize(info.dataLen);
    benchmark::DoNotOptimize(data[info.dataLen - 1]);
}

void BM_Kx09StereoVgaStream(benchmark::State &state) {
    RegisterOsal();
    g_device.stream = OneSecond();
    g_device.pos = 0;

    T_ChannelItem ch{};
    ch.name = "USB_BULK";
    ch.channelId = USB_BULK_ADVANCED_SENSING_CHANNEL_ID;
    ch.bufLen = ULKA_CHANNEL_BULK_BUF_LEN;
    ch.devOps = T_HalOps{"USB_BULK", WriteNothing, ReadTransfer, CloseNothing};
    if (UlkaChannel_GetProtoOps(ch.channelId, &ch.protoOps) != ULKA_STAT_OK ||
        ch.protoOps.Init(&ch.protocolHandle) != ULKA_STAT_OK) {
        state.SkipWithError("protocol set-up failed");
        return;
    }
    std::vector<uint8_t> parseBuf(ch.bufLen), data(ch.bufLen);
    ch.parse.parseBuff = parseBuf.data();
    ch.parse.parseIndex = 0;
    ch.parse.parseBuffLen = ch.bufLen;

    uint64_t images = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        for (uint32_t got = 0; got < kImagesPerSecond;) {
            T_CmdInfo info{};
            if (UlkaChannel_BigDataRecv(&ch, &info, data.data()) == ULKA_STAT_OK) {
                ImageHandler(info, data.data());
                ++got;
            }
        }
        cpu += CpuSeconds() - t0;
        images += kImagesPerSecond;
    }
    ch.protoOps.Deinit(ch.protocolHandle);
    const double seconds = static_cast<double>(images) / kImagesPerSecond;
    state.counters["core_share"] = seconds > 0 ? cpu / seconds : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_device.stream.size()));
}
BENCHMARK(BM_Kx09StereoVgaStream)->Unit(benchmark::kMillisecond);

}  // namespace
