// Result codes of the interface layer: the reply codes of the older command interface and the
// 64-bit codes of the newer modules, with the tables that explain a code as text.
#ifndef ULKA_VEHICLE_ERROR_CODE_H
#define ULKA_VEHICLE_ERROR_CODE_H

#include <cstdint>
#include <map>
#include <utility>

#include "link/ulka_types.h"

namespace KRO {
namespace ULKA {

namespace ErrorCodeLayout {
// Kept outside the class so the constants below can be built from it inside the class body.
constexpr int64_t make(uint8_t moduleID, uint8_t functionID, uint32_t rawRetCode) {
    // A raw code of zero collapses to plain 0 before the IDs are looked at, so success is the same
    // value for each module and function. Otherwise the module goes to bits 40 to 47, the function
    // to bits 32 to 39 and the raw code to the low 32 bits. The IDs are widened to 64 bits first,
    // because a shift by 32 or 40 on a promoted 32-bit int is undefined. For example make(11, 4,
    // 2) gives 0xB0400000002. Bits 48 and up stay clear, so the signed result is not negative.
    return rawRetCode == 0 ? 0
                           : static_cast<int64_t>((static_cast<uint64_t>(moduleID) << 40) |
                                                  (static_cast<uint64_t>(functionID) << 32) | rawRetCode);
}
}  // namespace ErrorCodeLayout

// Holds only types, constants and static functions, so no object is needed to use it. A 64-bit
// code carries its own route to a text: the module ID selects a row of module, that row points to
// a function table, the function ID selects a slot there, and the slot's getMap yields a map keyed
// by the raw code. The ACK classes further down are plain reply numbers, which do not carry module
// or function bits.
class ErrorCode {
public:
    // Signed 64-bit, while the packing and unpacking work on uint64_t. The casts between the two
    // keep the bit pattern for codes built by make, since those use only the low 48 bits.
    typedef int64_t ErrorCodeType;
    typedef uint8_t ModuleIDType;
    typedef uint8_t FunctionIDType;
    // This width fixes the layout: the raw code fills the low 32 bits completely, so the function
    // ID cannot start below bit 32.
    typedef uint32_t RawRetCodeType;

    // Used by getModuleID to unpack, while ErrorCodeLayout::make packs with the literals 40 and
    // 32. Both places have to change together, or a code would be taken apart at other bits than
    // it was put together.
    static constexpr uint8_t moduleIDLeftMove = 40;
    static constexpr uint8_t functionIDLeftMove = 32;
    // Length of each function table, so valid slots are 0 to 19. A function ID taken from a code
    // is a full byte and can be as high as 255, so it has to be compared with this limit before it
    // is used as an index.
    static constexpr uint8_t functionMaxCnt = 20;

    // Each value serves twice: as the module byte of a code and as the index into module.
    // Renumbering an entry therefore changes the codes built from it and also the table row they
    // select.
    enum ModuleID : uint8_t {
        SysModule = 0,
        // The reserved entries occupy indices 1 to 10, so the table has rows for them too and
        // FCModule lands on row 11.
        RESERVE_1 = 1,
        RESERVE_2 = 2,
        RESERVE_3 = 3,
        RESERVE_4 = 4,
        RESERVE_5 = 5,
        RESERVE_6 = 6,
        RESERVE_7 = 7,
        RESERVE_8 = 8,
        RESERVE_9 = 9,
        RESERVE_10 = 10,
        FCModule = 11,
        GimbalModule = 12,
        CameraModule = 13,
        BREMModule = 14,
        RCModule = 15,
        BatteryModule = 16,
        MissionV2Module = 17,
        // One more than the highest module ID, and the length of module. The value is written out
        // and does not follow from the entries above, so a module added as 18 needs this raised to
        // 19. A module byte can hold up to 255, so it must be tested against this bound before
        // indexing.
        ModuleMaxCnt = 18,
    };

    // Module 0 and function 0 add no bits, so a system code is numerically equal to its raw code:
    // a raw 3 packs to 3.
    enum SystemFunctionID : uint8_t { SystemCommon = 0 };
    // The numbers go into bits 32 to 39 of a flight controller code. They are not contiguous,
    // since 2 and 3 are skipped, so they cannot be used to count the functions or be walked as a
    // dense range.
    enum FCFunctionID : uint8_t {
        FCControlTask = 0,
        FCSubscribe = 1,
        FCParameterTable = 4,
        FCSetHomeLocation = 5,
        FCAvoidObstacle = 6,
        FCEmergencyBrake = 7,
    };
    // This module has the single function 0, and so do the gimbal, BREM and mission enums after
    // it. Codes of these modules differ from their raw codes only by the module byte.
    enum CameraFunctionID : uint8_t { CameraCommon = 0 };
    enum GimbalFunctionID : uint8_t { GimbalCommon = 0 };
    enum BREMFunctionID : uint8_t { BREMCommon = 0 };
    enum MissionV2FunctionId : uint8_t { MissionV2Common = 0 };

    // Raw numbers before packing. The enum is unscoped, so its names are visible directly as
    // ErrorCode::Success, ErrorCode::Timeout and so on, and they share that scope with the other
    // enumerators of the class. A new name here must not repeat one of those.
    enum SYSTEM_ERROR_RAW_CODE : RawRetCodeType {
        Success = 0,
        AllocMemoryFailed = 1,
        ReqNotSupported = 2,
        // Raw 3 appears as ReqTimeout in SysCommonErr, so the two lists have to be matched by
        // number and not by name.
        Timeout = 3,
        UnpackDataMismatch = 4,
        InstInitParamInvalid = 5,
        UserCallbackInvalid = 6,
        // Uses all 32 raw bits, which is why the enum has a fixed unsigned type. It still does not
        // spill into the function byte.
        UndefinedError = 0xFFFFFFFFu,
    };

    // The texts are not owned; every pointer stays valid for as long as the caller keeps the record.
    struct ErrorCodeMsg {
        // Being constexpr, it lets a table of rows with literal texts be initialised at compile
        // time, with no dependence on the order in which static objects are constructed. Only the
        // pointers are stored. In each initialiser the name outside the parentheses is the member
        // and the one inside is the parameter. Declaring this constructor also means there is no
        // default constructor.
        constexpr ErrorCodeMsg(const char *moduleMsg, const char *errorMsg, const char *solutionMsg)
            : moduleMsg(moduleMsg), errorMsg(errorMsg), solutionMsg(solutionMsg) {}
        const char *moduleMsg;
        const char *errorMsg;
        const char *solutionMsg;
    };
    // Breaks the build if a field, a virtual function or padding makes the record larger than its
    // three pointers.
    static_assert(sizeof(ErrorCodeMsg) == 3 * sizeof(const char *), "three text pointers");

    // The key is the raw code alone, so one map can serve only one module and function: camera
    // 0xE0 and gimbal 0xE0 would collide on the same key. Because ErrorCodeMsg has no default
    // constructor, operator[] does not compile on this map; use find to read and insert or emplace
    // to add. An insert with a key that is already present leaves the first entry in place.
    typedef std::map<RawRetCodeType, ErrorCodeMsg> ErrorCodeMapType;
    // The key is the full 64-bit code, unlike the 32-bit key of ErrorCodeMapType, so a row is not
    // itself a map entry. Its key has to be cut down to the raw part on the way in, for example
    // 0xD00000000E0 to 0xE0.
    typedef std::pair<const ErrorCodeType, ErrorCodeMsg> ErrorCodeMsgPair;

    // One slot of a function table. The slot's position is the function ID, as the record does not
    // store the ID itself. Slots left out of an array initialiser are zeroed, so both pointers can
    // be null and need a test before use.
    struct FunctionDataType {
        const char *FunctionName;
        // A function address is a constant, so the tables can be set up without constructing maps
        // first; a map comes into being when the pointer is called. It is returned by value, so
        // each caller gets its own map to keep or drop. The text pointers inside its records do
        // not depend on that map's lifetime.
        ErrorCodeMapType (*getMap)();
    };
    // One row of module, found by position, since the row does not hold its module ID.
    struct ModuleDataType {
        const char *ModuleName;
        // Points to the first slot of a table and carries no length, so nothing but the
        // functionMaxCnt convention tells a reader where the table ends. Test for null before
        // indexing.
        const FunctionDataType *data;  // functionMaxCnt slots, or null
    };

    // Rows must be listed in the order of ModuleID, reserved entries included. A row left out in
    // the middle would shift the later modules and give their codes another module's name and
    // texts.
    static const ModuleDataType module[ModuleMaxCnt];
    // All function tables have the same 20 slots, however few functions a module has. That fixed
    // length is what allows one bound check to serve any table reached through
    // ModuleDataType::data.
    static const FunctionDataType SystemFunction[functionMaxCnt];
    static const FunctionDataType GimbalFunction[functionMaxCnt];
    static const FunctionDataType CameraFunction[functionMaxCnt];
    static const FunctionDataType BREMFunction[functionMaxCnt];
    // Goes with the mission constants in WaypointV2MissionErr, which are built with
    // MissionV2Module and function 0, so the slot that concerns them is slot 0.
    static const FunctionDataType WaypointV2Function[functionMaxCnt];

    // Message rows keyed by the whole constant; the maps key them by its raw part.
    static const ErrorCodeMsgPair SystemCommonErrData[];
    // The array above is declared without a bound, so sizeof cannot be applied to it from this
    // declaration and the number of rows has to travel separately. The count must follow the array
    // whenever rows are added or removed: too large reads past the end, too small drops the last
    // texts.
    static const size_t SystemCommonErrDataCount;
    static const ErrorCodeMsgPair GimbalCommonErrData[];
    // Counts rows, not bytes, and belongs to GimbalCommonErrData alone. Each row array is paired
    // with its own count, so swapping them would compile and then walk the wrong number of rows.
    static const size_t GimbalCommonErrDataCount;
    static const ErrorCodeMsgPair CameraCommonErrData[];
    static const size_t CameraCommonErrDataCount;
    static const ErrorCodeMsgPair BREMCommonErrData[];
    static const size_t BREMCommonErrDataCount;
    static const ErrorCodeMsgPair WaypointV2CommonErrData[];
    // Row arrays with hundreds of similar numbers are easy to get wrong, and two rows with the
    // same raw part would end up competing for one key in the map.
    static const size_t WaypointV2CommonErrDataCount;

