// Data pass-through to the payload device, relayed by the flight controller.
//
//   vehicle->payloadDevice->sendDataToBREM(bytes, n);
//   vehicle->payloadDevice->setFromBREMCallback(onPayloadData, myContext);
//
// Sends carry at most 255 bytes and ask for no acknowledgement. Until a callback is set, data
// from the payload is only logged (at DEBUG) with its length.
#ifndef ULKA_VEHICLE_PAYLOAD_DEVICE_H
#define ULKA_VEHICLE_PAYLOAD_DEVICE_H

#include <cstdint>

#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class PayloadDevice {
public:
    static constexpr uint16_t MAX_SEND_SIZE = 255;

    explicit PayloadDevice(Vehicle *vehicle);
    ~PayloadDevice();
    PayloadDevice(const PayloadDevice &) = delete;
    PayloadDevice &operator=(const PayloadDevice &) = delete;

    Vehicle *getVehicle() const;
    void setVehicle(Vehicle *value);

    void sendDataToBREM(uint8_t *data, uint16_t len);

    // Binds the payload's pushes to a callback; true when the link accepted it.
    bool setFromBREMCallback(VehicleCallBack callback, UserData userData = nullptr);

    static void getDataFromBREMCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);

private:
    Vehicle *vehicle;
    VehicleCallBackHandler fromBREMHandler;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_PAYLOAD_DEVICE_H
