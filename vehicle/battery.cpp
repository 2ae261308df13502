/*
 * Keeps the latest battery summary pushed by the flight controller and asks single batteries for
 * their live state. Subscribing puts a static callback into the linker's receive table with the
 * KROBatteryImpl as user data; a push is copied into that object's record and a getter copies it
 * out, both sides going through the same mutex. The single-battery query uses none of this: it
 * sends a request and blocks for the reply. The two receive table items are static, so the process
 * has one pair however many objects exist.
 */
#include "vehicle/battery.h"

#include <cstring>
#include <new>

#include "link/linker.h"
#include "link/log.h"
#include "link/request.h"
#include "vehicle/command_set.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint8_t kBatteryPushDevice = ULKA_COMMAND_FC_2_DEVICE_ID;
constexpr uint32_t kDynamicInfoTimeoutMs = 500;
// Retries come on top of the first send: 1 + 2 tries of 500 ms can hold the caller for about 1500
// ms.
constexpr uint16_t kDynamicInfoRetries = 2;
constexpr size_t kMaxReplySize = 1024;

// The engine keeps a pointer to the item of a registered table, so an item is written only while
// no registered table refers to it: the "off" item never changes, and the "on" item is filled
// after the "off" one has replaced it.
T_RecvCmdItem s_batteryOffItem = {0,
                                  kBatteryPushDevice,
                                  V1ProtocolCMD::fc::batteryInfo[0],
                                  V1ProtocolCMD::fc::batteryInfo[1],
                                  MASK_HOST_XXXXXX_SET_ID,
                                  nullptr,
                                  nullptr};
// Starts as a copy with null user data, so the destructor's comparison finds no live record here
// until a subscription has filled it.
T_RecvCmdItem s_batteryOnItem = s_batteryOffItem;

// The handle lives only for this call, while the item it points to must outlive the registration,
// which is why callers pass the static items.
bool registerBatteryItem(Linker *linker, T_RecvCmdItem *item) {
    T_RecvCmdHandle handle;
    handle.cmdList = item;
    handle.protoType = PROTOCOL_SDK;
    handle.cmdCount = 1;
    return linker->registerCmdHandler(&handle);
}

Linker *linkerOf(Vehicle *vehicle) { return vehicle != nullptr ? vehicle->linker : nullptr; }

}  // namespace

// ---- KROBatteryImpl ----

KROBatteryImpl::KROBatteryImpl(Vehicle *vehiclePtr) : vehicle(vehiclePtr), m_batteryLock(nullptr) {
    // Zeroed before the lock is made, so a read before any push gives zeros even if the mutex
    // could not be created.
    std::memset(static_cast<void *>(&batteryWholeInfo), 0, sizeof(batteryWholeInfo));
    if (!createBatteryInfoLock()) {
        ULKA_ERROR("Failed to create the battery lock.");
    }
}

KROBatteryImpl::~KROBatteryImpl() { destroyBatteryInfoLock(); }

bool KROBatteryImpl::createBatteryInfoLock() {
    if (UlkaOsal_MutexCreate(&m_batteryLock) != ULKA_STAT_OK) {
        // Null marks "no mutex" for the lock, unlock and destroy methods, which test it before
        // they call the OS layer.
        m_batteryLock = nullptr;
        return false;
    }
    return true;
}

bool KROBatteryImpl::lockBatteryInfo() {
    return m_batteryLock != nullptr && UlkaOsal_MutexLock(m_batteryLock) == ULKA_STAT_OK;
}

bool KROBatteryImpl::freeBatteryInfo() {
    return m_batteryLock != nullptr && UlkaOsal_MutexUnlock(m_batteryLock) == ULKA_STAT_OK;
}

bool KROBatteryImpl::destroyBatteryInfoLock() {
    if (m_batteryLock == nullptr) {
        return false;
    }
    const bool ok = UlkaOsal_MutexDestroy(m_batteryLock) == ULKA_STAT_OK;
    // Cleared even when the destroy call failed, so a second call returns false instead of
    // destroying the handle again.
    m_batteryLock = nullptr;
    return ok;
}

void KROBatteryImpl::setBatteryWholeInfo(const uint8_t *data, uint16_t len) {
    if (data == nullptr) {
        return;
    }
    // Capped at the 30-byte record. A push of 10 bytes, for example, renews the five leading
    // 16-bit fields and leaves safeFlyRadius and what follows untouched.
    const size_t n = len < sizeof(batteryWholeInfo) ? len : sizeof(batteryWholeInfo);
    std::memcpy(static_cast<void *>(&batteryWholeInfo), data, n);
}

void KROBatteryImpl::getBatteryWholeInfo(BatteryWholeInfoImpl &info) { info = batteryWholeInfo; }

// ---- KROBattery ----

KROBattery::KROBattery(Vehicle *vehiclePtr) : vehicle(vehiclePtr), kroBatteryImpl(nullptr) {
    // The nothrow form gives null instead of an exception, and the object then still exists:
    // subscribing and reading the summary test for it and return false, while the single-battery
    // query works without it.
    kroBatteryImpl = new (std::nothrow) KROBatteryImpl(vehiclePtr);
    if (kroBatteryImpl == nullptr) {
        ULKA_ERROR("Failed to allocate memory for KROBatteryImpl!\n");
    }
}

KROBattery::~KROBattery() {
    // The pushes must stop reaching the record before it goes away.
    Linker *linker = linkerOf(vehicle);
    // Only the object whose record the "on" item points to switches the table back; destroying
    // another one leaves that subscription running.
    if (linker != nullptr && s_batteryOnItem.userData == kroBatteryImpl) {
        registerBatteryItem(linker, &s_batteryOffItem);
    }
    delete kroBatteryImpl;
}

