// The KX09 front VGA stereo stream on the perception bulk channel: two 640 x 480 images with
// their 14-byte image records, 20 pairs a second, as USB multi-channel frames. From the bulk read
// (a device table that hands out what one transfer would) through the channel's assembler and
// Unpack to the handler call. The counter core_share is the CPU time of one second of stream as
// a share of one core (0.01 = 1 %). BM_Kx09StereoVgaStream stops at the handler call;
// BM_Kx09StereoVgaStreamToImageCallback carries each image with its 30-byte push header and goes on
// through Perception's image handler to the image callback; BM_Kx09StereoVgaStreamToPairCallback
// goes on from there through the KX09 pairing of left and right into one stereo record, as a front
// VGA subscription on a KX09 does, to the pair's callback; its argument 1 keeps the status lines
// the pairing writes for every image (stdout goes to /dev/null meanwhile), 0 turns them off.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <vector>

#include "link/internal/channel.h"
#include "link/log.h"
#include "link/logger.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "link/platform_tables.h"
#include "link/internal/protocol_usbmc.h"
#include "sensing/internal/perception_impl.h"
#include "link/internal/ulka_le.h"
#include "sensing/internal/kx09_vga_pairing.h"
#include "vehicle/push_binding.h"
#include "vehicle/reply_types.h"
#include "vehicle/vehicle.h"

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

