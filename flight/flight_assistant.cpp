/*
 * Reads and writes flight-controller parameters addressed by a 32-bit hash, and sets the home
 * location, in blocking and callback forms. The setters and getters for RTK, go-home altitude and
 * obstacle avoidance go through the generic read and write methods with a hash and a value of one
 * or two bytes. Blocking calls check which command the returned slot answers, its length and, for
 * parameters, the echoed hash before they trust its content. Callback calls park the typed user
 * callback in a table shared by all FlightAssistant objects and send the slot along; a decoder for
 * that callback type reads it back and reports.
 */
#include "flight/flight_assistant.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "link/log.h"
#include "vehicle/command_set.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using CMD = OpenProtocolCMD::CMDSet::Control;
using Err = ErrorCode::SysCommonErr;

constexpr int kAsyncTryMs = 500;
constexpr int kAsyncRetries = 2;
constexpr int kHashSize = 4;
constexpr int kParamReplyMax = 13;  // code, hash, 8 value bytes
constexpr int kHomeReplyMax = 2;
// Stands in for the aircraft's code when the blocking home-location call gets no reply of its own,
// so the caller sees a set-home error and not ReqTimeout.
constexpr uint8_t kNoHomeReply = 0xFF;

// Signed, so an entry shorter than the base gives a negative length that the lower-bound checks
// catch.
int payloadLength(const ACK::Entry &entry) { return static_cast<int>(entry.len) - ACK::ENTRY_LENGTH_BASE; }

// A blocking call can come back with a slot that answers no command of ours; the set and id in its
// header tell the two apart.
bool isReplyOf(const ACK::Entry &entry, const uint8_t *cmd) { return entry.cmd_set == cmd[0] && entry.cmd_id == cmd[1]; }

// A blocking parameter reply, or false when none came (the slot is then the common one).
bool parameterReply(const void *slot, ACK::ParamAck &reply, int &dataLen) {
    if (slot == nullptr) return false;
    ACK::Entry entry{};
    // The header is copied and checked first, and the larger parameter record is read only once
    // the slot is known to hold one.
    std::memcpy(&entry, slot, sizeof entry);
    if (!isReplyOf(entry, CMD::parameterRead) && !isReplyOf(entry, CMD::parameterWrite)) return false;
    std::memcpy(&reply, slot, sizeof reply);
    dataLen = payloadLength(entry);
    return true;
}

// Adds the module and the parameter-table function to the code byte. The write decoder reports in
// this form, whereas the read decoders pass on the bare byte from commonDataUnpacker.
ErrorCode::ErrorCodeType parameterCode(uint8_t retCode) {
    return ErrorCode::getErrorCode(ErrorCode::FCModule, ErrorCode::FCParameterTable, retCode);
}

ErrorCode::ErrorCodeType homeCode(uint8_t retCode) {
    return ErrorCode::getErrorCode(ErrorCode::FCModule, ErrorCode::FCSetHomeLocation, retCode);
}

void logLength(int dataLen, int expected) {
    ULKA_ERROR("ACK is exception, data len %d (expect >= %d)\n", dataLen, expected);
}

// Common body of the read decoders. The slot yields its callback only when it was stored with the
// same value type T, so each decoder must be paired with a request of that type. The template
// arguments are spelled out by the callers because T cannot be deduced from a lambda.
template <typename Ack, typename T>
void decodeRead(const RecvContainer &recvFrame, UserData ucb, T (*valueOf)(const Ack &)) {
    void (*callback)(ErrorCode::ErrorCodeType, T, UserData) = nullptr;
    UserData userData = nullptr;
    if (ucb == nullptr || !FlightAssistant::slotTable().read(ucb, callback, userData)) return;
    // Zeroed because a short reply leaves it untouched: the callback then gets UnpackDataMismatch
    // with a value made from zeros.
    Ack ack{};
    ErrorCode::ErrorCodeType ret = FlightAssistant::commonDataUnpacker(recvFrame, ack);
    callback(ret, valueOf(ack), userData);
}

}  // namespace

// Built on first use and shared by all instances, apart from the table of FlightActions. Being
// static, it outlives each assistant, so a late reply still has a table to look in.
UCBSlotTable &FlightAssistant::slotTable() {
    static UCBSlotTable table;
    return table;
}

