/*
 * Checks how ErrorCode packs a module, a function and a raw return code into one integer, takes
 * them apart again, and turns the result into readable text. A lookup goes from the module to a
 * function slot and then to a message row. When no row is found, the expected result is a default
 * text that quotes the code in hex. Later tests check that these texts survive further lookups and
 * concurrent use, that printing writes them to stdout in a fixed form, and that linker statuses
 * map to system codes.
 */
#include "vehicle/error_code.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vehicle/log_capture.h"
#include "vehicle/internal/support_contact.h"

using namespace KRO::ULKA;
using ulka_test::LogLine;
typedef ErrorCode EC;

namespace {

// Builds the default solution text for a code given as upper-case hex without leading zeros. The
// cut at 99 characters is part of the expected result: a long support contact shortens the end of
// the sentence, while the code near the start stays whole.
std::string defaultSolution(const char *hex) {
    return (std::string("Unknown error code : 0X") + hex + ", please contact <" + ULKA_SUPPORT_CONTACT + "> for help.")
        .substr(0, 99);
}

// Solutions taken from table rows are compared in full, so unlike defaultSolution these two
// strings are not cut.
const std::string kS1 = std::string("Please contact <") + ULKA_SUPPORT_CONTACT + "> for help.";
const std::string kS2 =
    std::string("Please recheck all the running conditions or contact <") + ULKA_SUPPORT_CONTACT + "> for help.";

// Capture has to start before the call and stop before parsing, so that the returned lines are the
// ones printed for this code.
std::vector<LogLine> printed(EC::ErrorCodeType code) {
    ulka_test::StdoutCapture capture;
    EC::printErrorCodeMsg(code);
    return ulka_test::parseLogLines(capture.stop());
}

}  // namespace

// The module sits above bit 40, the function in bits 32 to 39 and the raw code in the low 32 bits.
// Module 11, function 5, raw 1 therefore gives 0xB, 05, 00000001, which reads 0xB0500000001.
TEST(ErrorCodeLayout, PartsSitAtBits40And32) {
    EXPECT_EQ(EC::getErrorCode(13, 0, 0), 0) << "raw 0 is success whatever the module";
    EXPECT_EQ(EC::getErrorCode(11, 5, 1), 0xB0500000001);
    EXPECT_EQ(EC::getErrorCode(11, 5, 1), EC::FlightControllerErr::SetHomeLocationErr::Fail);
    EXPECT_EQ(EC::CameraCommonErr::Timeout, 0xD00000000E1);
    EXPECT_EQ(EC::GimbalCommonErr::UndefineError, 0xC00000000FF);
    EXPECT_EQ(EC::BREMCommonErr::InvalidCMD, 0xE00000000E0);
    EXPECT_EQ(EC::FlightControllerErr::ParamReadWriteErr::Fail, 0xB0400000001);
    EXPECT_EQ(EC::FlightControllerErr::ParamReadWriteErr::InvalidParameter, 0xB0400000002);
    EXPECT_EQ(EC::SysCommonErr::UndefinedError, 0xFFFFFFFF);
    // A raw code with all 32 bits set must not spill into the function byte, which stays 00
    // between 0x11 and FFFFFFFF.
    EXPECT_EQ(EC::getErrorCode(17, 0, 0xFFFFFFFF), 0x1100FFFFFFFF);

    // Every byte differs here, so a swapped shift or a mask of the wrong width would show up in at
    // least one of the three getters.
    const EC::ErrorCodeType code = EC::getErrorCode(0xAB, 0xCD, 0x12345678);
    EXPECT_EQ(code, 0xABCD12345678);
    EXPECT_EQ(EC::getModuleID(code), 0xAB);
    EXPECT_EQ(EC::getFunctionID(code), 0xCD);
    EXPECT_EQ(EC::getRawRetCode(code), 0x12345678u);
    EXPECT_EQ(EC::moduleIDLeftMove, 40);
    EXPECT_EQ(EC::functionIDLeftMove, 32);
    EXPECT_EQ(EC::functionMaxCnt, 20);
}

