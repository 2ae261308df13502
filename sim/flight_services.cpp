/*
 * Simulates the flight controller's side of tasks, braking, the kill switch, the home point and
 * parameters. The constructor registers answers that change one mutex-guarded state, which they
 * own jointly with the service, and the getters read it. No timer drives a take-off or landing:
 * begin() notes the start, and settle() completes the phase when a later task or a call to
 * flight() or displayMode() finds its time has passed.
 */
#include "sim/flight_services.h"

#include <cstring>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

using State = FlightServices::State;
using Flight = FlightServices::Flight;

double getF64(const uint8_t *p) {
    uint64_t bits = getLe64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Lays out 13 bytes: the code, the hash at offset 1 and the eight value bytes at offset 5.
Bytes parameterReply(uint8_t code, uint32_t hash, const std::array<uint8_t, 8> &value) {
    Bytes b(13, 0);
    b[0] = code;
    putLe32(&b[1], hash);
    std::memcpy(&b[5], value.data(), value.size());
    return b;
}

using Phase = FlightServices::Phase;

// A take-off or landing that has lasted its transition is over.
void settle(State &s) {
    // The caller must hold the mutex. With a transition of 3 s, a look after 2 s changes nothing
    // and one after 4 s completes the phase; Flying and Still match neither branch below.
    if (Clock::now() - s.since < s.transition) return;
    if (s.phase == Phase::TakingOff) {
        s.flight = Flight::InAir;
        s.phase = Phase::Flying;
        s.phaseMode = FlightServices::kModePGps;
    } else if (s.phase == Phase::Landing) {
        s.flight = Flight::OnGround;
        s.phase = Phase::Still;
        s.phaseMode = FlightServices::kModePGps;
    }
}

void begin(State &s, Phase phase, uint8_t mode) {
    s.phase = phase;
    s.phaseMode = mode;
    s.since = Clock::now();
    // Settling at once lets a transition of zero finish within the same task.
    settle(s);
}

Answer onTask(State &s, const Frame &f) {
    if (f.data.size() != 1) return Bytes{0x01};
    std::lock_guard<std::mutex> lk(s.mutex);
    // Brings the state up to date first, so a landing sent after the take-off time has passed
    // finds the aircraft in the air.
    settle(s);
    // Logged before it is judged, so refused, ineffective and unknown tasks also appear in
    // tasks().
    s.tasks.push_back(f.data[0]);
    switch (f.data[0]) {
    case 1:  // take-off
        if (s.flight == Flight::Stopped) s.flight = Flight::OnGround;
        // The aircraft stays OnGround until the take-off settles, so a repeated take-off restarts
        // the clock, and a landing sent meanwhile is answered with 0x00 but has no effect.
        if (s.flight != Flight::InAir) begin(s, Phase::TakingOff, FlightServices::kModeAutoTakeoff);
        break;
    case 2:  // landing
    case 30:  // confirmed landing
        if (s.flight == Flight::InAir) begin(s, Phase::Landing, FlightServices::kModeAutoLanding);
        break;
    case 31:  // forced landing
        if (s.flight == Flight::InAir) begin(s, Phase::Landing, FlightServices::kModeForceLanding);
        break;
    case 6:  // go home
        // Only the displayed mode changes. A landing under way keeps its phase and still ends on
        // the ground.
        if (s.flight == Flight::InAir) s.phaseMode = FlightServices::kModeGoHome;
        break;
    case 12:  // go home cancelled
        // Checked so that cancelling leaves any other displayed mode, such as an automatic
        // landing, as it is.
        if (s.phaseMode == FlightServices::kModeGoHome) s.phaseMode = FlightServices::kModePGps;
        break;
    case 7:  // motors on
        if (s.flight == Flight::Stopped) {
            s.flight = Flight::OnGround;
            s.phaseMode = FlightServices::kModeEngineStart;
        }
        break;
    case 8:  // motors off
        // The phase is tested as well because during a take-off the flight state still reads
        // OnGround.
        if (s.flight == Flight::InAir || s.phase != Phase::Still) return Bytes{0x02};  // not while flying
        s.flight = Flight::Stopped;
        s.phaseMode = FlightServices::kModePGps;
        break;
    default:
        break;
    }
    return Bytes{0x00};
}

}  // namespace