// A failed allocation leaves flightLink null instead of throwing; the request methods test for it
// and report AllocMemoryFailed.
FlightAssistant::FlightAssistant(Vehicle *vehicle) : flightLink(new (std::nothrow) FlightLink(vehicle)) {}

FlightAssistant::~FlightAssistant() {
    // The slots are released before the link goes, so that a reply arriving afterwards finds no
    // callback to run for this object.
    slotTable().releaseOwner(this);
    delete flightLink;
}

// Both limits are themselves accepted. The altitude setters call this before they build a request,
// so a refused altitude never reaches the link.
bool FlightAssistant::goHomeAltitudeValidCheck(GoHomeAltitude altitude) {
    if (altitude < MIN_GO_HOME_HEIGHT || altitude > MAX_FLIGHT_HEIGHT) {
        ULKA_ERROR("Go home altitude is not in between MIN_GO_HOME_HEIGHT and  MAX_FLIGHT_HEIGHT:%d\n", altitude);
        return false;
    }
    return true;
}

// Copies the reply into the caller's record when it is at least that long; extra bytes are
// ignored. A shorter reply is logged and leaves ack as the caller set it up.
template <typename Ack>
ErrorCode::ErrorCodeType FlightAssistant::commonDataUnpacker(RecvContainer recvFrame, Ack &ack) {
    const int dataLen = payloadLength(recvFrame.recvInfo);
    if (dataLen < static_cast<int>(sizeof(Ack))) {
        logLength(dataLen, static_cast<int>(sizeof(Ack)));
        return Err::UnpackDataMismatch;
    }
    std::memcpy(&ack, recvFrame.recvData.raw_ack_array, sizeof(Ack));
    // The code byte itself, without module or function.
    return ack.retCode;
}

// The template's body lives in this source file, so other sources can link only against the types
// instantiated here. A new reply record needs its own line.
template ErrorCode::ErrorCodeType FlightAssistant::commonDataUnpacker(RecvContainer, RtkEnableAck &);
template ErrorCode::ErrorCodeType FlightAssistant::commonDataUnpacker(RecvContainer, AvoidEnableAck &);
template ErrorCode::ErrorCodeType FlightAssistant::commonDataUnpacker(RecvContainer, UpwardsAvoidEnableAck &);
template ErrorCode::ErrorCodeType FlightAssistant::commonDataUnpacker(RecvContainer, GoHomeAltitudeAck &);

// ---- parameters ----

ErrorCode::ErrorCodeType FlightAssistant::writeParameterByHashSync(uint32_t hashValue, void *data, uint8_t len,
                                                                   int timeout) {
    // Checked before anything else, since data is copied into a fixed-size field below. A null
    // pointer is accepted when len is 0.
    if (len > sizeof(ParameterData::paramValue) || (len > 0 && data == nullptr)) {
        return ErrorCode::FlightControllerErr::ParamReadWriteErr::InvalidParameter;
    }
    if (!FlightLink::timeoutAccepted(timeout)) return Err::InstInitParamInvalid;
    if (flightLink == nullptr) return Err::AllocMemoryFailed;
    // The buffer has room for the widest value, but only the hash and len bytes are sent: a
    // two-byte altitude makes a request of 4 + 2 = 6 bytes.
    uint8_t request[sizeof(ParameterData)] = {};
    le::write32(request, hashValue);
    if (len > 0) std::memcpy(request + kHashSize, data, len);
    ACK::ParamAck reply{};
    int dataLen = 0;
    // ReqTimeout covers both no slot at all and a slot that belongs to neither parameter command.
    if (!parameterReply(flightLink->sendSync(CMD::parameterWrite, request, kHashSize + len, timeout), reply, dataLen)) {
        return Err::ReqTimeout;
    }
    // Too short to echo what was written: zeros would pass for the value.
    if (dataLen < 1 + kHashSize + len) return Err::UnpackDataMismatch;
    const uint32_t echoedHash = reply.data.hashValue;
    // An empty value counts as echoed, which leaves the hash alone to decide.
    const bool valueEchoed = len == 0 || std::memcmp(reply.data.paramValue, request + kHashSize, len) == 0;
    // Success is judged by the echo of hash and value, within the largest reply length; the code
    // byte is not consulted. For a two-byte value the reply therefore has 7 to 13 bytes.
    if (echoedHash == hashValue && valueEchoed && dataLen <= kParamReplyMax) return Err::Success;
    // The right parameter came back with another value than the one written, for example 50 after
    // a write of 60.
    if (echoedHash == hashValue && !valueEchoed) return Err::UnpackDataMismatch;
    // What remains is a reply for another hash, or a full echo in a reply longer than 13 bytes.
    return ErrorCode::FlightControllerErr::ParamReadWriteErr::InvalidParameter;
}