// The mission constants carry module 17 (0x11) in the upper bits, while the ACK constants are bare
// raw codes. For example, 0x110000010001 and 0x10001 name the same condition, and getRawRetCode
// leads from the first to the second.
TEST(ErrorCodeLayout, WaypointV2ConstantsAreModule17WithTheirRawCodes) {
    typedef EC::WaypointV2MissionErr W;
    typedef EC::WaypointV2ACK A;
    EXPECT_EQ(W::COMMON_SUCCESS, 0);
    EXPECT_EQ(W::TRAJ_WP_VERSION_NO_MATCH, 0x110000000003);
    EXPECT_EQ(W::COMMON_UNKNOWN, 0x11000000FFFF);
    EXPECT_EQ(W::TRAJ_INIT_WP_NUM_TOO_MANY, 0x110000010001);
    EXPECT_EQ(W::ACTUATOR_CAMERA_EXEC_FAIL, 0x110000430100);
    EXPECT_EQ(W::ACTUATOR_FLIGHT_CUR_AND_TGT_VEL_CLE_STATUE_EQUAL, 0x110000460004);
    EXPECT_EQ(W::ACTUATOR_PAYLOAD_EXEC_FAILED, 0x110000470002);
    EXPECT_EQ(A::GS_ERR_CODE_TRAJ_INIT_WP_NUM_TOO_MANY, 0x10001u);
    EXPECT_EQ(A::GS_ERR_CODE_TRAJ_WP_VERSION_NO_MATCH, 3u);
    EXPECT_EQ(A::GS_ERR_CODE_TRIGGER_SIMPLE_INTERVAL_INVALID_TYPE, 0x410081u);
    EXPECT_EQ(A::GS_ERR_CODE_ACTUATOR_PAYLOAD_RESV, 0x470000u);
    EXPECT_EQ(EC::getRawRetCode(W::SECURE_CROSS_NFZ), static_cast<uint32_t>(A::GS_ERR_CODE_SECURE_CROSS_NFZ));
}

TEST(ErrorCodeModules, NamesComeFromTheModuleTable) {
    struct Case {
        EC::ModuleIDType module;
        const char *name;
    } cases[] = {{0, "System"},  {1, "Reserve_1"}, {10, "Reserve_10"}, {11, "FC"},        {12, "Gimbal"},
                 {13, "Camera"}, {14, "BREM"},      {15, "RC"},         {16, "Battery"},  {17, "WaypointV2"},
                 {18, "Unknown"}, {200, "Unknown"}, {255, "Unknown"}};
    for (const Case &c : cases) {
        // Raw code 1 is needed because raw 0 collapses to plain success and would lose the module.
        // Ids from 18 up lie outside the named modules and must give "Unknown".
        EXPECT_STREQ(EC::getModuleName(EC::getErrorCode(c.module, 0, 1)), c.name) << int(c.module);
    }
    for (int id = 0; id < EC::ModuleMaxCnt; ++id) {
        // Modules 0, 12, 13, 14 and 17 own message tables. The others, FC (11) among them, have a
        // name but a null data pointer, so code that walks the table must test data before using
        // it.
        const bool hasTexts = id == 0 || (id >= 12 && id <= 14) || id == 17;
        EXPECT_EQ(EC::module[id].data != nullptr, hasTexts) << id;
        if (EC::module[id].data != nullptr) {
            EXPECT_NE(EC::module[id].data[0].getMap, nullptr) << id;
            // Slot 0 holds the common messages and slots 1 to 19 have no map getter, so a code
            // with a nonzero function cannot find a row.
            for (int slot = 1; slot < EC::functionMaxCnt; ++slot) {
                EXPECT_EQ(EC::module[id].data[slot].getMap, nullptr) << id << "/" << slot;
            }
        }
    }
    EXPECT_STREQ(EC::SystemFunction[0].FunctionName, "SystemCommon");
    EXPECT_STREQ(EC::WaypointV2Function[0].FunctionName, "WaypointV2Common");
}

