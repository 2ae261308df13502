// Waypoint-v2 wire encoding: geographic <-> local conversion, the waypoint and action records
// with their optional fields, and the chunking of uploads.
//
// A waypoint record (16 to 34 bytes) always carries positionX/Y/Z (f32), waypointType (u8),
// headingMode (u8) and config (u16); then dampingDistance (u16) for the flight-path modes 3, 4
// and 5, heading (f32) and turnMode (u8) for heading mode 3, pointOfInterest (12 bytes) for
// heading mode 4, autoFlightSpeed (u16) with useLocalCruiseVel and maxFlightSpeed (u16) with
// useLocalMaxVel.
//
// Upload chunk: startIndex u16, endIndex u16, the records; a chunk closes with the first
// waypoint that takes it to 200 bytes or more. Download chunk: result u32, startIndex u16,
// endIndex u16, the records. Action chunks are action records back to back and close with the
// first action that takes them to 100 bytes or more.
//
// The two chunk encoders keep their position between calls (one process-wide index each), so
// uploads of one kind must not run concurrently. Each upload starts with the reset below, and
// every failed upload resets too, so an abandoned upload never shifts the next one.
#ifndef ULKA_FLIGHT_WAYPOINT_V2_ENCODING_H
#define ULKA_FLIGHT_WAYPOINT_V2_ENCODING_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "flight/waypoint_v2_types.h"
#include "link/log.h"

namespace KRO {
namespace ULKA {

// Records travel as they lie in memory; this holds on the little-endian hosts we build for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire records are copied as they lie in memory");

inline constexpr double kEarthRadius = 6378137.0;
// What the caller hands the chunk encoders; the largest chunks are 233 and 122 bytes.
inline constexpr size_t kWaypointV2ChunkBufferSize = 400;
inline constexpr uint16_t kMissionChunkThreshold = 199;
inline constexpr uint16_t kActionChunkThreshold = 99;
inline constexpr size_t kMissionUploadHeaderSize = 4;
inline constexpr size_t kMissionDownloadHeaderSize = 8;
// The indexes are u16 on the wire.
inline constexpr size_t kWaypointV2MaxEntries = 65535;

// Appends one field at the cursor and counts its bytes; a null cursor appends nothing. The
// field is taken by value: most of them are members of packed records, which a reference
// could not point at aligned.
template <typename T>
void elementEncode(const T field, uint16_t &tempTotalLen, uint8_t *&tempPtr) {
    if (tempPtr == nullptr) {
        ULKA_ERROR("Input tempPtr pointer is NULL !!!!");
        return;
    }
    std::memcpy(tempPtr, &field, sizeof(T));
    tempPtr += sizeof(T);
    tempTotalLen = static_cast<uint16_t>(tempTotalLen + sizeof(T));
}

// Reads one field at the cursor; the caller has checked that sizeof(T) bytes remain.
template <typename T>
void elementDecode(T &field, const uint8_t *&tempPtr) {
    std::memcpy(&field, tempPtr, sizeof(T));
    tempPtr += sizeof(T);
}

// The same into a value, for members of packed records.
template <typename T>
T elementTake(const uint8_t *&tempPtr) {
    T field;
    elementDecode(field, tempPtr);
    return field;
}

// Metres per second to centimetres per second in single precision, the fraction dropped;
// negative and NaN give 0, values beyond the field give its largest value.
uint16_t speedToCentimetres(float metresPerSecond);
float centimetresToSpeed(uint16_t centimetresPerSecond);

// Upload direction; an empty mission gives an empty result (it has no reference point).
std::vector<WaypointV2Internal> transformMission2MisssionInternal(const std::vector<WaypointV2> &mission);
// Download direction, relative to the reference of the downloaded init record.
std::vector<WaypointV2> transformMisssionInternal2Mission(const std::vector<WaypointV2Internal> &missionInternal,
                                                          double refLatitude, double refLongitude);

// Bytes the waypoint's record takes on the wire.
uint16_t waypointRecordSize(const WaypointV2Internal &waypoint);
void waypointEncode(const WaypointV2Internal &waypoint, uint16_t &tempTotalLen, uint8_t *&tempPtr);

// Writes the next upload chunk (pushPtr holds kWaypointV2ChunkBufferSize bytes) and sets len;
// true when it is the last one. An empty mission writes nothing (len 0) and reports the last.
bool missionEncode(const std::vector<WaypointV2Internal> &mission, uint8_t *pushPtr, uint16_t &len);
void missionEncodeReset();
uint16_t missionEncodeStartIndex();

// Appends the waypoints of one downloaded chunk of len bytes to mission. Never reads past len:
// records that the indexes announce beyond the data are not read. False, with
// "DecompressMission error!", when the records do not fill the chunk exactly; what was read
// stays appended.
bool missionDecode(std::vector<WaypointV2Internal> &mission, const uint8_t *pullPtr, uint16_t len);

void triggerEncode(const KROWaypointV2Trigger &trigger, uint16_t &tempTotalLen, uint8_t *&tempPtr);
void actuatorEncode(const KROWaypointV2Actuator &actuator, uint16_t &tempTotalLen, uint8_t *&tempPtr);
void actuatorTypeCameraEncode(const KROWaypointV2CameraActuatorParam &param, uint16_t &tempTotalLen,
                              uint8_t *&tempPtr);
void actuatorTypeGimbalEncode(const KROWaypointV2GimbalActuatorParam &param, uint16_t &tempTotalLen,
                              uint8_t *&tempPtr);
void actuatorTypeAircraftControlEncode(const KROWaypointV2AircraftControlParam &param, uint16_t &tempTotalLen,
                                       uint8_t *&tempPtr);

// Writes the next action chunk (pushPtr holds kWaypointV2ChunkBufferSize bytes) and sets len;
// true when it is the last one.
bool ActionsEncode(const std::vector<KROWaypointV2Action> &actions, uint8_t *pushPtr, uint16_t &len);
void actionsEncodeReset();
uint16_t actionsEncodeStartIndex();

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_WAYPOINT_V2_ENCODING_H
