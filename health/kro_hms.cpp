#include "health/kro_hms.h"

#include <cstdio>
#include <new>

#include "health/internal/hms_err_code_table.h"
#include "health/internal/kro_hms_impl.h"
#include "link/linker.h"
#include "link/log.h"
#include "link/request.h"
#include "link/internal/ulka_le.h"
#include "vehicle/command_set.h"
#include "vehicle/data_subscription.h"
#include "vehicle/push_binding.h"
#include "vehicle/telemetry_types.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint16_t kSubscribeRetries = 2;
// The largest acknowledgement the engine copies out.
constexpr size_t kMaxReplySize = 1024;
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr int kVersionPatch = 1;

// The health push reaches a module through one process-wide binding {HMSRecvDataCallBack, the
// listening KROHMSImpl, that KROHMSImpl}: the engine's item names the binding, never a module, so
// a module that goes unbinds and no later push reaches it, also when it goes on the receive task,
// where the engine refuses to register the item without a handler. The engine keeps a pointer to
// the item of a registered table, so both items are constant and live for the whole process.
// No lock is held around a registration: the engine's registration waits for a handler running
// on the receive task, and a callback running there may enable, disable or delete a module.
PushBinding<T_RecvCmdHandler> s_hmsBinding;

E_UlkaStat relayHmsPush(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData) {
    auto *binding = static_cast<PushBinding<T_RecvCmdHandler> *>(userData);
    E_UlkaStat stat = ULKA_STAT_OK;
    // Nobody listening: taken and dropped, as with the item without a handler.
    binding->deliver([&](const PushBinding<T_RecvCmdHandler>::Entry &e) {
        if (e.callback != nullptr) stat = e.callback(cmdHandle, cmdInfo, cmdData, e.userData);
    });
    return stat;
}

T_RecvCmdItem s_hmsOffItem[1] = {{ULKA_COMMAND_HMSSERVICE_ID, ULKA_COMMAND_ULKA_DEVICE_ID,
                                  V1ProtocolCMD::HMS::hmsPushData[0], V1ProtocolCMD::HMS::hmsPushData[1],
                                  MASK_HOST_XXXXXX_SET_ID, nullptr, nullptr}};
T_RecvCmdItem s_hmsOnItem[1] = {{ULKA_COMMAND_HMSSERVICE_ID, ULKA_COMMAND_ULKA_DEVICE_ID,
                                 V1ProtocolCMD::HMS::hmsPushData[0], V1ProtocolCMD::HMS::hmsPushData[1],
                                 MASK_HOST_XXXXXX_SET_ID, &s_hmsBinding, relayHmsPush}};

bool registerItem(Linker *linker, T_RecvCmdItem *item) {
    T_RecvCmdHandle handle;
    handle.cmdList = item;
    handle.protoType = PROTOCOL_V1;
    handle.cmdCount = 1;
    return linker->registerCmdHandler(&handle);
}

Linker *linkerOf(const Vehicle *vehicle) { return vehicle != nullptr ? vehicle->linker : nullptr; }

// Not subscribed, or no subscription at all, reads as on the ground.
uint8_t flightStatusOf(Vehicle *vehicle) {
    if (vehicle == nullptr || vehicle->subscribe == nullptr) {
        return VehicleStatus::STOPED;
    }
    return vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_FLIGHT>();
}

std::string versionText() {
    char text[32];
    std::snprintf(text, sizeof(text), "HMS%d.%d.%d", kVersionMajor, kVersionMinor, kVersionPatch);
    return text;
}

std::string formatted(const char *fmt, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), fmt, value);
    return text;
}

}  // namespace

// ---- KROHMSImpl ----

KROHMSImpl::KROHMSImpl(Vehicle *vehiclePtr) : vehicle(vehiclePtr), deviceIndex(InvalidIndex), m_hmsLock(nullptr) {
    createHMSInfoLock();
}

KROHMSImpl::~KROHMSImpl() { destroyHMSInfoLock(); }

std::string KROHMSImpl::getHMSVersion() { return versionText(); }

HMSPushPacket *KROHMSImpl::getHMSPushPacket() { return &hmsPushPacket; }

uint8_t KROHMSImpl::getDeviceIndex() { return deviceIndex; }

bool KROHMSImpl::setHMSPushData(const uint8_t *data, uint16_t dataLen) {
    if (data == nullptr || dataLen < kHmsPushHeadSize) {
        return false;
    }
    HMSPushData &push = hmsPushPacket.hmsPushData;
    push.msgVersion = data[0];
    push.globalIndex = data[1];
    push.msgEnd = data[2] & 0x01;
    push.msgIndex = static_cast<uint8_t>(data[2] >> 1);
    // A record cut by the end of the push is not kept.
    const size_t count = (dataLen - kHmsPushHeadSize) / kHmsRecordSize;
    push.errList.clear();
    push.errList.resize(count);
    for (size_t k = 0; k < count; ++k) {
        const uint8_t *rec = data + kHmsPushHeadSize + k * kHmsRecordSize;
        push.errList[k].alarmID = UlkaLe_Get32(rec);
        push.errList[k].sensorIndex = rec[4];
        push.errList[k].reportLevel = rec[5];
    }
    return true;
}