    // The five map getters share the signature of FunctionDataType::getMap, so the address of each
    // fits a table slot. A changed return type or an added parameter would stop them from fitting.
    static ErrorCodeMapType getSystemCommonErrorMap();
    static ErrorCodeMapType getGimbalCommonErrorMap();
    static ErrorCodeMapType getCameraCommonErrorMap();
    static ErrorCodeMapType getBREMCommonErrorMap();
    static ErrorCodeMapType getWaypointV2CommonErrorMap();

    // Packs at run time or compile time by handing over to the same function that builds the
    // constants, so a code made from a received reply compares equal to the matching constant.
    // With GimbalModule, GimbalCommon and 0xE1 the result is 0xC00000000E1, which is
    // GimbalCommonErr::Timeout. A raw code of 0 gives 0, and the IDs passed in are then lost.
    static constexpr ErrorCodeType getErrorCode(ModuleIDType moduleID, FunctionIDType functionID,
                                                RawRetCodeType rawRetCode) {
        return ErrorCodeLayout::make(moduleID, functionID, rawRetCode);
    }
    // The shift is done unsigned so that a negative input does not drag sign bits down, and the
    // mask drops whatever lies above bit 47. For 0xB0400000002 the shift leaves 0xB, which is 11
    // or FCModule. Success yields 0, the same as SysModule, so this cannot tell which module
    // succeeded. The result is not limited to ModuleMaxCnt.
    static constexpr ModuleIDType getModuleID(ErrorCodeType errCode) {
        return static_cast<ModuleIDType>((static_cast<uint64_t>(errCode) >> moduleIDLeftMove) & 0xFF);
    }
    // After the shift the module byte still sits above the function byte, and the mask removes it:
    // 0xB0400000002 becomes 0xB04 and then 4, FCParameterTable. The result can be any byte, so
    // check it against functionMaxCnt before using it as a slot number.
    static constexpr FunctionIDType getFunctionID(ErrorCodeType errCode) {
        return static_cast<FunctionIDType>((static_cast<uint64_t>(errCode) >> functionIDLeftMove) & 0xFF);
    }
    // Keeps the low 32 bits, giving the key used by the message maps. The result no longer says
    // where the code came from: 0xE1 may be a camera, gimbal or BREM timeout, so read the module
    // and function from the full code as well.
    static constexpr RawRetCodeType getRawRetCode(ErrorCodeType errCode) {
        return static_cast<RawRetCodeType>(static_cast<uint64_t>(errCode) & 0xFFFFFFFFu);
    }
    // Expects the packed code. A bare raw value such as 0xE1 carries a zero module byte and so
    // stands for the system module.
    static const char *getModuleName(ErrorCodeType errCode);
    // Returns the record by value, which copies three pointers and not the texts they point to.
    static ErrorCodeMsg getErrorCodeMsg(ErrorCodeType errCode);
    static void printErrorCodeMsg(ErrorCodeType errCode);
    // Takes the link layer's status type and gives back a code in this class's numbering, so that
    // callers can compare link results with the same constants as other results. An E_UlkaStat
    // should go through here and not be cast to ErrorCodeType.
    static ErrorCodeType getLinkerErrorCode(E_UlkaStat ulkaStat);

    // With module and function both 0, these constants equal the raw numbers in
    // SYSTEM_ERROR_RAW_CODE. Inside this class the unqualified names mean the 64-bit constants,
    // which hide the enumerators of the same name in the enclosing class.
    class SysCommonErr {
    public:
        // The one success value for 64-bit codes of any module, because make turns each zero raw
        // code into 0. Comparing a code with this constant is therefore a complete success test,
        // whatever the module.
        static constexpr ErrorCodeType Success = 0;
        static constexpr ErrorCodeType AllocMemoryFailed = ErrorCodeLayout::make(SysModule, SystemCommon, 1);
        static constexpr ErrorCodeType ReqNotSupported = ErrorCodeLayout::make(SysModule, SystemCommon, 2);
        static constexpr ErrorCodeType ReqTimeout = ErrorCodeLayout::make(SysModule, SystemCommon, 3);
        static constexpr ErrorCodeType UnpackDataMismatch = ErrorCodeLayout::make(SysModule, SystemCommon, 4);
        static constexpr ErrorCodeType InstInitParamInvalid = ErrorCodeLayout::make(SysModule, SystemCommon, 5);
        static constexpr ErrorCodeType UserCallbackInvalid = ErrorCodeLayout::make(SysModule, SystemCommon, 6);
        // The value is 0xFFFFFFFF in a 64-bit integer, that is 4294967295 and not -1. A check for
        // a negative result would not catch it.
        static constexpr ErrorCodeType UndefinedError = ErrorCodeLayout::make(SysModule, SystemCommon, 0xFFFFFFFFu);
    };