// Shared by the blocking getters. valueWidth is the least number of value bytes the reply must
// carry; value is written on success alone, so a caller's buffer survives a failure.
ErrorCode::ErrorCodeType FlightAssistant::readParameter(ParamHashValue hashValue, uint8_t (&value)[8],
                                                        size_t valueWidth, int timeout) {
    if (!FlightLink::timeoutAccepted(timeout)) return Err::InstInitParamInvalid;
    if (flightLink == nullptr) return Err::AllocMemoryFailed;
    uint8_t request[kHashSize];
    le::write32(request, hashValue);
    ACK::ParamAck reply{};
    int dataLen = 0;
    if (!parameterReply(flightLink->sendSync(CMD::parameterRead, request, sizeof request, timeout), reply, dataLen)) {
        return Err::ReqTimeout;
    }
    // The hash must have arrived in full before it is compared, or the comparison would run on
    // bytes that are not part of the reply.
    if (dataLen < 1 + kHashSize) return Err::UnpackDataMismatch;
    const uint32_t echoedHash = reply.data.hashValue;
    // A foreign hash is reported ahead of a wrong value length, so the caller learns that the
    // answer concerns another parameter.
    if (echoedHash != static_cast<uint32_t>(hashValue)) return ErrorCode::FlightControllerErr::ParamReadWriteErr::InvalidParameter;
    if (dataLen > kParamReplyMax) return Err::UnpackDataMismatch;
    // With the code byte and the hash, a flag of width 1 needs 6 bytes and an altitude of width 2
    // needs 7.
    if (dataLen < static_cast<int>(1 + kHashSize + valueWidth)) return Err::UnpackDataMismatch;
    // All eight bytes are copied whatever the reply's length; only the first valueWidth of them
    // are known to have come with it.
    std::memcpy(value, reply.data.paramValue, sizeof value);
    return Err::Success;
}

// param must have room for eight bytes, even for a parameter of one byte, and is left alone on
// failure. With a null param the read still takes place and only the code is returned.
ErrorCode::ErrorCodeType FlightAssistant::readParameterByHashSync(ParamHashValue hashValue, void *param, int timeout) {
    uint8_t value[8] = {};
    ErrorCode::ErrorCodeType ret = readParameter(hashValue, value, 1, timeout);
    if (ret == Err::Success && param != nullptr) std::memcpy(param, value, sizeof value);
    return ret;
}

// Problems found before sending reach userCB inside this call, on the caller's thread. Once the
// request is out, the result comes from ackDecoderCB, which gets the slot as its user data. Unlike
// the blocking form, nothing here compares an echoed value.
void FlightAssistant::writeParameterByHashAsync(uint32_t hashValue, void *data, uint8_t len,
                                                VehicleCallBack ackDecoderCB, UserCallBack userCB, UserData userData,
                                                int timeout, int retryTime) {
    if (flightLink == nullptr) {
        if (userCB != nullptr) userCB(Err::AllocMemoryFailed, userData);
        return;
    }
    // The same limits as in the blocking write, since the copy below goes into the same fixed-size
    // record.
    if (len > sizeof(ParameterData::paramValue) || (len > 0 && data == nullptr)) {
        if (userCB != nullptr) userCB(ErrorCode::FlightControllerErr::ParamReadWriteErr::InvalidParameter, userData);
        return;
    }
    uint8_t request[sizeof(ParameterData)] = {};
    le::write32(request, hashValue);
    if (len > 0) std::memcpy(request + kHashSize, data, len);
    UCBRetCodeHandler *slot = allocUCBHandler(userCB, userData);
    flightLink->sendAsync(CMD::parameterWrite, request, kHashSize + len, reinterpret_cast<void *>(ackDecoderCB), slot,
                          timeout, retryTime);
}