void KROHMSImpl::setHMSTimeStamp() {
    uint32_t now = 0;
    if (UlkaOsal_GetTimeMs(&now) == ULKA_STAT_OK) {
        hmsPushPacket.timeStamp = now;
    }
}

void KROHMSImpl::setDeviceIndex(uint8_t sender) { deviceIndex = getComponentIndex(sender); }

uint8_t KROHMSImpl::getComponentIndex(uint8_t sender) {
    uint8_t type = 0;
    uint8_t index = 0;
    encodeSender(sender, type, index);
    if (type == 1 || type == 5) {
        // Cameras and the like: indexes 0-1, 2-3 and 4-5 are the three positions.
        return index < 6 ? static_cast<uint8_t>(index / 2 + 1) : static_cast<uint8_t>(InvalidIndex);
    }
    if (type == 4) {
        switch (index) {
            case 0:
                return GimbalIndex1;
            case 2:
                return GimbalIndex2;
            case 4:
                return GimbalIndex3;
            default:
                return InvalidIndex;
        }
    }
    return InvalidIndex;
}

bool KROHMSImpl::createHMSInfoLock() {
    if (UlkaOsal_MutexCreate(&m_hmsLock) != ULKA_STAT_OK) {
        m_hmsLock = nullptr;
        return false;
    }
    return true;
}

bool KROHMSImpl::lockHMSInfo() { return m_hmsLock != nullptr && UlkaOsal_MutexLock(m_hmsLock) == ULKA_STAT_OK; }

bool KROHMSImpl::freeHMSInfo() { return m_hmsLock != nullptr && UlkaOsal_MutexUnlock(m_hmsLock) == ULKA_STAT_OK; }

bool KROHMSImpl::destroyHMSInfoLock() {
    if (m_hmsLock == nullptr) {
        return false;
    }
    const bool ok = UlkaOsal_MutexDestroy(m_hmsLock) == ULKA_STAT_OK;
    m_hmsLock = nullptr;
    return ok;
}

// ---- free functions ----

void encodeSender(uint8_t sender, uint8_t &deviceType, uint8_t &deviceIndex) {
    // Three bits of type, not five: the component mapping is defined on them.
    deviceType = sender & 0x07;
    deviceIndex = static_cast<uint8_t>(sender >> 5);
}

bool replaceStr(std::string &str, const std::string oldReplaceStr, const std::string newReplaceStr) {
    const size_t pos = str.find(oldReplaceStr);
    if (pos == std::string::npos) {
        return false;
    }
    str.replace(pos, oldReplaceStr.size(), newReplaceStr);
    return true;
}

void replaceHMSIdentifyStr(std::string &alarmInfo, uint32_t alarmId, uint8_t sensorIndex, uint8_t componentIndex) {
    replaceStr(alarmInfo, "%alarmid", formatted("0x%08X", alarmId));
    replaceStr(alarmInfo, "%index", formatted("%u", sensorIndex));
    replaceStr(alarmInfo, "%component_index", formatted("%u", componentIndex));
}

bool MarchErrCodeInfoTbl(KROHMSImpl *kroHMSImpl, HMSPushData *hmsPushData) {
    if (kroHMSImpl == nullptr || hmsPushData == nullptr) {
        ULKA_STATUS("HMS Push Data is nullptr!");
        return false;
    }
    UlkaOsal_TaskSleepMs(kHmsPushHoldMs);
    const long timeStamp = static_cast<long>(kroHMSImpl->hmsPushPacket.timeStamp);
    for (const ErrList &record : hmsPushData->errList) {
        const uint32_t alarmId = record.alarmID;
        for (int row = 0; row < dbHMSErrNum; ++row) {
            const HMSErrCodeInfo &info = hmsErrCodeInfoTbl[row];
            if (info.alarmId != alarmId) {
                continue;
            }
            const bool inAir = flightStatusOf(kroHMSImpl->vehicle) == VehicleStatus::IN_AIR;
            const char *text = inAir ? info.flyAlarmInfo : info.groundAlarmInfo;
            if (text == nullptr || text[0] == '\0') {
                continue;
            }
            std::string filled(text);
            replaceHMSIdentifyStr(filled, alarmId, record.sensorIndex, kroHMSImpl->deviceIndex);
            // The text is an argument, never a format: table texts hold '%'.
            if (inAir) {
                ULKA_STATUS("TimeStamp: %ld.Info: %s\n", timeStamp, filled.c_str());
            } else {
                ULKA_STATUS("TimeStamp: %ld.Info:%s\n", timeStamp, filled.c_str());
            }
        }
    }
    return true;
}

