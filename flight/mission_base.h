// The older missions' common shape: start, stop, pause and resume, each in a callback form
// (the reply reaches the callback on the link's receive task; a null callback selects the
// mission manager's default handler) and a blocking form that returns the reply code.
#ifndef ULKA_FLIGHT_MISSION_BASE_H
#define ULKA_FLIGHT_MISSION_BASE_H

#include "vehicle/ack.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

enum KRO_MISSION_TYPE { WAYPOINT = 0, HOTPOINT = 1 };

class MissionBase {
public:
    explicit MissionBase(Vehicle *vehicle = nullptr) : vehicle(vehicle) {}
    virtual ~MissionBase() {}

    virtual void start(VehicleCallBack callback = nullptr, UserData userData = nullptr) = 0;
    virtual ACK::ErrorCode start(int timeout) = 0;
    virtual void stop(VehicleCallBack callback = nullptr, UserData userData = nullptr) = 0;
    virtual ACK::ErrorCode stop(int timeout) = 0;
    virtual void pause(VehicleCallBack callback = nullptr, UserData userData = nullptr) = 0;
    virtual ACK::ErrorCode pause(int timeout) = 0;
    virtual void resume(VehicleCallBack callback = nullptr, UserData userData = nullptr) = 0;
    virtual ACK::ErrorCode resume(int timeout) = 0;

protected:
    Vehicle *vehicle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_MISSION_BASE_H
