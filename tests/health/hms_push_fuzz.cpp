// libFuzzer target of the health push handler: decoding, the sender's component index, the
// table look-up and the printing. Byte 0 is the sender, byte 1 bits 0-1 pick the channel and
// bit 2 the aircraft's flight status (in the air or on the ground, as a subscription push sets
// it), the rest is the push in a heap block of exactly its size. The 200 ms hold sleeps through
// an OS table whose sleep returns at once; printed lines go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "health/kro_hms.h"
#include "health/internal/kro_hms_impl.h"
#include "link/platform_tables.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "support/cmd_info.h"
#include "vehicle/data_subscription.h"
#include "vehicle/fuzz_reply.h"
#include "vehicle/telemetry_types.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

E_UlkaStat noSleep(uint32_t) { return ULKA_STAT_OK; }

const uint32_t kChannels[] = {USB_ACM_CHANNEL_ID, FC_UART_CHANNEL_ID, USB_BULK_LIVEVIEW_CHANNEL_ID,
                              USB_BULK_ADVANCED_SENSING_CHANNEL_ID};

// A vehicle whose subscription carries the flight status in package 0, as a started package
// does after the aircraft accepted it.
struct Aircraft {
    Vehicle vehicle{nullptr};
    DataSubscription subscription{nullptr};

    Aircraft() {
        vehicle.subscribe = &subscription;
        Telemetry::TopicName topics[] = {Telemetry::TOPIC_STATUS_FLIGHT};
        subscription.initPackageFromTopicList(0, 1, topics, false, 5);
        subscription.startPackage(0);
        const uint8_t ok = 0;
        vehicle_test::Reply accepted(0x0B, 0x01, &ok, 1, -1);
        DataSubscription::addPackageCallback(nullptr, accepted.container(), subscription.getPackage(0));
    }

    void setFlightStatus(uint8_t status) {
        // Package id, the status, and the two CRC bytes a flight-controller push counts too.
        const uint8_t push[] = {0, status, 0, 0};
        vehicle_test::Reply r(0x02, 0x05, push, sizeof(push), -1);
        DataSubscription::decodeCallback(nullptr, r.container(), &subscription);
        check(subscription.getValue<Telemetry::TOPIC_STATUS_FLIGHT>() == status);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    T_UlkaOsalHandler osal = *UlkaLinux_Tables().osal;
    osal.TaskSleepMs = noSleep;
    check(UlkaPlatform_RegOsalHandler(&osal) == ULKA_STAT_OK);
    const int null = open("/dev/null", O_WRONLY);
    check(null >= 0 && dup2(null, STDOUT_FILENO) >= 0);
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static Aircraft *aircraft = new Aircraft;  // kept for the process, as the handler's vehicle
    static KROHMSImpl impl(&aircraft->vehicle);
    aircraft->setFlightStatus((data[1] & 0x04) != 0 ? VehicleStatus::IN_AIR : VehicleStatus::STOPED);
    const size_t len = size - 2;
    std::unique_ptr<uint8_t[]> push(new uint8_t[len == 0 ? 1 : len]);
    if (len != 0) std::memcpy(push.get(), data + 2, len);

    T_CmdInfo info = ulka_test::DeliveredInfo(0x21, 0x06, static_cast<uint32_t>(len));
    info.sender = data[0];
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
