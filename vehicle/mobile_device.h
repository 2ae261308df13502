// Data pass-through to the mobile application, relayed by the flight controller.
//
//   uint8_t hello[] = {'h', 'i'};
//   vehicle->mobileDevice->sendDataToTOVA(hello, sizeof(hello));
//   vehicle->mobileDevice->setFromTOVACallback(onMobileData, myContext);
//
// Sends carry at most 100 bytes and ask for no acknowledgement. Until a callback is set, data
// from the application is only logged with its length.
#ifndef ULKA_VEHICLE_MOBILE_DEVICE_H
#define ULKA_VEHICLE_MOBILE_DEVICE_H

#include <cstdint>

#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class MobileDevice {
public:
    static constexpr uint8_t MAX_SEND_SIZE = 100;

    explicit MobileDevice(Vehicle *vehicle);
    ~MobileDevice();
    MobileDevice(const MobileDevice &) = delete;
    MobileDevice &operator=(const MobileDevice &) = delete;

    Vehicle *getVehicle() const;
    void setVehicle(Vehicle *value);

    void sendDataToTOVA(uint8_t *data, uint8_t len);

    // Binds the application's pushes to a callback; true when the link accepted it.
    bool setFromTOVACallback(VehicleCallBack callback, UserData userData = nullptr);

    static void getDataFromTOVACallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);

private:
    Vehicle *vehicle;
    VehicleCallBackHandler fromTOVAHandler;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_MOBILE_DEVICE_H
