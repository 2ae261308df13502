/*
 * Simulates a flight as a phase machine that a worker thread steps about every 2 ms. Command
 * answers and the worker share one State under its mutex: onTask() picks phases, the control
 * answer stores a set-point, and onAdd() registers packages. Each pass of run() lets advance()
 * move the aircraft by the elapsed time, then has value() serialise the topics of the packages
 * that are due. Phase changes go through enter(), which keeps flight status and display mode in
 * line with the phase. The answers hold the State by shared pointer, so they still work after the
 * model is destroyed.
 */
#include "sim/flying_model.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

using State = FlyingModel::State;
using Phase = FlyingModel::Phase;

constexpr double kEarthRadius = 6378137.0;
constexpr double kPi = 3.14159265358979323846;
// A joystick set-point is obeyed for this long after it arrives, so a program has to repeat its
// frames more often than every 100 ms to keep moving.
constexpr auto kCommandLife = std::chrono::milliseconds(100);

enum : uint8_t { kStopped = 0, kOnGround = 1, kInAir = 2 };
enum : uint8_t {
    kModePGps = 6,
    kModeAutoTakeoff = 11,
    kModeAutoLanding = 12,
    kModeGoHome = 15,
    kModeEngineStart = 41,
};

// The payload size of each topic value() can write, and 0 for an unknown one, which is how onAdd()
// recognises a uid it must refuse. Keep both switches in step: kGpsFused, for example, is 8 + 8 +
// 4 + 1 + 1 = 22 bytes, and each gimbal adds 17.
size_t topicSize(uint32_t uid) {
    switch (uid) {
    case topic::kQuaternion: return 16;
    case topic::kVelocity: return 13;
    case topic::kHeightFusion: return 4;
    case topic::kGpsFused: return 22;
    case topic::kFlightStatus:
    case topic::kDisplayMode:
    case topic::kHomeSetStatus: return 1;
    case topic::kAvoidData: return 25;
    case topic::kHomeInfo: return 16;
    case topic::kDualGimbal: return 34;
    case topic::kThreeGimbal: return 51;
    default: return 0;
    }
}

void putF32(Bytes &out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    uint8_t b[4];
    putLe32(b, bits);
    out.insert(out.end(), b, b + 4);
}

void putF64(Bytes &out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    uint8_t b[8];
    putLe64(b, bits);
    out.insert(out.end(), b, b + 8);
}

