/*
 * Passes data between the program and the payload over the Vehicle's LegacyLinker, with toPayload
 * for sends and the fromPayload slot for pushes. A default callback that logs the length is bound
 * at construction and can be replaced through setFromBREMCallback; destruction binds null, after
 * which pushes are dropped. If no linker exists at construction, nothing is bound and the callback
 * has to be set again once there is one.
 */
#include "vehicle/payload_device.h"

#include "link/log.h"
#include "vehicle/command_set.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// Pushes of up to 100 data bytes are logged; the entry length counts 16 more than the data.
constexpr uint16_t kMaxLoggedEntryLength = 100 + ACK::ENTRY_LENGTH_BASE;

bool bindFromPayload(Vehicle *vehicle, VehicleCallBack callback, UserData userData) {
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    if (legacy == nullptr) {
        ULKA_ERROR("No link to bind the payload data on.");
        return false;
    }
    return legacy->registerCMDCallback(OpenProtocolCMD::CMDSet::Broadcast::fromPayload[0],
                                       OpenProtocolCMD::CMDSet::Broadcast::fromPayload[1], callback, userData);
}

}  // namespace

PayloadDevice::PayloadDevice(Vehicle *vehiclePtr) : vehicle(vehiclePtr), fromBREMHandler{nullptr, nullptr} {
    setFromBREMCallback(getDataFromBREMCallback, nullptr);
}

// Binding null leaves the slot registered without a callback. A push already running keeps the
// callback it began with, so its userData must outlive that run.
PayloadDevice::~PayloadDevice() {
    fromBREMHandler = {nullptr, nullptr};
    bindFromPayload(vehicle, fromBREMHandler.callback, fromBREMHandler.userData);
}

Vehicle *PayloadDevice::getVehicle() const { return vehicle; }

// The existing binding stays where it was made; setFromBREMCallback binds on the new Vehicle.
void PayloadDevice::setVehicle(Vehicle *value) { vehicle = value; }

void PayloadDevice::sendDataToBREM(uint8_t *data, uint16_t len) {
    if (len > MAX_SEND_SIZE) {
        ULKA_ERROR("Too much data to send");
        return;
    }
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    // Null data is refused even with a length of 0.
    if (legacy == nullptr || data == nullptr) {
        ULKA_ERROR("No link or no data to send to the payload.");
        return;
    }
    legacy->send(OpenProtocolCMD::CMDSet::Basic::toPayload, data, len);
}

bool PayloadDevice::setFromBREMCallback(VehicleCallBack callback, UserData userData) {
    fromBREMHandler.callback = callback;
    fromBREMHandler.userData = userData;
    return bindFromPayload(vehicle, fromBREMHandler.callback, fromBREMHandler.userData);
}

void PayloadDevice::getDataFromBREMCallback(Vehicle *, RecvContainer recvFrame, UserData) {
    // Length 116, which is 100 data bytes plus 16, is the last one logged. The message is at debug
    // level, unlike the status level used for mobile data.
    if (recvFrame.recvInfo.len <= kMaxLoggedEntryLength) {
        ULKA_DEBUG("The len of received payload device data: %d\n", static_cast<int>(recvFrame.recvInfo.len));
    }
}

}  // namespace ULKA
}  // namespace KRO
