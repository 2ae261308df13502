/*
 * Judges reply codes and logs their names. getError picks the success code by command set, command
 * and, for tasks, firmware, and returns false for success. getErrorCodeMessage logs the caller's
 * name and passes the reply by command set to a function that may look the code up in a text
 * table; the control set is split once more by command. Each lookup builds its map afresh from a
 * constant table, so the functions share no changing state and need no order of calls.
 */
#include "vehicle/ack.h"

#include "vehicle/command_set.h"
#include "link/log.h"

namespace KRO {
namespace ULKA {
namespace ACK {

namespace {

typedef ::KRO::ULKA::ErrorCode Codes;
typedef OpenProtocolCMD::CMDSet Set;

// The reference to a two-byte array fixes the size at compile time: cmd[0] is the set and cmd[1]
// the command within it.
bool isCommand(const ErrorCode &ack, const uint8_t (&cmd)[2]) {
    return ack.info.cmd_set == cmd[0] && ack.info.cmd_id == cmd[1];
}

// Firmware whose task replies use the older success code.
constexpr FirmWare kLegacyTaskFirmware = Version::FW(3, 2, 15, 62);
constexpr FirmWare kKX04TaskFirmware = Version::FW(3, 1, 10, 0);
// Firmware on which a mode error means the stick must be in F, not P.
constexpr FirmWare kModeFFirmwareA = Version::FW(3, 1, 10, 0);
constexpr FirmWare kModeFFirmwareB = Version::FW(3, 1, 100, 0);

}  // namespace

// The map holds the text pointers, not copies, so the texts must outlive it. A count of 0 gives an
// empty map, in which every code is unknown.
ErrorCodeMapType createErrorCodeMap(const ErrorCodeTextPair *rows, size_t count) {
    ErrorCodeMapType map;
    for (size_t i = 0; i < count; ++i) {
        map.emplace(rows[i].first, rows[i].second);  // emplace keeps the first pair of a code
    }
    return map;
}

ErrorCodeMapType createCommonErrorCodeMap() { return createErrorCodeMap(commonErrorCodeData, commonErrorCodeDataCount); }
ErrorCodeMapType createSubscribeErrorCodeMap() {
    return createErrorCodeMap(subscribeErrorCodeData, subscribeErrorCodeDataCount);
}
ErrorCodeMapType createSetControlErrorCodeMap() {
    return createErrorCodeMap(setControlErrorCodeData, setControlErrorCodeDataCount);
}
ErrorCodeMapType createMissionErrorCodeMap() { return createErrorCodeMap(missionErrorCodeData, missionErrorCodeDataCount); }
ErrorCodeMapType createMFIOErrorCodeMap() { return createErrorCodeMap(mfioErrorCodeData, mfioErrorCodeDataCount); }
ErrorCodeMapType createTaskErrorCodeMap() { return createErrorCodeMap(taskErrorCodeData, taskErrorCodeDataCount); }
ErrorCodeMapType createLegacyTaskErrorCodeMap() {
    return createErrorCodeMap(legacyTaskErrorCodeData, legacyTaskErrorCodeDataCount);
}
ErrorCodeMapType createSetArmErrorCodeMap() { return createErrorCodeMap(setArmErrorCodeData, setArmErrorCodeDataCount); }

// Tests run from top to bottom and the first match decides, so a rule for one command must stand
// above the rule for its whole set. A reply that matches none counts as FAIL. Mind the sense:
// SUCCESS is false, so the result answers "is there an error".
bool getError(ErrorCode ack) {
    const uint32_t code = ack.data;
    const uint8_t set = ack.info.cmd_set;

    if (set == Set::basic) {
        return code == Codes::CommonACK::SUCCESS ? SUCCESS : FAIL;
    }
    if (set == Set::broadcast) {
        return FAIL;
    }
    // Both taking and giving up control count as success, so a caller who needs to know which one
    // happened must look at the code itself.
    if (isCommand(ack, Set::Control::setControl)) {
        return (code == Codes::ControlACK::SetControl::RELEASE_CONTROL_SUCCESS ||
                code == Codes::ControlACK::SetControl::OBTAIN_CONTROL_SUCCESS)
                   ? SUCCESS
                   : FAIL;
    }
    if (isCommand(ack, Set::Control::setArm)) {
        return code == Codes::ControlACK::SetArm::SUCCESS ? SUCCESS : FAIL;
    }
    if (isCommand(ack, Set::Control::control)) {
        return FAIL;
    }
    if (isCommand(ack, Set::Control::task)) {
        if (ack.info.version == kLegacyTaskFirmware || ack.info.version == kKX04TaskFirmware) {
            return code == Codes::ControlACK::LegacyTask::SUCCESS ? SUCCESS : FAIL;
        }
        return code == Codes::ControlACK::Task::SUCCESS ? SUCCESS : FAIL;
    }
    if (isCommand(ack, Set::Control::killSwitch)) {
        return code == Codes::ControlACK::KillSwitch::SUCCESS ? SUCCESS : FAIL;
    }
    if (set == Set::mission) {
        return code == Codes::MissionACK::Common::SUCCESS ? SUCCESS : FAIL;
    }
    if (set == Set::hardwareSync || set == Set::virtualRC) {
        return FAIL;
    }
    // Must come before the general subscribe test, which accepts only SubscribeACK::SUCCESS and
    // would judge a pause or resume by that code.
    if (isCommand(ack, Set::Subscribe::pauseResume)) {
        return (code == Codes::SubscribeACK::PAUSED || code == Codes::SubscribeACK::RESUMED) ? SUCCESS : FAIL;
    }
    if (set == Set::subscribe) {
        return code == Codes::SubscribeACK::SUCCESS ? SUCCESS : FAIL;
    }
    // This command has its own success constant, so it is tested before the rest of the mfio set,
    // which is judged by the one for init.
    if (isCommand(ack, Set::MFIO::get)) {
        return code == Codes::MFIOACK::get::SUCCESS ? SUCCESS : FAIL;
    }
    if (set == Set::mfio) {
        return code == Codes::MFIOACK::init::SUCCESS ? SUCCESS : FAIL;
    }
    return FAIL;
}

void getErrorCodeMessage(ErrorCode ack, const char *func) {
    // A null name logs an empty text, and passing the name through "%s" keeps a percent sign in it
    // from being taken as a format.
    ULKA_STATUS("%s", func != nullptr ? func : "");
    switch (ack.info.cmd_set) {
        case Set::control:
            getCMDSetControlMSG(ack);
            break;
        case Set::broadcast:
            getSetBroadcastMSG(ack);
            break;
        case Set::mission:
            getCMDSetMissionMSG(ack);
            break;
        case Set::hardwareSync:
            getCMDSetSyncMSG(ack);
            break;
        case Set::virtualRC:
            getCMDSetVirtualRCMSG(ack);
            break;
        case Set::mfio:
            getCMDSetMFIOMSG(ack);
            break;
        case Set::subscribe:
            getCMDSetSubscribeMSG(ack);
            break;
        default:  // set 0x00 and every set without a table of its own
            getCommonErrorCodeMessage(ack);
            break;
    }
}

void getCommonErrorCodeMessage(ErrorCode ack) {
    const uint32_t code = ack.data;  // by value: the record is packed
    const ErrorCodeMapType map = createCommonErrorCodeMap();
    const auto it = map.find(code);
    if (it != map.end()) {
        ULKA_ERROR("%s", it->second);
    } else {
        ULKA_ERROR("UNKNOWN_ACK_ERROR_CODE\n");
    }
}

// A control command outside these four, killSwitch for one, logs nothing beyond the caller's name.
void getCMDSetControlMSG(ErrorCode ack) {
    if (isCommand(ack, Set::Control::setControl)) {
        // Only the low byte of the code is looked up, so 0x0102 is read as 0x02.
        getCMDIDSetControlMSG(static_cast<uint8_t>(ack.data & 0xFF), ack.info.version);
    } else if (isCommand(ack, Set::Control::control)) {
        getCMDIDControlMSG(ack);
    } else if (isCommand(ack, Set::Control::task)) {
        getCMDIDTaskMSG(ack);
    } else if (isCommand(ack, Set::Control::setArm)) {
        getCMDIDSetArmMSG(ack);
    }
}

// Broadcast, hardware-sync and virtual-RC replies have no texts: the caller's name is all.
void getSetBroadcastMSG(ErrorCode) {}
void getCMDSetSyncMSG(ErrorCode) {}
void getCMDSetVirtualRCMSG(ErrorCode) {}

void getCMDSetMissionMSG(ErrorCode ack) {
    const uint32_t code = ack.data;
    const ErrorCodeMapType map = createMissionErrorCodeMap();
    const auto it = map.find(code);
    if (it != map.end()) {
        ULKA_STATUS("%s", it->second);
    } else {
        ULKA_STATUS("UNKNOWN_MISSION_ACK_ERROR_CODE\n");
    }
}

void getCMDSetMFIOMSG(ErrorCode ack) {
    const uint32_t code = ack.data;
    const ErrorCodeMapType map = createMFIOErrorCodeMap();
    const auto it = map.find(code);
    if (it != map.end()) {
        ULKA_STATUS("%s", it->second);
    } else {
        ULKA_STATUS("MFIO_UNKNOWN_ERROR\n");
    }
}

void getCMDSetSubscribeMSG(ErrorCode ack) {
    const uint32_t code = ack.data;
    const ErrorCodeMapType map = createSubscribeErrorCodeMap();
    const auto it = map.find(code);
    if (it != map.end()) {
        ULKA_STATUS("%s", it->second);
    } else {
        ULKA_STATUS("UNKNOWN_SUBSCRIBER_ACK_ERROR_CODE_0x%X\n", static_cast<unsigned>(code));
    }
}

void getCMDIDSetControlMSG(uint8_t ack, uint32_t version) {
    const ErrorCodeMapType map = createSetControlErrorCodeMap();
    const auto it = map.find(ack);
    // An unknown code leaves here, so the mode hint below appears only when the table has a text
    // for the code.
    if (it == map.end()) {
        ULKA_STATUS("UNKNOWN_ACK_ERROR_CODE\n");
        return;
    }
    if (ack == Codes::ControlACK::SetControl::RC_MODE_ERROR) {
        if (version == kModeFFirmwareA || version == kModeFFirmwareB) {
            ULKA_STATUS("RC_NEED_MODE_F\n");
        } else {
            ULKA_STATUS("RC_NEED_MODE_P\n");
        }
    }
    ULKA_STATUS("%s", it->second);
}

// Control, task and arming replies print only the caller's name; their tables exist for callers
// that want the texts.
void getCMDIDControlMSG(ErrorCode) {}
void getCMDIDTaskMSG(ErrorCode) {}
void getCMDIDSetArmMSG(ErrorCode) {}

}  // namespace ACK
}  // namespace ULKA
}  // namespace KRO
