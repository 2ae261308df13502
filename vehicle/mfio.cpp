/*
 * Turns channel setup, writes and reads into little-endian request payloads and sends them through
 * the Vehicle's LegacyLinker. The blocking forms take the reply from sendSync and return it by
 * value; the callback forms hand the request to sendAsync and return at once. The linker is looked
 * up on each call. When there is none, a blocking form returns an error reply built here, while a
 * callback form only logs and its callback never runs.
 */
#include "vehicle/mfio.h"

#include <cstring>

#include "link/log.h"
#include "link/internal/ulka_le.h"
#include "vehicle/command_set.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/internal/push_data.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

typedef OpenProtocolCMD::CMDSet::MFIO MfioCmd;

// Reply code of the blocking config when the channel's usage bit is already set. It is produced
// here, with no request sent.
constexpr uint32_t kRefusedCode = 0xFF;

// Builds a reply for a command that was not sent, so that callers test the same data field as for
// a real one. The length is the bare entry base, which counts no payload bytes.
ACK::ErrorCode localAck(const uint8_t *cmd, uint32_t code) {
    ACK::ErrorCode ack{};
    ack.info.cmd_set = cmd[0];
    ack.info.cmd_id = cmd[1];
    ack.info.len = ACK::ENTRY_LENGTH_BASE;
    ack.data = code;
    return ack;
}

LegacyLinker *legacyOf(Vehicle *vehicle) { return vehicle != nullptr ? vehicle->legacyLinker : nullptr; }

ACK::ErrorCode sendBlocking(Vehicle *vehicle, const uint8_t *cmd, void *data, size_t len, int timeoutMs, int retries) {
    LegacyLinker *legacy = legacyOf(vehicle);
    if (legacy == nullptr) {
        ULKA_ERROR("No link to send command {0x%02X, 0x%02X} on.", cmd[0], cmd[1]);
        return localAck(cmd, ErrorCode::CommonACK::SYSTEM_ERROR);
    }
    ACK::ErrorCode ack;
    // The reply is copied out at once because the next blocking send of this thread overwrites the
    // memory sendSync points to. Longer typed replies begin with the same fields, so this size
    // fits them too.
    std::memcpy(&ack, legacy->sendSync(cmd, data, len, timeoutMs, retries), sizeof(ack));
    return ack;
}

void sendCallback(Vehicle *vehicle, const uint8_t *cmd, void *data, size_t len, int timeoutMs, int retries,
                  VehicleCallBack callback, UserData userData) {
    LegacyLinker *legacy = legacyOf(vehicle);
    if (legacy == nullptr) {
        ULKA_ERROR("No link to send command {0x%02X, 0x%02X} on.", cmd[0], cmd[1]);
        return;
    }
    legacy->sendAsync(cmd, data, len, timeoutMs, retries, callback, userData);
}

}  // namespace

MFIO::MFIO(Vehicle *vehiclePtr) : vehicle(vehiclePtr), channelUsage(0) {}

// Maps a channel to its bit in channelUsage: CHANNEL_3 gives 1 << 3 = 0x08. A number above 7 has
// no bit in the byte and gives 0.
uint8_t MFIO::channelBit(CHANNEL channel) const {
    return channel <= CHANNEL_7 ? static_cast<uint8_t>(1u << channel) : 0;
}

// Writes each field at a fixed offset, so the payload is the same on any host byte order. A value
// of 1500 (0x05DC) becomes DC 05 00 00 in bytes 2 to 5, and a freq of 50 becomes 32 00 in bytes 6
// and 7.
void MFIO::encodeInitData(const InitData &data, uint8_t (&out)[sizeof(InitData)]) {
    out[0] = data.channel;
    out[1] = data.mode;
    UlkaLe_Put32(out + 2, data.value);
    UlkaLe_Put16(out + 6, data.freq);
}

// Channel 3 with value 1800 (0x0708) is written as 03 08 07 00 00.
void MFIO::encodeSetData(const SetData &data, uint8_t (&out)[sizeof(SetData)]) {
    out[0] = data.channel;
    UlkaLe_Put32(out + 1, data.value);
}

void MFIO::config(MODE mode, CHANNEL channel, uint32_t defaultValue, uint16_t freq, VehicleCallBack callback,
                  UserData userData) {
    const uint8_t bit = channelBit(channel);
    if ((channelUsage & bit) != 0) {
        ULKA_ERROR("channel already used 0x%X,0x%X", static_cast<unsigned>(channelUsage), static_cast<unsigned>(bit));
        return;
    }
    InitData init;
    init.channel = channel;
    init.mode = mode;
    init.value = defaultValue;
    init.freq = freq;
    uint8_t wire[sizeof(InitData)];
    encodeInitData(init, wire);
    // The caller's userData belongs to the caller's callback, so it is dropped when the default
    // one steps in.
    if (callback == nullptr) {
        callback = initCallback;
        userData = nullptr;
    }
    sendCallback(vehicle, MfioCmd::init, wire, sizeof(wire), 500, 2, callback, userData);
}

