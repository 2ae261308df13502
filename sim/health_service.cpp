/*
 * Keeps two independent subscriptions in one locked state: alarms, switched by a mode byte, and
 * flight-status packages, kept by id with their own rate. The answers installed in the constructor
 * change that state on request. A thread looks at it about once a millisecond, gathers what is due
 * under the lock and sends it after letting the lock go. Alarms can also be pushed directly by the
 * caller, past the subscription.
 */
#include "sim/health_service.h"

#include <utility>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

constexpr size_t kPackageInfoSize = 5;
constexpr uint8_t kPackageIds = 7;

// The subscription answers of the flight controller, for packages of the flight status only.
Bytes onAddPackage(HealthService::State &state, const Frame &f) {
    const Bytes &d = f.data;
    // Five fixed bytes, then four for each topic: d[4] = 2 needs 13 bytes in all. The minimum is
    // tested first because d[4] can't be read from a shorter frame.
    if (d.size() < kPackageInfoSize || d.size() != kPackageInfoSize + 4u * d[4]) {
        return {0x01};  // illegal data length
    }
    HealthService::Package p;
    const uint8_t id = d[0];
    p.freq = getLe16(&d[1]);
    p.timeStamp = d[3] == 1;
    p.topics = d[4];
    for (size_t i = 0; i < p.topics; ++i) {
        if (getLe32(&d[kPackageInfoSize + 4 * i]) != kFlightStatusTopic) {
            return {0x22};  // a topic this aircraft does not play
        }
    }
    // Ids 0 to 6 are accepted. The checks run in a fixed order, so a request with several errors
    // gets the code of the first one that fails.
    if (id >= kPackageIds) {
        return {0x03};
    }
    // The push loop divides by the frequency, so zero must not reach the map.
    if (p.freq == 0) {
        return {0x06};
    }
    // The lock starts here because everything above reads just the frame. An id in use is refused,
    // not replaced; it has to be removed first.
    std::lock_guard<std::mutex> lk(state.mutex);
    if (state.packages.count(id) != 0) {
        return {0x04};
    }
    // Makes the first push due on the thread's next pass, not a whole period later.
    p.next = Clock::now();
    state.packages[id] = p;
    return {0x00};
}

// Builds the id, an optional eight-byte time stamp and one status byte for each topic. The stamp
// comes from the package's own counter and not from a clock: the third push has count 2 and
// carries 2000000.
Bytes statusPackage(uint8_t id, const HealthService::Package &p, FlightStatus status) {
    Bytes out{id};
    if (p.timeStamp) {
        uint8_t ts[8];
        putLe64(ts, p.count * 1000000u);
        out.insert(out.end(), ts, ts + 8);
    }
    out.insert(out.end(), p.topics, static_cast<uint8_t>(status));
    return out;
}

}  // namespace

Bytes healthPush(const std::vector<HealthAlarm> &alarms, uint8_t msgVersion, uint8_t globalIndex,
                 uint8_t endAndIndex) {
    // An empty alarm list still gives a valid call: the result is then just these three bytes. Two
    // alarms give 3 + 2 * 6 = 15.
    Bytes out{msgVersion, globalIndex, endAndIndex};
    for (const HealthAlarm &a : alarms) {
        uint8_t id[4];
        putLe32(id, a.id);
        out.insert(out.end(), id, id + 4);
        out.push_back(a.sensorIndex);
        out.push_back(a.reportLevel);
    }
    return out;
}