// T is the value type the user's callback takes. ackDecoderCB has to read the slot back with that
// same T; a decoder for another type would find no callback and report nothing.
template <typename T>
void FlightAssistant::readParameterByHashAsync(ParamHashValue hashValue, VehicleCallBack ackDecoderCB,
                                               void (*userCB)(ErrorCode::ErrorCodeType, T, UserData),
                                               UserData userData, int timeout, int retryTime) {
    if (flightLink == nullptr) {
        // There is no value to hand over yet, so zero fills the argument; the callback has to look
        // at the code before the value.
        if (userCB != nullptr) userCB(Err::AllocMemoryFailed, static_cast<T>(0), userData);
        return;
    }
    uint8_t request[kHashSize];
    le::write32(request, hashValue);
    UCBRetCodeHandler *slot = allocUCBHandler(userCB, userData);
    flightLink->sendAsync(CMD::parameterRead, request, sizeof request, reinterpret_cast<void *>(ackDecoderCB), slot,
                          timeout, retryTime);
}

// Instantiated here for the same reason as commonDataUnpacker: the body is not visible to other
// sources. A parameter with a new value type needs another entry and a matching decoder.
template void FlightAssistant::readParameterByHashAsync(ParamHashValue, VehicleCallBack,
                                                        void (*)(ErrorCode::ErrorCodeType, RtkEnableData, UserData),
                                                        UserData, int, int);
template void FlightAssistant::readParameterByHashAsync(ParamHashValue, VehicleCallBack,
                                                        void (*)(ErrorCode::ErrorCodeType, AvoidEnable, UserData),
                                                        UserData, int, int);
template void FlightAssistant::readParameterByHashAsync(ParamHashValue, VehicleCallBack,
                                                        void (*)(ErrorCode::ErrorCodeType, UpwardsAvoidEnable,
                                                                 UserData),
                                                        UserData, int, int);
// Serves the go-home altitude, whose callback type is the same as one taking uint16_t.
template void FlightAssistant::readParameterByHashAsync(ParamHashValue, VehicleCallBack,
                                                        void (*)(ErrorCode::ErrorCodeType, uint16_t, UserData),
                                                        UserData, int, int);

// ---- decoders ----

void FlightAssistant::setParameterDecoder(Vehicle *vehicle, RecvContainer recvFrame, UserData ucb) {
    (void)vehicle;
    UserCallBack callback = nullptr;
    UserData userData = nullptr;
    // An empty slot, or one stored with a different callback type, ends the decoding with nobody
    // called.
    if (ucb == nullptr || !slotTable().read(ucb, callback, userData)) return;
    const int dataLen = payloadLength(recvFrame.recvInfo);
    ErrorCode::ErrorCodeType ret;
    // Both bounds are tested before byte 0 is read. A usable reply has 1 to 13 bytes, so a bare
    // code without hash or value is enough here, while the blocking write insists on the echo.
    if (dataLen > kParamReplyMax) {
        logLength(dataLen, kParamReplyMax);
        ret = Err::UnpackDataMismatch;
    } else if (dataLen < 1) {
        // No code byte: nothing to report as the aircraft's answer.
        logLength(dataLen, 1);
        ret = Err::UnpackDataMismatch;
    } else {
        ret = parameterCode(recvFrame.recvData.raw_ack_array[0]);
    }
    callback(ret, userData);
}

// The value handed on is the raw byte cast to the enumeration, with no check that it is one of the
// named values.
void FlightAssistant::getRtkEnableDecoder(Vehicle *, RecvContainer recvFrame, UserData ucb) {
    decodeRead<RtkEnableAck, RtkEnableData>(
        recvFrame, ucb, [](const RtkEnableAck &a) { return static_cast<RtkEnableData>(a.rtkEnable); });
}

void FlightAssistant::getAvoidEnableDecoder(Vehicle *, RecvContainer recvFrame, UserData ucb) {
    decodeRead<AvoidEnableAck, AvoidEnable>(
        recvFrame, ucb, [](const AvoidEnableAck &a) { return static_cast<AvoidEnable>(a.avoidEnable); });
}