// With `paired`, left and right of a pair share index and time stamp, as the aircraft sends them.
std::vector<uint8_t> OneSecond(uint32_t record = kImageRecord, bool paired = false) {
    std::vector<uint8_t> out;
    for (uint32_t n = 0; n < kImagesPerSecond; ++n) {
        std::vector<uint8_t> f(ULKA_USBMC_HEADER_LEN + record + kImageBytes);
        const uint8_t magic[4] = {0x55, 0x50, 0x05, 0x55};
        std::memcpy(f.data(), magic, 4);
        UlkaLe_Put32(&f[4], 0x01);  // perception images
        UlkaLe_Put32(&f[8], ULKA_USBMC_HEADER_LEN);
        UlkaLe_Put32(&f[12], record + kImageBytes);
        UlkaLe_Put16(&f[16], static_cast<uint16_t>(n));
        for (size_t i = ULKA_USBMC_HEADER_LEN; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 13 + n);
        if (record >= KRO::ULKA::kPerceptionImageHeaderSize) {
            // The push header: index, direction (front), 1 byte a pixel, 640 x 480, then the
            // camera position, left and right in turn.
            uint8_t *h = &f[ULKA_USBMC_HEADER_LEN];
            UlkaLe_Put32(h, n);
            h[4] = KRO::ULKA::Perception::RECTIFY_FRONT;
            h[5] = 8;
            UlkaLe_Put32(h + 6, 640);
            UlkaLe_Put32(h + 10, 480);
            UlkaLe_Put32(h + 18, n % 2 == 0 ? KRO::ULKA::Perception::RECTIFY_FRONT_LEFT
                                            : KRO::ULKA::Perception::RECTIFY_FRONT_RIGHT);
            if (paired) {
                UlkaLe_Put32(h, n / 2);
                UlkaLe_Put32(h + 22, 1000 + 50 * (n / 2));
                UlkaLe_Put32(h + 26, 0);
            }
        }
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

// The user's image callback: sees the image's header and its last pixel.
void OnImage(KRO::ULKA::Perception::ImageInfoType info, uint8_t *image, int len, void *count) {
    benchmark::DoNotOptimize(info.rawInfo.index);
    benchmark::DoNotOptimize(image[len - 1]);
    ++*static_cast<uint64_t *>(count);
}

char g_vehicle;  // stands for the subscribing vehicle, never dereferenced

// The user's pair callback: sees both images of the pair.
void OnPair(KRO::ULKA::Vehicle *, KRO::ULKA::RecvContainer frame, KRO::ULKA::UserData count) {
    const KRO::ULKA::ACK::StereoVGAImgData *pair = frame.recvData.stereoVGAImgData;
    benchmark::DoNotOptimize(pair->img_vec[0][KRO::ULKA::ACK::IMG_VGA_SIZE - 1]);
    benchmark::DoNotOptimize(pair->img_vec[1][KRO::ULKA::ACK::IMG_VGA_SIZE - 1]);
    ++*static_cast<uint64_t *>(count);
}

enum class Upto { Handler, ImageCallback, PairCallback };

// Up to the handler call, or through Perception's image handler, with the user data the engine's
// handler table gives it, to the image callback, or on through the KX09 pairing (bound as a front
// VGA subscription binds it) to the pair callback.
void RunStream(benchmark::State &state, Upto upto) {
    RegisterOsal();
    const bool toCallback = upto != Upto::Handler;
    g_device.stream = OneSecond(toCallback ? KRO::ULKA::kPerceptionImageHeaderSize : kImageRecord,
                                upto == Upto::PairCallback);
    g_device.pos = 0;
    uint64_t called = 0;
    KRO::ULKA::PushBinding<KRO::ULKA::VehicleCallBack> pairBinding;
    if (upto == Upto::PairCallback) {
        pairBinding.bind(&g_vehicle, OnPair, &called);
        KRO::ULKA::PerceptionImpl::setImageHandler(KRO::ULKA::KX09VGAHandleCB, &pairBinding);
    } else {
        KRO::ULKA::PerceptionImpl::setImageHandler(OnImage, &called);
    }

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
                if (toCallback) {
                    KRO::ULKA::PerceptionImpl::cameraImageHandler(nullptr, &info, data.data(),
                                                                  &KRO::ULKA::PerceptionImpl::imageHandler);
                } else {
                    ImageHandler(info, data.data());
                }
                ++got;
            }
        }
        cpu += CpuSeconds() - t0;
        images += kImagesPerSecond;
    }
    ch.protoOps.Deinit(ch.protocolHandle);
    KRO::ULKA::PerceptionImpl::setImageHandler(nullptr, nullptr);
    if (upto == Upto::ImageCallback && called != images) state.SkipWithError("images lost before the callback");
    if (upto == Upto::PairCallback && called != images / 2) state.SkipWithError("pairs lost before the callback");
    const double seconds = static_cast<double>(images) / kImagesPerSecond;
    state.counters["core_share"] = seconds > 0 ? cpu / seconds : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_device.stream.size()));
}
void BM_Kx09StereoVgaStream(benchmark::State &state) { RunStream(state, Upto::Handler); }
BENCHMARK(BM_Kx09StereoVgaStream)->Unit(benchmark::kMillisecond);

void BM_Kx09StereoVgaStreamToImageCallback(benchmark::State &state) { RunStream(state, Upto::ImageCallback); }
BENCHMARK(BM_Kx09StereoVgaStreamToImageCallback)->Unit(benchmark::kMillisecond);

void BM_Kx09StereoVgaStreamToPairCallback(benchmark::State &state) {
    KRO::ULKA::Log &log = KRO::ULKA::Log::instance();
    const bool statusWas = log.getStatusLogState();
    const bool statusLines = state.range(0) != 0;
    int savedStdout = -1;
    if (statusLines) {
        log.enableStatusLogging();
        std::fflush(stdout);
        savedStdout = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (savedStdout < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            state.SkipWithError("cannot send stdout to /dev/null");
            return;
        }
        close(null);
    } else {
        log.disableStatusLogging();
    }
    RunStream(state, Upto::PairCallback);
    if (savedStdout >= 0) {
        std::fflush(stdout);
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
    }
    if (statusWas) log.enableStatusLogging(); else log.disableStatusLogging();
}
BENCHMARK(BM_Kx09StereoVgaStreamToPairCallback)->Arg(0)->Arg(1)->ArgName("status_lines")->Unit(benchmark::kMillisecond);

}  // namespace
