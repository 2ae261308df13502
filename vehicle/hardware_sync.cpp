/*
 * Turns timing pushes from the flight controller into stores that hold the latest value of each
 * kind, and sends the request that starts the pulse. A push enters through storeOwnPush or
 * pollNemaDatacallback, writeData sorts it by command id, and writeNMEA sorts the text pushes
 * again by their first characters. Stores are filled and flags raised under storeLock, and the
 * getters copy and lower the flag under that same lock. The vehicle's legacy link must exist
 * before construction, because bindPush registers on it at once and does not retry later.
 */
#include "vehicle/hardware_sync.h"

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

// Element 1 of a command's byte array is its id, which is what the bindings and writeData's
// comparisons use.
typedef OpenProtocolCMD::CMDSet::HardwareSync HwCmd;

// Text pushes end in 4 bytes that are not part of the sentence.
constexpr size_t kTextTrailerSize = 4;
// A dollar sign and five letters, as in "$GPGSA". writeNMEA cuts exactly this many characters and
// compares for equality, so a sentence prefix of another length would never match.
constexpr size_t kPrefixSize = 6;

bool startsWith(const std::string &text, const char *prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && text.compare(0, n, prefix) == 0;
}

}  // namespace

HardwareSync::HardwareSync(Vehicle *vehiclePtr)
    : ppsNMEAHandler{nullptr, nullptr},
      ppsUTCTimeHandler{nullptr, nullptr},
      ppsUTCFCTimeHandler{nullptr, nullptr},
      ppsSourceHandler{nullptr, nullptr},
      vehicle(vehiclePtr),
      fcTimeInUTC{0, 0, 0},
      ppsSourceType(INTERNAL_GPS),
      GPGSAFlag(false),
      GPRMCFlag(false),
      GNGSAFlag(false),
      GNRMCFlag(false),
      UTCFlag(false),
      fcTimeFlag(false),
      ppsSourceFlag(false) {
    // The sentences reach this object through its own pointer: the vehicle's pointer to it is
    // set only after construction, while pushes may already arrive on the receive task.
    subscribeNMEAMsgs(storeOwnPush, this);
}

// Works on `self` and ignores the vehicle argument, so it can store pushes before
// vehicle->hardSync is set.
void HardwareSync::storeOwnPush(Vehicle *, RecvContainer recvFrame, UserData self) {
    if (self != nullptr) {
        static_cast<HardwareSync *>(self)->writeData(recvFrame.recvInfo.cmd_id, recvFrame);
    }
}

HardwareSync::~HardwareSync() { unbindAll(); }

void HardwareSync::unbindAll() {
    // No push may reach the stores once this object goes away.
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    // Without a link there is nothing to unbind, so destruction stays quiet here, where bindPush
    // would log an error for each of the seven ids.
    if (legacy == nullptr) {
        return;
    }
    const uint8_t *cmds[] = {HwCmd::ppsNMEAGPSGSA, HwCmd::ppsNMEAGPSRMC, HwCmd::ppsNMEARTKGSA, HwCmd::ppsNMEARTKRMC,
                             HwCmd::ppsUTCTime,    HwCmd::ppsUTCFCTimeRef, HwCmd::ppsSource};
    for (const uint8_t *cmd : cmds) {
        bindPush(cmd[1], nullptr, nullptr);
    }
}

// Registers the callback under the hardware sync set for one command id; a null callback is how
// the unsubscribe methods and unbindAll detach a push. With no link the request is logged and
// dropped, not kept for later.
void HardwareSync::bindPush(uint8_t cmdID, VehicleCallBack cb, void *userData) {
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    if (legacy == nullptr) {
        ULKA_ERROR("No link to bind push {0x%02X, 0x%02X} on.", OpenProtocolCMD::CMDSet::hardwareSync, cmdID);
        return;
    }
    VehicleCallBack callback = cb;
    UserData data = userData;
    legacy->registerCMDCallback(OpenProtocolCMD::CMDSet::hardwareSync, cmdID, callback, data);
}

void HardwareSync::setSyncFreq(uint32_t freqInHz, uint16_t tag) {
    SyncSettings settings;
    settings.freq = freqInHz;
    settings.tag = tag;
    startSync(settings);
}

void HardwareSync::startSync(SyncSettings &data) {
    LegacyLinker *legacy = vehicle != nullptr ? vehicle->legacyLinker : nullptr;
    if (legacy == nullptr) {
        ULKA_ERROR("No link to start the synchronisation pulse on.");
        return;
    }
    // The record is written field by field: the rate fills bytes 0 to 3 and the tag bytes 4 and 5,
    // which makes the six bytes of SyncSettings.
    uint8_t wire[sizeof(SyncSettings)];
    UlkaLe_Put32(wire, data.freq);
    UlkaLe_Put16(wire + 4, data.tag);
    legacy->send(HwCmd::broadcast, wire, sizeof(wire));
}

