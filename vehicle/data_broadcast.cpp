/*
 * Turns broadcast telemetry pushes into records that other threads can read, and sends the
 * requests that set how often those records arrive. A push enters at unpackCallback, which picks
 * one of three field tables by aircraft and firmware; unpackLayout then walks that table and
 * copies the flagged records into members, after which the user's callback runs. Getters copy
 * those members out under the same mutex, translating legacy records where the aircraft uses an
 * older layout. Rate requests go the other way: an array of codes is clamped and sent through the
 * vehicle's legacy linker, so a vehicle with a linker must be set first.
 */
#include "vehicle/data_broadcast.h"

#include <cstring>

#include "link/log.h"
#include "link/platform.h"
#include "link/internal/ulka_le.h"
#include "vehicle/command_set.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/internal/push_data.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

using namespace Telemetry;

namespace {

constexpr size_t kFlagWordSize = 2;
// FREQ codes are not in rate order, but the largest code, 7, is also the last defined one, so a
// single comparison in clampFreq finds undefined codes.
constexpr uint8_t kHighestFreqCode = DataBroadcast::FREQ_400HZ;

// Overwrites raw bytes, so T must be a plain record without virtual functions or owning members.
template <typename T>
void zero(T &record) {
    std::memset(static_cast<void *>(&record), 0, sizeof(T));
}

}  // namespace

DataBroadcast::DataBroadcast(Vehicle *vehiclePtr)
    : vehicle(nullptr), passFlag(0), broadcastLength(0), m_msgLock(nullptr), userCbHandler{nullptr, nullptr} {
    // Getters may run before the first broadcast. Clearing the records makes them return zeros
    // then, not indeterminate memory.
    zero(timeStamp);
    zero(syncStamp);
    zero(q);
    zero(a);
    zero(v);
    zero(vi);
    zero(w);
    zero(gp);
    zero(rp);
    zero(gps);
    zero(rtk);
    zero(mag);
    zero(rc);
    zero(gimbal);
    zero(status);
    zero(battery);
    zero(info);
    zero(compass);
    zero(legacyTimeStamp);
    zero(legacyVelocity);
    legacyStatus = 0;
    legacyBattery = 0;
    zero(legacyGPSInfo);

    // The decoder receives this object through userData, because unpackCallback is static and has
    // no other way to reach the records.
    unpackHandler.callback = unpackCallback;
    unpackHandler.userData = this;
    // A null handle turns lockMSG and freeMSG into no-ops, so if creation fails the object still
    // decodes and answers, but without mutual exclusion.
    if (!Platform::instance().mutexCreate(&m_msgLock)) {
        m_msgLock = nullptr;
        ULKA_ERROR("Failed to create the broadcast lock.");
    }
    if (vehiclePtr != nullptr) {
        setVehicle(vehiclePtr);
    }
}

DataBroadcast::~DataBroadcast() {
    // Broadcasts must reach nobody once this object is gone.
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    // The vehicle is dereferenced here, so it has to outlive this object unless
    // setVehicle(nullptr) was called before. Replacing the registered handler comes first, while
    // the mutex and the records still exist.
    if (legacy != nullptr) {
        VehicleCallBack none = nullptr;
        UserData noData = nullptr;
        legacy->registerCMDCallback(OpenProtocolCMD::CMDSet::Broadcast::broadcast[0],
                                    OpenProtocolCMD::CMDSet::Broadcast::broadcast[1], none, noData);
    }
    // Taking the lock waits for a decode or getter that currently holds it. The mutex itself is
    // destroyed last, since the steps before it still use it.
    lockMSG();
    userCbHandler = {nullptr, nullptr};
    freeMSG();
    unpackHandler = {nullptr, nullptr};
    if (m_msgLock != nullptr) {
        Platform::instance().mutexDestroy(m_msgLock);
    }
}

// Pairs with freeMSG. Code that holds the lock should not call a getter, because the getters take
// the same lock again.
void DataBroadcast::lockMSG() {
    if (m_msgLock != nullptr) {
        Platform::instance().mutexLock(m_msgLock);
    }
}

