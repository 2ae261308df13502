/*
 * Converts missions between latitude and longitude and offsets from the first waypoint, and packs
 * waypoints and actions into byte chunks for the link. An upload goes through
 * transformMission2MisssionInternal and then repeated missionEncode calls until one returns true;
 * a download goes through missionDecode and transformMisssionInternal2Mission. ActionsEncode works
 * through an action list in the same chunked way. Both chunk encoders keep their position in
 * g_encoders between calls, so one sequence must finish or be reset before another of its kind
 * starts.
 */
#include "flight/internal/waypoint_v2_encoding.h"

#include <cmath>

namespace KRO {
namespace ULKA {

namespace {

// Process-wide positions of the two chunk encoders.
struct EncoderState {
    uint16_t missionStartIndex = 0;
    uint16_t actionStartIndex = 0;
};
// Plain shared state without a lock: calls that encode, reset or read a position must not overlap
// across threads.
EncoderState g_encoders;

// Sizing, encoding and decoding all ask this one question, so a mode added here changes all three
// together.
bool hasDampingDistance(KROWaypointV2FlightPathMode mode) {
    return mode == KROWaypointV2FlightPathModeCoordinateTurn ||
           mode == KROWaypointV2FlightPathModeGoToFirstPointAlongAStraightLine ||
           mode == KROWaypointV2FlightPathModeStraightOut;
}

// Three floats take 12 of these bytes; waypointType, headingMode and config share the other 4.
constexpr uint16_t kWaypointFixedSize = 16;

// Must match the optional fields that waypointEncode writes and missionDecode reads. A coordinated
// turn with a custom heading and a local maximum speed adds 2 + 5 + 2 = 9 bytes, which makes a
// record of 25.
uint16_t optionalSize(KROWaypointV2FlightPathMode type, KROWaypointV2HeadingMode heading, WaypointV2Config config) {
    uint16_t n = 0;
    if (hasDampingDistance(type)) n += 2;
    if (heading == KROWaypointV2HeadingWaypointCustom) n += 5;
    if (heading == KROWaypointV2HeadingTowardPointOfInterest) n += 12;
    if (config.useLocalCruiseVel) n += 2;
    if (config.useLocalMaxVel) n += 2;
    return n;
}

void actionEncode(const KROWaypointV2Action &action, uint16_t &tempTotalLen, uint8_t *&tempPtr) {
    elementEncode(action.actionId, tempTotalLen, tempPtr);
    triggerEncode(action.trigger, tempTotalLen, tempPtr);
    actuatorEncode(action.actuator, tempTotalLen, tempPtr);
}

}  // namespace

uint16_t speedToCentimetres(float metresPerSecond) {
    // Single precision on purpose: 2.3 m/s must travel as 230, which double arithmetic on the
    // float 2.3f would make 229.
    const float centimetres = metresPerSecond * 100.0f;
    if (!(centimetres > 0.0f)) return 0;  // negative, zero and NaN
    // Converting a float beyond the target's range is undefined, so the limits are tested before
    // the cast: 700 m/s gives 70000 and is sent as 65535. Inside the range the fraction is cut
    // off, so 123.9 becomes 123.
    if (centimetres >= 65535.0f) return 65535;
    return static_cast<uint16_t>(centimetres);
}

float centimetresToSpeed(uint16_t centimetresPerSecond) { return static_cast<float>(centimetresPerSecond) / 100.0f; }

// Places each waypoint relative to the first, whose X and Y are therefore 0. Angles are in
// radians. The reference position is not part of the result, so the caller must keep it to convert
// back.
std::vector<WaypointV2Internal> transformMission2MisssionInternal(const std::vector<WaypointV2> &mission) {
    std::vector<WaypointV2Internal> out;
    if (mission.empty()) return out;
    const double refLatitude = mission.front().latitude;
    const double refLongitude = mission.front().longitude;
    out.reserve(mission.size());
    for (const WaypointV2 &wp : mission) {
        WaypointV2Internal in{};
        // The difference is taken in double before narrowing to float, which could not hold a full
        // coordinate as finely.
        in.positionX = static_cast<float>((wp.latitude - refLatitude) * kEarthRadius);
        // Meridians draw together away from the equator, so the longitude difference is scaled by
        // the cosine of the latitude. The first waypoint's cosine serves the whole mission, which
        // suits short distances.
        in.positionY = static_cast<float>((wp.longitude - refLongitude) * kEarthRadius * std::cos(refLatitude));
        in.positionZ = wp.relativeHeight;
        in.waypointType = wp.waypointType;
        in.headingMode = wp.headingMode;
        in.config = wp.config;
        in.dampingDistance = wp.dampingDistance;
        in.heading = wp.heading;
        in.turnMode = wp.turnMode;
        in.pointOfInterest = wp.pointOfInterest;
        in.maxFlightSpeed = speedToCentimetres(wp.maxFlightSpeed);
        in.autoFlightSpeed = speedToCentimetres(wp.autoFlightSpeed);
        out.push_back(in);
    }
    return out;
}

// Undoes the conversion, given the same reference that was used to make the offsets; another one
// shifts the whole mission. Speeds come back in whole centimetres per second.
std::vector<WaypointV2> transformMisssionInternal2Mission(const std::vector<WaypointV2Internal> &missionInternal,
                                                          double refLatitude, double refLongitude) {
    std::vector<WaypointV2> out;
    out.reserve(missionInternal.size());
    for (const WaypointV2Internal &in : missionInternal) {
        WaypointV2 wp{};
        wp.latitude = refLatitude + in.positionX / kEarthRadius;
        wp.longitude = refLongitude + in.positionY / (kEarthRadius * std::cos(refLatitude));
        wp.relativeHeight = in.positionZ;
        wp.waypointType = in.waypointType;
        wp.headingMode = in.headingMode;
        wp.config = in.config;
        wp.dampingDistance = in.dampingDistance;
        wp.heading = in.heading;
        wp.turnMode = in.turnMode;
        wp.pointOfInterest = in.pointOfInterest;
        wp.maxFlightSpeed = centimetresToSpeed(in.maxFlightSpeed);
        wp.autoFlightSpeed = centimetresToSpeed(in.autoFlightSpeed);
        out.push_back(wp);
    }
    return out;
}

// Ranges from 16 bytes with no optional field to 34 with damping distance, point of interest and
// both speeds. A custom heading and a point of interest exclude each other.
uint16_t waypointRecordSize(const WaypointV2Internal &waypoint) {
    return static_cast<uint16_t>(kWaypointFixedSize +
                                 optionalSize(waypoint.waypointType, waypoint.headingMode, waypoint.config));
}

// The order of these calls is the wire layout, and missionDecode reads the fields in the same
// order. A value whose mode or flag is off is not sent, so it decodes as zero.
void waypointEncode(const WaypointV2Internal &wp, uint16_t &tempTotalLen, uint8_t *&tempPtr) {
    elementEncode(wp.positionX, tempTotalLen, tempPtr);
    elementEncode(wp.positionY, tempTotalLen, tempPtr);
    elementEncode(wp.positionZ, tempTotalLen, tempPtr);
    elementEncode(wp.waypointType, tempTotalLen, tempPtr);
    elementEncode(wp.headingMode, tempTotalLen, tempPtr);
    elementEncode(wp.config, tempTotalLen, tempPtr);
    if (hasDampingDistance(wp.waypointType)) elementEncode(wp.dampingDistance, tempTotalLen, tempPtr);
    if (wp.headingMode == KROWaypointV2HeadingWaypointCustom) {
        elementEncode(wp.heading, tempTotalLen, tempPtr);
        elementEncode(wp.turnMode, tempTotalLen, tempPtr);
    }
    if (wp.headingMode == KROWaypointV2HeadingTowardPointOfInterest) {
        elementEncode(wp.pointOfInterest, tempTotalLen, tempPtr);
    }
    if (wp.config.useLocalCruiseVel) elementEncode(wp.autoFlightSpeed, tempTotalLen, tempPtr);
    if (wp.config.useLocalMaxVel) elementEncode(wp.maxFlightSpeed, tempTotalLen, tempPtr);
}

// Writes the next chunk as start index, end index and records, and returns true once the mission
// is finished. If five waypoints split after the third, the first call writes 0 and 2 and returns
// false, and the second writes 3 and 4 and returns true.
bool missionEncode(const std::vector<WaypointV2Internal> &mission, uint8_t *pushPtr, uint16_t &len) {
    len = 0;
    // Waypoints past the maximum are left out of the upload.
    const size_t total = mission.size() < kWaypointV2MaxEntries ? mission.size() : kWaypointV2MaxEntries;
    if (total == 0 || g_encoders.missionStartIndex >= total) {
        // Nothing to write, or a position that belongs to another mission: a chunk from there
        // would carry no waypoint, so none is made.
        g_encoders.missionStartIndex = 0;
        return true;
    }
    uint16_t runLen = 0;
    uint8_t *cursor = pushPtr;
    const uint16_t startIndex = g_encoders.missionStartIndex;
    elementEncode(startIndex, runLen, cursor);
    uint8_t *endField = cursor;
    // Holds the place of the end index, which is known only after the loop has filled the chunk.
    elementEncode(static_cast<uint16_t>(0), runLen, cursor);
    size_t next = startIndex;
    // The size is tested before a record is added, so a chunk can pass the threshold by one
    // record. The buffer needs room for the threshold plus 34 bytes.
    while (runLen <= kMissionChunkThreshold && next < total) {
        waypointEncode(mission[next], runLen, cursor);
        ++next;
    }
    len = runLen;
    const uint16_t endIndex = static_cast<uint16_t>(next - 1);
    if (endField != nullptr) std::memcpy(endField, &endIndex, sizeof endIndex);
    if (next >= total) {
        g_encoders.missionStartIndex = 0;
        return true;
    }
    g_encoders.missionStartIndex = static_cast<uint16_t>(next);
    return false;
}

// Needed when an upload is given up halfway; otherwise the next mission would start from the old
// position.
void missionEncodeReset() { g_encoders.missionStartIndex = 0; }

uint16_t missionEncodeStartIndex() { return g_encoders.missionStartIndex; }

// Appends to mission without clearing it, so successive chunks can be collected in one vector. On
// false, records read before the fault are still in it.
bool missionDecode(std::vector<WaypointV2Internal> &mission, const uint8_t *pullPtr, uint16_t len) {
    if (pullPtr == nullptr || len < kMissionDownloadHeaderSize) {
        ULKA_ERROR("DecompressMission error!");
        return false;
    }
    const uint8_t *cursor = pullPtr;
    uint32_t result = 0;
    uint16_t startIndex = 0;
    uint16_t endIndex = 0;
    elementDecode(result, cursor);
    elementDecode(startIndex, cursor);
    elementDecode(endIndex, cursor);
    (void)result;
    size_t consumed = kMissionDownloadHeaderSize;
    bool whole = true;
    // The counter is wider than endIndex because a 16-bit one could never pass an end of 65535,
    // and the loop would not stop on its own.
    for (uint32_t index = startIndex; index <= endIndex && whole; ++index) {
        // Cannot wrap: consumed starts no higher than len and grows only by sizes already checked
        // against what is left.
        if (len - consumed < kWaypointFixedSize) {
            whole = false;
            break;
        }
        WaypointV2Internal wp{};
        wp.positionX = elementTake<float>(cursor);
        wp.positionY = elementTake<float>(cursor);
        wp.positionZ = elementTake<float>(cursor);
        wp.waypointType = elementTake<KROWaypointV2FlightPathMode>(cursor);
        wp.headingMode = elementTake<KROWaypointV2HeadingMode>(cursor);
        wp.config = elementTake<WaypointV2Config>(cursor);
        // The optional size is known once the modes and flags are read, and is checked before any
        // optional field is touched.
        const uint16_t extra = optionalSize(wp.waypointType, wp.headingMode, wp.config);
        if (len - consumed - kWaypointFixedSize < extra) {
            whole = false;
            break;
        }
        if (hasDampingDistance(wp.waypointType)) {
            wp.dampingDistance = elementTake<uint16_t>(cursor);
        }
        if (wp.headingMode == KROWaypointV2HeadingWaypointCustom) {
            wp.heading = elementTake<float>(cursor);
            wp.turnMode = elementTake<KROWaypointV2TurnMode>(cursor);
        }
        if (wp.headingMode == KROWaypointV2HeadingTowardPointOfInterest) {
            wp.pointOfInterest = elementTake<RelativePosition>(cursor);
        }
        if (wp.config.useLocalCruiseVel) wp.autoFlightSpeed = elementTake<uint16_t>(cursor);
        if (wp.config.useLocalMaxVel) wp.maxFlightSpeed = elementTake<uint16_t>(cursor);
        consumed += kWaypointFixedSize + extra;
        mission.push_back(wp);
    }
    // Leftover bytes fail as well as missing ones. After the header, two plain records must
    // account for exactly 32 bytes.
    if (!whole || consumed != len) {
        ULKA_ERROR("DecompressMission error!");
        return false;
    }
    return true;
}

// Writes the type, then only the parameter that belongs to it, so a reader needs the type to know
// what follows.
void triggerEncode(const KROWaypointV2Trigger &trigger, uint16_t &tempTotalLen, uint8_t *&tempPtr) {
    elementEncode(trigger.actionTriggerType, tempTotalLen, tempPtr);
    switch (trigger.actionTriggerType) {
    case KROWaypointV2ActionTriggerTypeReachPoint:
        elementEncode(trigger.reachPointTriggerParam, tempTotalLen, tempPtr);
        break;
    case KROWaypointV2ActionTriggerTypeActionAssociated:
        elementEncode(trigger.associateTriggerParam, tempTotalLen, tempPtr);
        break;
    case KROWaypointV2ActionTriggerTypeTrajectory:
        elementEncode(trigger.trajectoryTriggerParam, tempTotalLen, tempPtr);
        break;
    case KROWaypointV2ActionTriggerTypeInterval:
        elementEncode(trigger.intervalTriggerParam, tempTotalLen, tempPtr);
        break;
    case KROWaypointV2ActionTriggerTypeSampleReachPoint:
        elementEncode(trigger.sampleReachPointTriggerParam, tempTotalLen, tempPtr);
        break;
    default:
        ULKA_ERROR("Invalid trigger type%d\n", static_cast<int>(trigger.actionTriggerType));
        break;
    }
}

void actuatorTypeCameraEncode(const KROWaypointV2CameraActuatorParam &param, uint16_t &tempTotalLen,
                              uint8_t *&tempPtr) {
    elementEncode(param.operationType, tempTotalLen, tempPtr);
    switch (param.operationType) {
    case KROWaypointV2ActionActuatorCameraOperationTypeTakePhoto:
    case KROWaypointV2ActionActuatorCameraOperationTypeStartRecordVideo:
    case KROWaypointV2ActionActuatorCameraOperationTypeStopRecordVideo: {
        // These operations have no parameter of their own; a fixed count of 3 follows the
        // operation type instead.
        const uint8_t retryTimes = 3;
        elementEncode(retryTimes, tempTotalLen, tempPtr);
        break;
    }
    case KROWaypointV2ActionActuatorCameraOperationTypeFocus:
        elementEncode(param.focusParam, tempTotalLen, tempPtr);
        break;
    case KROWaypointV2ActionActuatorCameraOperationTypeFocalLength:
        elementEncode(param.zoomParam, tempTotalLen, tempPtr);
        break;
    default:
        break;
    }
}

void actuatorTypeGimbalEncode(const KROWaypointV2GimbalActuatorParam &param, uint16_t &tempTotalLen,
                              uint8_t *&tempPtr) {
    elementEncode(param.operationType, tempTotalLen, tempPtr);
    // Other gimbal operations consist of the operation type alone.
    if (param.operationType == KROWaypointV2ActionActuatorGimbalOperationTypeRotateGimbal) {
        elementEncode(param.rotation, tempTotalLen, tempPtr);
    }
}

void actuatorTypeAircraftControlEncode(const KROWaypointV2AircraftControlParam &param, uint16_t &tempTotalLen,
                                       uint8_t *&tempPtr) {
    elementEncode(param.operationType, tempTotalLen, tempPtr);
    if (param.operationType == KROWaypointV2ActionActuatorAircraftControlOperationTypeRotateYaw) {
        elementEncode(param.yawRotatingParam, tempTotalLen, tempPtr);
    } else if (param.operationType == KROWaypointV2ActionActuatorAircraftControlOperationTypeFlyingControl) {
        elementEncode(param.flyControlParam, tempTotalLen, tempPtr);
    }
}

// Type and index come first for every actuator, and the type selects the encoder for the rest.
void actuatorEncode(const KROWaypointV2Actuator &actuator, uint16_t &tempTotalLen, uint8_t *&tempPtr) {
    elementEncode(actuator.actuatorType, tempTotalLen, tempPtr);
    elementEncode(actuator.actuatorIndex, tempTotalLen, tempPtr);
    switch (actuator.actuatorType) {
    case KROWaypointV2ActionActuatorTypeGimbal:
        actuatorTypeGimbalEncode(actuator.gimbalActuatorParam, tempTotalLen, tempPtr);
        break;
    case KROWaypointV2ActionActuatorTypeAircraftControl:
        actuatorTypeAircraftControlEncode(actuator.aircraftControlActuatorParam, tempTotalLen, tempPtr);
        break;
    case KROWaypointV2ActionActuatorTypeCamera:
        actuatorTypeCameraEncode(actuator.cameraActuatorParam, tempTotalLen, tempPtr);
        break;
    default:
        break;
    }
}

// Works like missionEncode but writes no index header. The chunk's first index comes from
// actionsEncodeStartIndex, which must be read before this call moves it on.
bool ActionsEncode(const std::vector<KROWaypointV2Action> &actions, uint8_t *pushPtr, uint16_t &len) {
    len = 0;
    const size_t total = actions.size() < kWaypointV2MaxEntries ? actions.size() : kWaypointV2MaxEntries;
    if (total == 0 || g_encoders.actionStartIndex >= total) {
        g_encoders.actionStartIndex = 0;
        return true;
    }
    uint16_t runLen = 0;
    uint8_t *cursor = pushPtr;
    size_t next = g_encoders.actionStartIndex;
    // As with waypoints, the last action may carry the chunk past the threshold, so the buffer
    // needs room for one more action.
    while (next < total && runLen <= kActionChunkThreshold) {
        actionEncode(actions[next], runLen, cursor);
        len = runLen;
        ++next;
    }
    if (next >= total) {
        g_encoders.actionStartIndex = 0;
        return true;
    }
    g_encoders.actionStartIndex = static_cast<uint16_t>(next);
    return false;
}

// Lets a new action list start at 0 after an unfinished one; the mission position is not affected.
void actionsEncodeReset() { g_encoders.actionStartIndex = 0; }

uint16_t actionsEncodeStartIndex() { return g_encoders.actionStartIndex; }

}  // namespace ULKA
}  // namespace KRO