TEST(ErrorCodeMessages, TablesHoldTheirRowCounts) {
    EXPECT_EQ(EC::SystemCommonErrDataCount, 8u);
    EXPECT_EQ(EC::CameraCommonErrDataCount, 23u);
    EXPECT_EQ(EC::GimbalCommonErrDataCount, 23u);
    EXPECT_EQ(EC::BREMCommonErrDataCount, 23u);
    EXPECT_EQ(EC::WaypointV2CommonErrDataCount, 103u);
    // The map sizes repeat the row counts on purpose: with unique keys, two rows sharing a code
    // would leave the map smaller than its table.
    EXPECT_EQ(EC::getSystemCommonErrorMap().size(), 8u);
    EXPECT_EQ(EC::getCameraCommonErrorMap().size(), 23u);
    EXPECT_EQ(EC::getGimbalCommonErrorMap().size(), 23u);
    EXPECT_EQ(EC::getBREMCommonErrorMap().size(), 23u);
    EXPECT_EQ(EC::getWaypointV2CommonErrorMap().size(), 103u);
}

TEST(ErrorCodeMessages, RowsBelongToTheirModule) {
    struct Case {
        const EC::ErrorCodeMsgPair *rows;
        size_t count;
        EC::ModuleIDType module;
        const char *moduleText;
    } cases[] = {{EC::SystemCommonErrData, EC::SystemCommonErrDataCount, 0, "System"},
                 {EC::CameraCommonErrData, EC::CameraCommonErrDataCount, 13, "Camera"},
                 {EC::GimbalCommonErrData, EC::GimbalCommonErrDataCount, 12, "Gimbal"},
                 {EC::BREMCommonErrData, EC::BREMCommonErrDataCount, 14, "BREM"},
                 {EC::WaypointV2CommonErrData, EC::WaypointV2CommonErrDataCount, 17, "WaypointV2"}};
    for (const Case &c : cases) {
        for (size_t i = 0; i < c.count; ++i) {
            const EC::ErrorCodeType code = c.rows[i].first;
            // Code 0 carries no module, so a success row in, say, the camera table would decode as
            // module 0. Such rows are checked by their module text alone.
            if (code != 0) {
                EXPECT_EQ(EC::getModuleID(code), c.module) << c.moduleText << " row " << i;
                EXPECT_EQ(EC::getFunctionID(code), 0) << c.moduleText << " row " << i;
            }
            EXPECT_STREQ(c.rows[i].second.moduleMsg, c.moduleText) << i;
            if (c.module == 17) {
                EXPECT_STREQ(c.rows[i].second.solutionMsg, "none") << i;
            }
        }
    }
}

TEST(ErrorCodeMessages, GimbalAndDeviceTextsFollowTheCameraRows) {
    // The search resumes after the inserted text, so a replacement is never scanned again.
    // Matching is case-sensitive, which leaves a lower-case "camera" untouched.
    auto replaceAll = [](std::string s, const std::string &from, const std::string &to) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
        return s;
    };
    // The loop below uses one index for three tables, so unequal lengths must end the test before
    // a row is read out of bounds.
    ASSERT_EQ(EC::CameraCommonErrDataCount, EC::GimbalCommonErrDataCount);
    ASSERT_EQ(EC::CameraCommonErrDataCount, EC::BREMCommonErrDataCount);
    for (size_t i = 0; i < EC::CameraCommonErrDataCount; ++i) {
        const EC::ErrorCodeMsg &cam = EC::CameraCommonErrData[i].second;
        const EC::ErrorCodeMsg &gim = EC::GimbalCommonErrData[i].second;
        const EC::ErrorCodeMsg &dev = EC::BREMCommonErrData[i].second;
        const uint32_t raw = EC::getRawRetCode(EC::CameraCommonErrData[i].first);
        EXPECT_EQ(EC::getRawRetCode(EC::GimbalCommonErrData[i].first), raw);
        EXPECT_EQ(EC::getRawRetCode(EC::BREMCommonErrData[i].first), raw);
        // Comparing a C string with a std::string checks the characters. Two C strings need
        // EXPECT_STREQ, since EXPECT_EQ would compare their addresses.
        EXPECT_EQ(dev.errorMsg, replaceAll(cam.errorMsg, "Camera", "BREM device")) << std::hex << raw;
        EXPECT_STREQ(dev.solutionMsg, cam.solutionMsg) << std::hex << raw;
        // The gimbal row for 0xE5 is the time stamp message. It says "Gimbal" where the camera row
        // has a lower-case "camera", so the replacement cannot produce it.
        if (raw != 0xE5) {
            EXPECT_EQ(gim.errorMsg, replaceAll(cam.errorMsg, "Camera", "Gimbal")) << std::hex << raw;
        }
        // The gimbal solution for 0xE4, the invalid state row, names the Gimbal itself, whereas
        // the BREM row keeps the camera's wording.
        if (raw != 0xE4) {
            EXPECT_STREQ(gim.solutionMsg, cam.solutionMsg) << std::hex << raw;
        }
    }
}

