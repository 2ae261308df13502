/*
 * Keeps telemetry packages by id and pushes each at its own frequency. The constructor installs
 * answers for the version check and for adding, clearing and removing packages, which work on a
 * map in the shared State. A thread looks at that map about every millisecond, copies the due
 * packages under the mutex, then builds and sends their data unlocked. It calls the two sources at
 * send time, so they must be callable from that thread.
 */
#include "sim/telemetry_service.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

using State = TelemetryService::State;

bool known(uint32_t uid) { return uid == telemetry::kUidFlightStatus || uid == telemetry::kUidDisplayMode; }

// Nothing is stored until every check has passed, so a refused request leaves the packages
// unchanged.
Answer onAdd(State &s, const Frame &f) {
    const Bytes &d = f.data;
    // The first test must precede the read of d[4]. Two uids need 5 + 8 = 13 bytes.
    if (d.size() < 5 || d.size() != 5 + 4u * d[4]) return Bytes{0x01};  // illegal data length
    TelemetryService::Package p;
    const uint8_t id = d[0];
    p.freq = getLe16(&d[1]);
    p.timeStamp = d[3] == 1;
    for (size_t i = 0; i < d[4]; ++i) {
        const uint32_t uid = getLe32(&d[5 + 4 * i]);
        if (!known(uid)) return Bytes{0x22};  // illegal uid
        p.uids.push_back(uid);
    }
    if (id > 6) return Bytes{0x03};  // package out of range
    // Refusing zero also protects the division by freq in run().
    if (p.freq == 0 || p.freq > 50) return Bytes{0x06};  // illegal frequency: both topics go up to 50 Hz
    std::lock_guard<std::mutex> lk(s.mutex);
    if (s.packages.count(id) != 0) return Bytes{0x04};  // package already exists
    // Due at once, so the first push comes on the thread's next pass.
    p.next = Clock::now();
    s.packages[id] = p;
    return Bytes{0x00};
}

}  // namespace

TelemetryService::TelemetryService(Aircraft &aircraft, Source flightStatus, Source displayMode)
    : m_aircraft(aircraft),
      m_flightStatus(std::move(flightStatus)),
      m_displayMode(std::move(displayMode)),
      m_state(std::make_shared<State>()) {
    std::shared_ptr<State> st = m_state;
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x00}, [](const Frame &f) -> Answer {
        if (f.data.size() < 4 || getLe32(f.data.data()) != 0x00000100) return Bytes{0x02};  // version
        return Bytes{0x00};
    });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x01}, [st](const Frame &f) { return onAdd(*st, f); });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x02}, [st](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        st->packages.clear();
        return Bytes{0x00};
    });
    m_aircraft.setAnswer({Link::Serial, 0x0B, 0x03}, [st](const Frame &f) -> Answer {
        if (f.data.size() != 1) return Bytes{0x01};
        std::lock_guard<std::mutex> lk(st->mutex);
        // erase returns how many entries went, so an unknown id yields 0x05.
        return Bytes{static_cast<uint8_t>(st->packages.erase(f.data[0]) == 0 ? 0x05 : 0x00)};
    });
    m_thread = std::thread([this] { run(); });
}

// The answers stay with the aircraft and still edit the shared state, but nothing is pushed any
// more.
TelemetryService::~TelemetryService() {
    m_stop = true;
    m_thread.join();
}

bool TelemetryService::running(uint8_t id) const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->packages.count(id) != 0;
}

// This total is kept apart from the package and survives its removal, unlike the package's own
// count.
size_t TelemetryService::pushes(uint8_t id) const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    auto it = m_state->pushes.find(id);
    return it == m_state->pushes.end() ? 0 : it->second;
}

void TelemetryService::run() {
    while (!m_stop) {
        std::vector<std::pair<uint8_t, Package>> due;
        {
            std::lock_guard<std::mutex> lk(m_state->mutex);
            const auto now = Clock::now();
            for (auto &entry : m_state->packages) {
                Package &p = entry.second;
                if (now < p.next) continue;
                // Copied before the count goes up, so the timestamp uses the value from before
                // this push.
                due.emplace_back(entry.first, p);
                ++p.count;
                ++m_state->pushes[entry.first];
                // Stepping from the planned time keeps sleep jitter from adding up; 50 Hz gives
                // 20000 microseconds.
                p.next += std::chrono::microseconds(1000000 / p.freq);
                // After a stall this leaves one push for the next pass instead of a burst for each
                // missed one.
                if (p.next < now) p.next = now;
            }
        }
        for (const auto &entry : due) {
            Bytes data{entry.first};
            if (entry.second.timeStamp) {
                uint8_t ts[8];
                // Widened before multiplying, as a 32-bit product would overflow from count 4295.
                putLe64(ts, static_cast<uint64_t>(entry.second.count) * 1000000u);
                data.insert(data.end(), ts, ts + 8);
            }
            for (uint32_t uid : entry.second.uids) {
                // One byte per uid in the requested order. onAdd admits only two uids, so the
                // other one must be the display mode.
                data.push_back(uid == telemetry::kUidFlightStatus ? m_flightStatus() : m_displayMode());
            }
            m_aircraft.sendSdk(0x02, 0x05, data);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
