/*
 * Passes payload commands on to one of the vehicle's two links. Three of the sends go through
 * legacyLinker, while sendAsyncWithStatus builds the request itself and gives it to linker. Each
 * send first checks the vehicle and the link it needs; a missing one shows up as silence, a null
 * pointer, a callback or a status, depending on the method.
 */
#include "payload/payload_link.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "link/request.h"
#include "vehicle/command_set.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {
constexpr int kSyncTryMsPerSecond = 500;
constexpr int kSyncRetries = 2;
}  // namespace

PayloadLink::PayloadLink(Vehicle *vehicle) : vehicle(vehicle) {}

void PayloadLink::sendAsync(const uint8_t cmd[2], void *data, size_t length, VehicleCallBack callback,
                            UserData userData, int timeout, int retry) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    vehicle->legacyLinker->sendAsync(cmd, data, length, timeout, retry, callback, userData);
}

void *PayloadLink::sendSync(const uint8_t cmd[2], void *data, size_t length, int timeout) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return nullptr;
    // The product is formed in 64 bits and capped at the int maximum: timeout 3 gives 1500 ms per
    // try, while 5000000 would give 2500000000 and becomes 2147483647. Zero or a negative timeout
    // gives 0.
    int perTry = timeout > 0 ? static_cast<int>(std::min<int64_t>(static_cast<int64_t>(timeout) * kSyncTryMsPerSecond,
                                                                  std::numeric_limits<int>::max()))
                             : 0;
    return vehicle->legacyLinker->sendSync(cmd, data, length, perTry, kSyncRetries);
}

void PayloadLink::sendAsyncWithStatus(const uint8_t cmd[2], const void *data, size_t length,
                                      Command_SendCallback callback, void *userData, uint32_t timeoutMs,
                                      uint16_t retry) {
    if (vehicle == nullptr || vehicle->linker == nullptr) {
        // Runs on the calling thread before this method returns, with null for the first two
        // arguments.
        if (callback != nullptr) callback(nullptr, nullptr, userData, ULKA_STAT_ERR_PARAM);
        return;
    }
    // The frame the LegacyLinker sends for a callback send.
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 0, 0, cmd[0], cmd[1], static_cast<uint32_t>(length),
                                      ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    // Read at each send, so switching encryption affects only frames built afterwards.
    info.encType = vehicle->getEncryption() ? 1 : 0;
    vehicle->linker->sendAsync(&info, static_cast<const uint8_t *>(data), callback, userData, timeoutMs, retry);
}

E_UlkaStat PayloadLink::sendToBREM(uint8_t *data, uint16_t length) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return ULKA_STAT_ERR_PARAM;
    return vehicle->legacyLinker->send(OpenProtocolCMD::CMDSet::Basic::toPayload, data, length);
}

}  // namespace ULKA
}  // namespace KRO
