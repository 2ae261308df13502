// FlightAssistant: the FlightController's module for flight-controller parameters, named on the
// wire by a 32-bit hash, and the home location.
//
// Blocking forms wait timeout x 500 ms a try with 2 retries; non-blocking forms 500 ms with 2
// retries and report to the callback on the link's receive task (a null callback drops the
// result). A blocking write counts as done only when the reply echoes the hash and the value.
// Results: 0 on success, module 11 with function 4 (parameters) or 5 (home location), or a
// SysCommonErr code (ReqTimeout when nothing came back, UnpackDataMismatch when the reply does
// not fit, AllocMemoryFailed without a link).
#ifndef ULKA_FLIGHT_FLIGHT_ASSISTANT_H
#define ULKA_FLIGHT_FLIGHT_ASSISTANT_H

#include <cstddef>
#include <cstdint>

#include "vehicle/callback_slots.h"
#include "flight/flight_actions.h"
#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class FlightAssistant {
public:
    // The callback slot, by the name the interface gives it.
    typedef ::KRO::ULKA::UCBRetCodeHandler UCBRetCodeHandler;

    enum ParamHashValue : uint32_t {
        USE_RTK_DATA = 0x4CD4784B,
        GO_HOME_ALTITUDE = 0x38CC63DC,
        HORIZ_AVOID = 0xB2E6A5E9,
        UPWARDS_AVOID = 0x32F1D5B4,
    };
    enum RtkEnableData : uint8_t { RTK_DISABLE = 0, RTK_ENABLE = 1 };
    enum AvoidEnable : uint8_t { AVOID_DISABLE = 0, AVOID_ENABLE = 1 };
    enum UpwardsAvoidEnable : uint8_t { UPWARDS_AVOID_DISABLE = 0, UPWARDS_AVOID_ENABLE = 1 };
    typedef uint16_t GoHomeAltitude;
    enum HomeLocationType : uint8_t {
        KRO_HOMEPOINT_AIRCRAFT_LOACTON = 0,  // the aircraft's current position
        KRO_HOMEPOINT_SDK_SET_LOCAIION = 3,  // the position in the record
    };

    static constexpr GoHomeAltitude MIN_GO_HOME_HEIGHT = 20;
    static constexpr GoHomeAltitude MAX_FLIGHT_HEIGHT = 500;

#pragma pack(push, 1)
    struct ParameterData {
        uint32_t hashValue;
        uint8_t paramValue[8];
    };
    struct RtkEnableAck {
        uint8_t retCode;
        uint32_t hashValue;
        uint8_t rtkEnable;
    };
    struct AvoidEnableAck {
        uint8_t retCode;
        uint32_t hashValue;
        uint8_t avoidEnable;
    };
    struct UpwardsAvoidEnableAck {
        uint8_t retCode;
        uint32_t hashValue;
        uint8_t upwardsAvoidEnable;
    };
    struct GoHomeAltitudeAck {
        uint8_t retCode;
        uint32_t hashValue;
        GoHomeAltitude altitude;
    };
    struct SetHomeLocationData {
        HomeLocationType homeType;
        double latitude;
        double longitude;
        uint8_t healthy;  // 0 in every record built here
    };