// The last rows of the table miss in different ways: a module without messages (11, 16), a
// function without a map (module 0, function 3), the last function slot and the first id beyond it
// (19 and 20), a raw code without a row, and an unnamed module (200). In each case the module name
// is still resolved on its own, so "Camera" can stand beside an "Unknown" error.
TEST(ErrorCodeMessages, LookupGivesTheRowOrTheDefault) {
    typedef EC::WaypointV2MissionErr W;
    struct Case {
        EC::ErrorCodeType code;
        const char *module;
        const char *error;
        std::string solution;
    } cases[] = {
        {0, "System", "Execute successfully", "None"},
        {EC::SysCommonErr::AllocMemoryFailed, "System", "Alloc memory failed",
         "Please make sure there is enough memory space to support the code running."},
        {EC::SysCommonErr::UserCallbackInvalid, "System", "The callback set by user is a invalid",
         "Please make sure the validity of the callback you requesting."},
        {EC::SysCommonErr::UndefinedError, "System", "Undefined error",
         std::string("Unknown error code : 0X%lX, please contact <") + ULKA_SUPPORT_CONTACT + "> for help."},
        {EC::CameraCommonErr::SDCardFull, "Camera", "The Camera's SD Card is full",
         "Please make sure the SD card has enough space."},
        {EC::CameraCommonErr::InvalidCMD, "Camera", "Command not supported", "Check the firmware or command validity"},
        {EC::CameraCommonErr::OutOfMemory, "Camera", "Camera's execution of this action is out of memory", kS1},
        {EC::CameraCommonErr::SystemError, "Camera", "Camera system error", kS2},
        {EC::CameraCommonErr::ParamLenTooLong, "Camera", "Camera param get failed",
         "Please check the validity of the parameter length"},
        {EC::CameraCommonErr::UpgradeErrorNow, "Camera", "Camera cannot not upgrade in current status", kS1},
        {EC::GimbalCommonErr::Timeout, "Gimbal", "Gimbal's execution of this action has timed out",
         "Try again or check the firmware or command"},
        {EC::GimbalCommonErr::TimeNotSync, "Gimbal", "The time stamp of the Gimbal is not sync", kS1},
        {EC::GimbalCommonErr::InvalidState, "Gimbal",
         "Gimbal is busy or the command is not supported in the Gimbal's current state",
         "Check current Gimbal state is if appropriate fot the CMD"},
        {EC::BREMCommonErr::InvalidParam, "BREM", "BREM device received invalid parameters",
         "Check the validity of the parameter"},
        {EC::BREMCommonErr::SDCardFull, "BREM", "The BREM device's SD Card is full",
         "Please make sure the SD card has enough space."},
        {EC::BREMCommonErr::TimeNotSync, "BREM", "The time stamp of the camera is not sync", kS1},
        {EC::BREMCommonErr::InvalidState, "BREM",
         "BREM device is busy or the command is not supported in the BREM device's current state",
         "Check current camera state is if appropriate fot the CMD"},
        {W::COMMON_INVALID_DATA_LENGTH, "WaypointV2", "the length of the data is illegal based on the protocol ",
         "none"},
        {W::COMMON_INVALD_FLOAT_NUM, "WaypointV2", "invalid float number (NAN or INF) ", "none"},
        {W::COMMON_UNKNOWN, "WaypointV2", "Fatal error\t Unexpected result\t \t", "none"},
        {W::TRAJ_RESV, "WaypointV2", "reserved", "none"},
        {W::STATUS_RESV, "WaypointV2", "\t\t\t\t", "none"},
        {W::ACTUATOR_FLIGHT_RESV, "WaypointV2", "\t\t\t\t", "none"},
        {W::TRAJ_CUR_POS_IS_FAR_AWAY_FROM_FIRST_WP, "WaypointV2",
         "current position is far away from the first waypoint. ", "none"},
        {W::TRAJ_ADJ_WPS_TOO_FAR, "WaypointV2", "the distance betwween two adjacent waypoints is not in[0.5m, 5000m]",
         "none"},
        {W::TRAJ_GS_NOT_RUNNING, "WaypointV2", "waypoint plan not running when received stop command. ", "none"},
        {W::SECURE_CROSS_NFZ, "WaypointV2", "the trajectory cross the NFZ ", "none"},
        {W::ACTION_COMMON_ACTION_ID_DUPLICATED, "WaypointV2", "the ID of Action is duplicated. ", "none"},
        {EC::FlightControllerErr::SetHomeLocationErr::Fail, "FC", "Unknown", defaultSolution("B0500000001")},
        {W::ACTUATOR_PAYLOAD_EXEC_FAILED, "WaypointV2", "Unknown", defaultSolution("110000470002")},
        {EC::getErrorCode(0, 3, 1), "System", "Unknown", defaultSolution("300000001")},
        {EC::getErrorCode(13, 19, 0xE0), "Camera", "Unknown", defaultSolution("D13000000E0")},
        {EC::getErrorCode(13, 20, 0xE0), "Camera", "Unknown", defaultSolution("D14000000E0")},
        {EC::getErrorCode(13, 0, 0x01), "Camera", "Unknown", defaultSolution("D0000000001")},
        {EC::getErrorCode(200, 0, 1), "Unknown", "Unknown", defaultSolution("C80000000001")},
        {EC::getErrorCode(16, 0, 1), "Battery", "Unknown", defaultSolution("100000000001")},
    };
    for (const Case &c : cases) {
        const EC::ErrorCodeMsg msg = EC::getErrorCodeMsg(c.code);
        EXPECT_STREQ(msg.moduleMsg, c.module) << std::hex << c.code;
        EXPECT_STREQ(msg.errorMsg, c.error) << std::hex << c.code;
        EXPECT_EQ(msg.solutionMsg, c.solution) << std::hex << c.code;
    }
}

