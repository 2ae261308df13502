/*
 * Checks how acknowledgements become text and how they become a success or failure verdict. The
 * text tests go through the static code tables and the maps built from them, the verdict test
 * feeds hand-made replies to ACK::getError, and the message tests capture what
 * ACK::getErrorCodeMessage prints and compare it as parsed log lines. Replies come from the
 * reply() overloads, and tables are looked up by name through table(), so a failing row is
 * reported with the name of its table. The last test pins the byte layout of the acknowledgement
 * records.
 */
#include "vehicle/ack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vehicle/log_capture.h"
#include "vehicle/command_set.h"

using namespace KRO::ULKA;
using ulka_test::LogLine;

namespace {

// The value initialisation zeroes whatever is not set below, such as buf and seqNumber, so a case
// depends only on its arguments. The default version of 0 is what the cases below call an unknown
// version.
ACK::ErrorCode reply(uint8_t set, uint8_t id, uint32_t code, FirmWare version = 0) {
    ACK::ErrorCode ack{};
    ack.info.cmd_set = set;
    ack.info.cmd_id = id;
    ack.info.len = 16;
    ack.info.version = version;
    ack.data = code;
    return ack;
}

// Taking the array by reference to exactly two bytes lets a command constant be passed whole, with
// the set at index 0 and the id at index 1. An array of another length or a bare pointer does not
// compile.
ACK::ErrorCode reply(const uint8_t (&cmd)[2], uint32_t code, FirmWare version = 0) {
    return reply(cmd[0], cmd[1], code, version);
}

std::vector<LogLine> messageLines(const ACK::ErrorCode &ack, const char *func) {
    // The capture has to start before the call and stop after it; text printed outside that span
    // would not reach the parser.
    ulka_test::StdoutCapture capture;
    ACK::getErrorCodeMessage(ack, func);
    return ulka_test::parseLogLines(capture.stop());
}

// A named view of one code table. It owns nothing, and count has to travel with rows because the
// pointer carries no length.
struct Table {
    const char *name;
    const ACK::ErrorCodeTextPair *rows;
    size_t count;
};

// The names are the keys that the cases below use. A new table needs a row here before a case can
// refer to it.
const Table kTables[] = {
    {"common", ACK::commonErrorCodeData, ACK::commonErrorCodeDataCount},
    {"subscribe", ACK::subscribeErrorCodeData, ACK::subscribeErrorCodeDataCount},
    {"setControl", ACK::setControlErrorCodeData, ACK::setControlErrorCodeDataCount},
    {"mission", ACK::missionErrorCodeData, ACK::missionErrorCodeDataCount},
    {"mfio", ACK::mfioErrorCodeData, ACK::mfioErrorCodeDataCount},
    {"task", ACK::taskErrorCodeData, ACK::taskErrorCodeDataCount},
    {"legacyTask", ACK::legacyTaskErrorCodeData, ACK::legacyTaskErrorCodeDataCount},
    {"setArm", ACK::setArmErrorCodeData, ACK::setArmErrorCodeDataCount},
};

// The returned reference points into kTables, which lives for the whole run, so callers may hold
// on to it.
const Table &table(const std::string &name) {
    for (const Table &t : kTables) {
        if (name == t.name) {
            return t;
        }
    }
    // ADD_FAILURE records the failure and carries on, which a function returning a value needs,
    // since the fatal assertions can only be used in void functions. The first table is then
    // returned just to give the caller a valid reference; the test has already failed.
    ADD_FAILURE() << "no table " << name;
    return kTables[0];
}

}  // namespace

// Pins the size of each table, so a row added or dropped shows up even when no sampled row moves.
TEST(AckTexts, TablesHoldTheirRowCounts) {
    struct Case {
        const char *table;
        size_t rows;
    } cases[] = {{"common", 133}, {"subscribe", 23}, {"setControl", 8}, {"mission", 61},
                 {"mfio", 5},     {"task", 17},      {"legacyTask", 2}, {"setArm", 4}};
    size_t total = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(table(c.table).count, c.rows) << c.table;
        total += table(c.table).count;
    }
    // 133 + 23 + 8 + 61 + 5 + 17 + 2 + 4 = 253. The sum is taken from the tables' own counts, not
    // from the expected ones.
    EXPECT_EQ(total, 253u);
}

