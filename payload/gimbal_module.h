// GimbalModule: the gimbal at one payload position, over the USB ACM link.
//
//   GimbalModule::Rotation r{1, pitch, roll, yaw, seconds};   // rotationMode bit 0: coordinate
//   ErrorCode::ErrorCodeType code = gimbalManager->rotateSync(PAYLOAD_INDEX_0, r, 1);
//
// Blocking forms take a timeout in seconds and wait timeout x 250 ms a try, 4 retries; callback
// forms wait 500 ms a try, 4 retries, and report once on the link's tasks (a null callback drops
// the result). Results: 0 on success; a gimbal refusal is module 12 with the gimbal's reply
// byte; otherwise ReqNotSupported (disabled, nothing sent), ReqTimeout, UnpackDataMismatch for an
// empty acknowledgement, InstInitParamInvalid for an angle or a time that is not a finite number.
// Angles beyond what the wire holds (+-3276.7 degrees) and times beyond 655.35 s are clamped.
#ifndef ULKA_PAYLOAD_GIMBAL_MODULE_H
#define ULKA_PAYLOAD_GIMBAL_MODULE_H

#include <cstdint>
#include <string>

#include "payload/payload_base.h"
#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class GimbalModule : public PayloadBase {
public:
    enum GimbalWorkMode : uint8_t {
        WORK_MODE_FREE = 0,
        WORK_MODE_FPV = 1,
        WORK_MODE_TAW_FOLLOW = 2,
        WORK_MODE_DONT_CHANGE = 254,
    };
    enum ReturnCenterCMD : uint8_t {
        CENTER = 1,
        SELFIE = 2,
        PITCH_AND_YAW = 3,
        PITCH_ONLY = 4,
        ROLL_ONLY = 5,
        YAW_ONLY = 6,
    };

#pragma pack(push, 1)
    typedef struct Rotation {
        uint8_t rotationMode;  // bit 0 selects the angles' reference
        float pitch;           // degrees
        float roll;
        float yaw;
        double time;           // seconds for the movement
    } Rotation;
#pragma pack(pop)

    typedef void (*UserCallBack)(ErrorCode::ErrorCodeType retCode, UserData userData);
    typedef struct callbackWarpperHandler {
        UserCallBack cb;
        UserData udata;
    } callbackWarpperHandler;

    GimbalModule(Linker *linker, PayloadIndexType index, std::string name, bool enable);

    void resetAsync(UserCallBack userCB, UserData userData);
    ErrorCode::ErrorCodeType resetSync(int timeout);
    void rotateAsync(Rotation rotation, UserCallBack userCB, UserData userData);
    ErrorCode::ErrorCodeType rotateSync(Rotation rotation, int timeout);

    // The 13-byte rotation record; false for an angle or a time that is not finite.
    static bool encodeRotation(const Rotation &rotation, uint8_t out[13]);

private:
    void sendAsync(const uint8_t *cmd, const uint8_t *data, uint32_t len, UserCallBack userCB, UserData userData);
    ErrorCode::ErrorCodeType sendSync(const uint8_t *cmd, const uint8_t *data, uint32_t len, int timeout);
};

static_assert(sizeof(GimbalModule::Rotation) == 21, "rotation record");

void callbackWrapperFunc(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat status);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_GIMBAL_MODULE_H