void DataBroadcast::freeMSG() {
    if (m_msgLock != nullptr) {
        Platform::instance().mutexUnlock(m_msgLock);
    }
}

Vehicle *DataBroadcast::getVehicle() const { return vehicle; }
void DataBroadcast::setVehicle(Vehicle *vehiclePtr) { vehicle = vehiclePtr; }
uint16_t DataBroadcast::getBroadcastLength() const { return broadcastLength; }
void DataBroadcast::setBroadcastLength(uint16_t length) { broadcastLength = length; }

// Returns the flag word of the latest broadcast that was long enough to have one, or 0 before
// that. What a bit means depends on the layout: 0x0040 is GPS in the current layout but the
// magnetometer in the KX04 one.
uint16_t DataBroadcast::getPassFlag() {
    lockMSG();
    const uint16_t flag = passFlag;
    freeMSG();
    return flag;
}

// Both halves of the handler change under one lock, so unpackCallback cannot pair a new function
// with the old user data. A null callback turns the notification off.
void DataBroadcast::setUserBroadcastCallback(VehicleCallBack callback, UserData userData) {
    lockMSG();
    userCbHandler.callback = callback;
    userCbHandler.userData = userData;
    freeMSG();
}

void DataBroadcast::unpackCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData data) {
    DataBroadcast *self = static_cast<DataBroadcast *>(data);
    if (self == nullptr) {
        return;
    }
    // The vehicle given with the push wins; the stored one is only a fallback. With neither, the
    // current layout is assumed.
    Vehicle *v = vehiclePtr != nullptr ? vehiclePtr : self->vehicle;
    // The legacy KX02 test comes first, so its layout applies whatever the firmware version says.
    // The KX04 layout is chosen by exact equality with one version, not by a range.
    if (v != nullptr && v->isLegacyKX02()) {
        self->unpackOldKX02Data(recvFrame);
    } else if (v == nullptr || v->getFwVersion() != mandatoryVersionBase) {
        self->unpackData(recvFrame);
    } else {
        self->unpackKX04Data(recvFrame);
    }

    // The handler is copied under the lock and called after its release, so the user's function
    // can call the getters without waiting on a lock its own thread holds. It also runs when the
    // frame was too short to decode.
    self->lockMSG();
    const VehicleCallBackHandler handler = self->userCbHandler;
    self->freeMSG();
    if (handler.callback != nullptr) {
        handler.callback(vehiclePtr, recvFrame, handler.userData);
    }
}

// Handles one table row; the caller holds the lock. An unflagged record takes no room in the
// frame, so the offset stays put.
void DataBroadcast::unpackOne(FLAG flag, void *data, size_t &offset, size_t size, const uint8_t *src, size_t srcLen) {
    if ((passFlag & flag) == 0) {
        return;
    }
    // A record that does not fit whole keeps its previous value, so no member is half overwritten.
    if (offset + size <= srcLen) {
        std::memcpy(data, src + offset, size);
    }
    // The offset advances even when nothing was copied. Otherwise a smaller record later in the
    // table could fit into the leftover bytes and be filled with data belonging to another field.
    offset += size;
}

// Shared engine of the three decoders. With flag word 0x0003 and the current table, reading starts
// at offset 2: the time stamp, the sync stamp, then the quaternion follow, and the remaining rows
// are skipped.
void DataBroadcast::unpackLayout(const RecvContainer &frame, const Field *fields, size_t count) {
    const size_t received = receivedDataLength(frame);
    // Returning before the lock leaves both the flag word and the records as the previous
    // broadcast set them.
    if (received < kFlagWordSize) {
        ULKA_DEBUG("Broadcast of %d bytes has no flag word, dropped.", static_cast<int>(received));
        return;
    }
    const uint8_t *src = frame.recvData.raw_ack_array;
    // One lock spans the flag word and the whole table. Two separate getter calls can still see
    // different broadcasts, since each locks on its own.
    lockMSG();
    passFlag = UlkaLe_Get16(src);
    size_t offset = kFlagWordSize;
    for (size_t i = 0; i < count; ++i) {
        unpackOne(static_cast<FLAG>(fields[i].flag), fields[i].dest, offset, fields[i].size, src, received);
    }
    freeMSG();
}