bool KROBattery::subscribeBatteryWholeInfo(bool enable) {
    Linker *linker = linkerOf(vehicle);
    if (linker == nullptr || kroBatteryImpl == nullptr) {
        ULKA_ERROR("No link to subscribe the battery data on.");
        return false;
    }
    // Done for both directions: it ends a subscription, and it takes the "on" item out of use
    // before the lines below rewrite it. If it fails, the "on" item is left as it was.
    if (!registerBatteryItem(linker, &s_batteryOffItem)) {
        return false;
    }
    if (!enable) {
        return true;
    }
    s_batteryOnItem = s_batteryOffItem;
    s_batteryOnItem.userData = kroBatteryImpl;
    s_batteryOnItem.pFunc = batteryRecvDataCallBack;
    return registerBatteryItem(linker, &s_batteryOnItem);
}

E_UlkaStat KROBattery::batteryRecvDataCallBack(T_CmdHandle *, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                               void *userData) {
    KROBatteryImpl *impl = static_cast<KROBatteryImpl *>(userData);
    if (cmdData == nullptr || cmdInfo == nullptr || impl == nullptr) {
        ULKA_ERROR("null Data!");
        return ULKA_STAT_ERR;
    }
    // The comparison comes before the narrowing cast, so a length too big for 16 bits would become
    // 30 and not wrap to a small number.
    const uint16_t len = cmdInfo->dataLen < sizeof(BatteryWholeInfoImpl)
                             ? static_cast<uint16_t>(cmdInfo->dataLen)
                             : static_cast<uint16_t>(sizeof(BatteryWholeInfoImpl));
    impl->lockBatteryInfo();
    impl->setBatteryWholeInfo(cmdData, len);
    impl->freeBatteryInfo();
    return ULKA_STAT_OK;
}

bool KROBattery::getBatteryWholeInfo(BatteryWholeInfo &batteryWholeInfo) {
    if (kroBatteryImpl == nullptr) {
        return false;
    }
    // The lock covers only the copy into this local; the conversion to the caller's type happens
    // after it is released.
    BatteryWholeInfoImpl impl;
    kroBatteryImpl->lockBatteryInfo();
    kroBatteryImpl->getBatteryWholeInfo(impl);
    kroBatteryImpl->freeBatteryInfo();
    static_assert(sizeof(impl) == sizeof(batteryWholeInfo), "two views of one record");
    // Both layouts put shared flags on the same bits, so a byte copy converts them:
    // batteryNotReady is bit 21 in each, and lv2LowVoltageAlarm, bit 26, is read as
    // veryLowVoltageAlarm. Flags without a public name land in reserved bits.
    std::memcpy(static_cast<void *>(&batteryWholeInfo), &impl, sizeof(batteryWholeInfo));
    return true;
}

bool KROBattery::getSingleBatteryDynamicInfo(RequestSmartBatteryIndex batteryIndex,
                                             SmartBatteryDynamicInfo &batteryDynamicInfo) {
    uint8_t receiver;
    if (batteryIndex == FIRST_SMART_BATTERY) {
        receiver = ULKA_COMMAND_BATTERY_FIRST_DEVICE_ID;
    } else if (batteryIndex == SECOND_SMART_BATTERY) {
        receiver = ULKA_COMMAND_BATTERY_SECOND_DEVICE_ID;
    } else {
        ULKA_STATUS("the battery index is overrange.Please recheck!\n");
        return false;
    }
    Linker *linker = linkerOf(vehicle);
    if (linker == nullptr) {
        ULKA_ERROR("No link to ask the battery on.");
        return false;
    }

    // The battery answers the PC id whatever the program's own sender id has become.
    T_CmdInfo cmdInfo = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, ULKA_COMMAND_PC_DEVICE_ID, receiver,
                                         V1ProtocolCMD::BatteryCmd::getBatteryDynamicInfo[0],
                                         V1ProtocolCMD::BatteryCmd::getBatteryDynamicInfo[1],
                                         sizeof(RequestBatteryDynamicInfoCmd), ULKA_COMMAND_NEED_ACK_RECEIVE_ACK);
    cmdInfo.protoType = PROTOCOL_V1;

    // The bytes follow RequestBatteryDynamicInfoCmd: index, requestType, stopPush, pushFrequency.
    // The second battery is asked with 2, 0, 1, 1.
    const uint8_t request[sizeof(RequestBatteryDynamicInfoCmd)] = {static_cast<uint8_t>(batteryIndex), 0, 1, 1};

    T_CmdInfo ackInfo{};
    uint8_t ackData[kMaxReplySize] = {};
    const E_UlkaStat stat =
        linker->sendSync(&cmdInfo, request, &ackInfo, ackData, kDynamicInfoTimeoutMs, kDynamicInfoRetries);
    if (stat != ULKA_STAT_OK) {
        ULKA_STATUS("Get %d battery dynamic data fail!Please check the battery!\n", static_cast<int>(batteryIndex));
        return false;
    }
    SmartBatteryDynamicInfo info;
    std::memset(static_cast<void *>(&info), 0, sizeof(info));
    // A reply longer than the 33-byte record is cut, a shorter one leaves zeros behind it. The
    // caller's record is assigned only after success, so a failed call does not change it.
    const size_t n = ackInfo.dataLen < sizeof(info) ? ackInfo.dataLen : sizeof(info);
    std::memcpy(static_cast<void *>(&info), ackData, n);
    batteryDynamicInfo = info;
    return true;
}

}  // namespace ULKA
}  // namespace KRO