void FlightAssistant::getUpwardsAvoidEnableDecoder(Vehicle *, RecvContainer recvFrame, UserData ucb) {
    decodeRead<UpwardsAvoidEnableAck, UpwardsAvoidEnable>(recvFrame, ucb, [](const UpwardsAvoidEnableAck &a) {
        return static_cast<UpwardsAvoidEnable>(a.upwardsAvoidEnable);
    });
}

// The return type is written out because a lambda converts to the valueOf pointer only if it
// returns exactly GoHomeAltitude.
void FlightAssistant::getGoHomeAltitudeDecoder(Vehicle *, RecvContainer recvFrame, UserData ucb) {
    decodeRead<GoHomeAltitudeAck, GoHomeAltitude>(recvFrame, ucb,
                                                  [](const GoHomeAltitudeAck &a) -> GoHomeAltitude { return a.altitude; });
}

// Accepts replies of one or two bytes and takes the first as the code. Replies outside that range
// are logged and reported as UnpackDataMismatch, so the user's callback hears of them too.
void FlightAssistant::setHomePointAckDecoder(Vehicle *, RecvContainer recvFrame, UserData ucb) {
    UserCallBack callback = nullptr;
    UserData userData = nullptr;
    if (ucb == nullptr || !slotTable().read(ucb, callback, userData)) return;
    const int dataLen = payloadLength(recvFrame.recvInfo);
    ErrorCode::ErrorCodeType ret;
    if (dataLen > kHomeReplyMax) {
        logLength(dataLen, kHomeReplyMax);
        ret = Err::UnpackDataMismatch;
    } else if (dataLen < 1) {
        logLength(dataLen, 1);
        ret = Err::UnpackDataMismatch;
    } else {
        const uint8_t code = recvFrame.recvData.raw_ack_array[0];
        std::printf("Set home location async ret code%x\n", code);
        // Flushed so that the line appears at once even when stdout is buffered, as it is when
        // sent to a file or pipe.
        std::fflush(stdout);
        ret = homeCode(code);
    }
    callback(ret, userData);
}

// ---- the parameters the module knows ----

ErrorCode::ErrorCodeType FlightAssistant::setRtkEnableSync(RtkEnableData rtkEnable, int timeout) {
    // Narrowed to a single byte because the parameter is sent one byte wide; with the hash the
    // request has 5 bytes.
    uint8_t value = rtkEnable;
    return writeParameterByHashSync(USE_RTK_DATA, &value, sizeof value, timeout);
}

// The local byte is copied into the request before the call returns. The callback gets a code with
// module and function from setParameterDecoder, or a plain error if the request could not be
// built.
void FlightAssistant::setRtkEnableAsync(RtkEnableData rtkEnable, UserCallBack callback, UserData userData) {
    uint8_t value = rtkEnable;
    writeParameterByHashAsync(USE_RTK_DATA, &value, sizeof value, setParameterDecoder, callback, userData, kAsyncTryMs,
                              kAsyncRetries);
}

ErrorCode::ErrorCodeType FlightAssistant::getRtkEnableSync(RtkEnableData &rtkEnable, int timeout) {
    uint8_t value[8] = {};
    ErrorCode::ErrorCodeType ret = readParameter(USE_RTK_DATA, value, 1, timeout);
    // Assigned on success only, so the caller's variable keeps its old value after a failure.
    if (ret == Err::Success) rtkEnable = static_cast<RtkEnableData>(value[0]);
    return ret;
}

// The decoder and the template argument name the same type; they must be changed together, or the
// stored callback cannot be read back.
void FlightAssistant::getRtkEnableAsync(void (*callback)(ErrorCode::ErrorCodeType, RtkEnableData, UserData),
                                        UserData userData) {
    readParameterByHashAsync<RtkEnableData>(USE_RTK_DATA, getRtkEnableDecoder, callback, userData, kAsyncTryMs,
                                            kAsyncRetries);
}

// An altitude out of range is refused as InvalidParameter before the timeout is even looked at.
ErrorCode::ErrorCodeType FlightAssistant::setGoHomeAltitudeSync(GoHomeAltitude altitude, int timeout) {
    if (!goHomeAltitudeValidCheck(altitude)) return ErrorCode::FlightControllerErr::ParamReadWriteErr::InvalidParameter;
    uint8_t value[2];
    // Written low byte first whatever the host's order: 300 is 0x012C and becomes 2C 01.
    le::write16(value, altitude);
    return writeParameterByHashSync(GO_HOME_ALTITUDE, value, sizeof value, timeout);
}

