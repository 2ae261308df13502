// Hardware time synchronisation.
//
// setSyncFreq starts the flight controller's timing pulse. With each pulse come pushes {0x04, 0x01}
// to {0x04, 0x07}: NMEA sentences, a UTC text, the controller's clock against UTC and which
// pulse source is in use. The sentence pushes are bound to the stores from construction on; the
// other three only once subscribed, for example with pollNemaDatacallback:
//
//   vehicle->hardSync->setSyncFreq(10, 0);
//   vehicle->hardSync->subscribeUTCTime(HardwareSync::pollNemaDatacallback, nullptr);
//   HardwareSync::NMEAData utc;
//   if (vehicle->hardSync->getUTCTime(utc)) { ... }
//
// Each getter hands out the latest value of its kind once: it returns true and clears the
// value's "new" flag, and returns false until the next value arrives.
#ifndef ULKA_VEHICLE_HARDWARE_SYNC_H
#define ULKA_VEHICLE_HARDWARE_SYNC_H

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class HardwareSync {
public:
#pragma pack(push, 1)
    struct SyncSettings {
        uint32_t freq;  // pulse rate in Hz
        uint16_t tag;   // the caller's tag of the pulses
    };
#pragma pack(pop)
    static_assert(sizeof(SyncSettings) == 6, "sync settings wire record");

    enum PPSSource : uint8_t {
        INTERNAL_GPS = 0,
        EXTERNAL_GPS = 1,
        RTK = 2,
    };

    enum SatelliteIndex {
        GPS = 0,
        GLONASS = 1,
        GALILEO = 2,
        BEIDOU = 3,
        MAX_INDEX_CNT = 4,
    };

    // When a value was stored, by the real-time clock.
    typedef struct timespec RecvTimeMsg;

    struct NMEAData {
        std::string sentence;
        uint32_t seq = 0;  // how many sentences of this kind were stored
        RecvTimeMsg timestamp{};
    };

    struct GNGSAPackage {
        NMEAData Satellite[MAX_INDEX_CNT];
    };

    typedef std::atomic<bool> HWSyncDataFlag;

    explicit HardwareSync(Vehicle *vehicle);
    ~HardwareSync();
    HardwareSync(const HardwareSync &) = delete;
    HardwareSync &operator=(const HardwareSync &) = delete;

    void setSyncFreq(uint32_t freqInHz, uint16_t tag);
    void startSync(SyncSettings &data);

    // A null callback leaves the earlier binding in place.
    void subscribeNMEAMsgs(VehicleCallBack cb, void *userData);
    void unsubscribeNMEAMsgs();
    void subscribeUTCTime(VehicleCallBack cb, void *userData);
    void unsubscribeUTCTime();
    void subscribeFCTimeInUTCRef(VehicleCallBack cb, void *userData);
    void unsubscribeFCTimeInUTCRef();
    void subscribePPSSource(VehicleCallBack cb, void *userData);
    void unsubscribePPSSource();

    // Feeds a push into the vehicle's HardwareSync stores.
    static void pollNemaDatacallback(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);

    void writeData(uint8_t cmdID, const RecvContainer &recvContainer);
    void writeNMEA(const std::string &nmea);

    bool getUTCTime(NMEAData &utcData);
    bool getGNRMCMsg(NMEAData &nmea);
    bool getGNGSAMsg(GNGSAPackage &gngsa);
    bool getFCTimeInUTCRef(ACK::FCTimeInUTC &utcTimeData);
    bool getPPSSource(PPSSource &source);

    Vehicle *getVehicle() const { return vehicle; }

    static void setDataFlag(HWSyncDataFlag &flag, bool value);
    static bool getDataFlag(const HWSyncDataFlag &flag);
    static void recordRecvTimeMsg(RecvTimeMsg &recvTime);

private:
    // What the constructor binds: the stores of `self`, a HardwareSync.
    static void storeOwnPush(Vehicle *vehicle, RecvContainer recvFrame, UserData self);
    void bindPush(uint8_t cmdID, VehicleCallBack cb, void *userData);
    void storeNMEA(NMEAData &store, const std::string &nmea, HWSyncDataFlag *flag);
    void unbindAll();
    template <typename T>
    bool takeOnce(HWSyncDataFlag &flag, const T &store, T &out);

    VehicleCallBackHandler ppsNMEAHandler;
    VehicleCallBackHandler ppsUTCTimeHandler;
    VehicleCallBackHandler ppsUTCFCTimeHandler;
    VehicleCallBackHandler ppsSourceHandler;

    Vehicle *vehicle;

    // Written on the receive task, read by users: a getter never copies a store mid-write.
    std::mutex storeLock;
    NMEAData GPGSAData;
    NMEAData GPRMCData;
    GNGSAPackage GNGSAData;
    NMEAData GNRMCData;
    NMEAData UTCData;
    ACK::FCTimeInUTC fcTimeInUTC;
    PPSSource ppsSourceType;

    HWSyncDataFlag GPGSAFlag;
    HWSyncDataFlag GPRMCFlag;
    HWSyncDataFlag GNGSAFlag;
    HWSyncDataFlag GNRMCFlag;
    HWSyncDataFlag UTCFlag;
    HWSyncDataFlag fcTimeFlag;
    HWSyncDataFlag ppsSourceFlag;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_HARDWARE_SYNC_H
