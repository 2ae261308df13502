/*
 * Builds the USB-flight and simulation settings, turns them into bytes and sends them to the
 * flight controller over the USB ACM route. A make function fills the record, an encode function
 * lays it out at fixed offsets, and the Vehicle's setter sends the bytes and reads the first reply
 * byte as the result. Encoding field by field keeps the wire format apart from how the compiler
 * arranges the records.
 */
#include "vehicle/internal/aircraft_settings.h"

#include <initializer_list>

#include "link/log.h"
#include "link/request.h"
#include "vehicle/internal/wire_bytes.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr uint32_t kSettingTimeoutMs = 1000;
constexpr uint16_t kSettingRetries = 3;
constexpr int kUSBFlightAttempts = 4;
constexpr uint32_t kUSBFlightPauseMs = 1000;
constexpr size_t kReplyBufferSize = 1024;
constexpr uint8_t kSimulationCmdSet = 0x0B;
constexpr uint8_t kSimulationCmdId = 0x04;

double toRadians(double degrees) { return degrees * kPi / 180.0; }

// Packs the low bit of each flag, first flag in bit 0: {0, 1, 1, 1} gives 0x0E. At most eight
// flags fit, since the cast to a byte drops higher ones.
uint8_t bits(std::initializer_list<unsigned> flags) {
    uint8_t byte = 0;
    unsigned bit = 0;
    for (unsigned f : flags) byte = static_cast<uint8_t>(byte | ((f & 1u) << bit++));
    return byte;
}

// Both settings share this header; only set, command and length differ, and dataLen must match the
// bytes handed to sendSync.
T_CmdInfo settingRequest(Linker &linker, uint8_t cmdSet, uint8_t cmdId, uint32_t dataLen) {
    return UlkaRequest_Make(ULKA_ROUTE_USB_ACM, linker.getLocalSenderId(), ULKA_COMMAND_FC_DEVICE_ID, cmdSet, cmdId,
                            dataLen, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
}

}  // namespace

USBCtrlData makeUSBCtrlData(bool enable) {
    USBCtrlData data{};
    data.version = USB_CTRL_VERSION;
    data.cmd = enable ? 1 : 0;
    return data;
}

SimulationData makeSimulationData(bool enable, double latitudeDeg, double longitudeDeg) {
    SimulationData d{};
    d.cmd = enable ? SIMULATION_CMD_START : SIMULATION_CMD_STOP;
    d.rc = 1;
    d.freq = 20;
    d.gps = 20;
    // Degrees come in and radians are stored, so a longitude of 180 becomes about 3.14159.
    d.lon = toRadians(longitudeDeg);
    d.lat = toRadians(latitudeDeg);
    d.height = 0.1;
    d.roll = d.pitch = d.yaw = d.x = d.y = d.z = d.lati = d.longti = 1;
    d.speed_x = d.speed_y = d.speed_z = 1;
    d.duration = d.led_color = d.transform_state = 1;
    return d;
}

std::array<uint8_t, USB_CTRL_DATA_SIZE> encodeUSBCtrlData(const USBCtrlData &data) {
    std::array<uint8_t, USB_CTRL_DATA_SIZE> out{};
    le::write16(out.data(), data.version);
    out[2] = data.cmd;
    return out;
}