// One callback serves four pushes and can tell them apart by recvInfo.cmd_id. It goes onto the
// same ids the constructor bound to storeOwnPush, so a caller who still wants the getters fed can
// pass pollNemaDatacallback, or call writeData from its own callback.
void HardwareSync::subscribeNMEAMsgs(VehicleCallBack cb, void *userData) {
    if (cb == nullptr) {
        return;
    }
    ppsNMEAHandler = {cb, userData};
    bindPush(HwCmd::ppsNMEAGPSGSA[1], cb, userData);
    bindPush(HwCmd::ppsNMEAGPSRMC[1], cb, userData);
    bindPush(HwCmd::ppsNMEARTKGSA[1], cb, userData);
    bindPush(HwCmd::ppsNMEARTKRMC[1], cb, userData);
}

// This also detaches the binding made by the constructor. A value already flagged as new can still
// be fetched once afterwards.
void HardwareSync::unsubscribeNMEAMsgs() {
    ppsNMEAHandler = {nullptr, nullptr};
    bindPush(HwCmd::ppsNMEAGPSGSA[1], nullptr, nullptr);
    bindPush(HwCmd::ppsNMEAGPSRMC[1], nullptr, nullptr);
    bindPush(HwCmd::ppsNMEARTKGSA[1], nullptr, nullptr);
    bindPush(HwCmd::ppsNMEARTKRMC[1], nullptr, nullptr);
}

void HardwareSync::subscribeUTCTime(VehicleCallBack cb, void *userData) {
    if (cb == nullptr) {
        return;
    }
    ppsUTCTimeHandler = {cb, userData};
    bindPush(HwCmd::ppsUTCTime[1], cb, userData);
}

void HardwareSync::unsubscribeUTCTime() {
    ppsUTCTimeHandler = {nullptr, nullptr};
    bindPush(HwCmd::ppsUTCTime[1], nullptr, nullptr);
}

void HardwareSync::subscribeFCTimeInUTCRef(VehicleCallBack cb, void *userData) {
    if (cb == nullptr) {
        return;
    }
    ppsUTCFCTimeHandler = {cb, userData};
    bindPush(HwCmd::ppsUTCFCTimeRef[1], cb, userData);
}

void HardwareSync::unsubscribeFCTimeInUTCRef() {
    ppsUTCFCTimeHandler = {nullptr, nullptr};
    bindPush(HwCmd::ppsUTCFCTimeRef[1], nullptr, nullptr);
}

void HardwareSync::subscribePPSSource(VehicleCallBack cb, void *userData) {
    if (cb == nullptr) {
        return;
    }
    ppsSourceHandler = {cb, userData};
    bindPush(HwCmd::ppsSource[1], cb, userData);
}

void HardwareSync::unsubscribePPSSource() {
    ppsSourceHandler = {nullptr, nullptr};
    bindPush(HwCmd::ppsSource[1], nullptr, nullptr);
}

// Finds the stores through the vehicle, so a push that comes before hardSync is set is dropped.
// The user data is not used.
void HardwareSync::pollNemaDatacallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData) {
    if (vehiclePtr == nullptr || vehiclePtr->hardSync == nullptr) {
        return;
    }
    vehiclePtr->hardSync->writeData(recvFrame.recvInfo.cmd_id, recvFrame);
}

void HardwareSync::writeData(uint8_t cmdID, const RecvContainer &recvContainer) {
    const size_t received = receivedDataLength(recvContainer);
    const uint8_t *data = recvContainer.recvData.raw_ack_array;

    // The range test relies on the four sentence ids and the UTC text id being consecutive. Which
    // sentence it is gets decided from the text, not from the id.
    if (cmdID >= HwCmd::ppsNMEAGPSGSA[1] && cmdID <= HwCmd::ppsUTCTime[1]) {
        const size_t sent = recvContainer.recvInfo.len > ACK::ENTRY_LENGTH_BASE
                                ? static_cast<size_t>(recvContainer.recvInfo.len - ACK::ENTRY_LENGTH_BASE)
                                : 0;
        if (sent < kTextTrailerSize) {
            ULKA_ERROR("Sentence push of %d bytes is shorter than its trailer, dropped.", static_cast<int>(sent));
            return;
        }
        // A text longer than the container keeps only what the container holds.
        size_t textLen = sent - kTextTrailerSize;
        // For example, 70 bytes sent give 66 characters of text. If the container holds only 60,
        // the text is cut to 60; if it holds all 70, the trailer is still left out.
        if (textLen > received) {
            textLen = received;
        }
        writeNMEA(std::string(reinterpret_cast<const char *>(data), textLen));
    } else if (cmdID == HwCmd::ppsUTCFCTimeRef[1]) {
        if (received < sizeof(ACK::FCTimeInUTC)) {
            ULKA_ERROR("Time reference push of %d bytes is shorter than its record, dropped.",
                       static_cast<int>(received));
            return;
        }
        // Decoded into a local first, so the lock is held only for the assignment and the flag.
        ACK::FCTimeInUTC value;
        value.fc_timestamp_us = UlkaLe_Get32(data);
        value.utc_yymmdd = UlkaLe_Get32(data + 4);
        value.utc_hhmmss = UlkaLe_Get32(data + 8);
        std::lock_guard<std::mutex> guard(storeLock);
        fcTimeInUTC = value;
        setDataFlag(fcTimeFlag, true);
    } else if (cmdID == HwCmd::ppsSource[1]) {
        if (received < 1) {
            ULKA_ERROR("Pulse source push without its byte, dropped.");
            return;
        }
        std::lock_guard<std::mutex> guard(storeLock);
        ppsSourceType = static_cast<PPSSource>(data[0]);
        setDataFlag(ppsSourceFlag, true);
    } else {
        ULKA_ERROR("Unable to recognize this cmd ID\n");
    }
}