float getF32(const uint8_t *p) {
    const uint32_t bits = getLe32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Radians, not degrees. The offset is an arc length over the radius, so one metre north adds about
// 1.57e-7.
double latitudeOf(const State &s, double north) { return s.options.latitudeDeg * kPi / 180.0 + north / kEarthRadius; }
// A parallel shrinks with the cosine of the latitude, so a metre east is a larger angle than a
// metre north. The start latitude is used throughout, which keeps the result linear in the east
// offset.
double longitudeOf(const State &s, double east) {
    const double lat0 = s.options.latitudeDeg * kPi / 180.0;
    return s.options.longitudeDeg * kPi / 180.0 + east / (kEarthRadius * std::cos(lat0));
}

// Appends one topic's current value to a package. The caller holds the state mutex.
void value(const State &s, uint32_t uid, Bytes &out) {
    const bool inAir = s.flightStatus == kInAir;
    switch (uid) {
    case topic::kQuaternion: {
        // A rotation about the vertical axis needs only w and z, taken from half the yaw; dividing
        // by 360 instead of 180 does the halving. A yaw of 90 degrees gives w = z = 0.707.
        const double half = s.yawDeg * kPi / 360.0;
        putF32(out, static_cast<float>(std::cos(half)));
        putF32(out, 0.0f);
        putF32(out, 0.0f);
        putF32(out, static_cast<float>(std::sin(half)));
        break;
    }
    case topic::kVelocity:
        for (float v : s.velocity) putF32(out, v);
        out.push_back(0x01);
        break;
    case topic::kHeightFusion: putF32(out, s.height); break;
    case topic::kGpsFused:
        // Longitude goes first here, while kHomeInfo below puts latitude first.
        putF64(out, longitudeOf(s, s.east));
        putF64(out, latitudeOf(s, s.north));
        putF32(out, s.options.groundAltitude + s.height);
        out.push_back(18);
        out.push_back(0);
        break;
    case topic::kFlightStatus: out.push_back(s.flightStatus); break;
    case topic::kDisplayMode: out.push_back(s.displayMode); break;
    case topic::kAvoidData:
        putF32(out, s.height);
        for (int i = 0; i < 5; ++i) putF32(out, 10.0f);
        out.push_back(inAir ? 0x01 : 0x00);  // only the downward sensor reads while flying
        break;
    case topic::kHomeSetStatus: out.push_back(s.homeSet ? 1 : 0); break;
    case topic::kHomeInfo:
        putF64(out, s.homeSet ? latitudeOf(s, s.homeNorth) : 0.0);
        putF64(out, s.homeSet ? longitudeOf(s, s.homeEast) : 0.0);
        break;
    case topic::kDualGimbal:
    case topic::kThreeGimbal:
        for (unsigned i = 0; i < (uid == topic::kDualGimbal ? 2u : 3u); ++i) {
            GimbalState g;
            // This runs on the model's thread, so the gimbal service has to outlive the model. The
            // division by 10 turns the service's tenths into whole units.
            if (s.options.gimbals != nullptr) g = s.options.gimbals->state(i);
            putF32(out, g.pitch / 10.0f);
            putF32(out, g.roll / 10.0f);
            putF32(out, g.yaw / 10.0f);
            uint8_t status[4];
            putLe32(status, g.present ? 1u : 0u);
            out.insert(out.end(), status, status + 4);
            out.push_back(0);
        }
        break;
    default: break;
    }
}

Answer onAdd(State &s, const Frame &f) {
    const Bytes &d = f.data;
    // The request is a 5-byte head (id, 16-bit frequency, time stamp flag, topic count) followed
    // by 4 bytes per topic: two topics make 13 bytes. Testing the size against 5 first keeps the
    // read of d[4] inside the data.
    if (d.size() < 5 || d.size() != 5 + 4u * d[4]) return Bytes{0x01};  // illegal data length
    std::lock_guard<std::mutex> lk(s.mutex);
    // The count is of packages accepted so far. Removing a package or resetting the subscription
    // does not lower it, so the allowance is never regained.
    if (s.options.refuseSubscriptionCode != 0 && s.added >= s.options.servedSubscriptions) {
        return Bytes{s.options.refuseSubscriptionCode};
    }
    FlyingModel::Package p;
    const uint8_t id = d[0];
    p.freq = getLe16(&d[1]);
    p.timeStamp = d[3] == 1;
    for (size_t i = 0; i < d[4]; ++i) {
        const uint32_t uid = getLe32(&d[5 + 4 * i]);
        if (topicSize(uid) == 0) return Bytes{0x22};  // illegal uid
        p.uids.push_back(uid);
    }
    // These checks come after the topic loop, so a request with both an unknown uid and a bad id
    // is answered 0x22. Nothing is stored until all of them pass.
    if (id > 6) return Bytes{0x03};                      // package out of range
    if (p.freq == 0 || p.freq > 200) return Bytes{0x06};  // illegal frequency
    if (s.packages.count(id) != 0) return Bytes{0x04};    // package already exists
    // Due at once, so the first push goes out on the worker's next pass and not one period later.
    p.next = Clock::now();
    s.packages[id] = p;
    ++s.added;
    return Bytes{0x00};
}

// Switches phase and sets what the telemetry reports for it. The caller holds the mutex. Phases
// that don't set the flight status inherit it: from Climbing until Parked the aircraft stays in
// the air.
void enter(State &s, Phase phase, Clock::time_point now) {
    s.phase = phase;
    s.phaseSince = now;
    switch (phase) {
    case Phase::SpinUp: s.flightStatus = kOnGround; s.displayMode = kModeEngineStart; break;
    case Phase::Climbing:
        s.flightStatus = kInAir;
        s.displayMode = kModeAutoTakeoff;
        // Home is fixed at the first climb and kept on later take-offs. As Climbing is also the
        // first phase in the air, go home, which needs the in-air status, finds a home recorded.
        if (!s.homeSet) {
            s.homeSet = true;
            s.homeNorth = s.north;
            s.homeEast = s.east;
        }
        break;
    case Phase::Hovering: s.displayMode = kModePGps; break;
    case Phase::GoingHome: s.displayMode = kModeGoHome; break;
    case Phase::Landing:
    case Phase::Protected:
    case Phase::Confirmed: s.displayMode = kModeAutoLanding; break;
    case Phase::Parked: s.flightStatus = kOnGround; s.displayMode = kModePGps; break;
    }
}

Answer onTask(State &s, const Frame &f) {
    if (f.data.size() != 1) return Bytes{0x01};
    std::lock_guard<std::mutex> lk(s.mutex);
    const auto now = Clock::now();
    // Logged before it is judged, so the snapshot also lists tasks that are refused or ignored.
    s.tasks.push_back(f.data[0]);
    const bool flying = s.flightStatus == kInAir;
    switch (f.data[0]) {
    case 1:  // take-off
        // A take-off in another phase changes nothing but is still acknowledged with 0x00.
        if (s.phase == Phase::Parked) enter(s, Phase::SpinUp, now);
        break;
    case 2:  // landing
        // Without the Confirmed test, a repeated landing task would send a confirmed descent back
        // to the protection phase, to wait for another confirmation.
        if (flying && s.phase != Phase::Confirmed) enter(s, Phase::Landing, now);
        break;
    case 6:  // go home
        if (!flying) return Bytes{0x02};
        enter(s, Phase::GoingHome, now);
        break;
    case 30:  // confirm the landing the protection holds
        // Confirming during Landing is accepted too; the descent then runs to the ground without
        // stopping at the protection height.
        if (s.phase != Phase::Protected && s.phase != Phase::Landing) return Bytes{0x02};
        enter(s, Phase::Confirmed, now);
        break;
    default: break;
    }
    return Bytes{0x00};
}

// A step of `rate` per second towards `target`.
float approach(float from, float target, float rate, float dt) {
    const float step = rate * dt;
    // Returning the target itself within the last step prevents overshoot and makes the height
    // comparisons in advance() come true.
    if (std::fabs(target - from) <= step) return target;
    return from + (target > from ? step : -step);
}

// Moves the model by dt seconds; the caller holds the mutex. A phase entered here does its first
// movement on the next call.
void advance(State &s, Clock::time_point now, float dt) {
    const FlyingModel::Options &o = s.options;
    s.velocity[0] = s.velocity[1] = s.velocity[2] = 0;
    const double oldNorth = s.north;
    const double oldEast = s.east;
    const float oldHeight = s.height;
    switch (s.phase) {
    case Phase::Parked: break;
    case Phase::SpinUp:
        if (now - s.phaseSince >= o.motorSpinUp) enter(s, Phase::Climbing, now);
        break;
    case Phase::Climbing:
        s.height = approach(s.height, o.takeoffHeight, o.climbRate, dt);
        if (s.height >= o.takeoffHeight) enter(s, Phase::Hovering, now);
        break;
    case Phase::Hovering:
        // Set-points act only while hovering, and an expired one leaves the aircraft where it is.
        if (s.cmdLive && now - s.cmdAt <= kCommandLife) {
            const double dx = s.cmd[0];
            const double dy = s.cmd[1];
            const double dist = std::sqrt(dx * dx + dy * dy);
            const double step = o.horizontalSpeed * dt;
            if (dist > 0) {
                // The first two values are offsets from the current position, so repeating the
                // same frame keeps the aircraft moving; height and yaw are absolute targets. The
                // scale k caps the step: for an offset of (3, 4) and a step of 1, k is 0.2 and the
                // move is (0.6, 0.8).
                const double k = dist <= step ? 1.0 : step / dist;
                s.north += dx * k;
                s.east += dy * k;
            }
            s.height = approach(s.height, s.cmd[2], o.climbRate, dt);
            // Picks the shorter way round. From 170 to -170: -340 + 540 = 200, less 180 gives +20,
            // so the yaw passes 180 and is wrapped to the negative side below. Adding 540 keeps
            // the fmod argument positive while both angles lie within -180 to 180.
            float diff = std::fmod(s.cmd[3] - s.yawDeg + 540.0f, 360.0f) - 180.0f;
            s.yawDeg = approach(s.yawDeg, s.yawDeg + diff, o.yawRate, dt);
            if (s.yawDeg > 180.0f) s.yawDeg -= 360.0f;
            if (s.yawDeg < -180.0f) s.yawDeg += 360.0f;
        }
        break;
    case Phase::GoingHome: {
        const double dx = s.homeNorth - s.north;
        const double dy = s.homeEast - s.east;
        const double dist = std::sqrt(dx * dx + dy * dy);
        const double step = o.goHomeSpeed * dt;
        // Being exactly at home takes this branch, so the division by dist below never sees zero.
        // The height is held until Landing starts.
        if (dist <= step) {
            s.north = s.homeNorth;
            s.east = s.homeEast;
            enter(s, Phase::Landing, now);
        } else {
            s.north += dx * step / dist;
            s.east += dy * step / dist;
        }
        break;
    }
    case Phase::Landing:
        s.height = approach(s.height, o.landingProtection, o.climbRate, dt);
        if (s.height <= o.landingProtection) enter(s, Phase::Protected, now);
        break;
    // Time alone does not end this phase; it takes a task.
    case Phase::Protected: break;
    case Phase::Confirmed:
        s.height = approach(s.height, 0.0f, o.climbRate, dt);
        if (s.height <= 0.0f) enter(s, Phase::Parked, now);
        break;
    }
    // Velocity is derived from the distance really covered, so it drops to zero when a set-point
    // expires. The guard avoids dividing by zero when two passes read the same time.
    if (dt > 0) {
        s.velocity[0] = static_cast<float>((s.north - oldNorth) / dt);
        s.velocity[1] = static_cast<float>((s.east - oldEast) / dt);
        s.velocity[2] = (s.height - oldHeight) / dt;
    }
}

}  // namespace