// Each case fixes a position, a code and a text, so reordering rows fails here even if the
// resulting map would be the same. Texts are compared byte for byte, including spelling and the
// final line feed: row 20 of mission and row 3 of task are expected without one, while the other
// samples end in one.
TEST(AckTexts, SampledRowsReadExactly) {
    struct Case {
        const char *table;
        size_t index;
        uint32_t code;
        const char *text;
    } cases[] = {
        {"common", 0, 0xFF00, "KEY_ERROR\n"},
        {"common", 4, 0xFFFF, "NO_RESPONSE_ERROR\n"},
        {"common", 5, 0x00, "MOTOR_FAIL_NONE\n"},
        {"common", 34, 0x1F, "MOTOR_FAIL_RESERVED_31\n"},
        {"common", 43, 0x28, "MOTOR_FAIL_RESERVED_40\n"},
        {"common", 44, 0x29, "MOTOR_FAIL_INVALID_SN\n"},
        {"common", 85, 0x52, "MOTOR_FAIL_BATTERY_BOLTAHGE_DIFF_82\n"},
        {"common", 98, 0x5F, "MOTOR_FAIL_ESC_STALL_NEAR_GOUND\n"},
        {"common", 113, 0x6E, "START_MOTOR_FAIL_MOTOR_STARTED\n"},
        {"common", 119, 0x74, "TAKEOFF_HEIGHT_EXCEPTION\n"},
        {"common", 131, 0x87, "KILL_SWITCH_ON\n"},
        {"common", 132, 0xFF, "MOTOR_FAIL_MOTOR_CODE_ERROR\n"},
        {"subscribe", 0, 0x00, "SUBSCRIBER_SUCCESS\n"},
        {"subscribe", 9, 0x09, "SUBSCRIBER_INTERNAL_ERROR_0X09\n"},
        {"subscribe", 20, 0x51, "SUBSCRIBER_VERSION_VERSION_TOO_FAR\n"},
        {"subscribe", 22, 0xFF, "SUBSCRIBER_INTERNAL_ERROR_0XFF\n"},
        {"setControl", 0, 0x00, "RC_MODE_ERROR\n"},
        {"setControl", 7, 0xC9, "IOC_OBTAIN_CONTROL_ERROR\n"},
        {"mission", 0, 0x00, "MISSION_SUCCESS\n"},
        {"mission", 7, 0xCA, "MISSION_BEGGINER_MODE_NOT_SUPPORTED\n"},
        {"mission", 16, 0xD7, "OTHER_MISSION_RUNNING\n"},
        {"mission", 20, 0xDB, "MISSION_INVALID_PARAMETER"},
        {"mission", 27, 0xF2, "MISSION_RRETURN_HOME_IN_PROGRESS\n"},
        {"mission", 31, 0xB0, "FOLLOW_MISSION_TOO_FAR_FROM_YOUR_POSITION_LACK_OF_RADIO_CONNECTION\n"},
        {"mission", 34, 0xA2, "HOTPOINT_MISSION_INVALID_PAREMETER\n"},
        {"mission", 41, 0xC4, "HOTPOINT_MISSION_INVALID_VISION\n"},
        {"mission", 46, 0xE2, "WAYPOINT_MISSION_DISTANCE_OVERFLOW\n"},
        {"mission", 47, 0xE3, "WAYPOINT_MISSION_TIMEOUT\n"},
        {"mission", 56, 0xEC, "MISSION_IN_PROGRESS\n"},
        {"mission", 60, 0xA1, "IOC_MISSION_UNKNOWN_TYPE\n"},
        {"mfio", 0, 0x00, "MFIO_INIT_SUCCESS\n"},
        {"mfio", 1, 0x01, "MFIO_SET_CHANNEL_ERROR\n"},
        {"mfio", 4, 0x04, "MFIO_INIT_PORT_DATA_ERROR\n"},
        {"task", 0, 0x00, "CONTROLLER_TASK_SUCCESS\n"},
        {"task", 3, 0x03, "CONTROLLER_IN_AIR"},
        {"task", 10, 0x0A, "CONTROLLER_INVAILD_COMMAND\n"},
        {"task", 16, 0x16, "CONTROLLER_PACKED_MODE_DATATYPE_NOT_SUPPORTED_\n"},
        {"legacyTask", 0, 0x02, "CONTROLLER_SUCCESS\n"},
        {"legacyTask", 1, 0x01, "CONTROLLER_FAIL\n"},
        {"setArm", 0, 0x00, "SET_ARM_SUCCESS\n"},
        {"setArm", 3, 0x03, "SET_ARM_AIRCRAFT_IN_AIR_ERROR\n"},
    };
    for (const Case &c : cases) {
        const Table &t = table(c.table);
        // This has to be fatal: with an index at or past the count, the next two lines would read
        // beyond the end of the table.
        ASSERT_LT(c.index, t.count) << c.table;
        EXPECT_EQ(t.rows[c.index].first, c.code) << c.table << " row " << c.index;
        EXPECT_STREQ(t.rows[c.index].second, c.text) << c.table << " row " << c.index;
    }
}

