/*
 * Holds an uploaded mission and plays its flight. The answers check a request, change the locked
 * state and queue events; a thread sends these events and, at every tick of a running mission,
 * moves on by one waypoint. The order is init record, then waypoints in unbroken sequence from 0,
 * then start; a new init record drops the waypoints and actions. Requests that are not harmless to
 * repeat go through onceACopy(), which replays the stored answer for a resend.
 */
#include "sim/mission_store.h"

#include <cstring>
#include <functional>

namespace KRO {
namespace ULKA {
namespace sim {

namespace wp2 {

// Records have no length field, so their size follows from the modes and flags. Path mode 4,
// heading mode 3 and config 0x3 give 16 + 2 + 5 + 2 + 2 = 27 bytes.
std::optional<size_t> waypointRecordSize(const uint8_t *p, size_t avail) {
    constexpr size_t kFixed = 16;  // three positions, path mode, heading mode, config
    if (avail < kFixed) return std::nullopt;
    const uint8_t pathMode = p[12];
    const uint8_t headingMode = p[13];
    const uint16_t config = getLe16(p + 14);
    size_t n = kFixed;
    if (pathMode >= 3 && pathMode <= 5) n += 2;  // damping distance
    if (headingMode == 3) n += 5;                // heading and turn mode
    if (headingMode == 4) n += 12;               // point of interest
    if (config & 0x1) n += 2;                    // own cruise speed
    if (config & 0x2) n += 2;                    // own maximum speed
    // One test is enough for the optional parts, since they are counted but not read here.
    if (avail < n) return std::nullopt;
    return n;
}

std::optional<size_t> actionRecordSize(const uint8_t *p, size_t avail) {
    size_t n = 2;  // action id
    // Each part decides where the next one begins, so the available length is tested again before
    // every read. Selector 2, actuator 1 and operation 4 give 2 + 5 + 2 + 2 + 6 = 17 bytes.
    if (avail < n + 1) return std::nullopt;
    switch (p[n]) {
    case 1: n += 1 + 8; break;
    case 2: case 3: case 5: n += 1 + 4; break;
    case 4: n += 1 + 5; break;
    default: n += 1; break;
    }
    if (avail < n + 2) return std::nullopt;
    const uint8_t actuator = p[n];
    n += 2;  // type and index
    // Other actuators end after type and index, and an operation not listed adds nothing after its
    // two-byte code.
    if (actuator == 1 || actuator == 2 || actuator == 4) {
        if (avail < n + 2) return std::nullopt;
        const uint16_t op = getLe16(p + n);
        n += 2;
        if (actuator == 1) {
            if (op >= 1 && op <= 3) n += 1;
            else if (op == 4) n += 6;
            else if (op == 5) n += 3;
        } else if (actuator == 2) {
            if (op == 1) n += 8;
        } else {
            if (op == 1) n += 5;
            else if (op == 2) n += 1;
        }
    }
    if (avail < n) return std::nullopt;
    return n;
}

}  // namespace wp2

namespace {

using State = MissionStore::State;
using Run = MissionStore::Run;

Bytes result(uint32_t code) {
    Bytes b(4);
    putLe32(b.data(), code);
    return b;
}

void append16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

Bytes eventPush(uint8_t event, uint16_t data) {
    // Seven bytes in all: the event, four zeros and the two data bytes.
    Bytes b{event, 0, 0, 0, 0};
    append16(b, data);
    return b;
}

double getF64(const uint8_t *p) {
    uint64_t bits = getLe64(p);
    double v;
    // Copies the bits, as reading the integer through a double pointer would break the aliasing
    // rules.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

float getF32(const uint8_t *p) {
    uint32_t bits = getLe32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

Answer onInit(State &s, const Frame &f) {
    const Bytes &d = f.data;
    // The exact size is checked first, as the fixed offsets below rely on it.
    if (d.size() != wp2::kInitRecordSize) return result(wp2::kInvalidDataLength);
    if (getLe16(d.data()) != 0x6500) return result(wp2::kVersionMismatch);
    MissionStore::InitRecord r;
    // The whole record is kept so that a download can return it byte for byte, including fields
    // not decoded here.
    r.raw = d;
    r.missionId = getLe32(&d[3]);
    r.totalWaypoints = getLe16(&d[7]);
    r.maxSpeed = getLe16(&d[13]);
    r.autoSpeed = getLe16(&d[15]);
    r.refLatitude = getF64(&d[21]);
    r.refLongitude = getF64(&d[29]);
    r.refAltitude = getF32(&d[37]);
    if (r.totalWaypoints < 2) return result(wp2::kTooFewWaypoints);
    // From here nothing can be refused, so a rejected init record leaves the stored mission as it
    // was.
    std::lock_guard<std::mutex> lk(s.mutex);
    s.init = r;
    s.waypoints.clear();
    s.actions.clear();
    s.cruiseSpeed = r.autoSpeed;
    s.run = Run::Idle;
    return result(0);
}

Answer onUpload(State &s, const Frame &f) {
    const Bytes &d = f.data;
    if (d.size() < 4) return result(wp2::kInvalidDataLength);
    const uint16_t start = getLe16(&d[0]);
    const uint16_t end = getLe16(&d[2]);
    Bytes reply;
    // Every answer after the length check repeats the requested range behind the code, on success
    // and on failure.
    auto answer = [&](uint32_t code) {
        reply = result(code);
        append16(reply, start);
        append16(reply, end);
        return reply;
    };
    std::lock_guard<std::mutex> lk(s.mutex);
    // Counts requests down before they are judged: with 2, the next one passes this line and the
    // one after it fails. A resend answered from memory doesn't count.
    if (s.failChunkIn > 0 && --s.failChunkIn == 0) return answer(s.failCode);
    if (!s.init) return answer(wp2::kInitNotUploaded);
    if (start > end) return answer(wp2::kStartAfterEnd);
    if (end >= s.init->totalWaypoints) return answer(wp2::kEndBeyondTotal);
    // A new upload starts at 0; otherwise it continues right after what is stored.
    if (start != 0 && (s.waypoints.empty() || s.waypoints.rbegin()->first + 1 != start)) {
        return answer(wp2::kIdsNotContinuous);
    }
    // Records are collected here first, so a chunk with one bad record stores none of them.
    std::map<uint16_t, Bytes> records;
    size_t at = 4;
    for (uint32_t index = start; index <= end; ++index) {
        std::optional<size_t> n = wp2::waypointRecordSize(d.data() + at, d.size() - at);
        if (!n) return answer(wp2::kInvalidDataLength);
        records[static_cast<uint16_t>(index)] = Bytes(d.begin() + static_cast<long>(at),
                                                      d.begin() + static_cast<long>(at + *n));
        at += *n;
    }
    // Bytes left over mean that the range and the data disagree.
    if (at != d.size()) return answer(wp2::kInvalidDataLength);
    // Cleared only after the chunk has parsed, so a faulty restart keeps the previous waypoints.
    if (start == 0) s.waypoints.clear();
    for (auto &r : records) s.waypoints[r.first] = std::move(r.second);
    ++s.uploadChunks;
    return answer(0);
}

Answer onUploadActions(State &s, const Frame &f, uint16_t totalMemory) {
    const Bytes &d = f.data;
    std::vector<Bytes> records;
    size_t at = 0;
    while (at < d.size()) {
        std::optional<size_t> n = wp2::actionRecordSize(d.data() + at, d.size() - at);
        if (!n) {
            Bytes reply = result(wp2::kInvalidDataLength);
            // Names the action that could not be parsed, by the id at its start, or 0 when fewer
            // than two bytes are left.
            append16(reply, d.size() - at >= 2 ? getLe16(&d[at]) : 0);
            return reply;
        }
        records.emplace_back(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + *n));
        at += *n;
    }
    std::lock_guard<std::mutex> lk(s.mutex);
    size_t used = 0;
    for (const Bytes &a : s.actions) used += a.size();
    // The request is taken whole or not at all: with 100 bytes of memory and 90 used, 10 more fit
    // and 11 are refused. Accepted actions are added to those already stored.
    if (records.empty() || used + d.size() > totalMemory) {
        Bytes reply = result(wp2::kInvalidDataLength);
        append16(reply, 0);
        return reply;
    }
    for (auto &r : records) s.actions.push_back(std::move(r));
    Bytes reply = result(0);
    append16(reply, 0);
    return reply;
}

Answer onDownload(State &s, const Frame &f) {
    const Bytes &d = f.data;
    if (d.size() != 4) return result(wp2::kInvalidDataLength);
    const uint16_t start = getLe16(&d[0]);
    const uint16_t end = getLe16(&d[2]);
    std::lock_guard<std::mutex> lk(s.mutex);
    Bytes records;
    // A reversed range counts as not stored. One missing waypoint spoils the whole range, and the
    // reply then carries the code and the range but no records.
    bool stored = start <= end;
    for (uint32_t index = start; stored && index <= end; ++index) {
        auto it = s.waypoints.find(static_cast<uint16_t>(index));
        if (it == s.waypoints.end()) {
            stored = false;
            break;
        }
        records.insert(records.end(), it->second.begin(), it->second.end());
    }
    Bytes reply = result(stored ? 0 : wp2::kNotInStoredRange);
    append16(reply, start);
    append16(reply, end);
    if (stored) reply.insert(reply.end(), records.begin(), records.end());
    return reply;
}

Answer onStartStop(State &s, const Frame &f) {
    if (f.data.size() != 1) return result(wp2::kInvalidDataLength);
    std::lock_guard<std::mutex> lk(s.mutex);
    if (f.data[0] == 1) {
        if (!s.init) return result(wp2::kInitNotUploaded);
        // Comparing counts is enough, because the upload keeps the indexes unbroken from 0.
        if (s.waypoints.size() < s.init->totalWaypoints) return result(wp2::kNotEnoughWaypoints);
        if (s.run == Run::Running || s.run == Run::Paused) return result(wp2::kAlreadyStarted);
        // Idle, stopped and finished missions can all be started, each time from waypoint 0.
        s.run = Run::Running;
        s.current = 0;
        s.pendingEvents.push_back(eventPush(0x10, 0));
        // Wakes the thread so that the event goes out now and not at the next tick.
        s.wake.notify_all();
        return result(0);
    }
    if (f.data[0] == 2) {
        if (s.run != Run::Running && s.run != Run::Paused) return result(wp2::kNotRunning);
        s.run = Run::Stopped;
        s.pendingEvents.push_back(eventPush(0x03, 1));  // finished: stopped by the user
        s.wake.notify_all();
        return result(0);
    }
    return result(wp2::kInvalidDataLength);
}

Answer onPauseResume(State &s, const Frame &f) {
    if (f.data.size() != 1) return result(wp2::kInvalidDataLength);
    std::lock_guard<std::mutex> lk(s.mutex);
    if (f.data[0] == 1) {
        // Pausing works just from running and resuming just from paused. The current waypoint
        // isn't touched, so the flight goes on from where it was held.
        if (s.run == Run::Paused) return result(wp2::kAlreadyPaused);
        if (s.run != Run::Running) return result(wp2::kNotRunningForPause);
        s.run = Run::Paused;
        s.pendingEvents.push_back(eventPush(0x01, 0));
    } else if (f.data[0] == 2) {
        if (s.run != Run::Paused) return result(wp2::kNotPaused);
        s.run = Run::Running;
        s.pendingEvents.push_back(eventPush(0x02, 0));
    } else {
        return result(wp2::kInvalidDataLength);
    }
    s.wake.notify_all();
    return result(0);
}

// The answer for a request that changes the store: worked out once, repeated for its resends.
Responder onceACopy(const std::shared_ptr<State> &st, std::function<Answer(State &, const Frame &)> answer) {
    // One answer is remembered for each command, refusals included; sequence number, sender and
    // data must all match. Without it a resent start would be told that the mission has already
    // started, and resent actions would be stored twice.
    return [st, answer](const Frame &f) -> Answer {
        {
            std::lock_guard<std::mutex> lk(st->mutex);
            auto it = st->answered.find(f.cmdId);
            if (it != st->answered.end() && it->second.seq == f.seq && it->second.sender == f.sender &&
                it->second.data == f.data) {
                return it->second.answer;
            }
        }
        // Called without the lock, because the wrapped handlers take the same mutex themselves.
        Answer a = answer(*st, f);
        std::lock_guard<std::mutex> lk(st->mutex);
        st->answered[f.cmdId] = State::Answered{f.seq, f.sender, f.data, a};
        return a;
    };
}

}  // namespace

MissionStore::MissionStore(Aircraft &aircraft, Options options)
    : m_aircraft(aircraft), m_options(options), m_state(std::make_shared<State>()) {
    std::shared_ptr<State> st = m_state;
    // Copied out so that the handlers need just this value and the shared state, not the store
    // object.
    const uint16_t totalMemory = m_options.totalMemory;
    m_aircraft.setAnswer(wp2::kInit, onceACopy(st, onInit));
    m_aircraft.setAnswer(wp2::kUpload, onceACopy(st, onUpload));
    m_aircraft.setAnswer(wp2::kUploadActions, onceACopy(st, [totalMemory](State &s, const Frame &f) {
                             return onUploadActions(s, f, totalMemory);
                         }));
    // Not wrapped, as reading changes nothing and a resend can simply be worked out again.
    m_aircraft.setAnswer(wp2::kDownload, [st](const Frame &f) { return onDownload(*st, f); });
    m_aircraft.setAnswer(wp2::kStartStop, onceACopy(st, onStartStop));
    m_aircraft.setAnswer(wp2::kPauseResume, onceACopy(st, onPauseResume));
    m_aircraft.setAnswer(wp2::kDownloadInit, [st](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        if (!st->init) return result(wp2::kInitNotUploaded);  // no record behind it
        Bytes reply = result(0);
        reply.insert(reply.end(), st->init->raw.begin(), st->init->raw.end());
        return reply;
    });
    m_aircraft.setAnswer(wp2::kIndexRange, [st](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        Bytes reply = result(st->waypoints.empty() ? wp2::kWaypointsNotUploaded : 0);
        append16(reply, st->waypoints.empty() ? 0 : st->waypoints.begin()->first);
        append16(reply, st->waypoints.empty() ? 0 : st->waypoints.rbegin()->first);
        return reply;
    });
    m_aircraft.setAnswer(wp2::kSetSpeed, [st](const Frame &f) -> Answer {
        if (f.data.size() != 2) return result(wp2::kInvalidDataLength);
        std::lock_guard<std::mutex> lk(st->mutex);
        // Repeating this sets the same value, so it needs no memory of resends. The next accepted
        // init record overwrites it.
        st->cruiseSpeed = getLe16(f.data.data());
        return result(0);
    });
    m_aircraft.setAnswer(wp2::kGetSpeed, [st](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        Bytes reply = result(0);
        append16(reply, st->cruiseSpeed);
        return reply;
    });
    m_aircraft.setAnswer(wp2::kRemainSpace, [st, totalMemory](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        size_t used = 0;
        for (const Bytes &a : st->actions) used += a.size();
        // This reply has no result code in front: it is the total, then what is left. With 200 of
        // 1000 bytes used it says 1000 and 800.
        Bytes reply;
        append16(reply, totalMemory);
        append16(reply, static_cast<uint16_t>(used < totalMemory ? totalMemory - used : 0));
        return reply;
    });
    m_thread = std::thread([this] { loop(); });
}

MissionStore::~MissionStore() {
    {
        // Set under the lock, or the thread could test the flag, miss the wake-up and sleep on
        // until its next tick.
        std::lock_guard<std::mutex> lk(m_state->mutex);
        m_state->stop = true;
    }
    m_state->wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void MissionStore::loop() {
    std::unique_lock<std::mutex> lk(m_state->mutex);
    auto next = Clock::now() + m_options.tick;
    while (!m_state->stop) {
        // Returns early for a queued event, otherwise at the tick.
        m_state->wake.wait_until(lk, next, [&] { return m_state->stop || !m_state->pendingEvents.empty(); });
        if (m_state->stop) break;
        std::vector<Bytes> events;
        events.swap(m_state->pendingEvents);
        std::vector<Bytes> states;
        // Judged by the clock, since an event may have ended the wait early; next then stays put
        // and the tick keeps its time.
        const bool tick = Clock::now() >= next;
        if (tick) {
            next = Clock::now() + m_options.tick;
            State &s = *m_state;
            uint8_t code = 0;
            if (s.run == Run::Running) {
                code = 2;
                const uint16_t total = s.init ? s.init->totalWaypoints : 0;
                // With three waypoints the start reports 0, two ticks report 1 and 2, and the
                // third tick finishes the mission.
                if (s.current + 1 >= total) {
                    s.run = Run::Finished;
                    code = 6;
                    events.push_back(eventPush(0x03, 0));
                } else {
                    ++s.current;
                    events.push_back(eventPush(0x10, s.current));
                }
            } else if (s.run == Run::Paused) {
                code = 3;
            }
            // Idle and stopped missions push no state, and a finished one does so just on the tick
            // that ends it.
            if (code != 0) {
                // Nine bytes, with the state code in the upper half of the sixth: running is 2 <<
                // 4 = 0x20.
                Bytes push{1, 6, 0};
                append16(push, s.current);
                push.push_back(static_cast<uint8_t>(code << 4));
                append16(push, s.cruiseSpeed);
                push.push_back(0);
                states.push_back(push);
            }
        }
        // Sending happens unlocked so that requests can be answered meanwhile. Events go before
        // states, so the finish event precedes the state with code 6.
        lk.unlock();
        const uint8_t program = m_aircraft.programId();
        for (const Bytes &e : events) m_aircraft.sendV1(m_options.pushSender, program, wp2::kSet, wp2::kEventPush, e);
        for (const Bytes &p : states) m_aircraft.sendV1(m_options.pushSender, program, wp2::kSet, wp2::kStatePush, p);
        lk.lock();
    }
}

// This and the getters below return copies made under the lock, which later requests don't change.
std::optional<MissionStore::InitRecord> MissionStore::init() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->init;
}

std::map<uint16_t, Bytes> MissionStore::waypoints() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->waypoints;
}

std::vector<Bytes> MissionStore::actions() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->actions;
}

size_t MissionStore::uploadChunks() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->uploadChunks;
}

uint16_t MissionStore::cruiseSpeed() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->cruiseSpeed;
}

MissionStore::Run MissionStore::run() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->run;
}

uint16_t MissionStore::currentWaypoint() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->current;
}

void MissionStore::failUploadChunk(size_t nth, uint32_t code) {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    // Counts from the next chunk: 1 fails that one, 0 switches the failure off. It strikes once,
    // as the counter then rests at 0.
    m_state->failChunkIn = nth;
    m_state->failCode = code;
}

bool MissionStore::pushGroundStation(float takeoffAltitude, uint8_t sender, size_t length) {
    Bytes push(wp2::kGroundStationSize, 0);
    uint32_t bits;
    std::memcpy(&bits, &takeoffAltitude, sizeof bits);
    putLe32(&push[wp2::kTakeoffAltitudeOffset], bits);
    // Cuts the push or pads it with zeros to the wanted length, so a short one may lack the
    // altitude.
    push.resize(length);
    return m_aircraft.sendV1(sender, m_aircraft.programId(), 0x03, 0x6C, push).has_value();
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