FlyingModel::FlyingModel(Aircraft &aircraft, Options options)
    : m_aircraft(aircraft), m_state(std::make_shared<State>()) {
    m_state->options = std::move(options);
    m_state->phaseSince = Clock::now();
    // The answers capture this pointer and not the model, which may be gone when they run.
    std::shared_ptr<State> st = m_state;
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x00}, [](const Frame &f) -> Answer {
        if (f.data.size() < 4 || getLe32(f.data.data()) != 0x00000100) return Bytes{0x02};  // version
        return Bytes{0x00};
    });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x01}, [st](const Frame &f) { return onAdd(*st, f); });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x02}, [st](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        // Clears the packages but not the accepted count that onAdd() compares with its limit.
        st->packages.clear();
        return Bytes{0x00};
    });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x03}, [st](const Frame &f) -> Answer {
        if (f.data.size() != 1) return Bytes{0x01};
        std::lock_guard<std::mutex> lk(st->mutex);
        return Bytes{static_cast<uint8_t>(st->packages.erase(f.data[0]) == 0 ? 0x05 : 0x00)};
    });
    m_aircraft.setAnswer({Link::Serial, 0x01, 0x01}, [st](const Frame &f) { return onTask(*st, f); });
    // Control frames want no acknowledgement: 17 bytes of a joystick set-point, 26 of the
    // advanced form the emergency brake sends.
    m_aircraft.setAnswer({Link::Serial, 0x01, 0x03}, [st](const Frame &f) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        if (f.data.size() == 26) {
            ++st->brakeFrames;
            // Cancels the set-point at once instead of letting it run out its 100 ms.
            st->cmdLive = false;
        } else if (f.data.size() == 17) {
            const uint8_t mode = f.data[0];
            // Takes only frames whose top two bits are 2, next two bits 1 and bit 3 zero, with the
            // low three bits ignored: 0x90 passes. Other modes are dropped without being counted.
            const bool position = (mode >> 6) == 2 && ((mode >> 4) & 0x03) == 1 && ((mode >> 3) & 0x01) == 0;
            if (position) {
                ++st->joystickFrames;
                for (int i = 0; i < 4; ++i) st->cmd[i] = getF32(&f.data[1 + 4 * i]);
                st->cmdAt = Clock::now();
                st->cmdLive = true;
            }
        }
        return std::nullopt;
    });
    // Started last, when the state and answers are in place.
    m_thread = std::thread([this] { run(); });
}

