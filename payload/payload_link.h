// PayloadLink: how the payload-SDK devices reach the flight controller: the older command
// interface's sends, and the pass-through command that relays raw bytes to a device.
#ifndef ULKA_PAYLOAD_LINK_H
#define ULKA_PAYLOAD_LINK_H

#include <cstddef>
#include <cstdint>

#include "link/ulka_types.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class PayloadLink {
public:
    explicit PayloadLink(Vehicle *vehicle);
    ~PayloadLink() = default;
    PayloadLink(const PayloadLink &) = delete;
    PayloadLink &operator=(const PayloadLink &) = delete;

    Vehicle *getVehicle() const { return vehicle; }

    // The LegacyLinker's callback send: timeout in ms per try; a time-out is only logged.
    void sendAsync(const uint8_t cmd[2], void *data, size_t length, VehicleCallBack callback, UserData userData,
                   int timeout, int retry);
    // The LegacyLinker's blocking send with timeout x 500 ms per try and 2 tries; returns its
    // reply slot.
    void *sendSync(const uint8_t cmd[2], void *data, size_t length, int timeout);
    // The same frame as sendAsync, with the link core's completion: the callback hears of a
    // time-out (ULKA_STAT_ERR_TIMEOUT) too.
    void sendAsyncWithStatus(const uint8_t cmd[2], const void *data, size_t length, Command_SendCallback callback,
                             void *userData, uint32_t timeoutMs, uint16_t retry);
    // Raw bytes to the payload device; no answer is awaited. The link's status of the send.
    E_UlkaStat sendToBREM(uint8_t *data, uint16_t length);

private:
    Vehicle *vehicle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_LINK_H
