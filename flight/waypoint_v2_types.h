// Waypoint-v2 missions: what the caller describes and what crosses the link.
//
// The caller gives waypoints in geographic terms (radians, metres, metres per second) and a
// list of actions, each a trigger (when) and an actuator (what). The aircraft receives the
// mission in local metres relative to the first waypoint, as compact records whose optional
// fields depend on each waypoint's own settings (waypoint_v2_encoding.h).
//
// Every record here that crosses the link is packed and little-endian; bit fields run from
// bit 0 upwards in the order declared. Sizes are checked below.
#ifndef ULKA_FLIGHT_WAYPOINT_V2_TYPES_H
#define ULKA_FLIGHT_WAYPOINT_V2_TYPES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/log.h"
#include "link/ulka_types.h"

namespace KRO {
namespace ULKA {

// The one-byte underlying type is part of the record layout: this enum sits inside the packed
// WaypointV2 and WaypointV2Internal, so widening it would shift every field behind it.
enum KROWaypointV2FlightPathMode : uint8_t {
    KROWaypointV2FlightPathModeGoToPointAlongACurve = 0,
    KROWaypointV2FlightPathModeGoToPointAlongACurveAndStop = 1,
    KROWaypointV2FlightPathModeGoToPointInAStraightLineAndStop = 2,
    KROWaypointV2FlightPathModeCoordinateTurn = 3,
    KROWaypointV2FlightPathModeGoToFirstPointAlongAStraightLine = 4,
    KROWaypointV2FlightPathModeStraightOut = 5,
    KROWaypointV2FlightPathModeUnknown = 0xFF,
};

enum KROWaypointV2HeadingMode : uint8_t {
    KROWaypointV2HeadingModeAuto = 0,
    KROWaypointV2HeadingFixed = 1,
    KROWaypointV2HeadingManual = 2,
    KROWaypointV2HeadingWaypointCustom = 3,
    KROWaypointV2HeadingTowardPointOfInterest = 4,
    KROWaypointV2HeadingGimbalYawFollow = 5,
    KROWaypointV2HeadingUnknown = 0xFF,
};

enum KROWaypointV2TurnMode : uint8_t {
    KROWaypointV2TurnModeClockwise = 0,
    KROWaypointV2TurnModeCounterClockwise = 1,
    KROWaypointV2TurnModeUnknown = 0xFF,
};

// The settings hold this enum itself, while the init record holds its number in a plain byte, so a
// value read back from the aircraft need not be one of these names.
enum KROWaypointV2MissionFinishedAction : uint8_t {
    KROWaypointV2MissionFinishedNoAction = 0,
    KROWaypointV2MissionFinishedGoHome = 1,
    KROWaypointV2MissionFinishedAutoLanding = 2,
    KROWaypointV2MissionFinishedGoToFirstWaypoint = 3,
    KROWaypointV2MissionFinishedContinueUntilStop = 4,
};

enum KROWaypointV2MissionGotoFirstWaypointMode : uint8_t {
    KROWaypointV2MissionGotoFirstWaypointModeSafely = 0,
    KROWaypointV2MissionGotoFirstWaypointModePointToPoint = 1,
};

// Signed because of the -1, which no push can deliver: the state there is an unsigned four-bit
// field, so a raw 15 stays 15 and does not turn into -1.
enum KROWaypointV2MissionState : int32_t {
    KROWaypointV2MissionStateUnWaypointActionActuatorknown = -1,
    KROWaypointV2MissionStateDisconnected = 0,
    KROWaypointV2MissionStateReadyToExecute = 1,
    KROWaypointV2MissionStateExecuting = 2,
    KROWaypointV2MissionStateInterrupted = 3,
    KROWaypointV2MissionStateResumeAfterInterrupted = 4,
    KROWaypointV2MissionStateExitMission = 5,
    KROWaypointV2MissionStateFinishedMission = 6,
};

// The value selects the union member of KROWaypointV2Trigger that holds the parameters. Numbering
// starts at 1, so a zeroed byte names no trigger.
enum KROWaypointV2ActionTriggerType : uint8_t {
    KROWaypointV2ActionTriggerTypeReachPoint = 1,
    KROWaypointV2ActionTriggerTypeActionAssociated = 2,
    KROWaypointV2ActionTriggerTypeTrajectory = 3,
    KROWaypointV2ActionTriggerTypeInterval = 4,
    KROWaypointV2ActionTriggerTypeSampleReachPoint = 5,
    KROWaypointV2ActionTriggerTypeUnknown = 0xFF,
};

enum KROWaypointV2TriggerAssociatedTimingType : uint8_t {
    KROWaypointV2TriggerAssociatedTimingTypeSimultaneously = 1,
    KROWaypointV2TriggerAssociatedTimingTypeAfterFinised = 2,
    KROWaypointV2TriggerAssociatedTimingTypeUnknown = 0xFF,
};

enum KROWaypointV2ActionIntervalType : uint8_t {
    KROWaypointV2ActionIntervalTypeTime = 1,
    KROWaypointV2ActionIntervalTypeDistance = 2,
    KROWaypointV2ActionIntervalTypeUnknown = 0xFF,
};

// The value selects the union member of KROWaypointV2Actuator. The numbers are not consecutive: 3
// is unassigned, so they cannot serve as array indexes.
enum KROWaypointV2ActionActuatorType : uint8_t {
    KROWaypointV2ActionActuatorTypeCamera = 1,
    KROWaypointV2ActionActuatorTypeGimbal = 2,
    KROWaypointV2ActionActuatorTypeAircraftControl = 4,
    KROWaypointV2ActionActuatorTypeUnknown = 0xFF,
};

// Two bytes wide, unlike the trigger and actuator types, because the operation type heads each
// actuator parameter record as a 16-bit field.
enum KROWaypointV2ActionActuatorCameraOperationType : uint16_t {
    KROWaypointV2ActionActuatorCameraOperationTypeTakePhoto = 1,
    KROWaypointV2ActionActuatorCameraOperationTypeStartRecordVideo = 2,
    KROWaypointV2ActionActuatorCameraOperationTypeStopRecordVideo = 3,
    KROWaypointV2ActionActuatorCameraOperationTypeFocus = 4,
    KROWaypointV2ActionActuatorCameraOperationTypeFocalLength = 5,
};

enum KROWaypointV2ActionActuatorGimbalOperationType : uint16_t {
    KROWaypointV2ActionActuatorGimbalOperationTypeRotateGimbal = 1,
    // In this 16-bit type the value is 0x00FF, which travels as the bytes FF 00; a comparison with
    // 0xFFFF would not match it.
    KROWaypointV2ActionActuatorGimbalOperationTypeUnknown = 0xFF,
};

enum KROWaypointV2ActionActuatorAircraftControlOperationType : uint16_t {
    KROWaypointV2ActionActuatorAircraftControlOperationTypeRotateYaw = 1,
    KROWaypointV2ActionActuatorAircraftControlOperationTypeFlyingControl = 2,
    KROWaypointV2ActionActuatorAircraftControlOperationTypeUnknown = 0xFF,
};

// The mission's cruise speed, metres per second.
typedef float GlobalCruiseSpeed;

#pragma pack(push, 1)

// Packs into one 16-bit word: useLocalCruiseVel alone gives 0x0001, useLocalMaxVel alone 0x0002,
// both 0x0003. Neither this struct nor WaypointV2 has a constructor, so value-initialise a
// waypoint (WaypointV2 wp{}) or the flags and reserved bits start indeterminate.
typedef struct WaypointV2Config {
    uint16_t useLocalCruiseVel : 1;  // the waypoint carries its own autoFlightSpeed
    uint16_t useLocalMaxVel : 1;     // the waypoint carries its own maxFlightSpeed
    uint16_t reserved : 14;
} WaypointV2Config;

// A waypoint's point of interest, passed through unchanged both ways.
typedef struct RelativePosition {
    float positionX;
    float positionY;
    float positionZ;
} RelativePosition;

// Packing puts heading at offset 26 and the floats after it at odd offsets, so copy a field's
// value rather than taking a pointer or reference to it. Longitude comes before latitude here, the
// reverse of the init record.
typedef struct WaypointV2 {
    double longitude;  // radians
    double latitude;   // radians
    float relativeHeight;  // metres
    KROWaypointV2FlightPathMode waypointType;
    KROWaypointV2HeadingMode headingMode;
    WaypointV2Config config;
    uint16_t dampingDistance;
    float heading;
    KROWaypointV2TurnMode turnMode;
    RelativePosition pointOfInterest;
    float maxFlightSpeed;   // metres per second
    float autoFlightSpeed;  // metres per second
} WaypointV2;

// ---- actions ----

typedef struct CGPoint {
    uint16_t x;
    uint16_t y;
} CGPoint;

// The three 16-bit values take six bytes, the flags one and duationTime one, eight in all. Among
// the flags ctrl_mode is bit 0 and absYawModeRef bit 4, so ignoring roll and yaw alone gives 0x02
// + 0x08 = 0x0A.
typedef struct KROGimbalRotation {
    int16_t x;
    int16_t y;
    int16_t z;
    uint8_t ctrl_mode : 1;
    uint8_t rollCmdIgnore : 1;
    uint8_t pitchCmdIgnore : 1;
    uint8_t yawCmdIgnore : 1;
    uint8_t absYawModeRef : 1;
    uint8_t reserved : 3;
    uint8_t duationTime;
} KROGimbalRotation;

// At eight bytes this is the largest trigger parameter, so it sets the size of the union in
// KROWaypointV2Trigger, and clearing it clears the whole union.
typedef struct KROWaypointV2ReachPointTriggerParam {
    uint16_t startIndex;
    uint16_t endIndex;
    uint16_t intervalWPNum;
    uint16_t waypointCountToTerminate;
} KROWaypointV2ReachPointTriggerParam;

typedef struct KROWaypointV2SampleReachPointTriggerParam {
    uint16_t waypointIndex;
    uint16_t terminateNum;
} KROWaypointV2SampleReachPointTriggerParam;

typedef struct KROWaypointV2AssociateTriggerParam {
    KROWaypointV2TriggerAssociatedTimingType actionAssociatedType;
    uint8_t waitingTime;
    uint16_t actionIdAssociated;
} KROWaypointV2AssociateTriggerParam;

typedef struct KROWaypointV2TrajectoryTriggerParam {
    uint16_t startIndex;
    uint16_t endIndex;
} KROWaypointV2TrajectoryTriggerParam;

// What interval measures depends on actionIntervalType, which comes after it: the same number is a
// time with value 1 and a distance with value 2. Set both together.
typedef struct KROWaypointV2IntervalTriggerParam {
    uint16_t startIndex;
    uint16_t interval;
    KROWaypointV2ActionIntervalType actionIntervalType;
} KROWaypointV2IntervalTriggerParam;

// A type byte followed by eight bytes shared by the five parameter kinds. The record stays nine
// bytes even when the kind needs fewer, so sizeof does not tell how many parameter bytes are
// meaningful.
typedef struct KROWaypointV2Trigger {
    // Starts as Unknown with all eight parameter bytes zero, since the member cleared here is the
    // largest one.
    KROWaypointV2Trigger() : actionTriggerType(KROWaypointV2ActionTriggerTypeUnknown), reachPointTriggerParam{} {}
    // `param` must point to a complete parameter struct of the kind that `type` names; the
    // compiler cannot check this through a void pointer. The bytes are copied, so the caller's
    // struct may go out of scope afterwards.
    KROWaypointV2Trigger(const KROWaypointV2ActionTriggerType &type, const void *param)
        : actionTriggerType(type), reachPointTriggerParam{} {
        // The union is already zeroed at this point, so a shorter kind leaves a clean tail: a
        // trajectory trigger fills bytes 0 to 3 and bytes 4 to 7 stay zero.
        switch (type) {
        case KROWaypointV2ActionTriggerTypeReachPoint:
            std::memcpy(&reachPointTriggerParam, param, sizeof(reachPointTriggerParam));
            break;
        case KROWaypointV2ActionTriggerTypeActionAssociated:
            std::memcpy(&associateTriggerParam, param, sizeof(associateTriggerParam));
            break;
        case KROWaypointV2ActionTriggerTypeTrajectory:
            std::memcpy(&trajectoryTriggerParam, param, sizeof(trajectoryTriggerParam));
            break;
        case KROWaypointV2ActionTriggerTypeInterval:
            std::memcpy(&intervalTriggerParam, param, sizeof(intervalTriggerParam));
            break;
        case KROWaypointV2ActionTriggerTypeSampleReachPoint:
            std::memcpy(&sampleReachPointTriggerParam, param, sizeof(sampleReachPointTriggerParam));
            break;
        // `param` is not read here. The object is still built, with the type exactly as passed and
        // zero parameters, and the log line is the only sign of it; a caller that must know has to
        // check the type itself.
        default:
            ULKA_ERROR("Invalid trigger type%d\n", static_cast<int>(type));
            break;
        }
    }

    KROWaypointV2ActionTriggerType actionTriggerType;
    // The members overlap, so read only the one actionTriggerType names. Changing the type later
    // does not convert the parameters: the old bytes would be read under the new layout.
    union {
        KROWaypointV2SampleReachPointTriggerParam sampleReachPointTriggerParam;
        KROWaypointV2ReachPointTriggerParam reachPointTriggerParam;
        KROWaypointV2AssociateTriggerParam associateTriggerParam;
        KROWaypointV2TrajectoryTriggerParam trajectoryTriggerParam;
        KROWaypointV2IntervalTriggerParam intervalTriggerParam;
    };
} KROWaypointV2Trigger;

typedef struct KROWaypointV2CameraFocusParam {
    CGPoint focusTarget;
    uint8_t retryTimes;
    uint8_t focusDelayTime;
} KROWaypointV2CameraFocusParam;

typedef struct KROWaypointV2CameraFocalLengthParam {
    uint16_t focalLength;
    uint8_t retryTimes;
} KROWaypointV2CameraFocalLengthParam;

typedef struct KROWaypointV2CameraActuatorParam {
    // The default is a real operation, taking a photo, unlike the trigger and the actuator, whose
    // defaults are Unknown. A camera parameter left untouched therefore still describes an action.
    KROWaypointV2CameraActuatorParam()
        : operationType(KROWaypointV2ActionActuatorCameraOperationTypeTakePhoto), focusParam{} {}
    // Only focus and focal length carry parameters. For the photo and recording operations `param`
    // is never read and may be null; for the other two it must point to the matching whole struct.
    KROWaypointV2CameraActuatorParam(const KROWaypointV2ActionActuatorCameraOperationType &type, void *param)
        : operationType(type), focusParam{} {
        if (type == KROWaypointV2ActionActuatorCameraOperationTypeFocus) {
            std::memcpy(&focusParam, param, sizeof(focusParam));
        } else if (type == KROWaypointV2ActionActuatorCameraOperationTypeFocalLength) {
            // Copies three bytes into a six-byte union; the other three keep the zeros from the
            // initialiser.
            std::memcpy(&zoomParam, param, sizeof(zoomParam));
        }
    }

    KROWaypointV2ActionActuatorCameraOperationType operationType;
    union {
        KROWaypointV2CameraFocusParam focusParam;
        KROWaypointV2CameraFocalLengthParam zoomParam;
    };
} KROWaypointV2CameraActuatorParam;

// Two bytes of operation and eight of rotation make ten, more than the camera's eight or the
// aircraft control's seven, so this record sizes the union in KROWaypointV2Actuator.
typedef struct KROWaypointV2GimbalActuatorParam {
    KROWaypointV2ActionActuatorGimbalOperationType operationType;
    KROGimbalRotation rotation;
} KROWaypointV2GimbalActuatorParam;

// The flag byte comes first, which puts yaw at offset 1 of this record. isRelative is bit 0, so a
// relative turn has 0x01 there when the reserved bits are zero.
typedef struct KROWaypointV2AircraftControlRotateHeadingParam {
    uint8_t isRelative : 1;
    uint8_t reserved : 7;
    float yaw;
} KROWaypointV2AircraftControlRotateHeadingParam;

typedef struct KROWaypointV2AircraftControlFlyingParam {
    uint8_t isStartFlying : 1;
    uint8_t reserved : 7;
} KROWaypointV2AircraftControlFlyingParam;

// There is no constructor, so a plain local starts with indeterminate bytes. KROWaypointV2Actuator
// copies all seven, even for FlyingControl, which uses only the first three; value-initialise it
// before filling in the fields.
typedef struct KROWaypointV2AircraftControlParam {
    KROWaypointV2ActionActuatorAircraftControlOperationType operationType;
    union {
        KROWaypointV2AircraftControlRotateHeadingParam yawRotatingParam;
        KROWaypointV2AircraftControlFlyingParam flyControlParam;
    };
} KROWaypointV2AircraftControlParam;

typedef struct KROWaypointV2Actuator {
    // Has to be written out: the camera member of the union has a constructor of its own, so the
    // compiler would not provide a default one. Clearing the gimbal member, the largest, zeroes
    // all ten bytes.
    KROWaypointV2Actuator()
        : actuatorType(KROWaypointV2ActionActuatorTypeUnknown), actuatorIndex(0), gimbalActuatorParam{} {}
    // `param` is the whole actuator record, not the innermost one. For a focus action, build a
    // KROWaypointV2CameraFocusParam, wrap it in a KROWaypointV2CameraActuatorParam and pass that
    // here. Any type but the three handled leaves the parameters zero without reading `param` and,
    // unlike the trigger, without a log line.
    KROWaypointV2Actuator(const KROWaypointV2ActionActuatorType &type, const uint8_t &index, void *param)
        : actuatorType(type), actuatorIndex(index), gimbalActuatorParam{} {
        if (type == KROWaypointV2ActionActuatorTypeCamera) {
            std::memcpy(&cameraActuatorParam, param, sizeof(cameraActuatorParam));
        } else if (type == KROWaypointV2ActionActuatorTypeGimbal) {
            std::memcpy(&gimbalActuatorParam, param, sizeof(gimbalActuatorParam));
        } else if (type == KROWaypointV2ActionActuatorTypeAircraftControl) {
            // Seven of the union's ten bytes are written; the last three stay zero.
            std::memcpy(&aircraftControlActuatorParam, param, sizeof(aircraftControlActuatorParam));
        }
    }

    KROWaypointV2ActionActuatorType actuatorType;
    uint8_t actuatorIndex;  // which camera or gimbal
    union {
        KROWaypointV2CameraActuatorParam cameraActuatorParam;
        KROWaypointV2GimbalActuatorParam gimbalActuatorParam;
        KROWaypointV2AircraftControlParam aircraftControlActuatorParam;
    };
} KROWaypointV2Actuator;

#pragma pack(pop)

// Not a wire record: only its fields matter.
typedef struct KROWaypointV2Action {
    KROWaypointV2Action() : actionId(0) {}
    // Only the low 16 bits of the id are kept, so 65537 becomes 1 and ids that differ by a
    // multiple of 65536 collide. Inside the initialisers' parentheses the names mean the
    // parameters, not the members they hide.
    KROWaypointV2Action(const uint32_t &actionId, const KROWaypointV2Trigger &trigger,
                        const KROWaypointV2Actuator &actuator)
        : actionId(static_cast<uint16_t>(actionId & 0xFFFF)), trigger(trigger), actuator(actuator) {}

    // Has the same width as actionIdAssociated in the associate trigger and errorActionId in the
    // upload reply, so ids compare without conversion.
    uint16_t actionId;
    KROWaypointV2Trigger trigger;
    KROWaypointV2Actuator actuator;
} KROWaypointV2Action;

// The mission settings the caller fills; missTotalLen is the number of waypoints.
struct WayPointV2InitSettings {
    // The scalars start at 0 so that a field the caller forgets never sends stack garbage.
    WayPointV2InitSettings()
        : missionID(0), missTotalLen(0), repeatTimes(0), finishedAction(KROWaypointV2MissionFinishedNoAction),
          maxFlightSpeed(0), autoFlightSpeed(0), exitMissionOnRCSignalLost(0),
          gotoFirstWaypointMode(KROWaypointV2MissionGotoFirstWaypointModeSafely) {}
    // Declaring a destructor stops the compiler from generating move operations, so std::move on
    // these settings copies the whole mission vector.
    ~WayPointV2InitSettings() {}