// The returned message holds pointers, not copies of the text. If default texts were written to
// one shared buffer, the 49 lookups in between would overwrite what the first result points to.
TEST(ErrorCodeMessages, DefaultTextsOutliveLaterLookups) {
    const EC::ErrorCodeMsg first = EC::getErrorCodeMsg(EC::getErrorCode(11, 0, 7));
    const std::string expected = defaultSolution("B0000000007");
    for (uint32_t raw = 1; raw < 50; ++raw) {
        (void)EC::getErrorCodeMsg(EC::getErrorCode(15, 0, raw));
    }
    const EC::ErrorCodeMsg again = EC::getErrorCodeMsg(EC::getErrorCode(11, 0, 7));
    // The first result is read only now, after the other lookups, because an earlier comparison
    // would not notice an overwritten text.
    EXPECT_EQ(first.solutionMsg, expected);
    EXPECT_EQ(again.solutionMsg, expected);
    EXPECT_LE(std::string(first.solutionMsg).size(), 99u);
}

TEST(ErrorCodeMessages, LookupsFromManyThreadsAgree) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector never grows, so the counters need no
    // lock.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (uint32_t raw = 1; raw < 200; ++raw) {
                // The thread number serves as the function id, so no two threads ask for the same
                // code: thread 0 starts at 0x100000000001 and thread 7 at 0x100700000001.
                const EC::ErrorCodeType code = EC::getErrorCode(16, static_cast<uint8_t>(t), raw);
                const EC::ErrorCodeMsg msg = EC::getErrorCodeMsg(code);
                char hex[32];
                // The cast makes the argument match %llX whatever integer type ErrorCodeType is.
                // The output has upper-case digits and no padding, as defaultSolution expects.
                std::snprintf(hex, sizeof(hex), "%llX", static_cast<unsigned long long>(code));
                if (msg.solutionMsg != defaultSolution(hex)) {
                    ++wrong[t];
                }
            }
        });
    }
    // Joining comes before the counters are read, which makes the threads' writes visible here.
    for (auto &th : threads) {
        th.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(wrong[t], 0) << t;
    }
}

