// Multi-function input/output: configure one of the flight controller's eight I/O channels
// (PWM in or out, GPIO in or out, ADC), write an output and read an input.
//
//   vehicle->mfio->config(MFIO::MODE_PWM_OUT, MFIO::CHANNEL_3, 1500, 50, 1);
//   vehicle->mfio->setValue(MFIO::CHANNEL_3, 1800, 1);
//   ACK::MFIOGet in = vehicle->mfio->getValue(MFIO::CHANNEL_4, 1);
//
// Each operation has a blocking form (a timeout that scales the wait of each try) and a callback
// form; a null callback selects the default one, which decodes and logs the reply.
#ifndef ULKA_VEHICLE_MFIO_H
#define ULKA_VEHICLE_MFIO_H

#include <cstddef>
#include <cstdint>

#include "vehicle/ack.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class MFIO {
public:
    enum MODE : uint8_t {
        MODE_PWM_OUT = 0,
        MODE_PWM_IN = 1,
        MODE_GPIO_OUT = 2,
        MODE_GPIO_IN = 3,
        MODE_ADC = 4,
    };

    enum CHANNEL : uint8_t {
        CHANNEL_0 = 0,
        CHANNEL_1 = 1,
        CHANNEL_2 = 2,
        CHANNEL_3 = 3,
        CHANNEL_4 = 4,
        CHANNEL_5 = 5,
        CHANNEL_6 = 6,
        CHANNEL_7 = 7,
    };

#pragma pack(push, 1)
    struct InitData {
        uint8_t channel;
        uint8_t mode;
        uint32_t value;  // the channel's initial value
        uint16_t freq;   // Hz, for the PWM modes
    };
    struct SetData {
        uint8_t channel;
        uint32_t value;
    };
#pragma pack(pop)
    static_assert(sizeof(InitData) == 8, "init wire record");
    static_assert(sizeof(SetData) == 5, "set wire record");

    // The channel number, as a read request carries it.
    typedef uint32_t GetData;

    explicit MFIO(Vehicle *vehicle);

    void config(MODE mode, CHANNEL channel, uint32_t defaultValue, uint16_t freq, VehicleCallBack callback = nullptr,
                UserData userData = nullptr);
    ACK::ErrorCode config(MODE mode, CHANNEL channel, uint32_t defaultValue, uint16_t freq, int wait_timeout);

    void setValue(CHANNEL channel, uint32_t value, VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode setValue(CHANNEL channel, uint32_t value, int wait_timeout);

    void getValue(CHANNEL channel, VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::MFIOGet getValue(CHANNEL channel, int wait_timeout);

    Vehicle *getVehicle() const { return vehicle; }

    static void initCallback(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);
    static void setValueCallback(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);
    static void getValueCallback(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);

    // The request payloads, little-endian.
    static void encodeInitData(const InitData &data, uint8_t (&out)[sizeof(InitData)]);
    static void encodeSetData(const SetData &data, uint8_t (&out)[sizeof(SetData)]);

private:
    uint8_t channelBit(CHANNEL channel) const;

    Vehicle *vehicle;
    uint8_t channelUsage;  // a bit per channel; nothing marks a channel, so none is refused
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_MFIO_H
