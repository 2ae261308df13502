/*
 * Passes data between the program and the mobile application over the Vehicle's LegacyLinker:
 * sends go out as toMobile, and incoming pushes arrive through the fromMobile slot. Construction
 * binds a callback that logs the length, setFromTOVACallback replaces it, and destruction binds
 * null so that later pushes are dropped. The linker has to exist before construction for the first
 * binding to take; otherwise the callback must be set again later.
 */
#include "vehicle/mobile_device.h"

#include "link/log.h"
#include "vehicle/command_set.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// Pushes of up to 100 data bytes are logged; the entry length counts 16 more than the data.
constexpr uint16_t kMaxLoggedEntryLength = MobileDevice::MAX_SEND_SIZE + ACK::ENTRY_LENGTH_BASE;

// registerCMDCallback takes its callback and userData by reference, which the by-value parameters
// here provide as named objects.
bool bindFromMobile(Vehicle *vehicle, VehicleCallBack callback, UserData userData) {
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    if (legacy == nullptr) {
        ULKA_ERROR("No link to bind the mobile data on.");
        return false;
    }
    return legacy->registerCMDCallback(OpenProtocolCMD::CMDSet::Broadcast::fromMobile[0],
                                       OpenProtocolCMD::CMDSet::Broadcast::fromMobile[1], callback, userData);
}

}  // namespace

MobileDevice::MobileDevice(Vehicle *vehiclePtr) : vehicle(vehiclePtr), fromTOVAHandler{nullptr, nullptr} {
    setFromTOVACallback(getDataFromTOVACallback, nullptr);
}

MobileDevice::~MobileDevice() {
    fromTOVAHandler = {nullptr, nullptr};
    bindFromMobile(vehicle, fromTOVAHandler.callback, fromTOVAHandler.userData);
}

Vehicle *MobileDevice::getVehicle() const { return vehicle; }

// Changes only the pointer. Call setFromTOVACallback afterwards to bind the pushes on the new
// Vehicle's linker.
void MobileDevice::setVehicle(Vehicle *value) { vehicle = value; }

void MobileDevice::sendDataToTOVA(uint8_t *data, uint8_t len) {
    // A length of 100 still goes out; 101 is refused whole, not cut or split.
    if (len > MAX_SEND_SIZE) {
        ULKA_ERROR("Too much data to send");
        return;
    }
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    if (legacy == nullptr || data == nullptr) {
        ULKA_ERROR("No link or no data to send to the mobile application.");
        return;
    }
    legacy->send(OpenProtocolCMD::CMDSet::Basic::toMobile, data, len);
}

bool MobileDevice::setFromTOVACallback(VehicleCallBack callback, UserData userData) {
    fromTOVAHandler.callback = callback;
    fromTOVAHandler.userData = userData;
    return bindFromMobile(vehicle, fromTOVAHandler.callback, fromTOVAHandler.userData);
}

void MobileDevice::getDataFromTOVACallback(Vehicle *, RecvContainer recvFrame, UserData) {
    // The limit is 100 + 16 = 116, so a push of 101 data bytes has length 117 and is not logged.
    if (recvFrame.recvInfo.len <= kMaxLoggedEntryLength) {
        ULKA_STATUS("The len of received mobile device data: %d\n", static_cast<int>(recvFrame.recvInfo.len));
    }
}

}  // namespace ULKA
}  // namespace KRO
