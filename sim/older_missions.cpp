/*
 * Answers the waypoint and hotpoint mission commands of the simulated aircraft by recording what
 * arrives and replying with a result code. The constructor registers one responder per command,
 * and all of them work on a single State guarded by its mutex, which the getters lock too. A
 * waypoint mission goes through settings, then points, then start, and the responders refuse steps
 * taken too early. Running and paused are only flags: nothing here moves along a route.
 */
#include "sim/older_missions.h"

#include <cstring>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

using State = OlderMissions::State;

// Both the waypoint settings and the hotpoint start request are checked against this length.
constexpr size_t kSettingsSize = 51;
constexpr size_t kWaypointSize = 90;

// The reply is five bytes: the result code, then the float's bits in little-endian order.
Bytes withFloat(uint8_t code, float value) {
    Bytes b{code, 0, 0, 0, 0};
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putLe32(&b[1], bits);
    return b;
}

float getF32(const uint8_t *p) {
    uint32_t bits = getLe32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

template <typename F>
Responder locked(const std::shared_ptr<State> &st, F body) {
    // The responder holds its own shared_ptr to the state, so the state lives as long as the
    // responder does. The body runs with the mutex held and must not call the getters of this
    // class, since std::mutex cannot be locked twice by one thread.
    return [st, body](const Frame &f) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        return body(*st, f);
    };
}

}  // namespace

