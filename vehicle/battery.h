// Battery data.
//
// The flight controller's summary of the battery system arrives as a push on {0x03, 0x51} once
// subscribed; the live state of one smart battery is asked of that battery over USB ACM.
//
//   vehicle->kroBattery->subscribeBatteryWholeInfo(true);
//   BatteryWholeInfo whole;
//   vehicle->kroBattery->getBatteryWholeInfo(whole);
//   SmartBatteryDynamicInfo cell;
//   if (vehicle->kroBattery->getSingleBatteryDynamicInfo(KROBattery::FIRST_SMART_BATTERY, cell)) { ... }
//
// Records hold zeros until the first push or reply; a short push or reply fills only the bytes
// it carries and leaves the rest as they were (zero for a reply).
#ifndef ULKA_VEHICLE_BATTERY_H
#define ULKA_VEHICLE_BATTERY_H

#include <cstddef>
#include <cstdint>

#include "link/platform_tables.h"
#include "link/ulka_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

#pragma pack(push, 1)

// The state flags as users see them.
typedef struct KROWholeBatteryState {
    uint32_t reserved : 15;
    uint32_t isFakeSingleBatteryMode : 1;
    uint32_t isSingleBatteryMode : 1;
    uint32_t reserved1 : 4;
    uint32_t batteryNotReady : 1;
    uint32_t voltageNotSafety : 1;
    uint32_t reserved2 : 3;
    uint32_t veryLowVoltageAlarm : 1;
    uint32_t LowVoltageAlarm : 1;
    uint32_t reserved3 : 2;
    uint32_t seriousLowCapacityAlarm : 1;
    uint32_t LowCapacityAlarm : 1;
} KROWholeBatteryState;

// The same flags as the aircraft defines them.
typedef struct KROWholeBatteryStateImpl {
    uint32_t reserved : 15;
    uint32_t isFakeSingleBatteryMode : 1;
    uint32_t isSingleBatteryMode : 1;
    uint32_t batteryPowerOffWarning : 1;
    uint32_t batteryShutDownProtection : 1;
    uint32_t powerLimit : 1;
    uint32_t firstChargeNotFull : 1;
    uint32_t batteryNotReady : 1;
    uint32_t voltageNotSafety : 1;
    uint32_t verySeriousLowVoltage : 1;
    uint32_t batteryCommunicationError : 1;
    uint32_t batteryCellError : 1;
    uint32_t lv2LowVoltageAlarm : 1;
    uint32_t lv1LowVoltageAlarm : 1;
    uint32_t smartBatteryLanding : 1;
    uint32_t smartBatteryGoHome : 1;
    uint32_t seriousLowCapacityAlarm : 1;
    uint32_t LowCapacityAlarm : 1;
} KROWholeBatteryStateImpl;

typedef struct BatteryWholeInfo {
    uint16_t remainFlyTime;
    uint16_t goHomeNeedTime;
    uint16_t landNeedTime;
    uint16_t goHomeNeedCapacity;
    uint16_t landNeedCapacity;
    float safeFlyRadius;
    float capacityConsumeSpeed;
    KROWholeBatteryState batteryState;
    uint8_t goHomeCountDownState;
    uint8_t gohomeCountDownvalue;
    uint16_t voltage;
    uint8_t batteryCapacityPercentage;
    uint8_t lowBatteryAlarmThreshold : 7;
    uint8_t lowBatteryAlarmEnable : 1;
    uint8_t seriousLowBatteryAlarmThreshold : 7;
    uint8_t seriousLowBatteryAlarmEnable : 1;
    uint8_t reserve;
} BatteryWholeInfo;

typedef struct BatteryWholeInfoImpl {
    uint16_t remainFlyTime;
    uint16_t goHomeNeedTime;
    uint16_t landNeedTime;
    uint16_t goHomeNeedCapacity;
    uint16_t landNeedCapacity;
    float safeFlyRadius;
    float capacityConsumeSpeed;
    KROWholeBatteryStateImpl batteryState;
    uint8_t goHomeCountDownState;
    uint8_t gohomeCountDownvalue;
    uint16_t voltage;
    uint8_t batteryCapacityPercentage;
    uint8_t lowBatteryAlarmThreshold : 7;
    uint8_t lowBatteryAlarmEnable : 1;
    uint8_t seriousLowBatteryAlarmThreshold : 7;
    uint8_t seriousLowBatteryAlarmEnable : 1;
    uint8_t batteryType : 2;
    uint8_t reserve : 6;
} BatteryWholeInfoImpl;