void DataBroadcast::unpackData(const RecvContainer &recvFrame) {
    // Row order is the order on the wire and must not be rearranged. Two rows may share a flag:
    // time, velocity and position each bring two records. Sizes come from sizeof, so the record
    // types must match the wire format byte for byte.
    const Field fields[] = {
        {FLAG_TIME, &timeStamp, sizeof(timeStamp)},
        {FLAG_TIME, &syncStamp, sizeof(syncStamp)},
        {FLAG_QUATERNION, &q, sizeof(q)},
        {FLAG_ACCELERATION, &a, sizeof(a)},
        {FLAG_VELOCITY, &v, sizeof(v)},
        {FLAG_VELOCITY, &vi, sizeof(vi)},
        {FLAG_ANGULAR_RATE, &w, sizeof(w)},
        {FLAG_POSITION, &gp, sizeof(gp)},
        {FLAG_POSITION, &rp, sizeof(rp)},
        {FLAG_GPSINFO, &gps, sizeof(gps)},
        {FLAG_RTKINFO, &rtk, sizeof(rtk)},
        {FLAG_MAG, &mag, sizeof(mag)},
        {FLAG_RC, &rc, sizeof(rc)},
        {FLAG_GIMBAL, &gimbal, sizeof(gimbal)},
        {FLAG_STATUS, &status, sizeof(status)},
        {FLAG_BATTERY, &battery, sizeof(battery)},
        {FLAG_DEVICE, &info, sizeof(info)},
        {FLAG_COMPASS, &compass, sizeof(compass)},
    };
    unpackLayout(recvFrame, fields, sizeof(fields) / sizeof(fields[0]));
}

void DataBroadcast::unpackKX04Data(const RecvContainer &recvFrame) {
    // From bit 6 on, the flags mean other records than in unpackData, hence the separate FLAG_KX04
    // names. There is no GPS, RTK or compass row, so those members are not touched here.
    const Field fields[] = {
        {FLAG_TIME, &legacyTimeStamp, sizeof(legacyTimeStamp)},
        {FLAG_QUATERNION, &q, sizeof(q)},
        {FLAG_ACCELERATION, &a, sizeof(a)},
        {FLAG_VELOCITY, &legacyVelocity, sizeof(legacyVelocity)},
        {FLAG_ANGULAR_RATE, &w, sizeof(w)},
        {FLAG_POSITION, &gp, sizeof(gp)},
        {FLAG_KX04_MAG, &mag, sizeof(mag)},
        {FLAG_KX04_RC, &rc, sizeof(rc)},
        {FLAG_KX04_GIMBAL, &gimbal, sizeof(gimbal)},
        {FLAG_KX04_STATUS, &legacyStatus, sizeof(legacyStatus)},
        {FLAG_KX04_BATTERY, &legacyBattery, sizeof(legacyBattery)},
        {FLAG_KX04_DEVICE, &info, sizeof(info)},
    };
    unpackLayout(recvFrame, fields, sizeof(fields) / sizeof(fields[0]));
}

