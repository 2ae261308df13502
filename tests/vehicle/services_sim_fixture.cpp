/*
 * Plays the aircraft's side of telemetry subscription, so that a vehicle under test can add,
 * remove and receive packages. Command handlers registered on the simulated aircraft change a
 * shared state, while one thread walks that state about every millisecond, builds the bytes of the
 * packages that are due and sends them as pushes. Whoever touches the state holds its mutex. Topic
 * values are computed from the push number, so a test can tell what it must read.
 */
#include "vehicle/services_sim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vehicle/telemetry_topics.h"

namespace vehicle_test {

namespace {

// Zero doubles as the answer for an identifier that is not in the table, and onAdd refuses a
// package on it.
size_t topicSize(uint32_t uid) {
    for (const auto &row : KRO::ULKA::Telemetry::TopicDataBase) {
        if (row.uid == uid) {
            return row.size;
        }
    }
    return 0;
}

void appendF32(sim::Bytes &out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    uint8_t b[4];
    sim::putLe32(b, bits);
    out.insert(out.end(), b, b + 4);
}

void appendF64(sim::Bytes &out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    uint8_t b[8];
    sim::putLe64(b, bits);
    out.insert(out.end(), b, b + 8);
}

// The bytes of one topic in push number `n`.
void appendTopic(sim::Bytes &out, uint32_t uid, size_t n) {
    using namespace KRO::ULKA::Telemetry;
    const size_t start = out.size();
    if (uid == UID_QUATERNION) {
        // Half the rotation angle, as the unit quaternion (cos, 0, 0, sin) takes it: push 100
        // gives 0.5 rad, so q0 is 0.878 and q3 is 0.479. The sine rises up to push 314, about 6.3
        // s at 50 Hz, so within that span a later push has a larger q3.
        const double half = 0.005 * static_cast<double>(n);
        appendF32(out, static_cast<float>(std::cos(half)));
        appendF32(out, 0.0f);
        appendF32(out, 0.0f);
        appendF32(out, static_cast<float>(std::sin(half)));
    } else if (uid == UID_STATUS_FLIGHT) {
        out.push_back(2);  // in air
    } else if (uid == UID_GPS_FUSED) {
        const double deg = 3.14159265358979323846 / 180.0;
        // Longitude goes before latitude, both in radians. With the altitude and the two
        // satellite-count bytes, low byte first, that makes 8 + 8 + 4 + 2 = 22 bytes.
        appendF64(out, 113.9 * deg);
        appendF64(out, 22.5 * deg);
        appendF32(out, 100.0f + 0.1f * static_cast<float>(n));
        out.push_back(12);
        out.push_back(0);
    } else {
        const size_t size = topicSize(uid);
        for (size_t i = 0; i < size; ++i) {
            out.push_back(static_cast<uint8_t>(n + i));
        }
    }
    const size_t want = topicSize(uid);
    // Pads or cuts the topic to its row size, which keeps the next topic of the package at the
    // offset its reader expects.
    out.resize(start + want, 0);
}

}  // namespace

sim::Bytes md5(const sim::Bytes &data) { return sim::md5(data); }

sim::Bytes policyFileOnDisk() {
    std::ifstream in(ULKA_POLICY_FILE_PATH, std::ios::binary);
    return sim::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- SubscriptionPeer ----

namespace {

sim::Bytes packageData(uint8_t id, const SubscriptionPeer::Package &p) {
    sim::Bytes out{id};
    if (p.timeStamp) {
        uint8_t ts[8];
        sim::putLe64(ts, static_cast<uint64_t>(p.count) * 1000000u);
        out.insert(out.end(), ts, ts + 8);
    }
    for (uint32_t uid : p.uids) {
        appendTopic(out, uid, p.count);
    }
    return out;
}

// The request is id, frequency, time-stamp flag, topic count and four bytes per identifier, so
// three topics make 5 + 4 * 3 = 17 bytes. The first failing check decides the code; the forced
// reply is used only when the id is in range and free.
sim::Bytes onAdd(SubscriptionPeer::State &state, const sim::Frame &f) {
    const sim::Bytes &d = f.data;
    if (d.size() < 5 || d.size() != 5 + 4u * d[4]) {
        return {0x01};  // illegal data length
    }
    SubscriptionPeer::Package p;
    const uint8_t id = d[0];
    p.freq = sim::getLe16(&d[1]);
    p.timeStamp = d[3] == 1;
    for (size_t i = 0; i < d[4]; ++i) {
        const uint32_t uid = sim::getLe32(&d[5 + 4 * i]);
        if (topicSize(uid) == 0) {
            return {0x22};  // illegal uid
        }
        p.uids.push_back(uid);
    }
    std::lock_guard<std::mutex> lk(state.mutex);
    if (id > 6) {
        return {0x03};  // package out of range
    }
    if (state.packages.count(id) != 0) {
        return {0x04};  // package already exists
    }
    if (state.addReply != 0) {
        return {state.addReply};
    }
    // run() divides by the frequency, so zero must not get into the state.
    if (p.freq == 0) {
        return {0x06};  // illegal frequency
    }
    p.next = std::chrono::steady_clock::now();
    state.packages[id] = p;
    return {0x00};
}

sim::Bytes onRemove(SubscriptionPeer::State &state, const sim::Frame &f) {
    if (f.data.size() != 1) {
        return {0x01};
    }
    std::lock_guard<std::mutex> lk(state.mutex);
    if (state.packages.erase(f.data[0]) == 0) {
        return {0x05};  // package does not exist
    }
    state.removed.push_back(f.data[0]);
    return {0x00};
}

}  // namespace

SubscriptionPeer::SubscriptionPeer(sim::Aircraft &aircraft)
    : m_aircraft(aircraft), m_state(std::make_shared<State>()) {
    // The handlers hold the state by shared pointer and not through this, so one that is called
    // after the peer is gone still finds it.
    std::shared_ptr<State> state = m_state;
    m_aircraft.setAnswer({sim::Link::Serial, 0x0B, 0x00}, [](const sim::Frame &f) -> sim::Answer {
        if (f.data.size() < 4 || sim::getLe32(f.data.data()) != 0x00000100) {
            return sim::Bytes{0x02};  // version does not match
        }
        return sim::Bytes{0x00};
    });
    m_aircraft.setAnswer({sim::Link::Serial, 0x0B, 0x01},
                         [state](const sim::Frame &f) -> sim::Answer { return onAdd(*state, f); });
    m_aircraft.setAnswer({sim::Link::Serial, 0x0B, 0x02}, [state](const sim::Frame &) -> sim::Answer {
        std::lock_guard<std::mutex> lk(state->mutex);
        state->packages.clear();
        return sim::Bytes{0x00};
    });
    m_aircraft.setAnswer({sim::Link::Serial, 0x0B, 0x03},
                         [state](const sim::Frame &f) -> sim::Answer { return onRemove(*state, f); });
    m_thread = std::thread([this] { run(); });
}

SubscriptionPeer::~SubscriptionPeer() {
    m_stop = true;
    m_thread.join();
}

// Skips onAdd's checks and replaces a package with the same id, so the caller must give a non-zero
// frequency for run() to divide by.
void SubscriptionPeer::runLeftOver(uint8_t id, uint16_t freq, const std::vector<uint32_t> &uids, bool timeStamp) {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    Package p;
    p.freq = freq;
    p.timeStamp = timeStamp;
    p.uids = uids;
    p.next = std::chrono::steady_clock::now();
    m_state->packages[id] = p;
}

void SubscriptionPeer::setAddReply(uint8_t code) {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    m_state->addReply = code;
}

bool SubscriptionPeer::running(uint8_t id) const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->packages.count(id) != 0;
}

std::vector<uint8_t> SubscriptionPeer::removed() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->removed;
}

size_t SubscriptionPeer::pushes(uint8_t id) const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    auto it = m_state->pushes.find(id);
    return it == m_state->pushes.end() ? 0 : it->second;
}

void SubscriptionPeer::run() {
    while (!m_stop) {
        std::vector<sim::Bytes> due;
        {
            std::lock_guard<std::mutex> lk(m_state->mutex);
            const auto now = std::chrono::steady_clock::now();
            for (auto &entry : m_state->packages) {
                Package &p = entry.second;
                if (now < p.next) {
                    continue;
                }
                due.push_back(packageData(entry.first, p));
                ++p.count;
                // Counted before the send, so this total is never below what the vehicle has
                // received.
                ++m_state->pushes[entry.first];
                // Counting on from the planned time, 20000 us at 50 Hz, keeps the mean rate
                // despite small delays.
                p.next += std::chrono::microseconds(1000000 / p.freq);
                if (p.next < now) {
                    p.next = now;  // a late push does not make the next ones bunch up
                }
            }
        }
        for (const sim::Bytes &data : due) {
            // Sent without the mutex so that command handlers are not held up; a package removed
            // meanwhile can still get this one push.
            m_aircraft.sendSdk(0x02, 0x05, data);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace vehicle_test