typedef struct RequestBatteryDynamicInfoCmd {
    uint8_t index;
    uint8_t requestType;
    uint8_t stopPush;
    uint8_t pushFrequency;
} RequestBatteryDynamicInfoCmd;

typedef struct KROSmartBatteryState {
    uint32_t reserved : 12;
    uint32_t cellBreak : 5;
    uint32_t selfCheckError : 3;
    uint32_t reserved1 : 7;
    uint32_t batteryClosedReason : 5;
    uint8_t reserved2 : 6;
    uint8_t batSOHState : 2;
    uint8_t maxCycleLimit : 6;
    uint8_t reserved3 : 2;
    uint16_t lessBattery : 1;
    uint16_t batteryCommunicationAbnormal : 1;
    uint16_t reserved4 : 3;
    uint16_t hasCellBreak : 1;
    uint16_t reserved5 : 4;
    uint16_t isBatteryEmbed : 1;
    uint16_t heatState : 2;
    uint16_t socState : 3;
} KROSmartBatteryState;

typedef struct SmartBatteryDynamicInfo {
    uint8_t reserve;
    uint8_t batteryIndex;
    int32_t currentVoltage;
    int32_t currentElectric;
    uint32_t fullCapacity;
    uint32_t remainedCapacity;
    int16_t batteryTemperature;
    uint8_t cellCount;
    uint8_t batteryCapacityPercent;
    KROSmartBatteryState batteryState;
    uint8_t reserve1;
    uint8_t reserve2;
    uint8_t SOP;
} SmartBatteryDynamicInfo;

#pragma pack(pop)

static_assert(sizeof(KROWholeBatteryState) == 4, "battery state flags");
static_assert(sizeof(KROWholeBatteryStateImpl) == 4, "battery state flags");
static_assert(sizeof(BatteryWholeInfo) == 30, "whole-battery push record");
static_assert(sizeof(BatteryWholeInfoImpl) == 30, "whole-battery push record");
static_assert(sizeof(RequestBatteryDynamicInfoCmd) == 4, "dynamic-state request");
static_assert(sizeof(KROSmartBatteryState) == 8, "smart battery state");
static_assert(sizeof(SmartBatteryDynamicInfo) == 33, "dynamic-state reply record");

class KROBatteryImpl {
public:
    explicit KROBatteryImpl(Vehicle *vehicle);
    ~KROBatteryImpl();
    KROBatteryImpl(const KROBatteryImpl &) = delete;
    KROBatteryImpl &operator=(const KROBatteryImpl &) = delete;

    // Copies at most a whole record; a shorter push fills only its bytes.
    void setBatteryWholeInfo(const uint8_t *data, uint16_t len);
    void getBatteryWholeInfo(BatteryWholeInfoImpl &batteryWholeInfo);

    bool createBatteryInfoLock();
    bool lockBatteryInfo();
    bool freeBatteryInfo();
    bool destroyBatteryInfoLock();

    Vehicle *getVehicle() const { return vehicle; }

private:
    Vehicle *vehicle;
    BatteryWholeInfoImpl batteryWholeInfo;
    T_UlkaMutexHandle m_batteryLock;
};

class KROBattery {
public:
    enum RequestSmartBatteryIndex : uint8_t {
        FIRST_SMART_BATTERY = 1,
        SECOND_SMART_BATTERY = 2,
    };

    explicit KROBattery(Vehicle *vehicle);
    ~KROBattery();
    KROBattery(const KROBattery &) = delete;
    KROBattery &operator=(const KROBattery &) = delete;

    // true starts copying the pushes into the record, false stops it.
    bool subscribeBatteryWholeInfo(bool enable);
    bool getBatteryWholeInfo(BatteryWholeInfo &batteryWholeInfo);
    // Blocks for up to three tries of 500 ms.
    bool getSingleBatteryDynamicInfo(RequestSmartBatteryIndex batteryIndex, SmartBatteryDynamicInfo &batteryDynamicInfo);

    static E_UlkaStat batteryRecvDataCallBack(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                              void *userData);

    Vehicle *getVehicle() const { return vehicle; }

private:
    Vehicle *vehicle;
    KROBatteryImpl *kroBatteryImpl;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_BATTERY_H
