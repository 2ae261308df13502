/*
 * Turns a packed error code into readable texts and maps link-layer statuses to such codes. A code
 * splits into a module ID, a function ID and a raw return code: the first indexes the module
 * table, the second that module's function table, and the third is the key in the map that the
 * function entry builds. A lookup that fails at any step falls back to a default message, whose
 * solution text is cached for the process. The tables are constant, so the mutex-guarded text
 * cache is the only state that lookups change.
 */
#include "vehicle/error_code.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "link/log.h"
#include "vehicle/internal/support_contact.h"

namespace KRO {
namespace ULKA {

namespace {

typedef ErrorCode EC;

// Rows are keyed by raw return code alone, since the module and function are already settled by
// which table was chosen. If two rows share a raw code, emplace keeps the first and ignores the
// later one.
ErrorCode::ErrorCodeMapType buildMap(const EC::ErrorCodeMsgPair *rows, size_t count) {
    EC::ErrorCodeMapType map;
    for (size_t i = 0; i < count; ++i) {
        map.emplace(EC::getRawRetCode(rows[i].first), rows[i].second);
    }
    return map;
}

// The default solution names the whole code, so it cannot be a constant. Each text is kept once
// per code for the life of the process: a caller may hold the returned pointers as long as it
// likes, from any thread.
const char *defaultSolutionText(EC::ErrorCodeType errCode) {
    static std::mutex textsLock;
    static std::unordered_map<uint64_t, std::string> texts;

    const uint64_t key = static_cast<uint64_t>(errCode);
    // Held over both the search and the insertion, so two threads asking for the same new code
    // cannot change the map at once.
    std::lock_guard<std::mutex> guard(textsLock);
    auto it = texts.find(key);
    if (it == texts.end()) {
        char buf[100];
        std::snprintf(buf, sizeof(buf), "Unknown error code : 0X%" PRIX64 ", please contact <%s> for help.", key,
                      ULKA_SUPPORT_CONTACT);
        // Entries are never erased, and rehashing an unordered_map does not move its elements, so
        // pointers handed out earlier survive later insertions.
        it = texts.emplace(key, std::string(buf)).first;
    }
    return it->second.c_str();
}

}  // namespace

// Nineteen null rows, which follow the one real row at function ID 0. A null getMap marks a
// function ID without messages.
#define ULKA_EMPTY_FUNCTION_SLOTS                                                                              \
    {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},       \
        {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},   \
        {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},   \
        {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}

const EC::FunctionDataType EC::SystemFunction[functionMaxCnt] = {
    {"SystemCommon", EC::getSystemCommonErrorMap}, ULKA_EMPTY_FUNCTION_SLOTS};
const EC::FunctionDataType EC::GimbalFunction[functionMaxCnt] = {
    {"GimbalCommon", EC::getGimbalCommonErrorMap}, ULKA_EMPTY_FUNCTION_SLOTS};
const EC::FunctionDataType EC::CameraFunction[functionMaxCnt] = {
    {"CameraCommon", EC::getCameraCommonErrorMap}, ULKA_EMPTY_FUNCTION_SLOTS};
const EC::FunctionDataType EC::BREMFunction[functionMaxCnt] = {
    {"BREMCommon", EC::getBREMCommonErrorMap}, ULKA_EMPTY_FUNCTION_SLOTS};
const EC::FunctionDataType EC::WaypointV2Function[functionMaxCnt] = {
    {"WaypointV2Common", EC::getWaypointV2CommonErrorMap}, ULKA_EMPTY_FUNCTION_SLOTS};

#undef ULKA_EMPTY_FUNCTION_SLOTS

// Indexed by module ID, so the order of rows is part of the code format: Gimbal must stay at 12
// and WaypointV2 at 17. Null data means the module has a name but no messages.
const EC::ModuleDataType EC::module[ModuleMaxCnt] = {
    {"System", EC::SystemFunction},
    {"Reserve_1", nullptr},
    {"Reserve_2", nullptr},
    {"Reserve_3", nullptr},
    {"Reserve_4", nullptr},
    {"Reserve_5", nullptr},
    {"Reserve_6", nullptr},
    {"Reserve_7", nullptr},
    {"Reserve_8", nullptr},
    {"Reserve_9", nullptr},
    {"Reserve_10", nullptr},
    {"FC", nullptr},
    {"Gimbal", EC::GimbalFunction},
    {"Camera", EC::CameraFunction},
    {"BREM", EC::BREMFunction},
    {"RC", nullptr},
    {"Battery", nullptr},
    {"WaypointV2", EC::WaypointV2Function},
};

EC::ErrorCodeMapType EC::getSystemCommonErrorMap() {
    return buildMap(SystemCommonErrData, SystemCommonErrDataCount);
}
EC::ErrorCodeMapType EC::getGimbalCommonErrorMap() {
    return buildMap(GimbalCommonErrData, GimbalCommonErrDataCount);
}
EC::ErrorCodeMapType EC::getCameraCommonErrorMap() {
    return buildMap(CameraCommonErrData, CameraCommonErrDataCount);
}
EC::ErrorCodeMapType EC::getBREMCommonErrorMap() { return buildMap(BREMCommonErrData, BREMCommonErrDataCount); }
EC::ErrorCodeMapType EC::getWaypointV2CommonErrorMap() {
    return buildMap(WaypointV2CommonErrData, WaypointV2CommonErrDataCount);
}

const char *EC::getModuleName(ErrorCodeType errCode) {
    const ModuleIDType moduleID = getModuleID(errCode);
    return moduleID < ModuleMaxCnt ? module[moduleID].ModuleName : "Unknown";
}

EC::ErrorCodeMsg EC::getErrorCodeMsg(ErrorCodeType errCode) {
    const ModuleIDType moduleID = getModuleID(errCode);
    const FunctionIDType functionID = getFunctionID(errCode);
    // Built before any check, so each code looked up gets a cached default text, even one that has
    // its own message.
    const ErrorCodeMsg unknown(getModuleName(errCode), "Unknown", defaultSolutionText(errCode));

    if (moduleID >= ModuleMaxCnt || functionID >= functionMaxCnt) {
        return unknown;
    }
    const FunctionDataType *functions = module[moduleID].data;
    // For example, module 15 (RC) stops at the null table, while module 12 with function 1 stops
    // at the null getMap; both still report the module's name.
    if (functions == nullptr || functions[functionID].getMap == nullptr) {
        return unknown;
    }
    const ErrorCodeMapType map = functions[functionID].getMap();
    const auto it = map.find(getRawRetCode(errCode));
    // The map is a local rebuilt on each call, so the message is returned by value and not by
    // reference into it.
    return it != map.end() ? it->second : unknown;
}

void EC::printErrorCodeMsg(ErrorCodeType errCode) {
    if (errCode == SysCommonErr::Success) {
        ULKA_STATUS("Execute successfully.");
        return;
    }
    const ErrorCodeMsg msg = getErrorCodeMsg(errCode);
    ULKA_ERROR(">>>>Error module   : %s", msg.moduleMsg);
    ULKA_ERROR(">>>>Error message  : %s", msg.errorMsg);
    ULKA_ERROR(">>>>Error solution : %s", msg.solutionMsg);
}

EC::ErrorCodeType EC::getLinkerErrorCode(E_UlkaStat ulkaStat) {
    switch (ulkaStat) {
        case ULKA_STAT_OK:
            return SysCommonErr::Success;
        case ULKA_STAT_ERR_ALLOC:
            return SysCommonErr::AllocMemoryFailed;
        case ULKA_STAT_ERR_TIMEOUT:
            return SysCommonErr::ReqTimeout;
        // Any other link status collapses into one code, so the original status can't be recovered
        // from the result.
        default:
            return SysCommonErr::UndefinedError;
    }
}

}  // namespace ULKA
}  // namespace KRO