    uint32_t missionID;
    // Nothing in this struct ties it to mission.size(): whoever adds or removes waypoints must
    // update both. Sixteen bits cap the count at 65535.
    uint16_t missTotalLen;
    uint8_t repeatTimes;
    KROWaypointV2MissionFinishedAction finishedAction;
    float maxFlightSpeed;   // metres per second
    float autoFlightSpeed;  // metres per second
    uint8_t exitMissionOnRCSignalLost;
    KROWaypointV2MissionGotoFirstWaypointMode gotoFirstWaypointMode;
    std::vector<WaypointV2> mission;
};

#pragma pack(push, 1)

// The init record: request of the init command and body of the init-settings download.
typedef struct WayPointV2InitSettingsInternal {
    // Presets version and waypointCount, so a fresh record is not all zero and a non-zero field
    // does not prove that a reply filled it. Copying is still trivial, so the record can be moved
    // to and from raw bytes with memcpy.
    WayPointV2InitSettingsInternal()
        : version(0x6500), reserved(0), missionID(0), missTotalLen(0), waypointCount(2), repeatTimes(0),
          finishedAction(0), maxFlightSpeed(0), autoFlightSpeed(0), startIndex(0),
          exitMissionOnRCSignalLost(0), gotoFirstWaypointMode(0), refLati(0), refLong(0), refAlti(0) {}

    uint16_t version;
    uint8_t reserved;
    uint32_t missionID;
    uint16_t missTotalLen;
    uint16_t waypointCount;  // always 2; the number of waypoints travels in missTotalLen
    uint8_t repeatTimes;
    uint8_t finishedAction;
    // Converted from the caller's float: 12.5 m/s is 1250 here. The largest value that fits is
    // 655.35 m/s, and a negative speed has no representation.
    uint16_t maxFlightSpeed;   // centimetres per second
    uint16_t autoFlightSpeed;  // centimetres per second
    uint16_t startIndex;
    uint8_t exitMissionOnRCSignalLost;
    uint8_t gotoFirstWaypointMode;
    // Latitude comes first here but second in WaypointV2, so copy the two by name; copying them as
    // one 16-byte block would swap them.
    double refLati;  // radians, the first waypoint's
    double refLong;
    float refAlti;   // the take-off altitude, metres
} WayPointV2InitSettingsInternal;

// A waypoint in local terms; on the wire only some fields travel (waypoint_v2_encoding.h).
typedef struct WaypointV2Internal {
    float positionX;  // metres north of the first waypoint
    float positionY;  // metres east of it
    float positionZ;  // the waypoint's relative height
    // From here to pointOfInterest the 23 bytes match WaypointV2 in type and order. Only the ends
    // differ: the position shrinks from 20 bytes to 12 and the speeds from 8 to 4, which takes 51
    // bytes down to 39.
    KROWaypointV2FlightPathMode waypointType;
    KROWaypointV2HeadingMode headingMode;
    WaypointV2Config config;
    uint16_t dampingDistance;
    float heading;
    KROWaypointV2TurnMode turnMode;
    RelativePosition pointOfInterest;
    uint16_t maxFlightSpeed;   // centimetres per second
    uint16_t autoFlightSpeed;  // centimetres per second
} WaypointV2Internal;

typedef struct DownloadMissionRsp {
    uint16_t startIndex;
    uint16_t endIndex;
} DownloadMissionRsp;

typedef struct UploadMissionRawAck {
    uint32_t result;
    uint16_t startIndex;
    uint16_t endIndex;
} UploadMissionRawAck;

typedef struct UploadActionsRawAck {
    uint32_t result;
    uint16_t errorActionId;
} UploadActionsRawAck;

// The init record starts right behind the four-byte result, so 4 + 41 = 45 bytes are needed before
// all of its fields are present.
typedef struct DownloadInitSettingRawAck {
    uint32_t result;
    WayPointV2InitSettingsInternal initSettingsInternal;
} DownloadInitSettingRawAck;

typedef struct GetGlobalCruiseVelAck {
    uint32_t result;
    // Has to be divided by 100 to become a GlobalCruiseSpeed: 550 here is 5.5 m/s there.
    uint16_t globalCruiseVel;  // centimetres per second
} GetGlobalCruiseVelAck;

// Has no leading result word, unlike the other replies with an Ack name. Reading its first four
// bytes as a result would combine the two memory counts into a false code.
typedef struct GetRemainRamAck {
    uint16_t totalMemory;
    uint16_t remainMemory;
} GetRemainRamAck;

typedef struct GetWaypontStartEndIndexAck {
    uint32_t result;
    uint16_t startIndex;
    uint16_t endIndex;
} GetWaypontStartEndIndexAck;

// ---- pushes ----

typedef struct MissionStateCommanData {
    uint16_t curWaypointIndex;
    // The low half of the byte is reserved and the state is the high half: 0x20 means state 2,
    // executing. Comparing the whole byte with a state value would fail.
    uint8_t reserved1 : 4;
    uint8_t state : 4;  // a KROWaypointV2MissionState, 0 to 6
    uint16_t velocity;
    uint8_t reserved2;
} MissionStateCommanData;

// The three header bytes put data at offset 3 and the byte holding the state at offset 5 of the
// push.
typedef struct MissionStatePushAck {
    uint8_t commonDataVersion;
    uint16_t commonDataLen;
    MissionStateCommanData data;
} MissionStatePushAck;

// The event byte of MissionEventPushAck decides which member is valid. The union is two bytes for
// every event, so with the one-byte members the second byte carries no meaning.
typedef union Eventdata {
    uint8_t interruptReason;  // event 0x01
    uint8_t recoverProcess;   // event 0x02
    uint8_t finishReason;     // event 0x03
    uint16_t waypointIndex;   // event 0x10
    // The count is the first byte and the finished flag is bit 0 of the second: bytes 03 01 read
    // as execution number 3 with finishedAllExecNum set.
    struct {
        uint8_t currentMissionExecNum;
        uint8_t finishedAllExecNum : 1;
        uint8_t reserved : 7;
    } MissionExecEvent;  // event 0x11
} Eventdata;

typedef struct MissionEventPushAck {
    uint8_t event;
    uint32_t FCTimestamp;
    Eventdata data;
} MissionEventPushAck;

typedef struct FCGroundStationDataPush {
    double longitude;
    double latitude;
    float relative_height;
    int16_t heading;
    uint8_t use_rtk_flag;
    uint8_t in_rtk_mode;
    uint32_t sec;
    uint32_t nano_sec;
    // The four fields share one byte: home_type in bits 0 and 1, the take-off altitude flag in bit
    // 2, d2h_type in bits 3 and 4. A byte of 0x04 therefore sets the flag alone.
    uint8_t home_type : 2;
    uint8_t set_rtk_takeoff_alti_flag : 1;
    uint8_t d2h_type : 2;
    uint8_t resv : 3;
    uint8_t rtk_or_gps_svn;
    double home_lon;
    double home_lat;
    float takeoff_alti;  // metres
    float d2h;
    float abs_height;
    float gps_height;
} FCGroundStationDataPush;

#pragma pack(pop)

// A handler of the state and event pushes, on the link's receive task.
typedef E_UlkaStat (*PushCallback)(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                   void *userData);

// These checks stop the build when padding, an enum's width or a new field changes a size. They do
// not see two fields of equal size being swapped, so the declared order still needs care.
static_assert(sizeof(WaypointV2Config) == 2, "config is a u16");
static_assert(sizeof(RelativePosition) == 12, "wire record");
static_assert(sizeof(WaypointV2) == 51, "public record");
static_assert(sizeof(CGPoint) == 4, "wire record");
static_assert(sizeof(KROGimbalRotation) == 8, "wire record");
static_assert(sizeof(KROWaypointV2ReachPointTriggerParam) == 8, "wire record");
static_assert(sizeof(KROWaypointV2SampleReachPointTriggerParam) == 4, "wire record");
static_assert(sizeof(KROWaypointV2AssociateTriggerParam) == 4, "wire record");
static_assert(sizeof(KROWaypointV2TrajectoryTriggerParam) == 4, "wire record");
static_assert(sizeof(KROWaypointV2IntervalTriggerParam) == 5, "wire record");
// One type byte plus the eight bytes of the largest parameter.
static_assert(sizeof(KROWaypointV2Trigger) == 9, "wire record");
static_assert(sizeof(KROWaypointV2CameraFocusParam) == 6, "wire record");
static_assert(sizeof(KROWaypointV2CameraFocalLengthParam) == 3, "wire record");
static_assert(sizeof(KROWaypointV2CameraActuatorParam) == 8, "wire record");
static_assert(sizeof(KROWaypointV2GimbalActuatorParam) == 10, "wire record");
static_assert(sizeof(KROWaypointV2AircraftControlRotateHeadingParam) == 5, "wire record");
static_assert(sizeof(KROWaypointV2AircraftControlFlyingParam) == 1, "wire record");
// Packing matters here: with natural alignment the two doubles and the 32-bit id would bring
// padding and the size would no longer be 41.
static_assert(sizeof(WayPointV2InitSettingsInternal) == 41, "init record");
static_assert(sizeof(WaypointV2Internal) == 39, "local waypoint");
static_assert(sizeof(DownloadMissionRsp) == 4, "wire record");
static_assert(sizeof(UploadMissionRawAck) == 8, "reply record");
static_assert(sizeof(UploadActionsRawAck) == 6, "reply record");
static_assert(sizeof(DownloadInitSettingRawAck) == 45, "reply record");
static_assert(sizeof(GetGlobalCruiseVelAck) == 6, "reply record");
static_assert(sizeof(GetRemainRamAck) == 4, "reply record");
static_assert(sizeof(GetWaypontStartEndIndexAck) == 8, "reply record");
static_assert(sizeof(MissionStateCommanData) == 6, "push record");
static_assert(sizeof(MissionStatePushAck) == 9, "push record");
static_assert(sizeof(Eventdata) == 2, "push record");
static_assert(sizeof(MissionEventPushAck) == 7, "push record");
static_assert(sizeof(FCGroundStationDataPush) == 66, "push record");
// The size check alone would pass if takeoff_alti traded places with a neighbouring float, so its
// position is pinned too: 24 bytes up to in_rtk_mode, 8 of time, 2 for the flags and
// rtk_or_gps_svn, and 16 of home position make 50.
static_assert(offsetof(FCGroundStationDataPush, takeoff_alti) == 50, "take-off altitude at offset 50");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_WAYPOINT_V2_TYPES_H