#pragma pack(pop)

    typedef void (*UserCallBack)(ErrorCode::ErrorCodeType retCode, UserData userData);
    template <typename T>
    struct UCBRetParamStruct {
        void (*UserCallBack)(ErrorCode::ErrorCodeType retCode, T value, UserData userData);
        UserData userData;
    };
    static constexpr int maxSize = UCBSlotTable::maxSize;

    explicit FlightAssistant(Vehicle *vehicle);
    ~FlightAssistant();
    FlightAssistant(const FlightAssistant &) = delete;
    FlightAssistant &operator=(const FlightAssistant &) = delete;

    ErrorCode::ErrorCodeType setRtkEnableSync(RtkEnableData rtkEnable, int timeout);
    void setRtkEnableAsync(RtkEnableData rtkEnable, UserCallBack callback, UserData userData);
    ErrorCode::ErrorCodeType getRtkEnableSync(RtkEnableData &rtkEnable, int timeout);
    void getRtkEnableAsync(void (*callback)(ErrorCode::ErrorCodeType, RtkEnableData, UserData), UserData userData);

    // 20 to 500 only; another value is refused with InvalidParameter and nothing is sent.
    ErrorCode::ErrorCodeType setGoHomeAltitudeSync(GoHomeAltitude altitude, int timeout);
    void setGoHomeAltitudeAsync(GoHomeAltitude altitude, UserCallBack callback, UserData userData);
    ErrorCode::ErrorCodeType getGoHomeAltitudeSync(GoHomeAltitude &altitude, int timeout);
    void getGoHomeAltitudeAsync(void (*callback)(ErrorCode::ErrorCodeType, GoHomeAltitude, UserData),
                                UserData userData);

    ErrorCode::ErrorCodeType setCollisionAvoidanceEnabledSync(AvoidEnable avoidEnable, int timeout);
    void setCollisionAvoidanceEnabledAsync(AvoidEnable avoidEnable, UserCallBack callback, UserData userData);
    ErrorCode::ErrorCodeType getCollisionAvoidanceEnabledSync(AvoidEnable &avoidEnable, int timeout);
    void getCollisionAvoidanceEnabledAsync(void (*callback)(ErrorCode::ErrorCodeType, AvoidEnable, UserData),
                                           UserData userData);

    ErrorCode::ErrorCodeType setUpwardsAvoidanceEnabledSync(UpwardsAvoidEnable upwardsAvoidEnable, int timeout);
    void setUpwardsAvoidanceEnabledAsync(UpwardsAvoidEnable upwardsAvoidEnable, UserCallBack callback,
                                         UserData userData);
    ErrorCode::ErrorCodeType getUpwardsAvoidanceEnabledSync(UpwardsAvoidEnable &upwardsAvoidEnable, int timeout);
    void getUpwardsAvoidanceEnabledAsync(void (*callback)(ErrorCode::ErrorCodeType, UpwardsAvoidEnable, UserData),
                                         UserData userData);

    ErrorCode::ErrorCodeType setHomeLocationSync(SetHomeLocationData homeLocation, int timeout);
    void setHomeLocationAsync(SetHomeLocationData homeLocation, UserCallBack callback, UserData userData);

    // The building blocks. len is at most 8.
    ErrorCode::ErrorCodeType writeParameterByHashSync(uint32_t hashValue, void *data, uint8_t len, int timeout);
    void writeParameterByHashAsync(uint32_t hashValue, void *data, uint8_t len, VehicleCallBack ackDecoderCB,
                                   UserCallBack userCB, UserData userData, int timeout, int retryTime);
    // param receives the 8 value bytes on success.
    ErrorCode::ErrorCodeType readParameterByHashSync(ParamHashValue hashValue, void *param, int timeout);
    template <typename T>
    void readParameterByHashAsync(ParamHashValue hashValue, VehicleCallBack ackDecoderCB,
                                  void (*userCB)(ErrorCode::ErrorCodeType, T, UserData), UserData userData,
                                  int timeout, int retryTime);

    // The slot remembers the callback's type; its reply decoder reads it back as that type only.
    template <typename Fn>
    UCBRetCodeHandler *allocUCBHandler(Fn callback, UserData userData) {
        return slotTable().alloc(this, callback, userData);
    }
    static bool goHomeAltitudeValidCheck(GoHomeAltitude altitude);

    // Reply decoders of the non-blocking forms; userData is the slot.
    static void setParameterDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData ucb);
    static void getRtkEnableDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData ucb);
    static void getAvoidEnableDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData ucb);
    static void getUpwardsAvoidEnableDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData ucb);
    static void getGoHomeAltitudeDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData ucb);
    static void setHomePointAckDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData ucb);
    // Copies the reply into the view when it holds the whole view; the result is the reply's
    // own code byte, or UnpackDataMismatch (the view stays zero).
    template <typename Ack>
    static ErrorCode::ErrorCodeType commonDataUnpacker(RecvContainer recvFrame, Ack &ack);

    static UCBSlotTable &slotTable();

    // Wire image of the home-location record, 18 bytes.
    static void encode(const SetHomeLocationData &data, uint8_t (&out)[18]);

    FlightLink *flightLink;

private:
    // A blocking read: the echoed hash checked, the value bytes handed out; at least
    // `valueWidth` value bytes must have come back.
    ErrorCode::ErrorCodeType readParameter(ParamHashValue hashValue, uint8_t (&value)[8], size_t valueWidth,
                                           int timeout);
};

static_assert(sizeof(FlightAssistant::ParameterData) == 12, "parameter record");
static_assert(sizeof(FlightAssistant::RtkEnableAck) == 6, "reply view");
static_assert(sizeof(FlightAssistant::AvoidEnableAck) == 6, "reply view");
static_assert(sizeof(FlightAssistant::UpwardsAvoidEnableAck) == 6, "reply view");
static_assert(sizeof(FlightAssistant::GoHomeAltitudeAck) == 7, "reply view");
static_assert(sizeof(FlightAssistant::SetHomeLocationData) == 18, "home location record");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_FLIGHT_ASSISTANT_H
