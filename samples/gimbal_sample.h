// GimbalManagerAsyncSample and GimbalManagerSyncSample: resetting and rotating a gimbal in the
// callback and the blocking form, and reading the angles of every gimbal from telemetry.
//
//   GimbalManagerSyncSample sample(vehicle);   // subscribes the gimbal angles in package 0
//   GimbalModule::Rotation r = {0, -30, 0, 45, 2};
//   sample.rotateSyncSample(PAYLOAD_INDEX_0, r);
//   Telemetry::GimbalSingleData now = sample.getGimbalData(PAYLOAD_INDEX_0);
//   sample.resetSyncSample(PAYLOAD_INDEX_0);
//                                              // the destructor removes package 0
// One sample object at a time: each holds package 0 of the vehicle's subscription while it
// lives, and removes it only when its own subscription took it.
#ifndef ULKA_SAMPLES_GIMBAL_SAMPLE_H
#define ULKA_SAMPLES_GIMBAL_SAMPLE_H

#include "payload/gimbal_module.h"
#include "payload/payload_base.h"
#include "vehicle/error_code.h"
#include "vehicle/telemetry_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class GimbalManagerAsyncSample {
public:
    typedef void (*UserCallBack)(ErrorCode::ErrorCodeType retCode, UserData userData);

    explicit GimbalManagerAsyncSample(Vehicle *vehiclePtr);
    ~GimbalManagerAsyncSample();

    void resetAsyncSample(PayloadIndexType index, UserCallBack callBack, UserData userData);
    void rotateAsyncSample(PayloadIndexType index, GimbalModule::Rotation rotation, UserCallBack callBack,
                           UserData userData);
    Telemetry::GimbalSingleData getGimbalData(PayloadIndexType index);

private:
    Vehicle *vehicle;
    bool ownsPackage;
};

class GimbalManagerSyncSample {
public:
    explicit GimbalManagerSyncSample(Vehicle *vehiclePtr);
    ~GimbalManagerSyncSample();

    ErrorCode::ErrorCodeType resetSyncSample(PayloadIndexType index);
    ErrorCode::ErrorCodeType rotateSyncSample(PayloadIndexType index, GimbalModule::Rotation rotation);
    Telemetry::GimbalSingleData getGimbalData(PayloadIndexType index);

private:
    Vehicle *vehicle;
    bool ownsPackage;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SAMPLES_GIMBAL_SAMPLE_H
