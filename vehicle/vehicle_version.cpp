// The version handshake: the request, the reply parser and the sender-id switch.
#include <algorithm>
#include <cstring>
#include <string>

#include "link/log.h"
#include "link/request.h"
#include "vehicle/internal/wire_bytes.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint16_t kVersionRetries = 3;
constexpr uint32_t kAsyncVersionTimeoutMs = 100;
constexpr int kAsyncVersionRetries = 3;
constexpr size_t kReplyBufferSize = 1024;

// Identity text: from byte 2, its zero byte at or before byte 18.
constexpr size_t kIdentityStart = 2;
// Leaves room for at most 16 characters, bytes 2 to 17, which is the size of hw_serial_num.
constexpr size_t kIdentityZeroLast = 18;
// Version text: its zero byte at or before byte 64; nothing beyond is examined.
constexpr size_t kVersionTextLast = 64;
// One less than the size of hwVersion, to keep a place for the terminator.
constexpr size_t kHardwareNameMax = 11;
constexpr size_t kCrcSerialMax = 12;
constexpr size_t kCrcSize = 4;

constexpr uint8_t kKX09SenderId = 202;
constexpr uint8_t kDefaultSenderId = 42;

const char kVersionNotObtained[] =
    "Drone version not obtained! Please do not proceed.\nPossible reasons:\n\tSerial port connection:\n"
    "\t\t* SDK is not enabled, please check Tunedesk2 -> SDK -> [v] Enable API Control.\n"
    "\t\t* Baudrate is not correct, please double-check from Tunedesk2 -> SDK -> baudrate.\n"
    "\t\t* TX and RX pins are inverted.\n\t\t* Serial port is occupied by another program.\n"
    "\t\t* Permission required. Please do 'sudo usermod -a -G dialout $USER' (you do not need to replace "
    "$USER with your username). Then logout and login again\n";

// A log message holds at most this many characters.
constexpr size_t kLogMessageLimit = 298;

// The hint is longer than one log message, and its last lines (a port held by another program,
// the serial-port permission) are the ones most often needed: it goes out whole, as consecutive
// ERRORLOG lines split at its line ends.
void logVersionNotObtained(const char *func, int line) {
    Log &log = Singleton<Log>::instance();
    const std::string text = kVersionNotObtained;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.size(), start + kLogMessageLimit);
        if (end < text.size()) {
            const size_t cut = text.rfind('\n', end - 1);
            // Cuts just after the last line end in the window, or at the full 298 characters if
            // there is none. The test against start matters: rfind can return a line end of an
            // earlier piece, and cutting there would stop the loop from advancing.
            if (cut != std::string::npos && cut >= start) end = cut + 1;
        }
        // The text goes through "%s" so that it is not itself read as a format. The function and
        // line are the caller's.
        log.title(static_cast<int>(log.getErrorLogState()), "ERRORLOG", func, line)
            .print("%s", text.substr(start, end - start).c_str());
        start = end;
    }
}

// Reads bytes of the reply while they lie within both the reply and the version text's bound.
class BoundedReader {
public:
    // The end is the smaller of the reply length and 65: a 100-byte reply is read up to index 64,
    // a 40-byte one up to index 39. The data is borrowed and must outlive the reader.
    BoundedReader(const uint8_t *data, size_t len) : m_data(data), m_end(std::min(len, kVersionTextLast + 1)) {}
    bool next(size_t &pos, uint8_t &c) const {
        if (pos >= m_end) return false;
        c = m_data[pos++];
        return true;
    }

private:
    const uint8_t *m_data;
    size_t m_end;
};

// Keeps the low byte of each part, so 300 is packed as 44.
FirmWare pack(const uint32_t n[4]) {
    return Version::FW(static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1]), static_cast<uint8_t>(n[2]),
                       static_cast<uint8_t>(n[3]));
}

// Both handshake paths call this after a successful parse; a failed one leaves the sender id as it
// was.
void switchSenderId(Vehicle &vehicle) {
    if (vehicle.linker != nullptr) vehicle.linker->setSenderId(vehicle.isKX09() ? kKX09SenderId : kDefaultSenderId);
}

// Both arrays must have the same size. The last byte is overwritten, so a serial number that fills
// all 16 bytes keeps 15 characters in the copy.
template <size_t N>
void copyTerminated(char (&dst)[N], const char (&src)[N]) {
    std::memcpy(dst, src, N);
    dst[N - 1] = '\0';
}

}  // namespace