OlderMissions::OlderMissions(Aircraft &aircraft) : m_aircraft(aircraft), m_state(std::make_shared<State>()) {
    using namespace mission;
    auto st = m_state;
    aircraft.setAnswer(kWaypointInit, locked(st, [](State &s, const Frame &f) -> Answer {
                           // Byte 0 is the number of waypoints to expect, so zero is refused. The
                           // length is tested first because the payload may be empty. A refused
                           // request leaves the stored mission as it was.
                           if (f.data.size() != kSettingsSize || f.data[0] == 0) return Bytes{kInvalidData};
                           s.waypointSettings = f.data;
                           // Points of an earlier mission would otherwise count towards the new
                           // total and let it start before its own points arrived.
                           s.waypoints.clear();
                           s.idleVelocity = getF32(&f.data[5]);
                           s.waypointRunning = false;
                           return Bytes{0x00};
                       }));
    aircraft.setAnswer(kWaypointAdd, locked(st, [](State &s, const Frame &f) -> Answer {
                           // The second byte normally echoes the waypoint index; here it is 0, as
                           // a payload of the wrong length may have no index byte.
                           if (f.data.size() != kWaypointSize) return Bytes{kInvalidData, 0};
                           if (!s.waypointSettings) return Bytes{kNotInitialized, f.data[0]};
                           // Indexes run from 0 to the count minus one: with a count of 3, index 2
                           // is stored and index 3 is refused.
                           if (f.data[0] >= (*s.waypointSettings)[0]) return Bytes{kWrongIndex, f.data[0]};
                           // Sending an index again replaces its record and does not raise the
                           // number of stored points.
                           s.waypoints[f.data[0]] = f.data;
                           return Bytes{0x00, f.data[0]};
                       }));
    aircraft.setAnswer(kWaypointStart, locked(st, [](State &s, const Frame &f) -> Answer {
                           if (f.data.size() != 1) return Bytes{kInvalidData};
                           // 0 starts the mission and any other value stops it. A stop keeps the
                           // settings and points, so the mission can be started again without a
                           // new upload.
                           if (f.data[0] == 0) {
                               if (!s.waypointSettings) return Bytes{kNotInitialized};
                               // Stored indexes are distinct and below the count, so reaching the
                               // count means that no point is missing.
                               if (s.waypoints.size() < (*s.waypointSettings)[0]) return Bytes{kPointsNotEnough};
                               s.waypointRunning = true;
                               // A pause left from an earlier run must not carry over into this
                               // one.
                               s.waypointPaused = false;
                               return Bytes{0x00};
                           }
                           if (!s.waypointRunning) return Bytes{kNotRunning};
                           s.waypointRunning = false;
                           return Bytes{0x00};
                       }));
    aircraft.setAnswer(kWaypointPause, locked(st, [](State &s, const Frame &f) -> Answer {
                           if (f.data.size() != 1) return Bytes{kInvalidData};
                           if (!s.waypointRunning) return Bytes{kNotRunning};
                           // 0 pauses and any other value resumes; repeating either is accepted.
                           s.waypointPaused = f.data[0] == 0;
                           return Bytes{0x00};
                       }));
    aircraft.setAnswer(kWaypointDownload, locked(st, [](State &s, const Frame &) -> Answer {
                           if (!s.waypointSettings) return Bytes{kNotInitialized};
                           // The reply is 52 bytes: the result code and the 51 settings bytes
                           // exactly as they were uploaded.
                           Bytes reply{0x00};
                           reply.insert(reply.end(), s.waypointSettings->begin(), s.waypointSettings->end());
                           return reply;
                       }));
    aircraft.setAnswer(kWaypointIndexDownload, locked(st, [](State &s, const Frame &f) -> Answer {
                           if (f.data.size() != 1) return Bytes{kInvalidData};
                           auto it = s.waypoints.find(f.data[0]);
                           if (it == s.waypoints.end()) return Bytes{kWrongIndex};
                           Bytes reply{0x00};
                           reply.insert(reply.end(), it->second.begin(), it->second.end());
                           return reply;
                       }));
    aircraft.setAnswer(kWaypointSetVelocity, locked(st, [](State &s, const Frame &f) -> Answer {
                           if (f.data.size() != 4) return Bytes{kInvalidData};
                           // Works without uploaded settings and applies no range check. A later
                           // settings upload overwrites the value with the float at its offset 5.
                           s.idleVelocity = getF32(f.data.data());
                           return withFloat(0x00, s.idleVelocity);
                       }));
    aircraft.setAnswer(kWaypointGetVelocity, locked(st, [](State &s, const Frame &) -> Answer {
                           return withFloat(0x00, s.idleVelocity);
                       }));
    aircraft.setAnswer(kHotpointStart, locked(st, [](State &s, const Frame &f) -> Answer {
                           // Refusals carry a float as well, so each reply to this command has the
                           // same five-byte shape.
                           if (f.data.size() != kSettingsSize) return withFloat(kInvalidData, 0);
                           // A second start does not replace the hotpoint that is running; it has
                           // to be stopped first.
                           if (s.hotpointRunning) return withFloat(0xD5, mission::kMaxRadius);  // in progress
                           s.hotpoint = f.data;
                           s.hotpointRunning = true;
                           s.hotpointPaused = false;
                           return withFloat(0x00, mission::kMaxRadius);
                       }));
    aircraft.setAnswer(kHotpointStop, locked(st, [](State &s, const Frame &) -> Answer {
                           if (!s.hotpointRunning) return Bytes{kNotRunning};
                           // The hotpoint record stays, so it can still be downloaded after the
                           // stop.
                           s.hotpointRunning = false;
                           return Bytes{0x00};
                       }));
    aircraft.setAnswer(kHotpointPause, locked(st, [](State &s, const Frame &f) -> Answer {
                           if (f.data.size() != 1) return Bytes{kInvalidData};
                           if (!s.hotpointRunning) return Bytes{kNotRunning};
                           s.hotpointPaused = f.data[0] == 0;
                           return Bytes{0x00};
                       }));
    aircraft.setAnswer(kHotpointResetYaw, locked(st, [](State &s, const Frame &) -> Answer {
                           // The cast is needed because the conditional yields an int, which
                           // braces would not narrow to a byte.
                           return Bytes{static_cast<uint8_t>(s.hotpointRunning ? 0x00 : kNotRunning)};
                       }));
    aircraft.setAnswer(kHotpointDownload, locked(st, [](State &s, const Frame &) -> Answer {
                           if (!s.hotpoint) return Bytes{kNotInitialized};
                           Bytes reply{0x00};
                           reply.insert(reply.end(), s.hotpoint->begin(), s.hotpoint->end());
                           return reply;
                       }));
    // Sent without acknowledgement: recorded only.
    aircraft.setAnswer(kHotpointYawRate, locked(st, [](State &s, const Frame &f) -> Answer {
                           // The payload is kept raw and its length is not checked, so a reader
                           // must check it before decoding.
                           s.yawRates.push_back(f.data);
                           return std::nullopt;
                       }));
    aircraft.setAnswer(kHotpointRadius, locked(st, [](State &s, const Frame &f) -> Answer {
                           // A payload of another length is dropped, and the sender gets no sign
                           // of it.
                           if (f.data.size() == 4) s.radii.push_back(getF32(f.data.data()));
                           return std::nullopt;
                       }));
}

std::optional<Bytes> OlderMissions::waypointSettings() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    // The returned copy is made before the lock is released, so the caller can use it while
    // responders go on changing the state. The other getters work the same way.
    return m_state->waypointSettings;
}

std::map<uint8_t, Bytes> OlderMissions::waypoints() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->waypoints;
}

bool OlderMissions::waypointRunning() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->waypointRunning;
}

bool OlderMissions::waypointPaused() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->waypointPaused;
}

float OlderMissions::idleVelocity() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->idleVelocity;
}

std::optional<Bytes> OlderMissions::hotpoint() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->hotpoint;
}

bool OlderMissions::hotpointRunning() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->hotpointRunning;
}

std::vector<Bytes> OlderMissions::yawRates() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->yawRates;
}

std::vector<float> OlderMissions::radii() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->radii;
}

bool OlderMissions::pushWaypointEvent(const Bytes &payload) {
    // Sends the payload unchanged without consulting the state, so an event can be pushed even
    // when no mission is running.
    return m_aircraft.sendSdk(0x02, 0x04, payload).has_value();
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