// An altitude out of range sends nothing and calls back at once, inside this call; a null callback
// leaves only the log line.
void FlightAssistant::setGoHomeAltitudeAsync(GoHomeAltitude altitude, UserCallBack callback, UserData userData) {
    if (!goHomeAltitudeValidCheck(altitude)) {
        if (callback != nullptr) callback(ErrorCode::FlightControllerErr::ParamReadWriteErr::InvalidParameter, userData);
        return;
    }
    uint8_t value[2];
    le::write16(value, altitude);
    writeParameterByHashAsync(GO_HOME_ALTITUDE, value, sizeof value, setParameterDecoder, callback, userData,
                              kAsyncTryMs, kAsyncRetries);
}

ErrorCode::ErrorCodeType FlightAssistant::getGoHomeAltitudeSync(GoHomeAltitude &altitude, int timeout) {
    uint8_t value[8] = {};
    // Width 2 refuses a reply holding just the low byte, which would otherwise turn 300 into 44.
    ErrorCode::ErrorCodeType ret = readParameter(GO_HOME_ALTITUDE, value, 2, timeout);
    if (ret == Err::Success) altitude = le::read16(value);
    return ret;
}

// Asks for uint16_t, the type for which both the instantiation above and getGoHomeAltitudeDecoder
// work.
void FlightAssistant::getGoHomeAltitudeAsync(void (*callback)(ErrorCode::ErrorCodeType, GoHomeAltitude, UserData),
                                             UserData userData) {
    readParameterByHashAsync<uint16_t>(GO_HOME_ALTITUDE, getGoHomeAltitudeDecoder, callback, userData, kAsyncTryMs,
                                       kAsyncRetries);
}

// Writes the HORIZ_AVOID parameter alone; the upward direction has its own parameter and its own
// setters below.
ErrorCode::ErrorCodeType FlightAssistant::setCollisionAvoidanceEnabledSync(AvoidEnable avoidEnable, int timeout) {
    uint8_t value = avoidEnable;
    return writeParameterByHashSync(HORIZ_AVOID, &value, sizeof value, timeout);
}

void FlightAssistant::setCollisionAvoidanceEnabledAsync(AvoidEnable avoidEnable, UserCallBack callback,
                                                        UserData userData) {
    uint8_t value = avoidEnable;
    writeParameterByHashAsync(HORIZ_AVOID, &value, sizeof value, setParameterDecoder, callback, userData, kAsyncTryMs,
                              kAsyncRetries);
}

ErrorCode::ErrorCodeType FlightAssistant::getCollisionAvoidanceEnabledSync(AvoidEnable &avoidEnable, int timeout) {
    uint8_t value[8] = {};
    ErrorCode::ErrorCodeType ret = readParameter(HORIZ_AVOID, value, 1, timeout);
    // Byte 0 is the one byte that width 1 guarantees; the rest of the buffer is not used.
    if (ret == Err::Success) avoidEnable = static_cast<AvoidEnable>(value[0]);
    return ret;
}

void FlightAssistant::getCollisionAvoidanceEnabledAsync(void (*callback)(ErrorCode::ErrorCodeType, AvoidEnable,
                                                                         UserData),
                                                        UserData userData) {
    readParameterByHashAsync<AvoidEnable>(HORIZ_AVOID, getAvoidEnableDecoder, callback, userData, kAsyncTryMs,
                                          kAsyncRetries);
}

// Same exchange as the horizontal setter, under the UPWARDS_AVOID hash. Success again means that
// the aircraft echoed the byte.
ErrorCode::ErrorCodeType FlightAssistant::setUpwardsAvoidanceEnabledSync(UpwardsAvoidEnable upwardsAvoidEnable,
                                                                         int timeout) {
    uint8_t value = upwardsAvoidEnable;
    return writeParameterByHashSync(UPWARDS_AVOID, &value, sizeof value, timeout);
}