// The number in a reserved name is the code written in decimal: 0x1F gives MOTOR_FAIL_RESERVED_31
// and 0x6D gives MOTOR_FAIL_RESERVED_109. The expected text is computed from the code, so a name
// attached to the wrong code cannot pass.
TEST(AckTexts, ReservedMotorCodesCarryTheirDecimalNumber) {
    const ACK::ErrorCodeMapType map = ACK::createCommonErrorCodeMap();
    for (uint32_t code : {0x1Fu, 0x25u, 0x28u, 0x2Au, 0x2Bu, 0x31u, 0x3Cu, 0x45u, 0x49u, 0x68u, 0x6Du}) {
        const std::string expected = "MOTOR_FAIL_RESERVED_" + std::to_string(code) + "\n";
        // Presence is asserted first, so a missing code is reported by its number before at() is
        // asked for it.
        ASSERT_EQ(map.count(code), 1u) << code;
        EXPECT_EQ(map.at(code), expected);
    }
}

// The map and its table have equal sizes only if no code occurs twice in that table, because a
// repeated code would collapse into one entry. With the sizes equal, the inner loop then shows
// that each row's text is reachable through its code.
TEST(AckTexts, EveryMapHoldsOneEntryPerDistinctCode) {
    struct Case {
        // A pointer to the builder, so each map is built inside the loop next to the table it is
        // compared with.
        ACK::ErrorCodeMapType (*build)();
        const char *table;
    } cases[] = {{ACK::createCommonErrorCodeMap, "common"},   {ACK::createSubscribeErrorCodeMap, "subscribe"},
                 {ACK::createSetControlErrorCodeMap, "setControl"}, {ACK::createMissionErrorCodeMap, "mission"},
                 {ACK::createMFIOErrorCodeMap, "mfio"},       {ACK::createTaskErrorCodeMap, "task"},
                 {ACK::createLegacyTaskErrorCodeMap, "legacyTask"}, {ACK::createSetArmErrorCodeMap, "setArm"}};
    for (const Case &c : cases) {
        const Table &t = table(c.table);
        const ACK::ErrorCodeMapType map = c.build();
        EXPECT_EQ(map.size(), t.count) << c.table;
        for (size_t i = 0; i < t.count; ++i) {
            EXPECT_STREQ(map.at(t.rows[i].first), t.rows[i].second) << c.table;
        }
    }
}