TEST(ErrorCodePrint, SuccessPrintsOneStatusLine) {
    const std::vector<LogLine> lines = printed(0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "STATUS");
    EXPECT_EQ(lines[0].func, "printErrorCodeMsg");
    // The printed line ends with a full stop that the text from getErrorCodeMsg(0) does not have.
    EXPECT_EQ(lines[0].message, "Execute successfully.");
}

TEST(ErrorCodePrint, FailurePrintsModuleMessageAndSolution) {
    struct Case {
        EC::ErrorCodeType code;
        std::string module, message, solution;
    } cases[] = {
        {EC::CameraCommonErr::SDCardFull, "Camera", "The Camera's SD Card is full",
         "Please make sure the SD card has enough space."},
        {EC::WaypointV2MissionErr::ACTUATOR_PAYLOAD_EXEC_FAILED, "WaypointV2", "Unknown",
         defaultSolution("110000470002")},
        {EC::SysCommonErr::UndefinedError, "System", "Undefined error",
         std::string("Unknown error code : 0X%lX, please contact <") + ULKA_SUPPORT_CONTACT + "> for help."},
    };
    for (const Case &c : cases) {
        const std::vector<LogLine> lines = printed(c.code);
        ASSERT_EQ(lines.size(), 3u);
        for (const LogLine &l : lines) {
            EXPECT_EQ(l.tag, "ERRORLOG");
            EXPECT_EQ(l.func, "printErrorCodeMsg");
        }
        EXPECT_EQ(lines[0].message, ">>>>Error module   : " + c.module);
        EXPECT_EQ(lines[1].message, ">>>>Error message  : " + c.message);
        EXPECT_EQ(lines[2].message, ">>>>Error solution : " + c.solution);
    }
}

// Success, allocation failure and timeout have codes of their own. The other statuses listed here
// share 0xFFFFFFFF, the undefined system error, so the original status cannot be recovered from
// the code.
TEST(ErrorCodeLinker, StatusesMapToSystemCodes) {
    struct Case {
        E_UlkaStat stat;
        EC::ErrorCodeType code;
    } cases[] = {
        {ULKA_STAT_OK, 0},
        {ULKA_STAT_ERR_ALLOC, EC::SysCommonErr::AllocMemoryFailed},
        {ULKA_STAT_ERR_TIMEOUT, EC::SysCommonErr::ReqTimeout},
        {ULKA_STAT_ERR_NOT_FOUND, 0xFFFFFFFF},
        {ULKA_STAT_ERR_OUT_OF_RANGE, 0xFFFFFFFF},
        {ULKA_STAT_ERR_PARAM, 0xFFFFFFFF},
        {ULKA_STAT_NO_NEED_ACK, 0xFFFFFFFF},
        {ULKA_STAT_SYS_ERR, 0xFFFFFFFF},
        {ULKA_STAT_NOT_READY, 0xFFFFFFFF},
        {ULKA_STAT_ERR, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(EC::getLinkerErrorCode(c.stat), c.code) << c.stat;
    }
    EXPECT_EQ(EC::SysCommonErr::AllocMemoryFailed, 1);
    EXPECT_EQ(EC::SysCommonErr::ReqTimeout, 3);
}
