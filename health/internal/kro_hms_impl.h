// What health monitoring keeps between pushes, and the steps of handling one: decoding, the
// sender's component index, the table look-up and the placeholders.
#ifndef ULKA_HEALTH_KRO_HMS_IMPL_H
#define ULKA_HEALTH_KRO_HMS_IMPL_H

#include <cstdint>
#include <string>

#include "health/kro_hms.h"
#include "link/platform_tables.h"
#include "link/ulka_types.h"

namespace KRO {
namespace ULKA {

// A push is this head followed by whole alarm records.
constexpr uint32_t kHmsPushHeadSize = 3;
constexpr uint32_t kHmsRecordSize = sizeof(ErrList);
// Each push is held this long before its alarms are printed.
constexpr uint32_t kHmsPushHoldMs = 200;

class KROHMSImpl {
public:
    explicit KROHMSImpl(Vehicle *vehicle);
    ~KROHMSImpl();
    KROHMSImpl(const KROHMSImpl &) = delete;
    KROHMSImpl &operator=(const KROHMSImpl &) = delete;

    std::string getHMSVersion();
    // The stored packet itself; the caller holds the health lock or is the receive task.
    HMSPushPacket *getHMSPushPacket();
    uint8_t getDeviceIndex();
    // Keeps the head and every whole record; false, storing nothing, when the head is cut.
    bool setHMSPushData(const uint8_t *hmsPushData, uint16_t dataLen);
    void setHMSTimeStamp();
    void setDeviceIndex(uint8_t sender);
    uint8_t getComponentIndex(uint8_t sender);

    bool createHMSInfoLock();
    bool lockHMSInfo();
    bool freeHMSInfo();
    bool destroyHMSInfoLock();

    Vehicle *vehicle;
    HMSPushPacket hmsPushPacket;
    uint8_t deviceIndex;
    T_UlkaMutexHandle m_hmsLock;  // guards hmsPushPacket and deviceIndex
};

// Handler of the health push; `userData` is the KROHMSImpl.
E_UlkaStat HMSRecvDataCallBack(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                               void *userData);
// Logs the text of every record found in the alarm table.
bool MarchErrCodeInfoTbl(KROHMSImpl *kroHMSImpl, HMSPushData *hmsPushData);
void replaceHMSIdentifyStr(std::string &alarmInfo, uint32_t alarmId, uint8_t sensorIndex, uint8_t componentIndex);
void encodeSender(uint8_t sender, uint8_t &deviceType, uint8_t &deviceIndex);
// Replaces the first occurrence only; false when there is none.
bool replaceStr(std::string &str, const std::string oldReplaceStr, const std::string newReplaceStr);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_HEALTH_KRO_HMS_IMPL_H