FlyingModel::~FlyingModel() {
    // The worker tests this flag once per pass, so the join waits for the current pass to finish.
    m_stop = true;
    m_thread.join();
}

FlyingModel::Snapshot FlyingModel::snapshot() const {
    // One lock around the whole copy keeps the fields consistent with each other.
    std::lock_guard<std::mutex> lk(m_state->mutex);
    Snapshot out;
    out.flightStatus = m_state->flightStatus;
    out.displayMode = m_state->displayMode;
    out.north = m_state->north;
    out.east = m_state->east;
    out.height = m_state->height;
    out.yawDeg = m_state->yawDeg;
    out.homeSet = m_state->homeSet;
    out.tasks = m_state->tasks;
    out.joystickFrames = m_state->joystickFrames;
    out.brakeFrames = m_state->brakeFrames;
    for (const auto &p : m_state->packages) out.packages[p.first] = p.second.count;
    return out;
}

void FlyingModel::run() {
    Clock::time_point last = Clock::now();
    while (!m_stop) {
        // Packages are built under the lock but sent after it is released, so answers and
        // snapshots don't wait for the sends.
        std::vector<Bytes> due;
        {
            std::lock_guard<std::mutex> lk(m_state->mutex);
            const auto now = Clock::now();
            const float dt = std::chrono::duration<float>(now - last).count();
            last = now;
            advance(*m_state, now, dt);
            for (auto &entry : m_state->packages) {
                Package &p = entry.second;
                if (now < p.next) continue;
                // The braces make a one-byte vector holding the package id, not a vector of that
                // length.
                Bytes data{entry.first};
                if (p.timeStamp) {
                    uint8_t ts[8];
                    // The stamp is made from the push count, not the clock: 0 for the first push,
                    // then 1000000 more each time, whatever the frequency.
                    putLe64(ts, static_cast<uint64_t>(p.count) * 1000000u);
                    data.insert(data.end(), ts, ts + 8);
                }
                for (uint32_t uid : p.uids) value(*m_state, uid, data);
                due.push_back(std::move(data));
                ++p.count;
                // Counting from the planned time and not from now keeps the average rate: 50 Hz
                // gives steps of 20000 microseconds. onAdd() refuses frequency 0, so the division
                // holds.
                p.next += std::chrono::microseconds(1000000 / p.freq);
                // After a stall the missed pushes are dropped instead of being sent in a burst.
                if (p.next < now) p.next = now;
            }
        }
        for (const Bytes &data : due) m_aircraft.sendSdk(0x02, 0x05, data);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