FlightServices::FlightServices(Aircraft &aircraft, Options options) : m_state(std::make_shared<State>()) {
    std::shared_ptr<State> st = m_state;
    st->transition = options.transition;
    st->params[fc::kHashRtk] = {0};
    // Values are eight bytes with the rest zero-filled; 60, 0 is the number 60 in two bytes, low
    // byte first. A hash absent from this map is answered as unknown.
    st->params[fc::kHashGoHomeAltitude] = {60, 0};
    st->params[fc::kHashHorizontalAvoid] = {1};
    st->params[fc::kHashUpwardsAvoid] = {0};
    aircraft.setAnswer(fc::kTask, [st](const Frame &f) { return onTask(*st, f); });
    aircraft.setAnswer(fc::kEmergencyBrake, [st](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        ++st->brakes;
        return Bytes{0x00};
    });
    aircraft.setAnswer(fc::kKillSwitch, [st](const Frame &f) -> Answer {
        if (f.data.size() != 13 || f.data[0] != 1 || f.data[1] != 1) return Bytes{0x01};
        std::lock_guard<std::mutex> lk(st->mutex);
        st->killSwitch.push_back(f.data[12] & 0x03);
        // Only the low two bits of the last byte count. Values other than 1 are logged and leave
        // the flight untouched.
        if ((f.data[12] & 0x03) == 1) {
            // The motors stop wherever the aircraft is.
            st->flight = Flight::Stopped;
            st->phase = Phase::Still;
            st->phaseMode = kModePGps;
        }
        return Bytes{0x00};
    });
    aircraft.setAnswer(fc::kSetHome, [st](const Frame &f) -> Answer {
        // The type takes one byte and the two doubles eight each, at offsets 1 and 9; the
        // eighteenth byte is not read.
        if (f.data.size() != 18) return Bytes{0x01};
        Home home;
        home.type = f.data[0];
        home.latitude = getF64(&f.data[1]);
        home.longitude = getF64(&f.data[9]);
        if (home.type != 0 && home.type != 3) return Bytes{0x02};
        std::lock_guard<std::mutex> lk(st->mutex);
        st->home = home;
        return Bytes{0x00};
    });
    aircraft.setAnswer(fc::kParamRead, [st](const Frame &f) -> Answer {
        if (f.data.size() != 4) return Bytes{0x01};
        const uint32_t hash = getLe32(f.data.data());
        std::lock_guard<std::mutex> lk(st->mutex);
        auto it = st->params.find(hash);
        // The reply keeps its full length, with the hash repeated and a zero value.
        if (it == st->params.end()) return parameterReply(fc::kUnknownParameter, hash, {});
        return parameterReply(0, hash, it->second);
    });
    aircraft.setAnswer(fc::kParamWrite, [st](const Frame &f) -> Answer {
        // Four bytes of hash plus one to eight of value, which keeps the copy below inside the
        // array.
        if (f.data.size() < 5 || f.data.size() > 12) return Bytes{0x01};
        const uint32_t hash = getLe32(f.data.data());
        std::lock_guard<std::mutex> lk(st->mutex);
        auto it = st->params.find(hash);
        if (it == st->params.end()) return parameterReply(fc::kUnknownParameter, hash, {});
        // Cleared first so that a shorter write leaves no old bytes: writing the single byte 5
        // over 44 01 gives 05 00, not 05 01.
        it->second.fill(0);
        std::memcpy(it->second.data(), &f.data[4], f.data.size() - 4);
        return parameterReply(0, hash, it->second);
    });
}

std::vector<uint8_t> FlightServices::tasks() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->tasks;
}

// Reading can itself complete a take-off or landing, so the answer is right even if no task has
// arrived since.
FlightServices::Flight FlightServices::flight() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    settle(*m_state);
    return m_state->flight;
}

uint8_t FlightServices::displayMode() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    settle(*m_state);
    return m_state->phaseMode;
}

std::optional<FlightServices::Home> FlightServices::home() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->home;
}

std::vector<uint8_t> FlightServices::killSwitch() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->killSwitch;
}

size_t FlightServices::brakes() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->brakes;
}

// An unknown hash gives eight zero bytes, the same as a stored zero.
std::array<uint8_t, 8> FlightServices::param(uint32_t hash) const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    auto it = m_state->params.find(hash);
    return it == m_state->params.end() ? std::array<uint8_t, 8>{} : it->second;
}

void FlightServices::setParam(uint32_t hash, const Bytes &value) {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    std::array<uint8_t, 8> v{};
    // Longer values are cut to eight bytes and shorter ones padded with zeros. Storing under a new
    // hash also makes it known to the read and write commands.
    std::memcpy(v.data(), value.data(), value.size() < 8 ? value.size() : 8);
    m_state->params[hash] = v;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
