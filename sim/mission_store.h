// The aircraft's waypoint-v2 service on the USB ACM line (command set 0x22): it stores the
// init record, the waypoints (split into records by their own length rules) and the actions as
// they arrive, serves them back on download, starts, pauses, resumes and stops the mission and,
// while it runs, pushes its state and events. It also sends the flight controller's
// ground-station push that carries the take-off altitude.
//
// Result codes follow the aircraft's waypoint-v2 codes (0 success).
#ifndef ULKA_SIM_MISSION_STORE_H
#define ULKA_SIM_MISSION_STORE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace wp2 {
constexpr uint8_t kSet = 0x22;
constexpr CommandKey kInit{Link::Acm, kSet, 0x01};
constexpr CommandKey kUpload{Link::Acm, kSet, 0x02};
constexpr CommandKey kStartStop{Link::Acm, kSet, 0x03};
constexpr CommandKey kSetSpeed{Link::Acm, kSet, 0x05};
constexpr CommandKey kGetSpeed{Link::Acm, kSet, 0x06};
constexpr CommandKey kDownloadInit{Link::Acm, kSet, 0x08};
constexpr CommandKey kDownload{Link::Acm, kSet, 0x09};
constexpr CommandKey kIndexRange{Link::Acm, kSet, 0x0E};
constexpr CommandKey kPauseResume{Link::Acm, kSet, 0x17};
constexpr CommandKey kUploadActions{Link::Acm, kSet, 0x18};
constexpr CommandKey kRemainSpace{Link::Acm, kSet, 0x1A};
constexpr uint8_t kStatePush = 0x1B;
constexpr uint8_t kEventPush = 0x1C;

constexpr uint32_t kInvalidDataLength = 0x1;
constexpr uint32_t kVersionMismatch = 0x3;
constexpr uint32_t kTooFewWaypoints = 0x10002;
constexpr uint32_t kStartAfterEnd = 0x10004;
constexpr uint32_t kEndBeyondTotal = 0x10005;
constexpr uint32_t kNotInStoredRange = 0x10006;
constexpr uint32_t kInitNotUploaded = 0x1001E;
constexpr uint32_t kWaypointsNotUploaded = 0x1001F;
constexpr uint32_t kNotEnoughWaypoints = 0x10020;
constexpr uint32_t kAlreadyStarted = 0x10021;
constexpr uint32_t kNotRunning = 0x10022;
constexpr uint32_t kNotRunningForPause = 0x10024;
constexpr uint32_t kAlreadyPaused = 0x10026;
constexpr uint32_t kNotPaused = 0x10027;
constexpr uint32_t kIdsNotContinuous = 0x10030;

constexpr size_t kInitRecordSize = 41;
constexpr size_t kGroundStationSize = 66;
constexpr size_t kTakeoffAltitudeOffset = 50;

// Bytes of the waypoint record that starts at p, or nothing when avail does not hold it.
std::optional<size_t> waypointRecordSize(const uint8_t *p, size_t avail);
// Bytes of the action record that starts at p, or nothing when avail does not hold it.
std::optional<size_t> actionRecordSize(const uint8_t *p, size_t avail);
}  // namespace wp2

class MissionStore {
public:
    struct Options {
        std::chrono::milliseconds tick{200};  // one waypoint reached per tick while running
        uint16_t totalMemory = 2048;           // action memory, bytes
        uint8_t pushSender = kDeviceFlightController;
    };
    struct InitRecord {
        Bytes raw;  // the 41 bytes
        uint32_t missionId = 0;
        uint16_t totalWaypoints = 0;
        uint16_t maxSpeed = 0;   // cm/s
        uint16_t autoSpeed = 0;  // cm/s
        double refLatitude = 0;
        double refLongitude = 0;
        float refAltitude = 0;
    };
    enum class Run { Idle, Running, Paused, Finished, Stopped };

    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::optional<InitRecord> init;
        std::map<uint16_t, Bytes> waypoints;  // raw records by index
        std::vector<Bytes> actions;           // raw records in order
        size_t uploadChunks = 0;
        size_t actionChunks = 0;
        uint16_t cruiseSpeed = 0;  // cm/s
        Run run = Run::Idle;
        uint16_t current = 0;  // index of the waypoint the mission flies to
        std::vector<Bytes> pendingEvents;
        bool stop = false;
        size_t failChunkIn = 0;  // 0: none; n: the n-th upload chunk from now fails
        uint32_t failCode = 0;
        // The last request of each command that changes the store, with its answer: a resend
        // (the same sequence number from the same sender) gets that answer again and changes
        // nothing, as a request applied twice would double the actions or skip waypoints.
        struct Answered {
            uint16_t seq = 0;
            uint8_t sender = 0;
            Bytes data;
            Answer answer;
        };
        std::map<uint8_t, Answered> answered;  // by command id
    };

    MissionStore(Aircraft &aircraft, Options options);
    MissionStore(Aircraft &aircraft) : MissionStore(aircraft, Options{}) {}
    // Stops the push thread; the answers stay with the aircraft and keep working.
    ~MissionStore();
    MissionStore(const MissionStore &) = delete;
    MissionStore &operator=(const MissionStore &) = delete;

    std::optional<InitRecord> init() const;
    std::map<uint16_t, Bytes> waypoints() const;
    std::vector<Bytes> actions() const;
    size_t uploadChunks() const;
    uint16_t cruiseSpeed() const;
    Run run() const;
    uint16_t currentWaypoint() const;

    // The n-th waypoint chunk from now (1: the next) is refused with `code`, once.
    void failUploadChunk(size_t nth, uint32_t code);

    // The flight controller's ground-station push, 66 bytes, from `sender`.
    bool pushGroundStation(float takeoffAltitude, uint8_t sender = kDeviceFlightController, size_t length = 66);

private:
    void loop();

    Aircraft &m_aircraft;
    Options m_options;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_MISSION_STORE_H
