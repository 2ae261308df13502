/*
 * Resets and rotates gimbals through two classes with the same life cycle, one reporting through a
 * callback and the other by return value. Construction tries to start a telemetry package and then
 * initialises the gimbal modules; destruction removes the package if this object started it. A
 * failure in either step does not stop construction, so each command tests its pointers again.
 * Angle readings come from the subscription, while commands go through the gimbal manager and do
 * not need it.
 */
#include "samples/gimbal_sample.h"

#include <cstring>

#include "link/log.h"
#include "payload/gimbal_manager.h"
#include "vehicle/ack.h"
#include "vehicle/data_subscription.h"
#include "vehicle/telemetry_topics.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// Held from construction to destruction, so other code using this number, such as the flight
// sample, competes with a living gimbal sample for it.
constexpr int kPackage = 0;

// The constructors' common steps; true when package 0 was started by this object. `who` names
// the constructor in the reply texts.
bool subscribeGimbalData(Vehicle *vehicle, const char *who) {
    if (vehicle == nullptr || vehicle->subscribe == nullptr) {
        return false;
    }
    // A failed verify is only reported; the result depends on the setup and start that follow.
    ACK::ErrorCode ack = vehicle->subscribe->verify(1);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ACK::getErrorCodeMessage(ack, who);
    }
    // gimbalData chooses by isKX09 in the same way. The two must agree, or it would read a topic
    // that was not subscribed here.
    Telemetry::TopicName topics[] = {vehicle->isKX09() ? Telemetry::TOPIC_THREE_GIMBAL_DATA
                                                       : Telemetry::TOPIC_DUAL_GIMBAL_DATA};
    if (!vehicle->subscribe->initPackageFromTopicList(kPackage, 1, topics, false, 50)) {
        // The package is somebody else's: it is neither started nor removed here.
        ULKA_ERROR("init package for gimbal data failed.");
        return false;
    }
    ack = vehicle->subscribe->startPackage(kPackage, 1);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ACK::getErrorCodeMessage(ack, who);
        // This call set the package up, so it gives it back. The false result then tells the
        // destructor to leave package 0 alone.
        vehicle->subscribe->removePackage(kPackage, 1);
        ULKA_ERROR("subscribe gimbal data failed.");
        return false;
    }
    return true;
}

// Each module is tried even when an earlier one failed, and errors are only printed, so one
// missing gimbal does not keep the others from being initialised.
void enableGimbals(Vehicle *vehicle) {
    if (vehicle == nullptr || vehicle->gimbalManager == nullptr) {
        return;
    }
    ErrorCode::ErrorCodeType ret = vehicle->gimbalManager->initGimbalModule(PAYLOAD_INDEX_0, "Sample_main_gimbal");
    if (ret != ErrorCode::SysCommonErr::Success) {
        ErrorCode::printErrorCodeMsg(ret);
    }
    ret = vehicle->gimbalManager->initGimbalModule(PAYLOAD_INDEX_1, "Sample_vice_gimbal");
    if (ret != ErrorCode::SysCommonErr::Success) {
        ErrorCode::printErrorCodeMsg(ret);
    }
    if (vehicle->isKX09()) {
        ret = vehicle->gimbalManager->initGimbalModule(PAYLOAD_INDEX_2, "Sample_top_gimbal");
        if (ret != ErrorCode::SysCommonErr::Success) {
            ErrorCode::printErrorCodeMsg(ret);
        }
    }
}

// ownsPackage keeps one sample from removing a package that another object started and may still
// be reading.
void unsubscribeGimbalData(Vehicle *vehicle, bool ownsPackage, const char *who) {
    if (!ownsPackage || vehicle == nullptr || vehicle->subscribe == nullptr) {
        return;
    }
    ACK::ErrorCode ack = vehicle->subscribe->removePackage(kPackage, 1);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ACK::getErrorCodeMessage(ack, who);
        ULKA_ERROR("remove subscribe package gimbal data failed.");
    }
}

// False for an index no gimbal topic of this aircraft holds; `out` is then all zeros.
bool gimbalData(Vehicle *vehicle, PayloadIndexType index, Telemetry::GimbalSingleData &out) {
    // The index arrives as a 4-byte enumeration; a caller may have cast any number into it.
    const int i = static_cast<int>(index);
    if (vehicle != nullptr && vehicle->subscribe != nullptr) {
        // Index 2 is accepted only here: a KX09 returns gbData[2], while another aircraft falls
        // through to zeros and false. True means the index is valid, not that a fresh reading has
        // arrived.
        if (vehicle->isKX09() && i >= 0 && i <= 2) {
            out = vehicle->subscribe->getValue<Telemetry::TOPIC_THREE_GIMBAL_DATA>().gbData[i];
            return true;
        }
        if (i >= 0 && i <= 1) {
            out = vehicle->subscribe->getValue<Telemetry::TOPIC_DUAL_GIMBAL_DATA>().gbData[i];
            return true;
        }
    }
    // Also reached with a null vehicle or subscription, so the caller gets defined contents in
    // those cases too.
    std::memset(&out, 0, sizeof out);
    return false;
}

// The subscription is not part of this test, so commands still go out when package 0 could not be
// started.
bool ready(Vehicle *vehicle) { return vehicle != nullptr && vehicle->gimbalManager != nullptr; }

}  // namespace