bool Vehicle::parseDroneVersionInfo(Version::VersionData &out, const uint8_t *ackData, size_t len) {
    if (ackData == nullptr || len < kIdentityStart) return false;
    Version::VersionData v{};
    v.version_ack = le::read16(ackData);

    size_t idEnd = kIdentityStart;
    while (idEnd < len && idEnd <= kIdentityZeroLast && ackData[idEnd] != 0) ++idEnd;
    // Without a zero byte inside both limits there is no telling where the identity ends and the
    // text starts.
    if (idEnd >= len || idEnd > kIdentityZeroLast) return false;
    const size_t idLen = idEnd - kIdentityStart;
    const uint8_t *identity = ackData + kIdentityStart;

    const size_t textStart = idEnd + 1;
    if (textStart < len) {
        // Bounded by the field and by what is left of the reply. A longer text fills all 32 bytes
        // without a terminator, which copyTerminated() supplies later.
        std::memcpy(v.version_name, ackData + textStart, std::min(sizeof v.version_name, len - textStart));
    }

    const BoundedReader reader(ackData, len);
    size_t pos = textStart;
    uint8_t c = 0;
    for (int blank = 0; blank < 2; ++blank) {
        do {
            if (!reader.next(pos, c)) return false;
        } while (c != ' ');
    }
    size_t hwLen = 0;
    for (;;) {
        if (!reader.next(pos, c)) return false;
        if (c == '-') break;
        // Refuses a twelfth character before it can take the terminator's place.
        if (hwLen == kHardwareNameMax) return false;
        v.hwVersion[hwLen++] = static_cast<char>(c);
    }
    v.hwVersion[hwLen] = '\0';

    // Characters accumulate without a digit test, as the aircraft's own parser does; unsigned
    // arithmetic keeps a long run of them from overflowing, and only the low byte is packed.
    uint32_t number[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const uint8_t end = k < 3 ? '.' : '\0';
        for (;;) {
            if (!reader.next(pos, c)) return false;
            if (c == end) break;
            number[k] = number[k] * 10u + static_cast<uint32_t>(static_cast<int>(c) - '0');
        }
    }

    v.fwVersion = pack(number);
    if (std::strcmp(v.hwVersion, Version::KX04) == 0) {
        number[2] *= 10u;
        v.fwVersion = pack(number);
    }
    if (v.fwVersion == Version::FW(3, 2, 10, 0)) {
        number[2] *= 10u;
        v.fwVersion = pack(number);
    }

    if (v.fwVersion < Version::FW(3, 2, 0, 0)) {
        uint8_t crc[kCrcSize] = {};
        std::memcpy(crc, identity, std::min(kCrcSize, len - kIdentityStart));
        v.version_crc = le::read32(crc);
        const size_t serialLen = idLen > kCrcSize ? idLen - kCrcSize : 0;
        if (serialLen > kCrcSerialMax) return false;
        std::memcpy(v.hw_serial_num, identity + kCrcSize, serialLen);
    } else {
        v.version_crc = 0;
        std::memcpy(v.hw_serial_num, identity, idLen);
    }

    // The precision of 16 bounds the print, as a full-length serial number has no terminator.
    if (v.fwVersion > Version::FW(3, 1, 0, 0)) ULKA_STATUS("Device Serial No. = %.16s", v.hw_serial_num);
    ULKA_STATUS("Firmware = %d.%d.%d.%d", static_cast<int32_t>(number[0]), static_cast<int32_t>(number[1]),
                static_cast<int32_t>(number[2]), static_cast<int32_t>(number[3]));
    if (v.fwVersion < Version::FW(3, 2, 0, 0)) ULKA_STATUS("Version CRC = 0x%X", v.version_crc);

    out = v;
    return true;
}