// Three rows with codes 5, 6 and 5 give two entries, and code 5 keeps FIRST. A builder that
// overwrote existing entries would also end with size 2, so the text is what tells the two
// behaviours apart.
TEST(AckTexts, FirstPairOfARepeatedCodeWins) {
    const ACK::ErrorCodeTextPair rows[] = {{0x05, "FIRST\n"}, {0x06, "OTHER\n"}, {0x05, "SECOND\n"}};
    const ACK::ErrorCodeMapType map = ACK::createErrorCodeMap(rows, 3);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_STREQ(map.at(0x05), "FIRST\n");
}

TEST(AckGetError, DecidesByCommandSetAndCommand) {
    typedef OpenProtocolCMD::CMDSet S;
    const FirmWare v3_2_15_62 = Version::FW(3, 2, 15, 62);
    const FirmWare v3_1_10_0 = Version::FW(3, 1, 10, 0);
    struct Case {
        ACK::ErrorCode ack;
        bool expected;
        const char *what;
    } cases[] = {
        {reply(0x00, 0x00, 0), ACK::SUCCESS, "set 0x00, code 0"},
        {reply(0x00, 0x10, 1), ACK::FAIL, "set 0x00, code 1"},
        {reply(0x02, 0x05, 0), ACK::FAIL, "set 0x02 never succeeds"},
        {reply(S::Control::setControl, 1), ACK::SUCCESS, "release control"},
        {reply(S::Control::setControl, 2), ACK::SUCCESS, "obtain control"},
        {reply(S::Control::setControl, 3), ACK::FAIL, "obtain in progress"},
        {reply(S::Control::setControl, 0), ACK::FAIL, "mode error"},
        {reply(S::Control::setArm, 0), ACK::SUCCESS, "arm"},
        {reply(S::Control::setArm, 2), ACK::FAIL, "already armed"},
        {reply(S::Control::control, 0), ACK::FAIL, "control never succeeds"},
        {reply(S::Control::task, 2, v3_2_15_62), ACK::SUCCESS, "legacy task on 3.2.15.62"},
        {reply(S::Control::task, 0, v3_2_15_62), ACK::FAIL, "task code 0 on 3.2.15.62"},
        {reply(S::Control::task, 2, v3_1_10_0), ACK::SUCCESS, "legacy task on 3.1.10.0"},
        {reply(S::Control::task, 0, 0), ACK::SUCCESS, "task, version unknown"},
        {reply(S::Control::task, 2, 0), ACK::FAIL, "task code 2, version unknown"},
        {reply(S::Control::task, 0, Version::FW(3, 3, 0, 0)), ACK::SUCCESS, "task on newer firmware"},
        {reply(S::Control::killSwitch, 0), ACK::SUCCESS, "kill switch"},
        {reply(S::Control::emergencyBrake, 0), ACK::FAIL, "other set-0x01 command"},
        {reply(S::Control::setHomeLocation, 0), ACK::FAIL, "home location is not judged here"},
        {reply(0x03, 0x10, 0), ACK::SUCCESS, "mission success"},
        {reply(0x03, 0x20, 0xD5), ACK::FAIL, "mission in progress"},
        {reply(0x04, 0x01, 0), ACK::FAIL, "hardware sync never"},
        {reply(0x05, 0x00, 0), ACK::FAIL, "virtual RC never"},
        {reply(S::Subscribe::pauseResume, 0x48), ACK::SUCCESS, "paused"},
        {reply(S::Subscribe::pauseResume, 0x49), ACK::SUCCESS, "resumed"},
        {reply(S::Subscribe::pauseResume, 0x00), ACK::FAIL, "pause answered 0"},
        {reply(S::Subscribe::addPackage, 0x48), ACK::FAIL, "add package answered paused"},
        {reply(S::Subscribe::addPackage, 0x00), ACK::SUCCESS, "add package"},
        {reply(S::MFIO::get, 0), ACK::SUCCESS, "MFIO get"},
        {reply(S::MFIO::get, 1), ACK::FAIL, "MFIO get failed"},
        {reply(S::MFIO::init, 0), ACK::SUCCESS, "MFIO init"},
        {reply(S::MFIO::set, 2), ACK::FAIL, "MFIO set not mapped"},
        {reply(0xFE, 0x01, 0), ACK::FAIL, "other sets never"},
        {reply(0xFF, 0xFF, 0xFFFF), ACK::FAIL, "no response"},
        {reply(0x00, 0x00, 0xFF03), ACK::FAIL, "system error"},
        {reply(0x00, 0x00, 0x10000), ACK::FAIL, "the whole word is compared"},
    };
    // The final case, 0x10000, has sixteen zero low bits. A comparison cut to 16 bits would see 0
    // and report success, so its FAIL shows that the full 32-bit code is used.
    for (const Case &c : cases) {
        EXPECT_EQ(ACK::getError(c.ack), c.expected) << c.what;
    }
}