void DataBroadcast::unpackOldKX02Data(const RecvContainer &recvFrame) {
    // Uses the current flag values but legacy records for time, velocity, GPS, status and battery.
    // Time and velocity are one record each here, where unpackData reads two.
    const Field fields[] = {
        {FLAG_TIME, &legacyTimeStamp, sizeof(legacyTimeStamp)},
        {FLAG_QUATERNION, &q, sizeof(q)},
        {FLAG_ACCELERATION, &a, sizeof(a)},
        {FLAG_VELOCITY, &legacyVelocity, sizeof(legacyVelocity)},
        {FLAG_ANGULAR_RATE, &w, sizeof(w)},
        {FLAG_POSITION, &gp, sizeof(gp)},
        {FLAG_GPSINFO, &legacyGPSInfo, sizeof(legacyGPSInfo)},
        {FLAG_RTKINFO, &rtk, sizeof(rtk)},
        {FLAG_MAG, &mag, sizeof(mag)},
        {FLAG_RC, &rc, sizeof(rc)},
        {FLAG_GIMBAL, &gimbal, sizeof(gimbal)},
        {FLAG_STATUS, &legacyStatus, sizeof(legacyStatus)},
        {FLAG_BATTERY, &legacyBattery, sizeof(legacyBattery)},
        {FLAG_DEVICE, &info, sizeof(info)},
    };
    unpackLayout(recvFrame, fields, sizeof(fields) / sizeof(fields[0]));
}

// ---- rates ----

void DataBroadcast::clampFreq(uint8_t *freq) {
    for (size_t i = 0; i < FREQ_REQUEST_SIZE; ++i) {
        if (freq[i] > kHighestFreqCode) {
            freq[i] = FREQ_HOLD;
        }
    }
}

// Returns without waiting for the reply. When the array is null or no linker exists, nothing is
// sent and the callback is not called; the log is the only sign.
void DataBroadcast::setBroadcastFreq(uint8_t *dataLenIs16, VehicleCallBack callback, UserData userData) {
    if (dataLenIs16 == nullptr) {
        ULKA_ERROR("No rate request given.");
        return;
    }
    clampFreq(dataLenIs16);
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    if (legacy == nullptr) {
        ULKA_ERROR("No link to send the rate request on.");
        return;
    }
    // User data given without a callback is discarded, because the default callback does not use
    // it.
    if (callback == nullptr) {
        callback = setFrequencyCallback;
        userData = nullptr;
    }
    legacy->sendAsync(OpenProtocolCMD::CMDSet::Basic::frequency, dataLenIs16, FREQ_REQUEST_SIZE, 100, 1, callback,
                      userData);
}

ACK::ErrorCode DataBroadcast::setBroadcastFreq(uint8_t *dataLenIs16, int timeout) {
    (void)timeout;  // the request's own 100 ms a try stand whatever the caller asks
    // Filled in before any check, so the early returns hand back a well-formed SYSTEM_ERROR for
    // the frequency command and the caller can treat it like a refused request.
    ACK::ErrorCode ack{};
    ack.info.cmd_set = OpenProtocolCMD::CMDSet::Basic::frequency[0];
    ack.info.cmd_id = OpenProtocolCMD::CMDSet::Basic::frequency[1];
    ack.info.len = ACK::ENTRY_LENGTH_BASE;
    ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
    if (dataLenIs16 == nullptr) {
        ULKA_ERROR("No rate request given.");
        return ack;
    }
    clampFreq(dataLenIs16);
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    if (legacy == nullptr) {
        ULKA_ERROR("No link to send the rate request on.");
        return ack;
    }
    // The reply comes back as an untyped pointer whose first bytes are read as an ACK::ErrorCode.
    // Copying it gives the caller its own value.
    const void *reply = legacy->sendSync(OpenProtocolCMD::CMDSet::Basic::frequency, dataLenIs16, FREQ_REQUEST_SIZE,
                                         100, 1);
    std::memcpy(&ack, reply, sizeof(ack));
    return ack;
}

// Default reply handler of the asynchronous form. It only passes the result to getErrorCodeMessage
// and changes no object state.
void DataBroadcast::setFrequencyCallback(Vehicle *, RecvContainer recvFrame, UserData) {
    ACK::ErrorCode ack;
    ack.info = recvFrame.recvInfo;
    ack.data = ErrorCode::CommonACK::NO_RESPONSE_ERROR;
    if (recvFrame.recvInfo.len <= ACK::ENTRY_LENGTH_BASE + 2) {
        ack.data = UlkaLe_Get16(recvFrame.recvData.raw_ack_array);
    }
    // Failures are named as well as successes, so a refused rate request is never silent.
    ACK::getErrorCodeMessage(ack, __func__);
}