void FlightAssistant::setUpwardsAvoidanceEnabledAsync(UpwardsAvoidEnable upwardsAvoidEnable, UserCallBack callback,
                                                      UserData userData) {
    uint8_t value = upwardsAvoidEnable;
    writeParameterByHashAsync(UPWARDS_AVOID, &value, sizeof value, setParameterDecoder, callback, userData,
                              kAsyncTryMs, kAsyncRetries);
}

ErrorCode::ErrorCodeType FlightAssistant::getUpwardsAvoidanceEnabledSync(UpwardsAvoidEnable &upwardsAvoidEnable,
                                                                         int timeout) {
    uint8_t value[8] = {};
    ErrorCode::ErrorCodeType ret = readParameter(UPWARDS_AVOID, value, 1, timeout);
    if (ret == Err::Success) upwardsAvoidEnable = static_cast<UpwardsAvoidEnable>(value[0]);
    return ret;
}

// UpwardsAvoidEnable is a type of its own, so this needs its own decoder and cannot borrow the one
// for AvoidEnable.
void FlightAssistant::getUpwardsAvoidanceEnabledAsync(void (*callback)(ErrorCode::ErrorCodeType, UpwardsAvoidEnable,
                                                                       UserData),
                                                      UserData userData) {
    readParameterByHashAsync<UpwardsAvoidEnable>(UPWARDS_AVOID, getUpwardsAvoidEnableDecoder, callback, userData,
                                                 kAsyncTryMs, kAsyncRetries);
}

// ---- home location ----

void FlightAssistant::encode(const SetHomeLocationData &data, uint8_t (&out)[18]) {
    // Written field by field, so the record does not depend on the host's byte order or on padding
    // in the structure: 1 + 8 + 8 + 1 = 18 bytes.
    out[0] = data.homeType;
    le::writeF64(out + 1, data.latitude);
    le::writeF64(out + 9, data.longitude);
    out[17] = data.healthy;
}

// Differs from the parameter calls in how it reports silence: no slot, or a slot for another
// command, gives the set-home code 0xFF. A reply of the right command but of a wrong length gives
// UnpackDataMismatch.
ErrorCode::ErrorCodeType FlightAssistant::setHomeLocationSync(SetHomeLocationData homeLocation, int timeout) {
    if (!FlightLink::timeoutAccepted(timeout)) return Err::InstInitParamInvalid;
    if (flightLink == nullptr) return Err::AllocMemoryFailed;
    uint8_t record[18];
    encode(homeLocation, record);
    const void *slot = flightLink->sendSync(CMD::setHomeLocation, record, sizeof record, timeout);
    ACK::Entry entry{};
    // The slot is copied only when there is one; the null test on the next line comes before the
    // zeroed entry is consulted.
    if (slot != nullptr) std::memcpy(&entry, slot, sizeof entry);
    if (slot == nullptr || !isReplyOf(entry, CMD::setHomeLocation)) return homeCode(kNoHomeReply);
    ACK::SetHomeLocationAck reply{};
    std::memcpy(&reply, slot, sizeof reply);
    const int dataLen = payloadLength(entry);
    // The length is settled before retCode is used, because an empty reply would leave that field
    // without a meaning.
    if (dataLen > kHomeReplyMax || dataLen < 1) return Err::UnpackDataMismatch;
    return homeCode(reply.data.retCode);
}

// Coordinates are sent as given, with no range check here. Without a link the callback gets
// AllocMemoryFailed during this call; otherwise setHomePointAckDecoder reports the aircraft's
// code.
void FlightAssistant::setHomeLocationAsync(SetHomeLocationData homeLocation, UserCallBack callback, UserData userData) {
    if (flightLink == nullptr) {
        if (callback != nullptr) callback(Err::AllocMemoryFailed, userData);
        return;
    }
    uint8_t record[18];
    encode(homeLocation, record);
    // setHomePointAckDecoder reads the slot back as a UserCallBack, the same type that is stored
    // here.
    UCBRetCodeHandler *slot = allocUCBHandler(callback, userData);
    flightLink->sendAsync(CMD::setHomeLocation, record, sizeof record, reinterpret_cast<void *>(setHomePointAckDecoder),
                          slot, kAsyncTryMs, kAsyncRetries);
}

}  // namespace ULKA
}  // namespace KRO
