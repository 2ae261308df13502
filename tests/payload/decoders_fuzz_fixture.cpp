/*
 * Turns one block of fuzz input into a direct call of a payload decoder, with no link or aircraft
 * behind it. The leading four bytes choose the decoder and shape the call, and the rest becomes
 * its payload. The modules that the decoders write to are built once, on the first input long
 * enough to use, and shared by later calls, so state left by one input is still there for the
 * next.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "payload/decoders_fuzz.h"
#include "link/log.h"
#include "payload/brem_module.h"
#include "payload/camera_manager.h"
#include "payload/camera_module.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

namespace payload_test {

namespace {

using namespace KRO::ULKA;

template <typename T>
void ignoreRead(ErrorCode::ErrorCodeType, T, UserData) {}

template <typename T>
void (*readOf())() {
    // The inner cast fixes the exact callback type for T before the outer one erases it. The
    // completion must cast back to that same type, as calling through another is undefined.
    return reinterpret_cast<void (*)()>(static_cast<CameraModule::ReadCallBack<T>>(ignoreRead<T>));
}

// Each read with a callback of its own value type, as the module pairs them.
struct ReadCase {
    // Must stay paired with cb's value type, because the completion chooses the type it calls cb
    // with from the command.
    uint8_t cmdId;
    void (*cb)();
};
const ReadCase kReads[] = {
    {0x11, readOf<CameraModule::WorkMode>()},
    {0x1F, readOf<CameraModule::ExposureMode>()},
    {0x25, readOf<CameraModule::FocusMode>()},
    {0x2F, readOf<CameraModule::ExposureCompensation>()},
    {0x31, readOf<CameraModule::FloatPoint>()},
    {0xC5, readOf<CameraModule::TapZoomEnableAck>()},
    {0x2B, readOf<CameraModule::ISO>()},
    {0x29, readOf<CameraModule::ShutterSpeed>()},
    {0x27, readOf<CameraModule::Aperture>()},
    {0x6B, readOf<CameraModule::CaptureParamData>()},
    {0x99, readOf<CameraModule::WorkMode>()},  // a command the completion does not know
};
void ignoreCode(ErrorCode::ErrorCodeType, UserData) {}
void ignoreWidgets(std::vector<BREMModule::BREMWidgetInfo>, UserData) {}
void ignoreData(uint8_t *, uint16_t, UserData) {}

struct Targets {
    // Declared before cameras, which stores its address: members are initialised in declaration
    // order.
    CameraModule camera{nullptr, PAYLOAD_INDEX_0, "fuzz", false};
    std::vector<CameraModule *> cameras{&camera};
    BREMModule brem{nullptr, PAYLOAD_INDEX_0, "fuzz", true};
    Targets() {
        // Without subscribers the push decoders would have no callback to hand their results to.
        brem.subscribeBREMWidgetValues(ignoreWidgets, nullptr);
        brem.subscribeBREMCommonication(ignoreData, nullptr);
    }
};

Targets &targets() {
    static Targets *t = [] {
        // The OS handlers are registered before the modules are constructed, as these may need
        // them.
        UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal);
        Log &log = Singleton<Log>::instance();
        log.disableStatusLogging();
        log.disableErrorLogging();
        log.disableDebugLogging();
        return new Targets;  // kept for the process, like the modules of a running Vehicle
    }();
    return *t;
}

RecvContainer containerOf(const uint8_t *payload, size_t n, uint16_t claimed) {
    RecvContainer c;
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.recvData.raw_ack_array, payload, std::min(n, sizeof c.recvData.raw_ack_array));
    // The claimed length is deliberately independent of n, so a frame may announce more or fewer
    // bytes than it carries.
    c.recvInfo.len = claimed;
    c.recvInfo.buf = const_cast<uint8_t *>(payload);
    return c;
}

}  // namespace

void feed(const uint8_t *data, size_t size) {
    if (size < 4) return;
    Targets &t = targets();
    const uint8_t which = data[0] % 5;
    const uint8_t selector = data[1];
    const uint16_t claimed = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const size_t n = size - 4;
    // An empty payload still gets a one-byte block, so the pointer stays usable.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[n == 0 ? 1 : n]);
    if (n > 0) std::memcpy(payload.get(), data + 4, n);

    T_CmdInfo info{};
    info.dataLen = static_cast<uint32_t>(n);
    switch (which) {
        case 0: {
            // One selector byte sets three things. 0xC1 gives command set 0x03 from its top bit, a
            // timeout from 0x40, and row 193 % 11 = 6, the ISO read.
            info.cmdSet = (selector & 0x80) ? 0x03 : 0x02;
            const ReadCase &read = kReads[selector % (sizeof kReads / sizeof kReads[0])];
            info.cmdId = read.cmdId;
            auto *h = new CameraModule::handlerType{read.cb, nullptr};
            paramAckCB(&info, n > 0 ? payload.get() : nullptr, h,
                       (selector & 0x40) ? ULKA_STAT_ERR_TIMEOUT : ULKA_STAT_OK);
            auto *r = new CameraModule::handlerType{reinterpret_cast<void (*)()>(ignoreCode), nullptr};
            retAckCB(&info, n > 0 ? payload.get() : nullptr, r, ULKA_STAT_OK);
            break;
        }
        case 1:
            info.sender = selector;
            getCameraLensPushing(nullptr, &info, payload.get(), &t.cameras);
            break;
        case 2: {
            BREMModule::UCBRetCodeHandler ucb{ignoreCode, nullptr};
            BREMModule::BREMSetWidgetDecoder(nullptr, containerOf(payload.get(), n, claimed), &ucb);
            break;
        }
        case 3:
            BREMModule::widgetValueDecoder(nullptr, containerOf(payload.get(), n, claimed), &t.brem);
            break;
        default:
            BREMModule::commonicationDataDecoder(nullptr, containerOf(payload.get(), n, claimed), &t.brem);
            break;
    }
}

}  // namespace payload_test
