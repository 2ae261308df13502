// HotpointMission: the flight controller's hotpoint mission (circle a point at a radius,
// height and yaw rate) on command set 0x03 over the serial link. The settings are filled field
// by field and sent by start(); the centre must be set before a start is sent.
#ifndef ULKA_FLIGHT_HOTPOINT_MISSION_H
#define ULKA_FLIGHT_HOTPOINT_MISSION_H

#include <cstdint>

#include "flight/mission_base.h"
#include "vehicle/ack.h"
#include "vehicle/broadcast_types.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class HotpointMission : public MissionBase {
public:
    enum View { VIEW_NORTH = 0, VIEW_SOUTH = 1, VIEW_WEST = 2, VIEW_EAST = 3, VIEW_NEARBY = 4 };
    enum YawMode { YAW_AUTO = 0, YAW_INSIDE = 1, YAW_OUTSIDE = 2, YAW_CUSTOM = 3, YAW_STATIC = 4 };

#pragma pack(push, 1)
    typedef struct YawRate {
        uint8_t clockwise;
        float yawRate;
    } YawRate;
#pragma pack(pop)

    explicit HotpointMission(Vehicle *vehicle = nullptr);
    ~HotpointMission() override;

    // Radius 10 m, 15 degrees a second clockwise, starting nearby, yaw towards the centre.
    void initData();
    HotPointSettings getData() const;
    void setData(HotPointSettings *data);

    // Refused until the centre is set (setHotPoint or setData): nothing is sent, the callback
    // form only logs, the blocking form answers INVALID_LATITUDE_OR_LONGITUTE (0xA3).
    void start(VehicleCallBack callback = nullptr, UserData userData = nullptr) override;
    ACK::ErrorCode start(int timeout) override;
    void stop(VehicleCallBack callback = nullptr, UserData userData = nullptr) override;
    ACK::ErrorCode stop(int timeout) override;
    void pause(VehicleCallBack callback = nullptr, UserData userData = nullptr) override;
    ACK::ErrorCode pause(int timeout) override;
    void resume(VehicleCallBack callback = nullptr, UserData userData = nullptr) override;
    ACK::ErrorCode resume(int timeout) override;

    void resetYaw(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode resetYaw(int timeout);
    void getHotpointSettings(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::HotPointRead getHotpointSettings(int timeout);

    // Sent without acknowledgement.
    void updateYawRate(YawRate &Data);
    void updateYawRate(float32_t yawRate, bool isClockwise);
    void updateRadius(float32_t meter);

    // Longitude first.
    void setHotPoint(float64_t longitude, float64_t latitude, float64_t altitude);
    void setHotPoint(Telemetry::GlobalPosition gps);
    void setRadius(float64_t meter);
    void setYawRate(float32_t degree);
    void setClockwise(bool isClockwise);
    void setCameraView(View view);
    void setYawMode(YawMode mode);
    bool hasCentre() const { return centreSet; }

    void setHotpointCallback(VehicleCallBack callback, UserData userData);

    static void getHotpointSettingsCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);
    static void startCallback(RecvContainer recvFrame, UserData userData);

private:
    ACK::ErrorCode sendBlocking(const uint8_t *cmd, void *data, size_t len, int timeout);
    void sendOrDefault(const uint8_t *cmd, void *data, size_t len, VehicleCallBack callback, VehicleCallBack fallback,
                       UserData userData);

    VehicleCallBackHandler hotPointCallback;
    HotPointSettings hotPointData;
    bool centreSet;
};

static_assert(sizeof(HotpointMission::YawRate) == 5, "yaw-rate record");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_HOTPOINT_MISSION_H