ACK::ErrorCode MFIO::config(MODE mode, CHANNEL channel, uint32_t defaultValue, uint16_t freq, int wait_timeout) {
    const uint8_t bit = channelBit(channel);
    if ((channelUsage & bit) != 0) {
        ULKA_ERROR("Channel already used 0x%X,0x%X", static_cast<unsigned>(channelUsage), static_cast<unsigned>(bit));
        return localAck(MfioCmd::init, kRefusedCode);
    }
    InitData init;
    init.channel = channel;
    init.mode = mode;
    init.value = defaultValue;
    init.freq = freq;
    uint8_t wire[sizeof(InitData)];
    encodeInitData(init, wire);
    ULKA_STATUS("sent");
    // Each wait is 500 ms per unit of wait_timeout. Multiplied by the retry argument of 2 this
    // makes 1000 ms per unit, the same budget the blocking read aims at with a third of it and 3.
    return sendBlocking(vehicle, MfioCmd::init, wire, sizeof(wire), wait_timeout * 500, 2);
}

void MFIO::setValue(CHANNEL channel, uint32_t value, VehicleCallBack callback, UserData userData) {
    SetData set;
    set.channel = channel;
    set.value = value;
    uint8_t wire[sizeof(SetData)];
    encodeSetData(set, wire);
    if (callback == nullptr) {
        callback = setValueCallback;
        userData = nullptr;
    }
    sendCallback(vehicle, MfioCmd::set, wire, sizeof(wire), 500, 2, callback, userData);
}

ACK::ErrorCode MFIO::setValue(CHANNEL channel, uint32_t value, int wait_timeout) {
    SetData set;
    set.channel = channel;
    set.value = value;
    uint8_t wire[sizeof(SetData)];
    encodeSetData(set, wire);
    return sendBlocking(vehicle, MfioCmd::set, wire, sizeof(wire), wait_timeout * 500, 2);
}

void MFIO::getValue(CHANNEL channel, VehicleCallBack callback, UserData userData) {
    uint8_t wire[sizeof(GetData)];
    // A read carries the channel as four bytes, unlike the one byte of init and set: CHANNEL_4
    // goes out as 04 00 00 00.
    UlkaLe_Put32(wire, static_cast<GetData>(channel));
    if (callback == nullptr) {
        callback = getValueCallback;
        userData = nullptr;
    }
    sendCallback(vehicle, MfioCmd::get, wire, sizeof(wire), 500, 3, callback, userData);
}

ACK::MFIOGet MFIO::getValue(CHANNEL channel, int wait_timeout) {
    ACK::MFIOGet result{};
    uint8_t wire[sizeof(GetData)];
    UlkaLe_Put32(wire, static_cast<GetData>(channel));
    LegacyLinker *legacy = legacyOf(vehicle);
    if (legacy == nullptr) {
        ULKA_ERROR("No link to read channel %d on.", static_cast<int>(channel));
        result.ack = localAck(MfioCmd::get, ErrorCode::CommonACK::SYSTEM_ERROR);
        return result;
    }
    // Multiplying before dividing keeps the rounding loss below one millisecond: a wait_timeout of
    // 1 gives 333, and 3 gives 1000 instead of 999.
    const void *reply = legacy->sendSync(MfioCmd::get, wire, sizeof(wire), wait_timeout * 1000 / 3, 3);
    // A failed read answers with a plain reply code, which holds no value; only a reply to the
    // read itself is decoded as one.
    ACK::ErrorCode code;
    std::memcpy(&code, reply, sizeof(code));
    if (code.info.cmd_set == MfioCmd::get[0] && code.info.cmd_id == MfioCmd::get[1]) {
        // An MFIOGet is longer than an ErrorCode, so this copy must stay behind the check of the
        // command pair.
        std::memcpy(&result, reply, sizeof(result));
    } else {
        std::memcpy(&result.ack, reply, sizeof(result.ack));
        result.value = 0;
    }
    return result;
}

// Nothing to report: a caller that wants the result code passes a callback of its own.
void MFIO::initCallback(Vehicle *, RecvContainer recvFrame, UserData) { (void)recvFrame; }

void MFIO::setValueCallback(Vehicle *, RecvContainer recvFrame, UserData) { (void)recvFrame; }

// Expects the status in byte 0 and the value in bytes 1 to 4, hence the minimum of 5. A shorter
// reply logs the value as 0, which looks the same as a channel that reads 0.
void MFIO::getValueCallback(Vehicle *, RecvContainer recvFrame, UserData) {
    const uint8_t *data = recvFrame.recvData.raw_ack_array;
    const uint32_t value = receivedDataLength(recvFrame) >= 5 ? UlkaLe_Get32(data + 1) : 0;
    ULKA_STATUS("\n status: %d\n", static_cast<int>(data[0]));
    ULKA_STATUS("\n value: %d\n", static_cast<int>(value));
}

}  // namespace ULKA
}  // namespace KRO