// Blocks until a reply or the last timeout, then returns a copy of droneVersionACK. The code is
// preset to NO_RESPONSE_ERROR; since a failed parse leaves versionData alone, that value is what a
// failure reports, together with firmware 0.
ACK::DroneVersion Vehicle::getDroneVersion(uint32_t timeout) {
    droneVersionACK.ack.info.cmd_set = OpenProtocolCMD::CMDSet::Basic::getVersion[0];
    droneVersionACK.ack.info.cmd_id = OpenProtocolCMD::CMDSet::Basic::getVersion[1];
    versionData.version_ack = ErrorCode::CommonACK::NO_RESPONSE_ERROR;
    versionData.version_crc = 0;
    versionData.version_name[0] = '\0';

    T_CmdInfo request = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 0, 0, OpenProtocolCMD::CMDSet::Basic::getVersion[0],
                                         OpenProtocolCMD::CMDSet::Basic::getVersion[1], 1,
                                         ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    const uint8_t data = 0;
    T_CmdInfo reply{};
    uint8_t replyData[kReplyBufferSize] = {};
    // Splits the caller's time over three tries: 1000 gives 333 for one try. The floor of 3 keeps
    // a timeout of 0 to 2 from becoming a zero wait.
    const uint32_t perTry = std::max<uint32_t>(timeout, 3) / 3;

    // Starts as an error so that a null linker takes the failure branch.
    E_UlkaStat ret = ULKA_STAT_ERR_PARAM;
    if (linker != nullptr) ret = linker->sendSync(&request, &data, &reply, replyData, perTry, kVersionRetries);

    if (ret == ULKA_STAT_OK &&
        parseDroneVersionInfo(versionData, replyData, std::min<size_t>(reply.dataLen, sizeof replyData))) {
        ACK::ErrorCode code = droneVersionACK.ack;
        code.data = versionData.version_ack;
        // A reply that refuses authorization still carried a readable version, so the handshake
        // counts as a success. The raw code stays in version_ack.
        if (ACK::getError(code) && code.data == ErrorCode::CommonACK::NO_AUTHORIZATION_ERROR) {
            code.data = ErrorCode::CommonACK::SUCCESS;
        }
        droneVersionACK.ack.data = code.data;
        droneVersionACK.data.version_ack = versionData.version_ack;
        droneVersionACK.data.version_crc = versionData.version_crc;
        droneVersionACK.data.fwVersion = versionData.fwVersion;
        copyTerminated(droneVersionACK.data.version_name, versionData.version_name);
        copyTerminated(droneVersionACK.data.hwVersion, versionData.hwVersion);
        copyTerminated(droneVersionACK.data.hw_serial_num, versionData.hw_serial_num);
        switchSenderId(*this);
    } else {
        logVersionNotObtained(__FUNCTION__, __LINE__);
        droneVersionACK.ack.data = versionData.version_ack;
        versionData.fwVersion = 0;
        droneVersionACK.data.fwVersion = 0;
    }
    return droneVersionACK;
}

// Returns at once; the result arrives through a callback. A callback given by the caller replaces
// getDroneVersionCallback, so the parsing, the filling of versionData and the sender-id switch
// done there do not run by themselves. Without a legacy linker the hint is logged and the callback
// is not called.
void Vehicle::getDroneVersion(VehicleCallBack callback, UserData userData) {
    versionData.version_ack = ErrorCode::CommonACK::NO_RESPONSE_ERROR;
    versionData.version_crc = 0;
    versionData.version_name[0] = '\0';
    versionData.fwVersion = 0;
    if (legacyLinker == nullptr) {
        logVersionNotObtained(__FUNCTION__, __LINE__);
        return;
    }
    uint8_t data = 0;
    if (callback != nullptr) {
        legacyLinker->sendAsync(OpenProtocolCMD::CMDSet::Basic::getVersion, &data, sizeof data,
                                kAsyncVersionTimeoutMs, kAsyncVersionRetries, callback, userData);
    } else {
        legacyLinker->sendAsync(OpenProtocolCMD::CMDSet::Basic::getVersion, &data, sizeof data,
                                kAsyncVersionTimeoutMs, kAsyncVersionRetries, getDroneVersionCallback, nullptr);
    }
}

void Vehicle::getDroneVersionCallback(Vehicle *vehicle, RecvContainer recvFrame, UserData userData) {
    (void)userData;
    if (vehicle == nullptr) return;
    // The comparison comes before the subtraction, which could otherwise wrap to a huge length. A
    // frame with no payload gives 0, which the parser refuses.
    const size_t payloadLen = recvFrame.recvInfo.len > ACK::ENTRY_LENGTH_BASE
                                  ? std::min<size_t>(recvFrame.recvInfo.len - ACK::ENTRY_LENGTH_BASE,
                                                     ACK::MAX_RECV_DATA_SIZE)
                                  : 0;
    if (!vehicle->parseDroneVersionInfo(vehicle->versionData, recvFrame.recvData.raw_ack_array, payloadLen)) {
        logVersionNotObtained(__FUNCTION__, __LINE__);
        vehicle->versionData.fwVersion = 0;
        return;
    }
    const Version::VersionData &v = vehicle->versionData;
    if (v.fwVersion > Version::FW(3, 1, 0, 0)) ULKA_STATUS("Device Serial No. = %.16s\n", v.hw_serial_num);
    ULKA_STATUS("Hardware = %.12s\n", v.hwVersion);
    ULKA_STATUS("Firmware = %X\n", v.fwVersion);
    if (v.fwVersion < Version::FW(3, 2, 0, 0)) ULKA_STATUS("Version CRC = 0x%X\n", v.version_crc);
    switchSenderId(*vehicle);
}

// Judges the adjusted code in ack, so an aircraft that answers with the authorization error still
// passes.
bool Vehicle::initVersion() {
    ACK::DroneVersion version = getDroneVersion(static_cast<uint32_t>(wait_timeout));
    return ACK::getError(version.ack) == ACK::SUCCESS;
}

}  // namespace ULKA
}  // namespace KRO