// Writes 15 bytes, one for each flag bit from 0 to 14. Bits 6 to 8, which are GPS, RTK and
// magnetometer, are off; status runs at 10 Hz and battery, device and compass at 1 Hz.
void DataBroadcast::setFreqDefaults(uint8_t *freq) {
    static const uint8_t defaults[15] = {FREQ_50HZ, FREQ_50HZ, FREQ_50HZ, FREQ_50HZ, FREQ_50HZ,
                                         FREQ_50HZ, FREQ_0HZ,  FREQ_0HZ,  FREQ_0HZ,  FREQ_50HZ,
                                         FREQ_50HZ, FREQ_10HZ, FREQ_1HZ,  FREQ_1HZ,  FREQ_1HZ};
    std::memcpy(freq, defaults, sizeof(defaults));
}

// Writes only 12 bytes, matching flag bits 0 to 11 of the KX04 layout. The rest of the buffer
// keeps what the caller put there.
void DataBroadcast::setFreqDefaultsKX04_31(uint8_t *freq) {
    static const uint8_t defaults[12] = {FREQ_1HZ,  FREQ_10HZ,  FREQ_50HZ, FREQ_100HZ, FREQ_50HZ, FREQ_10HZ,
                                         FREQ_1HZ,  FREQ_10HZ,  FREQ_50HZ, FREQ_100HZ, FREQ_50HZ, FREQ_10HZ};
    std::memcpy(freq, defaults, sizeof(defaults));
}

// The buffer needs room for at least 15 bytes. Clear it first, as the KX04 branch leaves bytes 12
// onward alone; without a vehicle the general defaults are used.
void DataBroadcast::setVersionDefaults(uint8_t *frequencyBuffer) {
    if (frequencyBuffer == nullptr) {
        return;
    }
    if (vehicle != nullptr && vehicle->isKX04()) {
        setFreqDefaultsKX04_31(frequencyBuffer);
    } else {
        setFreqDefaults(frequencyBuffer);
    }
}

void DataBroadcast::setBroadcastFreqDefaults() {
    // Zero-filled to the full request size because the defaults cover fewer bytes; the untouched
    // tail is then sent as FREQ_0HZ.
    uint8_t freq[FREQ_REQUEST_SIZE] = {};
    setVersionDefaults(freq);
    setBroadcastFreq(freq);
}

ACK::ErrorCode DataBroadcast::setBroadcastFreqDefaults(int timeout) {
    uint8_t freq[FREQ_REQUEST_SIZE] = {};
    setVersionDefaults(freq);
    return setBroadcastFreq(freq, timeout);
}

// Asks for rate 0 on the 15 flag bits. Records already received stay readable through the getters.
void DataBroadcast::setBroadcastFreqToZero() {
    uint8_t freq[FREQ_REQUEST_SIZE] = {};
    for (size_t i = 0; i < 15; ++i) {
        freq[i] = FREQ_0HZ;
    }
    setBroadcastFreq(freq);
}

// ---- getters ----

bool DataBroadcast::olderLayout() const {
    // Getters use this to decide whether to translate legacy records. It is called before the lock
    // is taken, so the vehicle is not queried while the receive side waits.
    return vehicle != nullptr && (vehicle->isLegacyKX02() || vehicle->isKX04());
}

TimeStamp DataBroadcast::getTimeStamp() {
    TimeStamp data;
    const bool older = olderLayout();
    lockMSG();
    if (older) {
        data.time_ms = legacyTimeStamp.time;
        data.time_ns = legacyTimeStamp.nanoTime;
    } else {
        data = timeStamp;
    }
    freeMSG();
    return data;
}