E_UlkaStat HMSRecvDataCallBack(T_CmdHandle *, const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData) {
    if (cmdData == nullptr) {
        ULKA_ERROR("null Data!");
        return ULKA_STAT_ERR;
    }
    KROHMSImpl *impl = static_cast<KROHMSImpl *>(userData);
    if (impl == nullptr || cmdInfo == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    // The health service speaks over the USB ACM link only.
    if (cmdInfo->channelId != USB_ACM_CHANNEL_ID) {
        ULKA_ERROR("Health push from outside the USB ACM link ignored.");
        return ULKA_STAT_ERR_PARAM;
    }
    if (cmdInfo->dataLen < kHmsPushHeadSize || cmdInfo->dataLen > UINT16_MAX) {
        ULKA_ERROR("Health push of %u bytes has no whole head, ignored.", static_cast<unsigned>(cmdInfo->dataLen));
        return ULKA_STAT_ERR_PARAM;
    }
    impl->lockHMSInfo();
    impl->setDeviceIndex(cmdInfo->sender);
    impl->setHMSPushData(cmdData, static_cast<uint16_t>(cmdInfo->dataLen));
    impl->setHMSTimeStamp();
    impl->freeHMSInfo();
    // Only this task writes the packet, so it is read here without the lock.
    MarchErrCodeInfoTbl(impl, &impl->getHMSPushPacket()->hmsPushData);
    return ULKA_STAT_OK;
}

// ---- KROHMS ----

KROHMS::KROHMS(Vehicle *vehiclePtr) : vehicle(vehiclePtr), kroHMSImpl(new (std::nothrow) KROHMSImpl(vehiclePtr)) {}

KROHMS::~KROHMS() {
    if (kroHMSImpl != nullptr) {
        const bool listening = s_hmsBinding.current().owner == kroHMSImpl;
        // Waits for a push being handled on the receive task; after it no push reaches the
        // implementation, whatever the engine still has registered.
        s_hmsBinding.ownerGone(kroHMSImpl);
        Linker *linker = linkerOf(vehicle);
        if (listening && linker != nullptr && !s_hmsBinding.isBound()) {
            registerItem(linker, s_hmsOffItem);
        }
    }
    delete kroHMSImpl;
    kroHMSImpl = nullptr;
}

bool KROHMS::subscribeHMSInf(bool enable, uint32_t timeOutMs) {
    Linker *linker = linkerOf(vehicle);
    if (linker == nullptr) {
        ULKA_STATUS("Subscribe/Unsubscribe all flight data failed!");
        return false;
    }
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, ULKA_COMMAND_ULKA_DEVICE_ID, ULKA_COMMAND_HMSSERVICE_ID,
                                      V1ProtocolCMD::HMS::hmsStatus[0], V1ProtocolCMD::HMS::hmsStatus[1], 1,
                                      ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    info.protoType = PROTOCOL_V1;
    const uint8_t mode = enable ? ULKASubALLData : ResetALLSubcriberExceptAPP;

    T_CmdInfo ackInfo{};
    uint8_t ackData[kMaxReplySize];
    // An empty reply must not read as the success code.
    ackData[0] = 0xFF;
    const E_UlkaStat stat = linker->sendSync(&info, &mode, &ackInfo, ackData, timeOutMs, kSubscribeRetries);
    if (stat != ULKA_STAT_OK || ackInfo.dataLen < 1 || ackData[0] != ULKASubSuccess) {
        ULKA_STATUS("Subscribe/Unsubscribe all flight data failed!");
        return false;
    }
    enableListeningHmsData(enable);
    if (enable) {
        ULKA_STATUS("Subscribe all flight data success!");
    } else {
        ULKA_STATUS("Unsubscribe all flight data success!");
    }
    return true;
}

std::string KROHMS::getHMSVersion() {
    return kroHMSImpl != nullptr ? kroHMSImpl->getHMSVersion() : versionText();
}

HMSPushPacket KROHMS::getHMSPushPacket() {
    if (kroHMSImpl == nullptr) {
        return HMSPushPacket();
    }
    kroHMSImpl->lockHMSInfo();
    HMSPushPacket copy = *kroHMSImpl->getHMSPushPacket();
    kroHMSImpl->freeHMSInfo();
    return copy;
}

uint8_t KROHMS::getDeviceIndex() {
    if (kroHMSImpl == nullptr) {
        return InvalidIndex;
    }
    kroHMSImpl->lockHMSInfo();
    const uint8_t index = kroHMSImpl->getDeviceIndex();
    kroHMSImpl->freeHMSInfo();
    return index;
}

bool KROHMS::enableListeningHmsData(bool enable) {
    Linker *linker = linkerOf(vehicle);
    if (linker == nullptr || kroHMSImpl == nullptr) {
        return false;
    }
    if (!enable) {
        // Whoever listened stops, also where the engine refuses the new table.
        s_hmsBinding.unbind();
        return registerItem(linker, s_hmsOffItem);
    }
    s_hmsBinding.bind(kroHMSImpl, HMSRecvDataCallBack, kroHMSImpl);
    return registerItem(linker, s_hmsOnItem);
}

}  // namespace ULKA
}  // namespace KRO