// The time is taken before the lock, so waiting for a reader does not shift it. Sentence, counter
// and time change together under the lock. A null flag stores the sentence without announcing it.
void HardwareSync::storeNMEA(NMEAData &store, const std::string &nmea, HWSyncDataFlag *flag) {
    RecvTimeMsg now;
    recordRecvTimeMsg(now);
    std::lock_guard<std::mutex> guard(storeLock);
    store.sentence = nmea;
    store.seq += 1;
    store.timestamp = now;
    if (flag != nullptr) {
        setDataFlag(*flag, true);
    }
}

// Text that matches no known prefix is dropped without a log entry.
void HardwareSync::writeNMEA(const std::string &nmea) {
    if (nmea.size() >= kPrefixSize) {
        const std::string prefix = nmea.substr(0, kPrefixSize);
        if (prefix == "$GPGSA") {
            storeNMEA(GPGSAData, nmea, &GPGSAFlag);
            return;
        }
        if (prefix == "$GPRMC") {
            storeNMEA(GPRMCData, nmea, &GPRMCFlag);
            return;
        }
        if (prefix == "$GNRMC") {
            storeNMEA(GNRMCData, nmea, &GNRMCFlag);
            return;
        }
        if (prefix == "$GNGSA") {
            // The receiver system id sits four characters before the end: "...,<id>*hh".
            const char system = nmea[nmea.size() - 4];
            if (system < '1' || system > '4') {
                ULKA_DEBUG("GNGSA sentence of unknown system '%c' ignored.", system);
                return;
            }
            // System '1' goes to slot 0 and '4' to slot 3, which is BEIDOU. The range check above
            // keeps the index inside the four slots.
            const int index = system - '1';
            // The flag announces a complete set, so only the last system's sentence sets it.
            storeNMEA(GNGSAData.Satellite[index], nmea, index == BEIDOU ? &GNGSAFlag : nullptr);
            return;
        }
    }
    // Outside the length check on purpose: a text of three to five characters can still start with
    // "UTC".
    if (startsWith(nmea, "UTC")) {
        storeNMEA(UTCData, nmea, &UTCFlag);
    }
}

// The flag is tested, the store copied and the flag cleared under the store lock, so a value
// that arrives meanwhile is neither torn nor lost: it is handed out by the next call.
template <typename T>
bool HardwareSync::takeOnce(HWSyncDataFlag &flag, const T &store, T &out) {
    std::lock_guard<std::mutex> guard(storeLock);
    if (!getDataFlag(flag)) {
        return false;
    }
    out = store;
    setDataFlag(flag, false);
    return true;
}

bool HardwareSync::getUTCTime(NMEAData &utcData) { return takeOnce(UTCFlag, UTCData, utcData); }

bool HardwareSync::getGNRMCMsg(NMEAData &nmea) { return takeOnce(GNRMCFlag, GNRMCData, nmea); }

// Follows the same steps as takeOnce. All four slots are copied under one lock; a system not heard
// so far has an empty sentence and seq 0.
bool HardwareSync::getGNGSAMsg(GNGSAPackage &gngsa) {
    std::lock_guard<std::mutex> guard(storeLock);
    if (!GNGSAFlag.load(std::memory_order_seq_cst)) {
        return false;
    }
    gngsa = GNGSAData;
    setDataFlag(GNGSAFlag, false);
    return true;
}

bool HardwareSync::getFCTimeInUTCRef(ACK::FCTimeInUTC &utcTimeData) {
    return takeOnce(fcTimeFlag, fcTimeInUTC, utcTimeData);
}

bool HardwareSync::getPPSSource(PPSSource &source) { return takeOnce(ppsSourceFlag, ppsSourceType, source); }

// The release store pairs with the acquire load in getDataFlag. Inside this class the store lock
// already orders flag and data, so the lock must stay even though the flags are atomic.
void HardwareSync::setDataFlag(HWSyncDataFlag &flag, bool value) { flag.store(value, std::memory_order_release); }

bool HardwareSync::getDataFlag(const HWSyncDataFlag &flag) { return flag.load(std::memory_order_acquire); }

// A failed clock read gives zero instead of leaving the fields unset. The real-time clock can be
// set backwards, so use seq, not the timestamp, to order values.
void HardwareSync::recordRecvTimeMsg(RecvTimeMsg &recvTime) {
    if (clock_gettime(CLOCK_REALTIME, &recvTime) != 0) {
        recvTime.tv_sec = 0;
        recvTime.tv_nsec = 0;
    }
}

}  // namespace ULKA
}  // namespace KRO