std::array<uint8_t, SIMULATION_DATA_SIZE> encodeSimulationData(const SimulationData &d) {
    std::array<uint8_t, SIMULATION_DATA_SIZE> out{};
    out[0] = d.cmd;
    // Bit 0 is rc, bit 1 model and bits 2 to 7 resv; rc 1 with the others 0 gives 0x01.
    out[1] = static_cast<uint8_t>((d.rc & 1u) | ((d.model & 1u) << 1) | ((d.resv & 0x3Fu) << 2));
    out[2] = d.freq;
    out[3] = d.gps;
    // The three doubles fill bytes 4 to 27, longitude before latitude, and the flag bytes follow
    // at 28.
    le::writeF64(out.data() + 4, d.lon);
    le::writeF64(out.data() + 12, d.lat);
    le::writeF64(out.data() + 20, d.height);
    out[28] = bits({d.roll, d.pitch, d.yaw, d.x, d.y, d.z, d.lati, d.longti});
    out[29] = bits({d.speed_x, d.speed_y, d.speed_z, d.acc_x, d.acc_y, d.acc_z, d.p, d.q});
    out[30] = bits({d.r, d.rpm1, d.rpm2, d.rpm3, d.rpm4, d.rpm5, d.rpm6, d.rpm7});
    out[31] = static_cast<uint8_t>(bits({d.rpm8, d.duration, d.led_color, d.transform_state}) | ((d.resv1 & 0x0Fu) << 4));
    le::write32(out.data() + 32, d.reserve);
    return out;
}

// The null test comes first, so a Vehicle without a linker reads as link down.
bool Vehicle::isUSBLinkUp() const { return linker != nullptr && linker->isUSBPlugged(); }

bool Vehicle::setUSBFlightOn(bool enable) {
    // A link that is down counts as success and nothing is sent; callers that need the setting
    // applied must ask isUSBLinkUp first.
    if (!isUSBLinkUp()) return true;
    const auto payload = encodeUSBCtrlData(makeUSBCtrlData(enable));
    for (int attempt = 1; attempt <= kUSBFlightAttempts; ++attempt) {
        ULKA_STATUS("Trying to set usb-connected-flight as [%s]", enable ? "enable" : "disable");
        T_CmdInfo request = settingRequest(*linker, V1ProtocolCMD::fc::usbFlightMode[0],
                                           V1ProtocolCMD::fc::usbFlightMode[1], USB_CTRL_DATA_SIZE);
        T_CmdInfo reply{};
        uint8_t replyData[kReplyBufferSize] = {};
        E_UlkaStat ret = linker->sendSync(&request, payload.data(), &reply, replyData, kSettingTimeoutMs, kSettingRetries);
        // An empty answer carries no result; the cleared buffer must not read as acceptance.
        if (ret == ULKA_STAT_OK && reply.dataLen >= 1 && replyData[0] == 0) {
            ULKA_STATUS("Configure usb-connected-flight successfully.");
            return true;
        }
        // The last attempt returns without the pause, so four attempts sleep at most three times.
        // A refusal is retried just like a failed send.
        if (attempt == kUSBFlightAttempts) {
            ULKA_ERROR("Configure usb-connected-flight failed! Cannot take off !");
            return false;
        }
        UlkaOsal_TaskSleepMs(kUSBFlightPauseMs);
    }
    return false;
}

bool Vehicle::setSimulationOn(bool enable, double latitude, double longitude) {
    if (linker == nullptr) {
        ULKA_ERROR("Caution !!! Simulation setting error!");
        return false;
    }
    const auto payload = encodeSimulationData(makeSimulationData(enable, latitude, longitude));
    T_CmdInfo request = settingRequest(*linker, kSimulationCmdSet, kSimulationCmdId, SIMULATION_DATA_SIZE);
    T_CmdInfo reply{};
    uint8_t replyData[kReplyBufferSize] = {};
    E_UlkaStat ret = linker->sendSync(&request, payload.data(), &reply, replyData, kSettingTimeoutMs, kSettingRetries);
    if (ret != ULKA_STAT_OK) {
        ULKA_ERROR("Caution !!! Simulation setting error!");
        return false;
    }
    // The reply must name the state that was asked for: a SIMULATION_STOPPED answer to a start
    // request falls through to the failure text.
    if (enable && replyData[0] == SIMULATION_STARTED) {
        ULKA_STATUS("Start simulation successfully.");
        return true;
    }
    if (!enable && replyData[0] == SIMULATION_STOPPED) {
        ULKA_STATUS("Stop simulation successfully.");
        return true;
    }
    ULKA_ERROR("%s simulation failed.", enable ? "start" : "stop");
    return false;
}

}  // namespace ULKA
}  // namespace KRO