    // The raw codes run from 0xE0 to 0xED without a gap, then take the even numbers from 0xF0 to
    // 0xFE, and end with 0xFF. The gimbal and BREM classes repeat the same names and raw numbers,
    // so only the module byte separates the three. There is no success entry because success is
    // the shared 0.
    class CameraCommonErr {
    public:
        // Packs to 0xD00000000E0: module 13 is 0xD in bits 40 to 47, the function byte is 0, and
        // the raw code fills the rest.
        static constexpr ErrorCodeType InvalidCMD = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE0);
        static constexpr ErrorCodeType Timeout = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE1);
        static constexpr ErrorCodeType OutOfMemory = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE2);
        static constexpr ErrorCodeType InvalidParam = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE3);
        static constexpr ErrorCodeType InvalidState = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE4);
        static constexpr ErrorCodeType TimeNotSync = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE5);
        static constexpr ErrorCodeType ParamSetFailed = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE6);
        static constexpr ErrorCodeType ParamGetFailed = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE7);
        static constexpr ErrorCodeType SDCardMISSING = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE8);
        static constexpr ErrorCodeType SDCardFull = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xE9);
        static constexpr ErrorCodeType SDCardError = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xEA);
        static constexpr ErrorCodeType SensorError = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xEB);
        static constexpr ErrorCodeType SystemError = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xEC);
        static constexpr ErrorCodeType ParamLenTooLong = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xED);
        // From here the numbers go up in steps of two, so 0xF1 and the other odd values up to 0xFD
        // have no constant. Code that handles a reply needs a fallback for them.
        static constexpr ErrorCodeType FWSeqNumNotInOrder = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xF0);
        static constexpr ErrorCodeType FWCheckErr = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xF2);
        static constexpr ErrorCodeType FlashWriteError = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xF4);
        static constexpr ErrorCodeType FWInvalidType = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xF6);
        static constexpr ErrorCodeType RCDisconnect = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xF8);
        static constexpr ErrorCodeType HardwareErr = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xFA);
        static constexpr ErrorCodeType UAVDisconnect = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xFC);
        static constexpr ErrorCodeType UpgradeErrorNow = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xFE);
        // This is raw 0xFF with the camera's module byte, so it equals neither
        // SysCommonErr::UndefinedError, whose raw part is 0xFFFFFFFF, nor the gimbal and BREM
        // entries of the same name.
        static constexpr ErrorCodeType UndefineError = ErrorCodeLayout::make(CameraModule, CameraCommon, 0xFF);
    };
    // Mirrors the camera list under module 12, so InvalidCMD is 0xC00000000E0 here. A raw number
    // changed in one of the three lists does not carry over to the others, as each one spells its
    // numbers out.
    class GimbalCommonErr {
    public:
        static constexpr ErrorCodeType InvalidCMD = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE0);
        static constexpr ErrorCodeType Timeout = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE1);
        static constexpr ErrorCodeType OutOfMemory = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE2);
        static constexpr ErrorCodeType InvalidParam = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE3);
        static constexpr ErrorCodeType InvalidState = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE4);
        static constexpr ErrorCodeType TimeNotSync = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE5);
        static constexpr ErrorCodeType ParamSetFailed = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE6);
        static constexpr ErrorCodeType ParamGetFailed = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE7);
        // The storage card and firmware entries repeat the shared raw list, so their presence says
        // nothing about whether a gimbal sends them.
        static constexpr ErrorCodeType SDCardMISSING = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE8);
        static constexpr ErrorCodeType SDCardFull = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xE9);
        static constexpr ErrorCodeType SDCardError = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xEA);
        static constexpr ErrorCodeType SensorError = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xEB);
        static constexpr ErrorCodeType SystemError = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xEC);
        static constexpr ErrorCodeType ParamLenTooLong = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xED);
        static constexpr ErrorCodeType FWSeqNumNotInOrder = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xF0);
        static constexpr ErrorCodeType FWCheckErr = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xF2);
        static constexpr ErrorCodeType FlashWriteError = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xF4);
        static constexpr ErrorCodeType FWInvalidType = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xF6);
        static constexpr ErrorCodeType RCDisconnect = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xF8);
        static constexpr ErrorCodeType HardwareErr = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xFA);
        static constexpr ErrorCodeType UAVDisconnect = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xFC);
        static constexpr ErrorCodeType UpgradeErrorNow = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xFE);
        static constexpr ErrorCodeType UndefineError = ErrorCodeLayout::make(GimbalModule, GimbalCommon, 0xFF);
    };
    // Third copy of the shared raw list, under module 14, so InvalidCMD is 0xE00000000E0. The
    // message rows for this module must be keyed by these constants and not by the camera's, even
    // though their raw parts are equal.
    class BREMCommonErr {
    public:
        static constexpr ErrorCodeType InvalidCMD = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE0);
        static constexpr ErrorCodeType Timeout = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE1);
        static constexpr ErrorCodeType OutOfMemory = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE2);
        static constexpr ErrorCodeType InvalidParam = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE3);
        static constexpr ErrorCodeType InvalidState = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE4);
        static constexpr ErrorCodeType TimeNotSync = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE5);
        static constexpr ErrorCodeType ParamSetFailed = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE6);
        static constexpr ErrorCodeType ParamGetFailed = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE7);
        static constexpr ErrorCodeType SDCardMISSING = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE8);
        static constexpr ErrorCodeType SDCardFull = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xE9);
        static constexpr ErrorCodeType SDCardError = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xEA);
        static constexpr ErrorCodeType SensorError = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xEB);
        static constexpr ErrorCodeType SystemError = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xEC);
        static constexpr ErrorCodeType ParamLenTooLong = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xED);
        static constexpr ErrorCodeType FWSeqNumNotInOrder = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xF0);
        static constexpr ErrorCodeType FWCheckErr = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xF2);
        static constexpr ErrorCodeType FlashWriteError = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xF4);
        static constexpr ErrorCodeType FWInvalidType = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xF6);
        static constexpr ErrorCodeType RCDisconnect = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xF8);
        static constexpr ErrorCodeType HardwareErr = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xFA);
        static constexpr ErrorCodeType UAVDisconnect = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xFC);
        static constexpr ErrorCodeType UpgradeErrorNow = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xFE);
        static constexpr ErrorCodeType UndefineError = ErrorCodeLayout::make(BREMModule, BREMCommon, 0xFF);
    };

    // This module has several functions, so its constants are grouped in one nested class per
    // function ID. The grouping matters because the raw numbers start again at 1 in each group.
    class FlightControllerErr {
    public:
        // Function 4 is in the code, so Fail is 0xB0400000001. The raw parts 1 and 2 are the same
        // numbers as PARAM_READ_WRITE_FAIL and PARAM_READ_WRITE_INVALID_PARAMETER in ControlACK,
        // which lets such a reply be packed with getErrorCode without a translation table.
        class ParamReadWriteErr {
        public:
            static constexpr ErrorCodeType Fail = ErrorCodeLayout::make(FCModule, FCParameterTable, 1);
            static constexpr ErrorCodeType InvalidParameter = ErrorCodeLayout::make(FCModule, FCParameterTable, 2);
        };
        // Fail has raw 1, just as in ParamReadWriteErr, and only the function byte keeps them
        // apart: 0xB0500000001 against 0xB0400000001. Comparing raw parts alone would mix the two
        // up.
        class SetHomeLocationErr {
        public:
            static constexpr ErrorCodeType Fail = ErrorCodeLayout::make(FCModule, FCSetHomeLocation, 1);
        };
    };

    // All entries use module 17 and function 0, and the raw code is split again: its upper 16 bits
    // name a block and its lower 16 bits a number in that block. TRAJ_ADJ_WPS_TOO_CLOSE, raw
    // 0x1000A, is entry 0xA of block 1 and packs to 0x11000001000A. The raw numbers are repeated
    // as enums in WaypointV2ACK, so an added or changed entry has to be made in both places.
    class WaypointV2MissionErr {
    public:
        // Evaluates to 0 and not to 0x110000000000, because a zero raw code drops the module byte.
        // It is thus equal to SysCommonErr::Success, and getModuleID on it reports module 0.
        static constexpr ErrorCodeType COMMON_SUCCESS = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x0);
        static constexpr ErrorCodeType COMMON_INVALID_DATA_LENGTH = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1);
        static constexpr ErrorCodeType COMMON_INVALD_FLOAT_NUM = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x2);
        // Named as a trajectory error but numbered in block 0 next to the common ones, so a test
        // on the upper 16 bits does not count it as trajectory.
        static constexpr ErrorCodeType TRAJ_WP_VERSION_NO_MATCH = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x3);
        // The highest number of block 0. The next value, 0x10000, already begins the trajectory
        // block.
        static constexpr ErrorCodeType COMMON_UNKNOWN = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0xFFFF);
        // The RESV entries mark the start of a block, with the lower 16 bits zero. The raw value
        // as a whole is not zero, so they pack to a normal non-success code.
        static constexpr ErrorCodeType TRAJ_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10000);
        static constexpr ErrorCodeType TRAJ_INIT_WP_NUM_TOO_MANY = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10001);
        static constexpr ErrorCodeType TRAJ_INIT_WP_NUM_TOO_FEW = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10002);
        static constexpr ErrorCodeType TRAJ_INIT_INVALID_END_INDEX = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10003);
        static constexpr ErrorCodeType TRAJ_UPLOAD_START_ID_GT_END_ID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10004);
        static constexpr ErrorCodeType TRAJ_UPLOAD_END_ID_GT_TOTAL_NUM = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10005);
        static constexpr ErrorCodeType TRAJ_DOWNLOAD_WPS_NOT_IN_STORED_RAGNE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10006);
        // Numbers 0x10007 and 0x10009 on either side of this one have no constant. The gaps have
        // to stay, since closing them would renumber the entries that follow.
        static constexpr ErrorCodeType TRAJ_CUR_POS_IS_FAR_AWAY_FROM_FIRST_WP = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10008);
        static constexpr ErrorCodeType TRAJ_ADJ_WPS_TOO_CLOSE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1000A);
        static constexpr ErrorCodeType TRAJ_ADJ_WPS_TOO_FAR = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1000B);
        static constexpr ErrorCodeType TRAJ_UPLOAD_MAX_VEL_GT_GLOBAL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1000C);
        static constexpr ErrorCodeType TRAJ_UPLOAD_LOCAL_CRUISE_VEL_GT_LOCAL_MAX = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1000D);
        static constexpr ErrorCodeType TRAJ_UPLOAD_LOCAL_CRUISE_VEL_GT_GLOBAL_MAX = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1000E);
        static constexpr ErrorCodeType TRAJ_INIT_INVALID_GLOBAL_MAX_VEL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1000F);
        static constexpr ErrorCodeType TRAJ_GLOBAL_CRUISE_VEL_GT_MAX_VEL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10010);
        static constexpr ErrorCodeType TRAJ_INIT_INVALID_GOTO_FIRST_FLAG = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10011);
        static constexpr ErrorCodeType TRAJ_INIT_INVALID_FINISHED_ACTION = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10012);
        static constexpr ErrorCodeType TRAJ_INIT_INVALID_RC_LOST_ACTION = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10013);
        static constexpr ErrorCodeType TRAJ_UPLOAD_YAW_MODE_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10014);
        static constexpr ErrorCodeType TRAJ_UPLOAD_YAW_CMD_NOT_IN_RANGE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10015);
        static constexpr ErrorCodeType TRAJ_UPLOAD_YAW_TURN_DIRECTION_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10016);
        static constexpr ErrorCodeType TRAJ_UPLOAD_WP_TYPE_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10017);
        static constexpr ErrorCodeType TRAJ_GO_STOP_CMD_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10018);
        static constexpr ErrorCodeType TRAJ_INVALID_PAUSE_RECOVERY_CMD = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10019);
        static constexpr ErrorCodeType TRAJ_INVALID_BREAK_RESTORE_CMD = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1001A);
        static constexpr ErrorCodeType TRAJ_INIT_INVALID_REF_POINT = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1001B);
        static constexpr ErrorCodeType TRAJ_DAMPING_DIS_GE_DIS_OF_ADJ_POINTS = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1001C);
        static constexpr ErrorCodeType TRAJ_UPLOAD_CANNT_SET_WP_LINE_EXIT_TYPE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1001D);
        static constexpr ErrorCodeType TRAJ_INIT_INFO_NOT_UPLOADED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1001E);
        static constexpr ErrorCodeType TRAJ_WP_HAS_NOT_UPLOADED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1001F);
        static constexpr ErrorCodeType TRAJ_UPLOADED_WP_NOT_ENOUGH = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10020);
        static constexpr ErrorCodeType TRAJ_GS_HAS_STARTED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10021);
        static constexpr ErrorCodeType TRAJ_GS_NOT_RUNNING = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10022);
        static constexpr ErrorCodeType TRAJ_GS_NOT_RUNNING_FOR_PAUSE_RECOVERY = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10023);
        static constexpr ErrorCodeType TRAJ_GS_NOT_RUNNING_FOR_BREAK_RESTORE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10024);
        static constexpr ErrorCodeType TRAJ_NOT_IN_WP_MIS = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10025);
        static constexpr ErrorCodeType TRAJ_MIS_HAS_BEEN_PAUSED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10026);
        static constexpr ErrorCodeType TRAJ_MIS_NOT_PAUSED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10027);
        static constexpr ErrorCodeType TRAJ_MIS_HAS_BEEN_BROKEN = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10028);
        static constexpr ErrorCodeType TRAJ_MIS_NOT_BROKEN = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10029);
        static constexpr ErrorCodeType TRAJ_PAUSE_RECOVERY_NOT_SUPPORTED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1002A);
        static constexpr ErrorCodeType TRAJ_BREAK_RESTORE_NOT_SUPPORTED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1002B);
        static constexpr ErrorCodeType TRAJ_NO_BREAK_POINT = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1002C);
        static constexpr ErrorCodeType TRAJ_NO_CUR_TRAJ_PROJECT = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1002D);
        static constexpr ErrorCodeType TRAJ_NO_NXT_TRAJ_PROJECT = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1002E);
        static constexpr ErrorCodeType TRAJ_NO_NNT_TRAJ_PROJECT = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x1002F);
        static constexpr ErrorCodeType TRAJ_UPLOAD_WP_ID_NOT_CONTINUE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10030);
        static constexpr ErrorCodeType TRAJ_WP_LINE_ENTER_NOT_SET_TO_START_WP = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10031);
        static constexpr ErrorCodeType TRAJ_INIT_WP_WHEN_PLAN_HAS_STARTED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10032);
        static constexpr ErrorCodeType TRAJ_DAMPING_DIS_EXCEED_RANGE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10033);
        static constexpr ErrorCodeType TRAJ_WAYPOINT_COOR_EXCEED_RANGE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10034);
        static constexpr ErrorCodeType TRAJ_FIRST_WP_TYPE_IS_WP_TURN_NO = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10035);
        // Jumps from 0x10035 to 0x10038, so a received 0x10036 or 0x10037 matches no constant
        // here.
        static constexpr ErrorCodeType TRAJ_WP_EXCEED_RADIUS_LIMIT = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10038);
        static constexpr ErrorCodeType TRAJ_WP_EXCEED_HEIGHT_LIMIT = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x10039);
        static constexpr ErrorCodeType STATUS_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x20000);
        static constexpr ErrorCodeType STATUS_WP_MIS_CHECK_FAIL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x20001);
        static constexpr ErrorCodeType STATUS_HOME_NOT_RECORDED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x20002);
        static constexpr ErrorCodeType STATUS_LOW_LOCATION_ACCURACY = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x20003);
        // Skips 0x20004, so this block too cannot be treated as a dense run.
        static constexpr ErrorCodeType STATUS_RTK_CONDITION_IS_NOT_READY = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x20005);
        static constexpr ErrorCodeType SECURE_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x30000);
        static constexpr ErrorCodeType SECURE_CROSS_NFZ = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x30001);
        static constexpr ErrorCodeType SECURE_BAT_LOW = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x30002);
        // The block number goes from 3 straight to 0x40 here: 0x400000 shifted right by 16 is
        // 0x40, not 4. Note the six hex digits, as 0x40000 would be a different block.
        static constexpr ErrorCodeType ACTION_COMMON_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x400000);
        static constexpr ErrorCodeType ACTION_COMMON_ACTION_ID_DUPLICATED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x400001);
        static constexpr ErrorCodeType ACTION_COMMON_ACTION_ITEMS_SPACE_NOT_ENOUGH = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x400002);
        static constexpr ErrorCodeType ACTION_COMMON_ACTION_SIZE_GT_BUF_SIZE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x400003);
        static constexpr ErrorCodeType ACTION_COMMON_ACTION_ID_NOT_FOUND = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x400004);
        static constexpr ErrorCodeType ACTION_COMMON_DOWNLOAD_ACTION_ID_RANGE_ERROR = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x400005);
        static constexpr ErrorCodeType ACTION_COMMON_NO_ACTION_ITEMS_STORED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x400006);
        static constexpr ErrorCodeType TRIGGER_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x410000);
        static constexpr ErrorCodeType TRIGGER_TYPE_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x410001);
        // The lower 16 bits of the trigger block are divided further: 0x01 is the general type
        // error, 0x21 to 0x23 belong to the reach-waypoint trigger, 0x41 to the associate trigger
        // and 0x81 to the simple interval trigger.
        static constexpr ErrorCodeType TRIGGER_REACH_WP_END_INDEX_LT_START_INDEX = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x410021);
        static constexpr ErrorCodeType TRIGGER_REACH_WP_INVALID_INTERVAL_WP_NUM = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x410022);
        static constexpr ErrorCodeType TRIGGER_REACH_WP_INVALID_AUTO_TERMINATE_WP_NUM = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x410023);
        static constexpr ErrorCodeType TRIGGER_ASSOCIATE_INVALID_TYPE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x410041);
        static constexpr ErrorCodeType TRIGGER_SIMPLE_INTERVAL_INVALID_TYPE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x410081);
        static constexpr ErrorCodeType ACTUATOR_COMMON_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x420000);
        static constexpr ErrorCodeType ACTUATOR_COMMON_ACTUATOR_EXEC_NON_SUPPORTED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x420001);
        static constexpr ErrorCodeType ACTUATOR_COMMON_ACTUATOR_TYPE_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x420002);
        static constexpr ErrorCodeType ACTUATOR_COMMON_ACTUATOR_FUNC_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x420003);
        static constexpr ErrorCodeType ACTUATOR_CAMERA_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430000);
        static constexpr ErrorCodeType ACTUATOR_CAMERA_SEND_SINGLE_SHOT_CMD_TO_CAMERA_FAIL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430001);
        static constexpr ErrorCodeType ACTUATOR_CAMERA_SEND_VIDEO_START_CMD_TO_CAMERA_FAIL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430002);
        static constexpr ErrorCodeType ACTUATOR_CAMERA_SEND_VIDEO_STOP_CMD_TO_CAMERA_FAIL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430003);
        static constexpr ErrorCodeType ACTUATOR_CAMERA_FOCUS_PARAM_XY_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430004);
        static constexpr ErrorCodeType ACTUATOR_CAMERA_SEND_FOCUS_CMD_TO_CAMERA_FAIL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430005);
        static constexpr ErrorCodeType ACTUATOR_CAMERA_SEND_FOCALIZE_CMD_TO_CAMERA_FAIL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430006);
        static constexpr ErrorCodeType ACTUATOR_CAMERA_FOCAL_DISTANCE_INVALID = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430007);
        // Set apart from the run 1 to 7 above, at 0x100 within the camera block. The block test
        // still works, since 0x430100 shifted right by 16 is 0x43.
        static constexpr ErrorCodeType ACTUATOR_CAMERA_EXEC_FAIL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x430100);
        static constexpr ErrorCodeType ACTUATOR_GIMBAL_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x440000);
        static constexpr ErrorCodeType ACTUATOR_GIMBAL_INVALID_RPY_ANGLE_CTRL_CMD = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x440001);
        static constexpr ErrorCodeType ACTUATOR_GIMBAL_INVALID_DURATION_CMD = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x440002);
        static constexpr ErrorCodeType ACTUATOR_GIMBAL_FAIL_TO_ARRIVE_TGT_ANGLE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x440003);
        static constexpr ErrorCodeType ACTUATOR_GIMBAL_FAIL_TO_SEND_CMD_TO_GIMBAL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x440004);
        static constexpr ErrorCodeType ACTUATOR_GIMBAL_THIS_INDEX_OF_GIMBAL_NOT_DOING_UNIFORM_CTRL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x440005);
        // The blocks step from 0x44 to 0x46, so there is no constant with 0x45 in the upper bits.
        static constexpr ErrorCodeType ACTUATOR_FLIGHT_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x460000);
        static constexpr ErrorCodeType ACTUATOR_FLIGHT_YAW_INVALID_YAW_ANGLE = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x460001);
        static constexpr ErrorCodeType ACTUATOR_FLIGHT_YAW_TO_TGT_ANGLE_TIMEOUT = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x460002);
        static constexpr ErrorCodeType ACTUATOR_FLIGHT_ACTION_YAW_OCCUPIED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x460003);
        static constexpr ErrorCodeType ACTUATOR_FLIGHT_CUR_AND_TGT_VEL_CLE_STATUE_EQUAL = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x460004);
        static constexpr ErrorCodeType ACTUATOR_PAYLOAD_RESV = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x470000);
        static constexpr ErrorCodeType ACTUATOR_PAYLOAD_FAIL_TO_SEND_CMD_TO_PAYLOAD = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x470001);
        static constexpr ErrorCodeType ACTUATOR_PAYLOAD_EXEC_FAILED = ErrorCodeLayout::make(MissionV2Module, MissionV2Common, 0x470002);
    };

    // The raw 32-bit numbers of the mission replies, sorted into one enum per subject. To turn one
    // into a 64-bit code, pass it to getErrorCode with MissionV2Module and MissionV2Common;
    // GS_ERR_CODE_SECURE_BAT_LOW, 0x30002, then gives 0x110000030002, equal to
    // WaypointV2MissionErr::SECURE_BAT_LOW.
    class WaypointV2ACK {
    public:
        // The enums are unscoped, so their enumerators all land in the scope of WaypointV2ACK and
        // must be unique across the whole class. The long prefixes provide that. The fixed 32-bit
        // type matches the raw parameter of getErrorCode, so no narrowing takes place.
        enum WaypointV2ErrorCodeCommon : RawRetCodeType {
            GS_ERR_CODE_COMMON_SUCCESS = 0x0,
            GS_ERR_CODE_COMMON_INVALID_DATA_LENGTH = 0x1,
            GS_ERR_CODE_COMMON_INVALD_FLOAT_NUM = 0x2,
            GS_ERR_CODE_COMMON_UNKNOWN = 0xFFFF,
        };
        // Its first entry is 3, outside the 0x10000 block of the rest. To find the enum a received
        // number belongs to, a range test on 0x10000 and up is therefore not enough for this one.
        enum WaypointV2ErrorCodeTraj : RawRetCodeType {
            GS_ERR_CODE_TRAJ_WP_VERSION_NO_MATCH = 0x3,
            GS_ERR_CODE_TRAJ_RESV = 0x10000,
            GS_ERR_CODE_TRAJ_INIT_WP_NUM_TOO_MANY = 0x10001,
            GS_ERR_CODE_TRAJ_INIT_WP_NUM_TOO_FEW = 0x10002,
            GS_ERR_CODE_TRAJ_INIT_INVALID_END_INDEX = 0x10003,
            GS_ERR_CODE_TRAJ_UPLOAD_START_ID_GT_END_ID = 0x10004,
            GS_ERR_CODE_TRAJ_UPLOAD_END_ID_GT_TOTAL_NUM = 0x10005,
            GS_ERR_CODE_TRAJ_DOWNLOAD_WPS_NOT_IN_STORED_RAGNE = 0x10006,
            GS_ERR_CODE_TRAJ_CUR_POS_IS_FAR_AWAY_FROM_FIRST_WP = 0x10008,
            GS_ERR_CODE_TRAJ_ADJ_WPS_TOO_CLOSE = 0x1000A,
            GS_ERR_CODE_TRAJ_ADJ_WPS_TOO_FAR = 0x1000B,
            GS_ERR_CODE_TRAJ_UPLOAD_MAX_VEL_GT_GLOBAL = 0x1000C,
            GS_ERR_CODE_TRAJ_UPLOAD_LOCAL_CRUISE_VEL_GT_LOCAL_MAX = 0x1000D,
            GS_ERR_CODE_TRAJ_UPLOAD_LOCAL_CRUISE_VEL_GT_GLOBAL_MAX = 0x1000E,
            GS_ERR_CODE_TRAJ_INIT_INVALID_GLOBAL_MAX_VEL = 0x1000F,
            GS_ERR_CODE_TRAJ_GLOBAL_CRUISE_VEL_GT_MAX_VEL = 0x10010,
            GS_ERR_CODE_TRAJ_INIT_INVALID_GOTO_FIRST_FLAG = 0x10011,
            GS_ERR_CODE_TRAJ_INIT_INVALID_FINISHED_ACTION = 0x10012,
            GS_ERR_CODE_TRAJ_INIT_INVALID_RC_LOST_ACTION = 0x10013,
            GS_ERR_CODE_TRAJ_UPLOAD_YAW_MODE_INVALID = 0x10014,
            GS_ERR_CODE_TRAJ_UPLOAD_YAW_CMD_NOT_IN_RANGE = 0x10015,
            GS_ERR_CODE_TRAJ_UPLOAD_YAW_TURN_DIRECTION_INVALID = 0x10016,
            GS_ERR_CODE_TRAJ_UPLOAD_WP_TYPE_INVALID = 0x10017,
            GS_ERR_CODE_TRAJ_GO_STOP_CMD_INVALID = 0x10018,
            GS_ERR_CODE_TRAJ_INVALID_PAUSE_RECOVERY_CMD = 0x10019,
            GS_ERR_CODE_TRAJ_INVALID_BREAK_RESTORE_CMD = 0x1001A,
            GS_ERR_CODE_TRAJ_INIT_INVALID_REF_POINT = 0x1001B,
            GS_ERR_CODE_TRAJ_DAMPING_DIS_GE_DIS_OF_ADJ_POINTS = 0x1001C,
            GS_ERR_CODE_TRAJ_UPLOAD_CANNT_SET_WP_LINE_EXIT_TYPE = 0x1001D,
            GS_ERR_CODE_TRAJ_INIT_INFO_NOT_UPLOADED = 0x1001E,
            GS_ERR_CODE_TRAJ_WP_HAS_NOT_UPLOADED = 0x1001F,
            GS_ERR_CODE_TRAJ_UPLOADED_WP_NOT_ENOUGH = 0x10020,
            GS_ERR_CODE_TRAJ_GS_HAS_STARTED = 0x10021,
            GS_ERR_CODE_TRAJ_GS_NOT_RUNNING = 0x10022,
            GS_ERR_CODE_TRAJ_GS_NOT_RUNNING_FOR_PAUSE_RECOVERY = 0x10023,
            GS_ERR_CODE_TRAJ_GS_NOT_RUNNING_FOR_BREAK_RESTORE = 0x10024,
            GS_ERR_CODE_TRAJ_NOT_IN_WP_MIS = 0x10025,
            GS_ERR_CODE_TRAJ_MIS_HAS_BEEN_PAUSED = 0x10026,
            GS_ERR_CODE_TRAJ_MIS_NOT_PAUSED = 0x10027,
            GS_ERR_CODE_TRAJ_MIS_HAS_BEEN_BROKEN = 0x10028,
            GS_ERR_CODE_TRAJ_MIS_NOT_BROKEN = 0x10029,
            GS_ERR_CODE_TRAJ_PAUSE_RECOVERY_NOT_SUPPORTED = 0x1002A,
            GS_ERR_CODE_TRAJ_BREAK_RESTORE_NOT_SUPPORTED = 0x1002B,
            GS_ERR_CODE_TRAJ_NO_BREAK_POINT = 0x1002C,
            GS_ERR_CODE_TRAJ_NO_CUR_TRAJ_PROJECT = 0x1002D,
            GS_ERR_CODE_TRAJ_NO_NXT_TRAJ_PROJECT = 0x1002E,
            GS_ERR_CODE_TRAJ_NO_NNT_TRAJ_PROJECT = 0x1002F,
            GS_ERR_CODE_TRAJ_UPLOAD_WP_ID_NOT_CONTINUE = 0x10030,
            GS_ERR_CODE_TRAJ_WP_LINE_ENTER_NOT_SET_TO_START_WP = 0x10031,
            GS_ERR_CODE_TRAJ_INIT_WP_WHEN_PLAN_HAS_STARTED = 0x10032,
            GS_ERR_CODE_TRAJ_DAMPING_DIS_EXCEED_RANGE = 0x10033,
            GS_ERR_CODE_TRAJ_WAYPOINT_COOR_EXCEED_RANGE = 0x10034,
            GS_ERR_CODE_TRAJ_FIRST_WP_TYPE_IS_WP_TURN_NO = 0x10035,
            GS_ERR_CODE_TRAJ_WP_EXCEED_RADIUS_LIMIT = 0x10038,
            GS_ERR_CODE_TRAJ_WP_EXCEED_HEIGHT_LIMIT = 0x10039,
        };
        // Block 2 of the raw code. Each enum from here on stays within one block, so the upper 16
        // bits are enough to choose between them.
        enum WaypointV2ErrorCodeStatus : RawRetCodeType {
            GS_ERR_CODE_STATUS_RESV = 0x20000,
            GS_ERR_CODE_STATUS_WP_MIS_CHECK_FAIL = 0x20001,
            GS_ERR_CODE_STATUS_HOME_NOT_RECORDED = 0x20002,
            GS_ERR_CODE_STATUS_LOW_LOCATION_ACCURACY = 0x20003,
            GS_ERR_CODE_STATUS_RTK_CONDITION_IS_NOT_READY = 0x20005,
        };
        enum WaypointV2ErrorCodeSecure : RawRetCodeType {
            GS_ERR_CODE_SECURE_RESV = 0x30000,
            GS_ERR_CODE_SECURE_CROSS_NFZ = 0x30001,
            GS_ERR_CODE_SECURE_BAT_LOW = 0x30002,
        };
        enum WaypointV2ErrorCodeActionCommon : RawRetCodeType {
            GS_ERR_CODE_ACTION_COMMON_RESV = 0x400000,
            GS_ERR_CODE_ACTION_COMMON_ACTION_ID_DUPLICATED = 0x400001,
            GS_ERR_CODE_ACTION_COMMON_ACTION_ITEMS_SPACE_NOT_ENOUGH = 0x400002,
            GS_ERR_CODE_ACTION_COMMON_ACTION_SIZE_GT_BUF_SIZE = 0x400003,
            GS_ERR_CODE_ACTION_COMMON_ACTION_ID_NOT_FOUND = 0x400004,
            GS_ERR_CODE_ACTION_COMMON_DOWNLOAD_ACTION_ID_RANGE_ERROR = 0x400005,
            GS_ERR_CODE_ACTION_COMMON_NO_ACTION_ITEMS_STORED = 0x400006,
        };
        // The uneven steps from 0x410001 to 0x410021, 0x410041 and 0x410081 are part of the
        // numbers. Letting the compiler count up from the first entry would produce other values,
        // so each one is written out.
        enum WaypointV2ErrorCodeTriggerModule : RawRetCodeType {
            GS_ERR_CODE_TRIGGER_RESV = 0x410000,
            GS_ERR_CODE_TRIGGER_TYPE_INVALID = 0x410001,
            GS_ERR_CODE_TRIGGER_REACH_WP_END_INDEX_LT_START_INDEX = 0x410021,
            GS_ERR_CODE_TRIGGER_REACH_WP_INVALID_INTERVAL_WP_NUM = 0x410022,
            GS_ERR_CODE_TRIGGER_REACH_WP_INVALID_AUTO_TERMINATE_WP_NUM = 0x410023,
            GS_ERR_CODE_TRIGGER_ASSOCIATE_INVALID_TYPE = 0x410041,
            GS_ERR_CODE_TRIGGER_SIMPLE_INTERVAL_INVALID_TYPE = 0x410081,
        };
        enum WaypointV2ErrorCodeActuatorCommon : RawRetCodeType {
            GS_ERR_CODE_ACTUATOR_COMMON_RESV = 0x420000,
            GS_ERR_CODE_ACTUATOR_COMMON_ACTUATOR_EXEC_NON_SUPPORTED = 0x420001,
            GS_ERR_CODE_ACTUATOR_COMMON_ACTUATOR_TYPE_INVALID = 0x420002,
            GS_ERR_CODE_ACTUATOR_COMMON_ACTUATOR_FUNC_INVALID = 0x420003,
        };
        enum WaypointV2ErrorCodeActuatorCamera : RawRetCodeType {
            GS_ERR_CODE_ACTUATOR_CAMERA_RESV = 0x430000,
            GS_ERR_CODE_ACTUATOR_CAMERA_SEND_SINGLE_SHOT_CMD_TO_CAMERA_FAIL = 0x430001,
            GS_ERR_CODE_ACTUATOR_CAMERA_SEND_VIDEO_START_CMD_TO_CAMERA_FAIL = 0x430002,
            GS_ERR_CODE_ACTUATOR_CAMERA_SEND_VIDEO_STOP_CMD_TO_CAMERA_FAIL = 0x430003,
            GS_ERR_CODE_ACTUATOR_CAMERA_FOCUS_PARAM_XY_INVALID = 0x430004,
            GS_ERR_CODE_ACTUATOR_CAMERA_SEND_FOCUS_CMD_TO_CAMERA_FAIL = 0x430005,
            GS_ERR_CODE_ACTUATOR_CAMERA_SEND_FOCALIZE_CMD_TO_CAMERA_FAIL = 0x430006,
            GS_ERR_CODE_ACTUATOR_CAMERA_FOCAL_DISTANCE_INVALID = 0x430007,
            GS_ERR_CODE_ACTUATOR_CAMERA_EXEC_FAIL = 0x430100,
        };
        enum WaypointV2ErrorCodeActuatorGimbal : RawRetCodeType {
            GS_ERR_CODE_ACTUATOR_GIMBAL_RESV = 0x440000,
            GS_ERR_CODE_ACTUATOR_GIMBAL_INVALID_RPY_ANGLE_CTRL_CMD = 0x440001,
            GS_ERR_CODE_ACTUATOR_GIMBAL_INVALID_DURATION_CMD = 0x440002,
            GS_ERR_CODE_ACTUATOR_GIMBAL_FAIL_TO_ARRIVE_TGT_ANGLE = 0x440003,
            GS_ERR_CODE_ACTUATOR_GIMBAL_FAIL_TO_SEND_CMD_TO_GIMBAL = 0x440004,
            GS_ERR_CODE_ACTUATOR_GIMBAL_THIS_INDEX_OF_GIMBAL_NOT_DOING_UNIFORM_CTRL = 0x440005,
        };
        // Holds block 0x46, which comes directly after the gimbal's 0x44.
        enum WaypointV2ErrorCodeActuatorFlight : RawRetCodeType {
            GS_ERR_CODE_ACTUATOR_FLIGHT_RESV = 0x460000,
            GS_ERR_CODE_ACTUATOR_FLIGHT_YAW_INVALID_YAW_ANGLE = 0x460001,
            GS_ERR_CODE_ACTUATOR_FLIGHT_YAW_TO_TGT_ANGLE_TIMEOUT = 0x460002,
            GS_ERR_CODE_ACTUATOR_FLIGHT_ACTION_YAW_OCCUPIED = 0x460003,
            GS_ERR_CODE_ACTUATOR_FLIGHT_CUR_AND_TGT_VEL_CLE_STATUE_EQUAL = 0x460004,
        };
        enum WaypointV2ErrorCodeActuatorPayload : RawRetCodeType {
            GS_ERR_CODE_ACTUATOR_PAYLOAD_RESV = 0x470000,
            GS_ERR_CODE_ACTUATOR_PAYLOAD_FAIL_TO_SEND_CMD_TO_PAYLOAD = 0x470001,
            GS_ERR_CODE_ACTUATOR_PAYLOAD_EXEC_FAILED = 0x470002,
        };
    };

    // Reply codes of the older command interface, one group per command set.
    class CommonACK {
    public:
        // These general replies are 16 bits wide, while the motor codes below are 8 bits. Keep
        // them in 16 bits: KEY_ERROR, 0xFF00, cut to a byte becomes 0x00, which reads as
        // MOTOR_FAIL_NONE.
        static constexpr uint16_t SUCCESS = 0x0000;
        static constexpr uint16_t KEY_ERROR = 0xFF00;
        static constexpr uint16_t NO_AUTHORIZATION_ERROR = 0xFF01;
        static constexpr uint16_t NO_RIGHTS_ERROR = 0xFF02;
        static constexpr uint16_t SYSTEM_ERROR = 0xFF03;
        // All 16 bits set. It is not equal to MOTOR_FAIL_MOTOR_CODE_ERROR, since that byte widens
        // to 0x00FF.
        static constexpr uint16_t NO_RESPONSE_ERROR = 0xFFFF;

        // Motor-start failures.
        static constexpr uint8_t MOTOR_FAIL_NONE = 0x00;
        static constexpr uint8_t MOTOR_FAIL_COMPASS_ABNORMAL = 0x01;
        static constexpr uint8_t MOTOR_FAIL_ASSISTANT_PROTECTED = 0x02;
        static constexpr uint8_t MOTOR_FAIL_DEVICE_LOCKED = 0x03;
        // The value 0x04 is skipped before this entry, and 0x16 is skipped further down, so the
        // position in the list is not the code.
        static constexpr uint8_t MOTOR_FAIL_IMU_NEED_ADV_CALIBRATION = 0x05;
        static constexpr uint8_t MOTOR_FAIL_IMU_SN_ERROR = 0x06;
        static constexpr uint8_t MOTOR_FAIL_IMU_PREHEATING = 0x07;
        static constexpr uint8_t MOTOR_FAIL_COMPASS_CALIBRATING = 0x08;
        static constexpr uint8_t MOTOR_FAIL_IMU_NO_ATTITUDE = 0x09;
        static constexpr uint8_t MOTOR_FAIL_NO_GPS_IN_NOVICE_MODE = 0x0A;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_CELL_ERROR = 0x0B;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_COMMUNICATION_ERROR = 0x0C;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_VOLTAGE_TOO_LOW = 0x0D;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_USER_LOW_LAND = 0x0E;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_MAIN_VOL_LOW = 0x0F;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_TEMP_VOL_LOW = 0x10;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_SMART_LOW_LAND = 0x11;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_NOT_READY = 0x12;
        static constexpr uint8_t MOTOR_FAIL_RUNNING_SIMULATOR = 0x13;
        static constexpr uint8_t MOTOR_FAIL_PACK_MODE = 0x14;
        static constexpr uint8_t MOTOR_FAIL_IMU_ATTI_LIMIT = 0x15;
        static constexpr uint8_t MOTOR_FAIL_IN_FLYLIMIT_AREA = 0x17;
        static constexpr uint8_t MOTOR_FAIL_IMU_BIAS_LIMIT = 0x18;
        static constexpr uint8_t MOTOR_FAIL_ESC_ERROR = 0x19;
        static constexpr uint8_t MOTOR_FAIL_IMU_INITING = 0x1A;
        static constexpr uint8_t MOTOR_FAIL_UPGRADING = 0x1B;
        static constexpr uint8_t MOTOR_FAIL_HAVE_RUN_SIM = 0x1C;
        static constexpr uint8_t MOTOR_FAIL_IMU_CALIBRATING = 0x1D;
        static constexpr uint8_t MOTOR_FAIL_TAKEOFF_TILT_TOO_LARGE = 0x1E;
        // The number in the RESERVED and INTERNAL names is the code in decimal: 0x1F is 31, and
        // 0x2E further down is 46. The pair gives a quick check when an entry is edited.
        static constexpr uint8_t MOTOR_FAIL_RESERVED_31 = 0x1F;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_32 = 0x20;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_33 = 0x21;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_34 = 0x22;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_35 = 0x23;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_36 = 0x24;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_37 = 0x25;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_38 = 0x26;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_39 = 0x27;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_40 = 0x28;
        // Sits in the middle of the reserved numbers as 41, so the reserved range cannot be
        // handled as one block from 0x1F to 0x2B.
        static constexpr uint8_t MOTOR_FAIL_INVALID_SN = 0x29;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_42 = 0x2A;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_43 = 0x2B;
        static constexpr uint8_t MOTOR_FAIL_FLASH_OPERATING = 0x2C;
        static constexpr uint8_t MOTOR_FAIL_GPS_DISCONNECT = 0x2D;
        static constexpr uint8_t MOTOR_FAIL_INTERNAL_46 = 0x2E;
        static constexpr uint8_t MOTOR_FAIL_RECORDER_ERROR = 0x2F;
        static constexpr uint8_t MOTOR_FAIL_INVALID_PRODUCT = 0x30;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_49 = 0x31;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_50 = 0x32;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_51 = 0x33;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_52 = 0x34;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_53 = 0x35;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_54 = 0x36;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_55 = 0x37;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_56 = 0x38;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_57 = 0x39;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_58 = 0x3A;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_59 = 0x3B;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_60 = 0x3C;
        static constexpr uint8_t MOTOR_FAIL_IMU_DISCONNECTED = 0x3D;
        static constexpr uint8_t MOTOR_FAIL_RC_CALIBRATING = 0x3E;
        static constexpr uint8_t MOTOR_FAIL_RC_CALI_DATA_OUT_RANGE = 0x3F;
        static constexpr uint8_t MOTOR_FAIL_RC_QUIT_CALI = 0x40;
        static constexpr uint8_t MOTOR_FAIL_RC_CENTER_OUT_RANGE = 0x41;
        static constexpr uint8_t MOTOR_FAIL_RC_MAP_ERROR = 0x42;
        static constexpr uint8_t MOTOR_FAIL_WRONG_AIRCRAFT_TYPE = 0x43;
        static constexpr uint8_t MOTOR_FAIL_SOME_MODULE_NOT_CONFIGURED = 0x44;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_69 = 0x45;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_70 = 0x46;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_71 = 0x47;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_72 = 0x48;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_73 = 0x49;
        static constexpr uint8_t MOTOR_FAIL_NS_ABNORMAL = 0x4A;
        static constexpr uint8_t MOTOR_FAIL_TOPOLOGY_ABNORMAL = 0x4B;
        static constexpr uint8_t MOTOR_FAIL_RC_NEED_CALI = 0x4C;
        static constexpr uint8_t MOTOR_FAIL_INVALID_FLOAT = 0x4D;
        static constexpr uint8_t MOTOR_FAIL_KX02_BAT_TOO_FEW = 0x4E;
        static constexpr uint8_t MOTOR_FAIL_KX02_BAT_AUTH_ERR = 0x4F;
        static constexpr uint8_t MOTOR_FAIL_KX02_BAT_COMM_ERR = 0x50;
        // The trailing 1 is not the decimal code here; 0x51 is 81. The entry after it does follow
        // the pattern, with 82 for 0x52.
        static constexpr uint8_t MOTOR_FAIL_KX02_BAT_DIF_VOLT_LARGE_1 = 0x51;
        static constexpr uint8_t MOTOR_FAIL_BATTERY_BOLTAHGE_DIFF_82 = 0x52;
        static constexpr uint8_t MOTOR_FAIL_INVALID_VERSION = 0x53;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_GYRO_ABNORMAL = 0x54;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_ESC_PITCH_NO_DATA = 0x55;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_ESC_ROLL_NO_DATA = 0x56;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_ESC_YAW_NO_DATA = 0x57;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_FIRM_IS_UPDATING = 0x58;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_OUT_OF_CONTROL = 0x59;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_PITCH_SHOCK = 0x5A;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_ROLL_SHOCK = 0x5B;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_YAW_SHOCK = 0x5C;
        // A non-zero code in the failure list despite the word success in its name. A comparison
        // with MOTOR_FAIL_NONE treats it as a failure to start.
        static constexpr uint8_t MOTOR_FAIL_IMU_CALI_SUCCESS = 0x5D;
        static constexpr uint8_t MOTOR_FAIL_TAKEOFF_EXCEPTION = 0x5E;
        static constexpr uint8_t MOTOR_FAIL_ESC_STALL_NEAR_GOUND = 0x5F;
        static constexpr uint8_t MOTOR_FAIL_ESC_UNBALANCE_ON_GRD = 0x60;
        static constexpr uint8_t MOTOR_FAIL_ESC_PART_EMPTY_ON_GRD = 0x61;
        static constexpr uint8_t MOTOR_FAIL_ENGINE_START_FAILED = 0x62;
        static constexpr uint8_t MOTOR_FAIL_AUTO_TAKEOFF_LAUNCH_FAILED = 0x63;
        static constexpr uint8_t MOTOR_FAIL_ROLL_OVER_ON_GRD = 0x64;
        static constexpr uint8_t MOTOR_FAIL_BAT_VERSION_ERR = 0x65;
        static constexpr uint8_t MOTOR_FAIL_RTK_INITING = 0x66;
        static constexpr uint8_t MOTOR_FAIL_RTK_FAIL_TO_INIT = 0x67;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_104 = 0x68;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_105 = 0x69;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_106 = 0x6A;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_107 = 0x6B;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_108 = 0x6C;
        static constexpr uint8_t MOTOR_FAIL_RESERVED_109 = 0x6D;
        // Shares the numbering of the motor codes around it although its prefix differs. The same
        // goes for TAKEOFF_HEIGHT_EXCEPTION, IMPACT_IS_DETECTED and KILL_SWITCH_ON below, so a
        // search for the usual prefix does not find the full list.
        static constexpr uint8_t START_MOTOR_FAIL_MOTOR_STARTED = 0x6E;
        static constexpr uint8_t MOTOR_FAIL_INTERNAL_111 = 0x6F;
        static constexpr uint8_t MOTOR_FAIL_ESC_CALIBRATING = 0x70;
        static constexpr uint8_t MOTOR_FAIL_GPS_SIGNATURE_INVALID = 0x71;
        static constexpr uint8_t MOTOR_FAIL_GIMBAL_CALIBRATING = 0x72;
        static constexpr uint8_t MOTOR_FAIL_FORCE_DISABLE = 0x73;
        static constexpr uint8_t TAKEOFF_HEIGHT_EXCEPTION = 0x74;
        static constexpr uint8_t MOTOR_FAIL_ESC_NEED_UPGRADE = 0x75;
        static constexpr uint8_t MOTOR_FAIL_GYRO_DATA_NOT_MATCH = 0x76;
        static constexpr uint8_t MOTOR_FAIL_APP_NOT_ALLOW = 0x77;
        static constexpr uint8_t MOTOR_FAIL_COMPASS_IMU_MISALIGN = 0x78;
        static constexpr uint8_t MOTOR_FAIL_FLASH_UNLOCK = 0x79;
        static constexpr uint8_t MOTOR_FAIL_ESC_SCREAMING = 0x7A;
        static constexpr uint8_t MOTOR_FAIL_ESC_TEMP_HIGH = 0x7B;
        static constexpr uint8_t MOTOR_FAIL_BAT_ERR = 0x7C;
        static constexpr uint8_t IMPACT_IS_DETECTED = 0x7D;
        static constexpr uint8_t MOTOR_FAIL_MODE_FAILURE = 0x7E;
        static constexpr uint8_t MOTOR_FAIL_CRAFT_FAIL_LATELY = 0x7F;
        // Follows a gap, as 0x80 to 0x86 have no constant. The value is above 127, so it has to be
        // held unsigned: in a signed 8-bit variable it would turn negative and no longer compare
        // equal.
        static constexpr uint8_t KILL_SWITCH_ON = 0x87;
        static constexpr uint8_t MOTOR_FAIL_MOTOR_CODE_ERROR = 0xFF;
    };

    // Each nested class numbers its replies from its own start, so a number can be read only
    // together with the command that was sent. The value 0x0002, for example, is a success for
    // SetControl and LegacyTask but MOTOR_OFF for Task and ALREADY_ARMED_ERROR for SetArm.
    class ControlACK {
    public:
        // Zero is an error in this group, not a success. The results to look for are 1 after a
        // release and 2 after a request for control, so a general test against 0 would read this
        // reply the wrong way round.
        class SetControl {
        public:
            static constexpr uint16_t RC_MODE_ERROR = 0x0000;
            static constexpr uint16_t RELEASE_CONTROL_SUCCESS = 0x0001;
            static constexpr uint16_t OBTAIN_CONTROL_SUCCESS = 0x0002;
            // The in-progress pair is in the opposite order to the success pair: obtain is 2 and
            // then 3, release is 1 and then 4. Neither value is final, as both say that the change
            // of control is still under way.
            static constexpr uint16_t OBTAIN_CONTROL_IN_PROGRESS = 0x0003;
            static constexpr uint16_t RELEASE_CONTROL_IN_PROGRESS = 0x0004;
            static constexpr uint16_t RC_NEED_MODE_P = 0x0005;
            static constexpr uint16_t RC_NEED_MODE_F = 0x0006;
            static constexpr uint16_t IOC_OBTAIN_CONTROL_ERROR = 0x00C9;
        };
        // Zero is success here, and other values give the reason for a refusal. Some describe a
        // state that may already be the wanted one, such as ALREADY_RUNNING, and a caller may want
        // to treat those differently from a real failure.
        class Task {
        public:
            static constexpr uint16_t SUCCESS = 0x0000;
            static constexpr uint16_t MOTOR_ON = 0x0001;
            static constexpr uint16_t MOTOR_OFF = 0x0002;
            static constexpr uint16_t IN_AIR = 0x0003;
            static constexpr uint16_t NOT_IN_AIR = 0x0004;
            static constexpr uint16_t NO_HOMEPOINT = 0x0005;
            static constexpr uint16_t BAD_GPS = 0x0006;
            static constexpr uint16_t IN_SIMULATOR_MODE = 0x0007;
            static constexpr uint16_t ALREADY_RUNNING = 0x0008;
            static constexpr uint16_t NOT_RUNNING = 0x0009;
            static constexpr uint16_t INVAILD_COMMAND = 0x000A;
            static constexpr uint16_t NO_LANDING_GEAR = 0x000B;
            static constexpr uint16_t GIMBAL_MOUNTED = 0x000C;
            static constexpr uint16_t BAD_SENSOR = 0x000D;
            static constexpr uint16_t ALREADY_PACKED = 0x000E;
            static constexpr uint16_t NO_PACKED = 0x000F;
            // Jumps from 0x000F to 0x0016, which is 22 in decimal and not the 16 that would come
            // next.
            static constexpr uint16_t PACKED_MODE_NOT_SUPPORTED = 0x0016;
        };
        // Task replies of older firmware.
        class LegacyTask {
        public:
            // The success value differs from Task::SUCCESS, and both numbers of this class have
            // another meaning there: 1 is MOTOR_ON and 2 is MOTOR_OFF. The caller must know which
            // numbering applies before reading the reply.
            static constexpr uint16_t SUCCESS = 0x0002;
            static constexpr uint16_t FAIL = 0x0001;
        };
        // Only 0 is success. A request to arm when already armed comes back as 2, so repeating the
        // command does not produce a second success.
        class SetArm {
        public:
            static constexpr uint16_t SUCCESS = 0x0000;
            static constexpr uint16_t OBTAIN_CONTROL_NEEDED_ERROR = 0x0001;
            static constexpr uint16_t ALREADY_ARMED_ERROR = 0x0002;
            static constexpr uint16_t AIRCRAFT_IN_AIR_ERROR = 0x0003;
        };
        // Only success has a name in this group, so other replies can be recognised just by being
        // different from it.
        class KillSwitch {
        public:
            static constexpr uint16_t SUCCESS = 0x0000;
        };
        // Plain enumerators, visible directly in ControlACK, hence the long prefix. Packed with
        // FCModule and FCParameterTable, the values 1 and 2 give the ParamReadWriteErr constants,
        // while 0 gives the shared success value.
        enum ParamReadWrite {
            PARAM_READ_WRITE_SUCCESS = 0,
            PARAM_READ_WRITE_FAIL = 1,
            PARAM_READ_WRITE_INVALID_PARAMETER = 2,
        };
        // Value 1 is also PARAM_READ_WRITE_FAIL, so the function ID given to getErrorCode decides
        // the meaning. With FCSetHomeLocation it becomes SetHomeLocationErr::Fail.
        enum SetHomeLocation {
            SET_HOME_LOCATION_SUCCESS = 0,
            SET_HOME_LOCATION_FAIL = 1,
        };
    };

    // One-byte replies with several runs: 0x00 to 0x09, 0x20 to 0x25, 0x48 to 0x4A, then 0x50,
    // 0x51, 0x59 and 0xFF. Values between the runs have no name, so a switch over them needs a
    // default.
    class SubscribeACK {
    public:
        static constexpr uint8_t SUCCESS = 0x00;
        static constexpr uint8_t ILLEGAL_DATA_LENGTH = 0x01;
        static constexpr uint8_t VERSION_DOES_NOT_MATCH = 0x02;
        static constexpr uint8_t PACKAGE_OUT_OF_RANGE = 0x03;
        static constexpr uint8_t PACKAGE_ALREADY_EXISTS = 0x04;
        static constexpr uint8_t PACKAGE_DOES_NOT_EXIST = 0x05;
        static constexpr uint8_t ILLEGAL_FREQUENCY = 0x06;
        static constexpr uint8_t PACKAGE_TOO_LARGE = 0x07;
        static constexpr uint8_t PIPELINE_OVERFLOW = 0x08;
        static constexpr uint8_t INTERNAL_ERROR_0X09 = 0x09;
        static constexpr uint8_t PACKAGE_EMPTY = 0x20;
        static constexpr uint8_t INCORRECT_NUM_OF_TOPICS = 0x21;
        static constexpr uint8_t ILLEGAL_UID = 0x22;
        static constexpr uint8_t PERMISSION_DENY = 0x23;
        static constexpr uint8_t MULTIPLE_SUBSCRIBE = 0x24;
        static constexpr uint8_t SOURCE_DEVICE_OFFLINE = 0x25;
        // This and RESUMED name a state and not a fault, yet they are not zero. Code that accepts
        // only SUCCESS would report a pause or resume reply as an error.
        static constexpr uint8_t PAUSED = 0x48;
        static constexpr uint8_t RESUMED = 0x49;
        static constexpr uint8_t INTERNAL_ERROR_0X4A = 0x4A;
        static constexpr uint8_t FAILED_AUTHENTICATION = 0x50;
        static constexpr uint8_t VERSION_VERSION_TOO_FAR = 0x51;
        static constexpr uint8_t VERSION_UNKNOWN_ERROR = 0x59;
        static constexpr uint8_t INTERNAL_ERROR_0XFF = 0xFF;
    };

    // The nested groups use separate numbers within one byte, so a reply identifies its group even
    // when the mission type is not at hand: 0xA0 and 0xA1 are IOC, 0xB0 to 0xB2 are follow, and
    // 0xE0 to 0xEE are waypoint. A new code has to avoid the numbers of all groups, not just those
    // of its own class.
    class MissionACK {
    public:
        class Common {
        public:
            static constexpr uint8_t SUCCESS = 0x00;
            static constexpr uint8_t WRONG_WAYPOINT_INDEX = 0x01;
            static constexpr uint8_t TOO_HIGH = 0xC0;
            static constexpr uint8_t TOO_LOW = 0xC1;
            // The gap from 0xC2 to 0xC6 before this entry is taken by the HotPoint class.
            static constexpr uint8_t TOO_FAR_FROM_HOME = 0xC7;
            static constexpr uint8_t NOT_SUPPORTED = 0xC8;
            static constexpr uint8_t TOO_FAR_FROM_CURRENT_POSITION = 0xC9;
            static constexpr uint8_t BEGGINER_MODE_NOT_SUPPORTED = 0xCA;
            static constexpr uint8_t RTK_NOT_READY = 0xCD;
            static constexpr uint8_t RC_NOT_IN_MODE_F = 0xD0;
            static constexpr uint8_t OBTAIN_CONTROL_REQUIRED = 0xD1;
            static constexpr uint8_t CLOSE_IOC_REQUIRED = 0xD2;
            static constexpr uint8_t NOT_INITIALIZED = 0xD3;
            static constexpr uint8_t NOT_RUNNING = 0xD4;
            // WayPoint has an IN_PROGRESS of its own with the value 0xEC, so the class name must
            // be given with care; this one is 0xD5.
            static constexpr uint8_t IN_PROGRESS = 0xD5;
            static constexpr uint8_t TASK_TIMEOUT = 0xD6;
            static constexpr uint8_t OTHER_MISSION_RUNNING = 0xD7;
            static constexpr uint8_t BAD_GPS = 0xD8;
            static constexpr uint8_t LOW_BATTERY = 0xD9;
            static constexpr uint8_t VEHICLE_DID_NOT_TAKE_OFF = 0xDA;
            static constexpr uint8_t INVALID_PARAMETER = 0xDB;
            static constexpr uint8_t CONDITIONS_NOT_SATISFIED = 0xDC;
            static constexpr uint8_t CROSSING_NO_FLY_ZONE = 0xDD;
            static constexpr uint8_t UNRECORDED_HOME = 0xDE;
            static constexpr uint8_t AT_NO_FLY_ZONE = 0xDF;
            static constexpr uint8_t TAKE_OFF_IN_PROGRESS = 0xF0;
            static constexpr uint8_t LANDING_IN_PROGRESS = 0xF1;
            static constexpr uint8_t RRETURN_HOME_IN_PROGRESS = 0xF2;
            static constexpr uint8_t START_MOTORS_IN_PROGRESS = 0xF3;
            static constexpr uint8_t INVALID_COMMAND = 0xF4;
            static constexpr uint8_t UNKNOWN_ERROR = 0xFF;
        };
        class Follow {
        public:
            static constexpr uint8_t TOO_FAR_FROM_YOUR_POSITION_LACK_OF_RADIO_CONNECTION = 0xB0;
            static constexpr uint8_t CUTOFF_TIME_OVERFLOW = 0xB1;
            static constexpr uint8_t GIMBAL_PITCH_ANGLE_OVERFLOW = 0xB2;
        };
        class HotPoint {
        public:
            // Differs from Common::INVALID_PARAMETER both in spelling and in value, 0xA2 against
            // 0xDB. A check for invalid parameters on a hot point reply has to consider the two.
            static constexpr uint8_t INVALID_PAREMETER = 0xA2;
            static constexpr uint8_t INVALID_LATITUDE_OR_LONGITUTE = 0xA3;
            static constexpr uint8_t INVALID_DIRECTION = 0xA6;
            static constexpr uint8_t IN_PAUSED_MODE = 0xA9;
            static constexpr uint8_t FAILED_TO_PAUSE = 0xAA;
            // From here the codes move into the 0xC0 range, filling 0xC2 to 0xC6 between
            // Common::TOO_LOW and Common::TOO_FAR_FROM_HOME. A range test on 0xC0 and up therefore
            // does not separate common from hot point replies.
            static constexpr uint8_t INVALID_RADIUS = 0xC2;
            static constexpr uint8_t YAW_RATE_OVERFLOW = 0xC3;
            static constexpr uint8_t INVALID_START_POINT = 0xC4;
            static constexpr uint8_t INVALID_YAW_MODE = 0xC5;
            static constexpr uint8_t TOO_FAR_FROM_HOTPOINT = 0xC6;
        };
        class WayPoint {
        public:
            // The numbers from 0xE0 up also occur as raw codes in CameraCommonErr with other
            // meanings, where 0xE0 is InvalidCMD. The two sets belong to different interfaces and
            // must not be looked up in each other's tables.
            static constexpr uint8_t INVALID_DATA = 0xE0;
            static constexpr uint8_t INVALID_POINT_DATA = 0xE1;
            static constexpr uint8_t TRACE_TOO_LONG = 0xE2;
            static constexpr uint8_t TOTAL_DISTANCE_TOO_LONG = 0xE3;
            static constexpr uint8_t POINT_OVERFLOW = 0xE4;
            static constexpr uint8_t POINTS_TOO_CLOSE = 0xE5;
            static constexpr uint8_t POINTS_TOO_FAR = 0xE6;
            static constexpr uint8_t CHECK_FAILED = 0xE7;
            static constexpr uint8_t INVALID_ACTION = 0xE8;
            static constexpr uint8_t POINT_DATA_NOT_ENOUGH = 0xE9;
            static constexpr uint8_t DATA_NOT_ENOUGH = 0xEA;
            static constexpr uint8_t POINTS_NOT_ENOUGH = 0xEB;
            static constexpr uint8_t IN_PROGRESS = 0xEC;
            static constexpr uint8_t NOT_IN_PROGRESS = 0xED;
            static constexpr uint8_t INVALID_VELOCITY = 0xEE;
            // A second name for 0xE2. Using both names as case labels in one switch is a compile
            // error, and a printed name cannot tell which of them was meant.
            static constexpr uint8_t DISTANCE_OVERFLOW = TRACE_TOO_LONG;
            // A second name for 0xE3, so a reply with this value may be read as a timeout or as
            // too long a total distance. Common::TASK_TIMEOUT is a different code, 0xD6.
            static constexpr uint8_t TIMEOUT = TOTAL_DISTANCE_TOO_LONG;
        };
        // Takes the two numbers just below the hot point codes, which begin at 0xA2, so there is
        // no room to extend this group upwards without a collision.
        class IOC {
        public:
            static constexpr uint8_t TOO_CLOSE_TO_HOME = 0xA0;
            static constexpr uint8_t UNKNOWN_TYPE = 0xA1;
        };
    };

    // The three commands number their errors separately: 0x01 is UNKNOWN_ERROR after init but
    // CHANNEL_ERROR after set, and 0x02 is PORT_NUMBER_ERROR or PORT_NOT_MAPPED_ERROR. Only 0x00
    // means the same in all three, so keep the command together with its reply.
    class MFIOACK {
    public:
        class init {
        public:
            static constexpr uint8_t SUCCESS = 0x00;
            static constexpr uint8_t UNKNOWN_ERROR = 0x01;
            static constexpr uint8_t PORT_NUMBER_ERROR = 0x02;
            static constexpr uint8_t PORT_MODE_ERROR = 0x03;
            static constexpr uint8_t PORT_DATA_ERROR = 0x04;
        };
        class set {
        public:
            static constexpr uint8_t SUCCESS = 0x00;
            static constexpr uint8_t CHANNEL_ERROR = 0x01;
            static constexpr uint8_t PORT_NOT_MAPPED_ERROR = 0x02;
        };
        // No failure code is named for this command, so the only test these constants allow is
        // equal or not equal to success.
        class get {
        public:
            static constexpr uint8_t SUCCESS = 0x00;
        };
    };
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_ERROR_CODE_H
