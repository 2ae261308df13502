// libFuzzer target of the live-view and perception push handlers: any bytes, at the length the
// engine reports, are taken or refused without reading past them. Byte 0 picks the handler,
// byte 1 is the sender and byte 2 the command id (0x53 to 0x58: the four video streams and one
// on each side of them); the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/log.h"
#include "sensing/internal/live_view_impl.h"
#include "sensing/internal/perception_impl.h"
#include "support/cmd_info.h"

using namespace KRO::ULKA;

namespace {

volatile uint32_t g_sink;

void touch(const uint8_t *buf, int len) {
    uint32_t sum = 0;
    for (int i = 0; i < len; ++i) sum += buf[i];
    g_sink = sum;
}

void imageCb(Perception::ImageInfoType info, uint8_t *buf, int len, void *) {
    touch(buf, len);
    g_sink = info.rawInfo.index;
}
void paramCb(Perception::CamParamPacketType pack, void *) { g_sink = pack.directionNum; }
void videoCb(uint8_t *buf, int len, void *) { touch(buf, len); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        Log::instance().disableStatusLogging();
        Log::instance().disableErrorLogging();
        return true;
    }();
    (void)quiet;
    if (size < 3) return 0;
    const uint8_t selector = data[0];
    // The payload in a buffer of its own size, so that any read past it is seen.
    std::vector<uint8_t> payload(data + 3, data + size);
    T_CmdInfo info =
        ulka_test::DeliveredInfo(0x65, static_cast<uint8_t>(0x53 + data[2] % 6), static_cast<uint32_t>(payload.size()));
    info.sender = data[1];
    const uint8_t *p = payload.empty() ? nullptr : payload.data();
    switch (selector % 4) {
        case 0: {
            PerceptionImpl::PerceptionImageHandler h{imageCb, nullptr};
            PerceptionImpl::cameraImageHandler(nullptr, &info, p, &h);
            break;
        }
        case 1: {
            PerceptionImpl::PerceptionCamParamHandler h{paramCb, nullptr};
            PerceptionImpl::cameraParamHandler(nullptr, &info, p, &h);
            break;
        }
        case 2: {
            LiveViewImpl::CameraListType list{};
            LiveViewImpl::getCameraPushing(nullptr, &info, p, &list);
            break;
        }
        default: {
            std::map<LiveView::LiveViewCameraPosition, LiveViewImpl::H264CallbackHandler> map = {
                {LiveView::ULKA_CAMERA_POSITION_FPV, {videoCb, nullptr}},
                {LiveView::ULKA_CAMERA_POSITION_NO_1, {videoCb, nullptr}},
                {LiveView::ULKA_CAMERA_POSITION_NO_2, {videoCb, nullptr}},
                {LiveView::ULKA_CAMERA_POSITION_NO_3, {videoCb, nullptr}}};
            LiveViewImpl::RecordStreamHandler(nullptr, &info, p, &map);
            break;
        }
    }
    return 0;
}