HealthService::HealthService(Aircraft &aircraft, Options options)
    : m_aircraft(aircraft), m_options(std::move(options)), m_state(std::make_shared<State>()) {
    m_state->replyCode = m_options.replyCode;
    m_state->flightStatus = m_options.flightStatus;
    std::shared_ptr<State> state = m_state;
    m_aircraft.setAnswer(kHealthSubscribe, [state](const Frame &f) -> Answer {
        std::lock_guard<std::mutex> lk(state->mutex);
        // A request without data is logged as 0xFF, which is neither mode and so leaves the
        // subscription as it was.
        const uint8_t mode = f.data.empty() ? 0xFF : f.data[0];
        state->modes.push_back(mode);
        // The mode is logged even when the reply code refuses it, but a refused request doesn't
        // switch anything.
        if (state->replyCode == 0 && (mode == 0 || mode == 1)) {
            state->subscribed = mode == 1;
        }
        return Bytes{state->replyCode};
    });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x00}, [](const Frame &f) -> Answer {
        if (f.data.size() < 4 || getLe32(f.data.data()) != 0x00000100) {
            return Bytes{0x02};
        }
        return Bytes{0x00};
    });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x01},
                         [state](const Frame &f) -> Answer { return onAddPackage(*state, f); });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x02}, [state](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(state->mutex);
        state->packages.clear();
        return Bytes{0x00};
    });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x03}, [state](const Frame &f) -> Answer {
        if (f.data.size() != 1) {
            return Bytes{0x01};
        }
        std::lock_guard<std::mutex> lk(state->mutex);
        // erase() returns how many entries it removed, so an unknown id gives 0x05.
        return Bytes{static_cast<uint8_t>(state->packages.erase(f.data[0]) != 0 ? 0x00 : 0x05)};
    });
    // Started last, once the state and options that the thread reads are filled in.
    m_thread = std::thread([this] { run(); });
}

HealthService::~HealthService() {
    // The thread uses this object's members, so it has to be joined before they are destroyed.
    m_stop = true;
    m_thread.join();
}

std::vector<uint8_t> HealthService::modes() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->modes;
}

bool HealthService::subscribed() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->subscribed;
}

void HealthService::setReplyCode(uint8_t code) {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    m_state->replyCode = code;
}

void HealthService::setFlightStatus(FlightStatus status) {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    m_state->flightStatus = status;
}

size_t HealthService::alarmPushes() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->alarmPushes;
}

size_t HealthService::statusPushes() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->statusPushes;
}

std::optional<uint16_t> HealthService::push(const std::vector<HealthAlarm> &alarms, uint8_t sender) {
    return pushRaw(healthPush(alarms), sender);
}

std::optional<uint16_t> HealthService::pushRaw(const Bytes &data, uint8_t sender) {
    return m_aircraft.sendV1(sender, m_aircraft.programId(), kHealthPushSet, kHealthPushId, data);
}

void HealthService::run() {
    Clock::time_point nextAlarm = Clock::now();
    while (!m_stop) {
        std::vector<Bytes> due;
        bool alarmDue = false;
        {
            // Held just while the due pushes are gathered, so the answers and getters don't wait
            // for a send.
            std::lock_guard<std::mutex> lk(m_state->mutex);
            const Clock::time_point now = Clock::now();
            if (!m_state->subscribed) {
                // Keeps the alarm time level with the clock while nobody listens, so the first
                // alarm goes out on the first pass after subscribing.
                nextAlarm = now;
            } else if (!m_options.alarmsWhileSubscribed.empty() && now >= nextAlarm) {
                alarmDue = true;
                ++m_state->alarmPushes;
                nextAlarm = now + m_options.alarmPeriod;
            }
            for (auto &entry : m_state->packages) {
                Package &p = entry.second;
                if (now < p.next) {
                    continue;
                }
                due.push_back(statusPackage(entry.first, p, m_state->flightStatus));
                ++p.count;
                ++m_state->statusPushes;
                // Counts from the planned time, not from now, so small delays don't add up: at 50
                // a second the step is 20000 microseconds. When the thread has fallen behind, the
                // time is pulled up to now, which drops the missed pushes and prevents a burst.
                p.next += std::chrono::microseconds(1000000 / p.freq);
                if (p.next < now) {
                    p.next = now;
                }
            }
        }
        for (const Bytes &data : due) {
            m_aircraft.sendSdk(0x02, 0x05, data);
        }
        if (alarmDue) {
            push(m_options.alarmsWhileSubscribed, m_options.alarmSender);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
