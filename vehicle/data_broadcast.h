// Telemetry by broadcast.
//
// Broadcasts arrive on {0x02, 0x00}. A 16-bit word says which records follow, and they follow
// in the order of its bits. Only the records a broadcast carries are replaced; each getter
// copies one record under the lock, so it never mixes two broadcasts.
//
//   Telemetry::Quaternion q = vehicle->broadcast->getQuaternion();
//   vehicle->broadcast->setBroadcastFreqDefaults(1);
//
// The record order differs on KX04 aircraft with firmware 3.1.10.0 and on the legacy KX02; there
// the getters fill the current record types from the legacy ones.
// A broadcast shorter than its flag word announces updates only the fields it holds whole.
#ifndef ULKA_VEHICLE_DATA_BROADCAST_H
#define ULKA_VEHICLE_DATA_BROADCAST_H

#include <cstddef>
#include <cstdint>

#include "link/platform_tables.h"
#include "vehicle/ack.h"
#include "vehicle/broadcast_types.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class DataBroadcast {
public:
    enum FLAG : uint16_t {
        FLAG_TIME = 0x0001,
        FLAG_QUATERNION = 0x0002,
        FLAG_ACCELERATION = 0x0004,
        FLAG_VELOCITY = 0x0008,
        FLAG_ANGULAR_RATE = 0x0010,
        FLAG_POSITION = 0x0020,
        FLAG_GPSINFO = 0x0040,
        FLAG_RTKINFO = 0x0080,
        FLAG_MAG = 0x0100,
        FLAG_RC = 0x0200,
        FLAG_GIMBAL = 0x0400,
        FLAG_STATUS = 0x0800,
        FLAG_BATTERY = 0x1000,
        FLAG_DEVICE = 0x2000,
        FLAG_COMPASS = 0x4000,
        // KX04 layout (firmware 3.1.10.0)
        FLAG_KX04_MAG = 0x0040,
        FLAG_KX04_RC = 0x0080,
        FLAG_KX04_GIMBAL = 0x0100,
        FLAG_KX04_STATUS = 0x0200,
        FLAG_KX04_BATTERY = 0x0400,
        FLAG_KX04_DEVICE = 0x0800,
    };

    // Rate codes of the frequency command; not in rate order.
    enum FREQ : uint8_t {
        FREQ_0HZ = 0,
        FREQ_1HZ = 1,
        FREQ_10HZ = 2,
        FREQ_50HZ = 3,
        FREQ_100HZ = 4,
        FREQ_HOLD = 5,
        FREQ_200HZ = 6,
        FREQ_400HZ = 7,
    };

    static constexpr size_t FREQ_REQUEST_SIZE = 16;

    explicit DataBroadcast(Vehicle *vehicle = nullptr);
    ~DataBroadcast();
    DataBroadcast(const DataBroadcast &) = delete;
    DataBroadcast &operator=(const DataBroadcast &) = delete;

    // Push handler of {0x02, 0x00}; `data` is the DataBroadcast.
    static void unpackCallback(Vehicle *vehicle, RecvContainer recvFrame, UserData data);

    // The three layout decoders.
    void unpackData(const RecvContainer &recvFrame);
    void unpackKX04Data(const RecvContainer &recvFrame);
    void unpackOldKX02Data(const RecvContainer &recvFrame);

    // Sets the rate of each field: byte i is the FREQ code of flag bit i. Codes above 7 are
    // replaced by FREQ_HOLD in the caller's array before sending.
    void setBroadcastFreq(uint8_t *dataLenIs16, VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode setBroadcastFreq(uint8_t *dataLenIs16, int timeout);
    void setBroadcastFreqDefaults();
    ACK::ErrorCode setBroadcastFreqDefaults(int timeout);
    void setBroadcastFreqToZero();
    void setVersionDefaults(uint8_t *frequencyBuffer);
    static void setFrequencyCallback(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);

    // Called after each broadcast, outside the lock.
    void setUserBroadcastCallback(VehicleCallBack callback, UserData userData);

    uint16_t getPassFlag();
    uint16_t getBroadcastLength() const;
    void setBroadcastLength(uint16_t length);
    Vehicle *getVehicle() const;
    void setVehicle(Vehicle *vehiclePtr);
    void lockMSG();
    void freeMSG();

    Telemetry::TimeStamp getTimeStamp();
    Telemetry::SyncStamp getSyncStamp();
    Telemetry::Quaternion getQuaternion();
    Telemetry::Vector3f getAcceleration();
    Telemetry::Vector3f getVelocity();
    Telemetry::VelocityInfo getVelocityInfo();
    Telemetry::Vector3f getAngularRate();
    Telemetry::GlobalPosition getGlobalPosition();
    Telemetry::RelativePosition getRelativePosition();
    Telemetry::GPSInfo getGPSInfo();
    Telemetry::RTK getRTKInfo();
    Telemetry::Mag getMag();
    Telemetry::RC getRC();
    Telemetry::Gimbal getGimbal();
    Telemetry::Status getStatus();
    Telemetry::Battery getBatteryInfo();
    Telemetry::SDKInfo getSDKInfo();
    Telemetry::Compass getCompassData();

    // The decoder that the vehicle binds to the broadcast push.
    VehicleCallBackHandler unpackHandler;

private:
    // A field as one whole record: the receive task writes it under the same lock.
    template <typename T>
    T lockedCopy(const T &field) {
        lockMSG();
        const T data = field;
        freeMSG();
        return data;
    }
    struct Field {
        uint16_t flag;
        void *dest;
        size_t size;
    };

    // Stores the flag word and copies each flagged field of `fields`, in order, that the
    // frame holds whole; the read position advances by every flagged field's size.
    void unpackLayout(const RecvContainer &frame, const Field *fields, size_t count);
    void unpackOne(FLAG flag, void *data, size_t &offset, size_t size, const uint8_t *src, size_t srcLen);
    static void setFreqDefaults(uint8_t *freq);
    static void setFreqDefaultsKX04_31(uint8_t *freq);
    static void clampFreq(uint8_t *freq);
    bool olderLayout() const;

    Telemetry::TimeStamp timeStamp;
    Telemetry::SyncStamp syncStamp;
    Telemetry::Quaternion q;
    Telemetry::Vector3f a;
    Telemetry::Vector3f v;
    Telemetry::VelocityInfo vi;
    Telemetry::Vector3f w;
    Telemetry::GlobalPosition gp;
    Telemetry::RelativePosition rp;
    Telemetry::GPSInfo gps;
    Telemetry::RTK rtk;
    Telemetry::Mag mag;
    Telemetry::RC rc;
    Telemetry::Gimbal gimbal;
    Telemetry::Status status;
    Telemetry::Battery battery;
    Telemetry::SDKInfo info;
    Telemetry::Compass compass;
    Telemetry::LegacyTimeStamp legacyTimeStamp;
    Telemetry::LegacyVelocity legacyVelocity;
    Telemetry::LegacyStatus legacyStatus;
    Telemetry::LegacyBattery legacyBattery;
    Telemetry::LegacyGPSInfo legacyGPSInfo;

    Vehicle *vehicle;
    uint16_t passFlag;
    uint16_t broadcastLength;
    T_UlkaMutexHandle m_msgLock;
    VehicleCallBackHandler userCbHandler;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_DATA_BROADCAST_H