GimbalManagerAsyncSample::GimbalManagerAsyncSample(Vehicle *vehiclePtr) : vehicle(vehiclePtr) {
    ownsPackage = subscribeGimbalData(vehicle, "GimbalManagerAsyncSample");
    enableGimbals(vehicle);
}

GimbalManagerAsyncSample::~GimbalManagerAsyncSample() {
    // An owned package is removed through the vehicle pointer, so the vehicle must outlive the
    // sample.
    unsubscribeGimbalData(vehicle, ownsPackage, "~GimbalManagerAsyncSample");
}

// When the vehicle is not ready, a given callBack runs on the caller's thread before this method
// returns, so the caller must not hold a lock that the callback needs. A null callBack then leaves
// the log as the only report.
void GimbalManagerAsyncSample::resetAsyncSample(PayloadIndexType index, UserCallBack callBack, UserData userData) {
    if (!ready(vehicle)) {
        ULKA_ERROR("vehicle or gimbalManager is a null value.");
        if (callBack != nullptr) {
            callBack(ErrorCode::SysCommonErr::InstInitParamInvalid, userData);
        }
        return;
    }
    ULKA_STATUS("Start to rotate the gimbal %d", static_cast<int>(index));
    vehicle->gimbalManager->resetAsync(index, callBack, userData);
}

void GimbalManagerAsyncSample::rotateAsyncSample(PayloadIndexType index, GimbalModule::Rotation rotation,
                                                 UserCallBack callBack, UserData userData) {
    if (!ready(vehicle)) {
        ULKA_ERROR("vehicle or gimbalManager is a null value.");
        if (callBack != nullptr) {
            callBack(ErrorCode::SysCommonErr::InstInitParamInvalid, userData);
        }
        return;
    }
    // The angles are logged in the order pitch, roll, yaw.
    ULKA_STATUS("Start to rotate the gimbal %d, (p,r,y) = (%0.2f,%0.2f,%0.2f) mode:%d time:%0.2fs",
                static_cast<int>(index), rotation.pitch, rotation.roll, rotation.yaw, rotation.rotationMode,
                rotation.time);
    vehicle->gimbalManager->rotateAsync(index, rotation, callBack, userData);
}

Telemetry::GimbalSingleData GimbalManagerAsyncSample::getGimbalData(PayloadIndexType index) {
    // Left unset because gimbalData fills it on both outcomes; after a failure the caller receives
    // zeros and must not take them for a level gimbal.
    Telemetry::GimbalSingleData data;
    if (!gimbalData(vehicle, index, data)) {
        ULKA_ERROR("Invalid payload index : %d", static_cast<int>(index));
    }
    return data;
}

GimbalManagerSyncSample::GimbalManagerSyncSample(Vehicle *vehiclePtr) : vehicle(vehiclePtr) {
    ownsPackage = subscribeGimbalData(vehicle, "GimbalManagerSyncSample");
    enableGimbals(vehicle);
}

GimbalManagerSyncSample::~GimbalManagerSyncSample() {
    unsubscribeGimbalData(vehicle, ownsPackage, "~GimbalManagerSyncSample");
}

// Returns the code of resetSync unchanged, after logging any failure. InstInitParamInvalid can
// also mean that no command was sent.
ErrorCode::ErrorCodeType GimbalManagerSyncSample::resetSyncSample(PayloadIndexType index) {
    if (!ready(vehicle)) {
        ULKA_ERROR("vehicle or gimbalManager is a null value.");
        return ErrorCode::SysCommonErr::InstInitParamInvalid;
    }
    ULKA_STATUS("Start to rotate the gimbal %d", static_cast<int>(index));
    ErrorCode::ErrorCodeType ret = vehicle->gimbalManager->resetSync(index, 1);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Reset gimbal fail. Error code : 0x%lX", static_cast<unsigned long>(ret));
        ErrorCode::printErrorCodeMsg(ret);
    }
    return ret;
}

ErrorCode::ErrorCodeType GimbalManagerSyncSample::rotateSyncSample(PayloadIndexType index,
                                                                   GimbalModule::Rotation rotation) {
    if (!ready(vehicle)) {
        ULKA_ERROR("vehicle or gimbalManager is a null value.");
        return ErrorCode::SysCommonErr::InstInitParamInvalid;
    }
    ULKA_STATUS("Start to rotate the gimbal %d, (p,r,y) = (%0.2f,%0.2f,%0.2f) mode:%d time:%0.2fs",
                static_cast<int>(index), rotation.pitch, rotation.roll, rotation.yaw, rotation.rotationMode,
                rotation.time);
    // The last argument is the timeout for the blocking call, fixed at 1 here and not open to the
    // caller.
    ErrorCode::ErrorCodeType ret = vehicle->gimbalManager->rotateSync(index, rotation, 1);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Rotation gimbal fail. Error code : 0x%lX", static_cast<unsigned long>(ret));
        ErrorCode::printErrorCodeMsg(ret);
    }
    return ret;
}

Telemetry::GimbalSingleData GimbalManagerSyncSample::getGimbalData(PayloadIndexType index) {
    Telemetry::GimbalSingleData data;
    // The error text names the index, but a null vehicle or subscription leads here as well.
    if (!gimbalData(vehicle, index, data)) {
        ULKA_ERROR("Invalid payload index : %d", static_cast<int>(index));
    }
    return data;
}

}  // namespace ULKA
}  // namespace KRO
