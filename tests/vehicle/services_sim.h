// What the simulated aircraft does for the telemetry and service modules, installed on it by
// the tests: the subscription commands with running packages, broadcasts, and the firewall's
// policy exchange of a KX09.
#ifndef ULKA_TESTS_VEHICLE_SERVICES_SIM_H
#define ULKA_TESTS_VEHICLE_SERVICES_SIM_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/aircraft.h"

namespace services_test {

namespace sim = KRO::ULKA::sim;

// Answers command set 0x0B and pushes every accepted package on {0x02, 0x05} at its rate.
// Values are plausible and change with every push: the quaternion is a slow yaw rotation
// (q0 = cos, q3 = sin of a growing angle), the flight status is "in air" and every other
// topic's bytes count up with the push number.
class SubscriptionPeer {
public:
    explicit SubscriptionPeer(sim::Aircraft &aircraft);
    // Stops pushing; the answers stay with the aircraft and keep working on the peer's state.
    ~SubscriptionPeer();
    SubscriptionPeer(const SubscriptionPeer &) = delete;
    SubscriptionPeer &operator=(const SubscriptionPeer &) = delete;

    // A package left running by an earlier process: pushed from now on, before anyone asks.
    void runLeftOver(uint8_t id, uint16_t freq, const std::vector<uint32_t> &uids, bool timeStamp);
    // The code addPackage is answered with; 0 accepts.
    void setAddReply(uint8_t code);

    bool running(uint8_t id) const;
    std::vector<uint8_t> removed() const;  // ids of the removals, in order
    size_t pushes(uint8_t id) const;       // pushes sent for the package so far

    struct Package {
        uint16_t freq = 0;
        bool timeStamp = false;
        std::vector<uint32_t> uids;
        std::chrono::steady_clock::time_point next;
        size_t count = 0;
    };
    // Shared with the answers, which the aircraft may call after the peer is gone.
    struct State {
        std::mutex mutex;
        std::map<uint8_t, Package> packages;
        std::vector<uint8_t> removed;
        std::map<uint8_t, size_t> pushes;
        uint8_t addReply = 0;
    };

private:
    void run();

    sim::Aircraft &m_aircraft;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The aircraft's firewall on a KX09: answers the program's request for an update by fetching the
// policy (identity challenge, size and digest, chunked reads, verdict computed from the MD5 of
// what it received against its own copy of the file) and answers the connection check.
class FirewallPeer {
public:
    struct Options {
        bool silent = false;       // the firewall never answers anything
        size_t chunk = 128;        // bytes asked for per read
        bool corruptCopy = false;  // its own copy differs, so the verdict is "failed"
    };

    FirewallPeer(sim::Aircraft &aircraft, Options options);
    ~FirewallPeer();
    FirewallPeer(const FirewallPeer &) = delete;
    FirewallPeer &operator=(const FirewallPeer &) = delete;

    // Outcome of the exchanges so far.
    size_t exchanges() const;
    bool challengeAnswered() const;  // the last challenge's answer was the MD5 of its nonce
    bool digestMatched() const;      // the received file's MD5 equalled the announced one and its copy
    uint8_t lastVerdict() const;
    sim::Bytes received() const;     // the file as the last exchange read it
    std::string failure() const;     // why the last exchange stopped, empty when it finished

    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool requested = false;
        size_t exchanges = 0;
        bool challengeOk = false;
        bool digestOk = false;
        uint8_t verdict = 0;
        sim::Bytes received;
        std::string failure;
    };

private:
    void run();
    bool exchange();
    std::optional<sim::Frame> ask(uint8_t cmdId, const sim::Bytes &data);

    sim::Aircraft &m_aircraft;
    Options m_options;
    sim::Bytes m_copy;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The policy file as the repository holds it.
sim::Bytes policyFileOnDisk();

// Bytes of an MD5 digest.
sim::Bytes md5(const sim::Bytes &data);

}  // namespace services_test

#endif  // ULKA_TESTS_VEHICLE_SERVICES_SIM_H