// The first line names the caller and comes from getErrorCodeMessage itself; the lines after it
// come from the function that handles the command set. An empty list in a case means that nothing
// may follow the caller's line.
TEST(AckMessage, PrintsTheCallerThenTheCodeName) {
    typedef OpenProtocolCMD::CMDSet S;
    // The three parsed parts of one log line. The message is given without its line feed, even
    // where the table text ends in one.
    struct Expected {
        const char *tag;
        const char *func;
        const char *message;
    };
    struct Case {
        ACK::ErrorCode ack;
        std::vector<Expected> lines;  // after the caller's line
        const char *what;
    } cases[] = {
        {reply(0xFF, 0xFF, 0xFFFF), {{"ERRORLOG", "getCommonErrorCodeMessage", "NO_RESPONSE_ERROR"}}, "timed out"},
        {reply(0x00, 0x00, 0), {{"ERRORLOG", "getCommonErrorCodeMessage", "MOTOR_FAIL_NONE"}}, "set 0 code 0"},
        {reply(0x00, 0x00, 0x1234), {{"ERRORLOG", "getCommonErrorCodeMessage", "UNKNOWN_ACK_ERROR_CODE"}},
         "unknown common code"},
        {reply(0x0C, 0x00, 0x87), {{"ERRORLOG", "getCommonErrorCodeMessage", "KILL_SWITCH_ON"}},
         "set without a table uses the common one"},
        {reply(S::Control::setControl, 3), {{"STATUS", "getCMDIDSetControlMSG", "OBTAIN_CONTROL_IN_PROGRESS"}},
         "obtain in progress"},
        {reply(S::Control::setControl, 0x102), {{"STATUS", "getCMDIDSetControlMSG", "OBTAIN_CONTROL_SUCCESS"}},
         "control code cut to its low byte"},
        {reply(S::Control::setControl, 0),
         {{"STATUS", "getCMDIDSetControlMSG", "RC_NEED_MODE_P"}, {"STATUS", "getCMDIDSetControlMSG", "RC_MODE_ERROR"}},
         "mode error, version unknown"},
        {reply(S::Control::setControl, 0, Version::FW(3, 1, 10, 0)),
         {{"STATUS", "getCMDIDSetControlMSG", "RC_NEED_MODE_F"}, {"STATUS", "getCMDIDSetControlMSG", "RC_MODE_ERROR"}},
         "mode error on 3.1.10.0"},
        {reply(S::Control::setControl, 0, Version::FW(3, 1, 100, 0)),
         {{"STATUS", "getCMDIDSetControlMSG", "RC_NEED_MODE_F"}, {"STATUS", "getCMDIDSetControlMSG", "RC_MODE_ERROR"}},
         "mode error on 3.1.100.0"},
        {reply(S::Control::setControl, 0x10), {{"STATUS", "getCMDIDSetControlMSG", "UNKNOWN_ACK_ERROR_CODE"}},
         "unknown control code"},
        {reply(S::Control::task, 3), {}, "task replies print only the caller"},
        {reply(S::Control::setArm, 1), {}, "arming replies print only the caller"},
        {reply(S::Control::control, 0), {}, "control replies print only the caller"},
        {reply(S::Control::killSwitch, 0), {}, "other set-0x01 replies print only the caller"},
        {reply(0x02, 0x00, 0), {}, "broadcast"},
        {reply(0x04, 0x01, 0), {}, "hardware sync"},
        {reply(0x05, 0x00, 0), {}, "virtual RC"},
        {reply(0x03, 0x10, 0xDB), {{"STATUS", "getCMDSetMissionMSG", "MISSION_INVALID_PARAMETER"}},
         "mission text without a line feed still ends its line"},
        {reply(0x03, 0x10, 0xEC), {{"STATUS", "getCMDSetMissionMSG", "MISSION_IN_PROGRESS"}}, "waypoint in progress"},
        {reply(0x03, 0x10, 0x77), {{"STATUS", "getCMDSetMissionMSG", "UNKNOWN_MISSION_ACK_ERROR_CODE"}},
         "unknown mission code"},
        {reply(S::Subscribe::addPackage, 0x77),
         {{"STATUS", "getCMDSetSubscribeMSG", "UNKNOWN_SUBSCRIBER_ACK_ERROR_CODE_0x77"}}, "unknown subscribe code"},
        {reply(S::Subscribe::addPackage, 0x24), {{"STATUS", "getCMDSetSubscribeMSG", "SUBSCRIBER_MULTIPLE_SUBSCRIBE"}},
         "subscribe code"},
        {reply(S::MFIO::init, 1), {{"STATUS", "getCMDSetMFIOMSG", "MFIO_SET_CHANNEL_ERROR"}}, "MFIO init code 1"},
        {reply(S::MFIO::set, 1), {{"STATUS", "getCMDSetMFIOMSG", "MFIO_SET_CHANNEL_ERROR"}}, "MFIO set code 1"},
        {reply(S::MFIO::set, 9), {{"STATUS", "getCMDSetMFIOMSG", "MFIO_UNKNOWN_ERROR"}}, "unknown MFIO code"},
    };
    for (const Case &c : cases) {
        const std::vector<LogLine> lines = messageLines(c.ack, "callerName");
        // Fatal because the checks below index lines directly; the extra one is the caller's line.
        ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.what;
        EXPECT_EQ(lines[0].tag, "STATUS") << c.what;
        EXPECT_EQ(lines[0].func, "getErrorCodeMessage") << c.what;
        EXPECT_EQ(lines[0].message, "callerName") << c.what;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // Captured lines are shifted by one against the expected ones, since index 0 holds the
            // caller.
            EXPECT_EQ(lines[i + 1].tag, c.lines[i].tag) << c.what;
            EXPECT_EQ(lines[i + 1].func, c.lines[i].func) << c.what;
            EXPECT_EQ(lines[i + 1].message, c.lines[i].message) << c.what;
        }
    }
}

TEST(AckMessage, CallerNameIsPrintedVerbatim) {
    // A name with a conversion in it must not be read as a format.
    const std::vector<LogLine> lines = messageLines(reply(0x02, 0x00, 0), "caller %s %d");
    // Set 0x02 adds no text of its own, so the caller's line is the only one to expect.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "caller %s %d");
}

// With 8-byte pointers an Entry takes 17 bytes and an ErrorCode 21, with buf at 4, seqNumber at 12
// and data at 17. Natural alignment would move buf to 8, so losing the packing fails here. Writing
// the sizes with sizeof(void *) keeps the test valid for 4-byte pointers as well.
TEST(AckEntry, RecordsArePackedWithoutGaps) {
    EXPECT_EQ(sizeof(ACK::Entry), 9 + sizeof(void *));
    EXPECT_EQ(sizeof(ACK::ErrorCode), sizeof(ACK::Entry) + 4);
    EXPECT_EQ(offsetof(ACK::Entry, buf), 4u);
    EXPECT_EQ(offsetof(ACK::Entry, seqNumber), 4 + sizeof(void *));
    EXPECT_EQ(offsetof(ACK::ErrorCode, data), sizeof(ACK::Entry));
}
