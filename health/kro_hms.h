// Health monitoring (KX09).
//
// The aircraft's health service reports alarms, such as a stalled motor, to this program once
// it is asked to:
//
//   KROHMS *hms = vehicle->kroHms;          // null on other aircraft
//   if (hms != nullptr && hms->subscribeHMSInf(true, 1000)) {
//       ...                                  // each alarm is logged as a STATUS line
//       HMSPushPacket last = hms->getHMSPushPacket();
//       hms->subscribeHMSInf(false, 1000);
//   }
//
// Every record of a push is looked up in the alarm table (health/hms_err_code_table.h); its
// ground or in-flight text, chosen by the flight-status topic of the vehicle's subscription,
// is logged with the alarm id, the record's sensor index and the sender's component index
// filled in. The in-flight text is used only while the flight status reads "in air", so
// subscribe to TOPIC_STATUS_FLIGHT for it; otherwise the ground text is used.
//
// Pushes are handled on the link's receive task, which each of them holds for 200 ms; only
// pushes arriving over the USB ACM link are taken. Destroying the module stops the handling.
#ifndef ULKA_HEALTH_KRO_HMS_H
#define ULKA_HEALTH_KRO_HMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace KRO {
namespace ULKA {

class Vehicle;
class KROHMSImpl;

enum {
    CameraIndex1 = 1,
    CameraIndex2 = 2,
    CameraIndex3 = 3,
};

enum {
    GimbalIndex1 = 1,
    GimbalIndex2 = 2,
    GimbalIndex3 = 3,
    InvalidIndex = 255,
};

// Subscription modes.
enum {
    ResetALLSubcriberExceptAPP = 0,
    ULKASubALLData = 1,
};

// Reply code of the subscription.
enum {
    ULKASubSuccess = 0,
};

#pragma pack(push, 1)
// One alarm record as the push carries it.
struct ErrList {
    uint32_t alarmID;
    uint8_t sensorIndex;  // battery, motor or ESC number
    uint8_t reportLevel;
};
#pragma pack(pop)
static_assert(sizeof(ErrList) == 6, "alarm record");

struct HMSPushData {
    uint8_t msgVersion = 0;
    uint8_t globalIndex = 0;
    uint8_t msgEnd : 1;
    uint8_t msgIndex : 7;
    std::vector<ErrList> errList;

    HMSPushData() : msgEnd(0), msgIndex(0) {}
};

struct HMSPushPacket {
    HMSPushData hmsPushData;
    uint32_t timeStamp = 0;  // the link's millisecond clock when the push was stored
};

class KROHMS {
public:
    explicit KROHMS(Vehicle *vehicle);
    ~KROHMS();
    KROHMS(const KROHMS &) = delete;
    KROHMS &operator=(const KROHMS &) = delete;

    // Asks the health service to push every alarm (enable) or to stop, waiting `timeOutMs` per
    // try with 2 retries; on success starts or stops listening. True when the service agreed.
    bool subscribeHMSInf(bool enable, uint32_t timeOutMs);
    // "HMS1.0.1".
    std::string getHMSVersion();
    // A copy of the latest push; empty before the first.
    HMSPushPacket getHMSPushPacket();
    // Component index of the latest push's sender: 1 to 3, or 255 (InvalidIndex, also before
    // the first push).
    uint8_t getDeviceIndex();
    // Binds the push handler (enable) or a table that takes the pushes without handling them.
    bool enableListeningHmsData(bool enable);

    Vehicle *vehicle;
    KROHMSImpl *kroHMSImpl;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_HEALTH_KRO_HMS_H
