// libFuzzer target of the health push handler: decoding, the sender's component index, the
// table look-up and the printing. Byte 0 is the sender, byte 1 picks the channel, the rest is
// the push in a heap block of exactly its size. The 200 ms hold sleeps through an OS table
// whose sleep returns at once; printed lines go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "health/kro_hms.h"
#include "health/kro_hms_impl.h"
#include "link/platform_tables.h"
#include "platform/linux/osal_linux.h"

using namespace KRO::ULKA;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

E_UlkaStat noSleep(uint32_t) { return ULKA_STAT_OK; }

const uint32_t kChannels[] = {USB_ACM_CHANNEL_ID, FC_UART_CHANNEL_ID, USB_BULK_LIVEVIEW_CHANNEL_ID,
                              USB_BULK_ADVANCED_SENSING_CHANNEL_ID};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const T_UlkaOsalHandler osal{UlkaLinux_TaskCreate,    UlkaLinux_TaskDestroy,        noSleep,
                                 UlkaLinux_MutexCreate,   UlkaLinux_MutexDestroy,       UlkaLinux_MutexLock,
                                 UlkaLinux_MutexUnlock,   UlkaLinux_SemaphoreCreate,    UlkaLinux_SemaphoreDestroy,
                                 UlkaLinux_SemaphoreWait, UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
                                 UlkaLinux_GetTimeMs,     UlkaLinux_Malloc,             UlkaLinux_Free};
    check(UlkaPlatform_RegOsalHandler(&osal) == ULKA_STAT_OK);
    const int null = open("/dev/null", O_WRONLY);
    check(null >= 0 && dup2(null, STDOUT_FILENO) >= 0);
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static KROHMSImpl impl(nullptr);
    const size_t len = size - 2;
    std::unique_ptr<uint8_t[]> push(new uint8_t[len == 0 ? 1 : len]);
    if (len != 0) std::memcpy(push.get(), data + 2, len);

    T_CmdInfo info{};
    info.sender = data[0];
    info.cmdSet = 0x21;
    info.cmdId = 0x06;
    info.dataLen = static_cast<uint32_t>(len);
    info.channelId = kChannels[data[1] % 4];
    info.protoType = PROTOCOL_V1;

    const size_t before = impl.hmsPushPacket.hmsPushData.errList.size();
    const E_UlkaStat st = HMSRecvDataCallBack(nullptr, &info, push.get(), &impl);
    const bool taken = info.channelId == USB_ACM_CHANNEL_ID && len >= kHmsPushHeadSize;
    check(st == (taken ? ULKA_STAT_OK : ULKA_STAT_ERR_PARAM));
    const HMSPushData &p = impl.hmsPushPacket.hmsPushData;
    if (taken) {
        check(p.errList.size() == (len - kHmsPushHeadSize) / kHmsRecordSize);
        check(p.msgVersion == push[0] && p.globalIndex == push[1]);
        check(impl.deviceIndex == impl.getComponentIndex(data[0]));
    } else {
        check(p.errList.size() == before);
    }
    return 0;
}