SyncStamp DataBroadcast::getSyncStamp() {
    SyncStamp data;
    const bool older = olderLayout();
    lockMSG();
    if (older) {
        // The legacy record supplies only the flag, so the rest is cleared to keep uninitialised
        // stack bytes from the caller.
        zero(data);
        data.flag = legacyTimeStamp.syncFlag;
    } else {
        data = syncStamp;
    }
    freeMSG();
    return data;
}

Quaternion DataBroadcast::getQuaternion() {
    return lockedCopy(q);
}

Vector3f DataBroadcast::getAcceleration() {
    return lockedCopy(a);
}

// The legacy record holds the vector and its health data together; this getter takes the vector
// and getVelocityInfo takes the rest.
Vector3f DataBroadcast::getVelocity() {
    Vector3f data;
    const bool older = olderLayout();
    lockMSG();
    if (older) {
        data.x = legacyVelocity.x;
        data.y = legacyVelocity.y;
        data.z = legacyVelocity.z;
    } else {
        data = v;
    }
    freeMSG();
    return data;
}

VelocityInfo DataBroadcast::getVelocityInfo() {
    VelocityInfo data;
    const bool older = olderLayout();
    lockMSG();
    if (older) {
        zero(data);
        data.health = legacyVelocity.health;
        data.reserve = legacyVelocity.reserve;
    } else {
        data = vi;
    }
    freeMSG();
    return data;
}

Vector3f DataBroadcast::getAngularRate() {
    return lockedCopy(w);
}

GlobalPosition DataBroadcast::getGlobalPosition() {
    return lockedCopy(gp);
}

// Only unpackData fills this record, so on the older layouts it stays zero.
RelativePosition DataBroadcast::getRelativePosition() {
    return lockedCopy(rp);
}

GPSInfo DataBroadcast::getGPSInfo() {
    GPSInfo data;
    const bool legacyKX02 = vehicle != nullptr && vehicle->isLegacyKX02();
    lockMSG();
    // Legacy KX02 frames fill legacyGPSInfo, not gps. Starting from gps gives the fields that are
    // not overwritten below a defined value, zero if the current layout was never decoded. KX04 is
    // not included because its layout has no GPS record.
    data = gps;
    if (legacyKX02) {
        data.time = legacyGPSInfo.time;
        data.longitude = legacyGPSInfo.longitude;
        data.latitude = legacyGPSInfo.latitude;
        data.HFSL = legacyGPSInfo.HFSL;
        data.velocityNED = legacyGPSInfo.velocityNED;
    }
    freeMSG();
    return data;
}

// Filled by the current and the legacy KX02 layouts, but not by the KX04 one.
RTK DataBroadcast::getRTKInfo() {
    return lockedCopy(rtk);
}

Mag DataBroadcast::getMag() {
    return lockedCopy(mag);
}

RC DataBroadcast::getRC() {
    return lockedCopy(rc);
}

Telemetry::Gimbal DataBroadcast::getGimbal() {
    return lockedCopy(gimbal);
}

Status DataBroadcast::getStatus() {
    Status data;
    const bool older = olderLayout();
    lockMSG();
    if (older) {
        // Only the flight state exists in the legacy status; the other members read as zero, which
        // here means not reported.
        zero(data);
        data.flight = legacyStatus;
    } else {
        data = status;
    }
    freeMSG();
    return data;
}

Battery DataBroadcast::getBatteryInfo() {
    Battery data;
    const bool older = olderLayout();
    lockMSG();
    if (older) {
        // The legacy battery value is a single percentage, so the other members are zero on older
        // layouts and should not be taken as measurements.
        zero(data);
        data.percentage = legacyBattery;
    } else {
        data = battery;
    }
    freeMSG();
    return data;
}

SDKInfo DataBroadcast::getSDKInfo() {
    return lockedCopy(info);
}

// Comes from the current layout alone; elsewhere it keeps the zeros of the constructor.
Compass DataBroadcast::getCompassData() {
    return lockedCopy(compass);
}

}  // namespace ULKA
}  // namespace KRO
