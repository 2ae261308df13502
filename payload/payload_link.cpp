#include "payload/payload_link.h"

#include "vehicle/command_set.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {
constexpr int kSyncTryMsPerSecond = 500;
constexpr int kSyncRetries = 2;
constexpr uint32_t kFlightControllerRoute = 0;
}  // namespace

PayloadLink::PayloadLink(Vehicle *vehicle) : vehicle(vehicle) {}

void PayloadLink::sendAsync(const uint8_t cmd[2], void *data, size_t length, VehicleCallBack callback,
                            UserData userData, int timeout, int retry) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    vehicle->legacyLinker->sendAsync(cmd, data, length, timeout, retry, callback, userData);
}

void *PayloadLink::sendSync(const uint8_t cmd[2], void *data, size_t length, int timeout) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return nullptr;
    int perTry = timeout > 0 ? timeout * kSyncTryMsPerSecond : 0;
    return vehicle->legacyLinker->sendSync(cmd, data, length, perTry, kSyncRetries);
}

void PayloadLink::sendAsyncWithStatus(const uint8_t cmd[2], const void *data, size_t length,
                                      Command_SendCallback callback, void *userData, uint32_t timeoutMs,
                                      uint16_t retry) {
    if (vehicle == nullptr || vehicle->linker == nullptr) {
        if (callback != nullptr) callback(nullptr, nullptr, userData, ULKA_STAT_ERR_PARAM);
        return;
    }
    // The frame the LegacyLinker sends for a callback send.
    T_CmdInfo info{};
    info.packetType = ULKA_COMMAND_PACKET_TYPE_REQUEST;
    info.needAck = ULKA_COMMAND_NEED_ACK_FINISH_ACK;
    info.encType = vehicle->getEncryption() ? 1 : 0;
    info.cmdSet = cmd[0];
    info.cmdId = cmd[1];
    info.dataLen = static_cast<uint32_t>(length);
    info.addr = kFlightControllerRoute;
    vehicle->linker->sendAsync(&info, static_cast<const uint8_t *>(data), callback, userData, timeoutMs, retry);
}

E_UlkaStat PayloadLink::sendToBREM(uint8_t *data, uint16_t length) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return ULKA_STAT_ERR_PARAM;
    return vehicle->legacyLinker->send(OpenProtocolCMD::CMDSet::Basic::toPayload, data, length);
}

}  // namespace ULKA
}  // namespace KRO
