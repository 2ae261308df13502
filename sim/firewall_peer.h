// The firewall aboard a KX09, on the USB ACM line: answers the program's request for an update
// by fetching the policy (identity challenge, size and digest, chunked reads, verdict) and
// answers the connection check.
#ifndef ULKA_SIM_FIREWALL_PEER_H
#define ULKA_SIM_FIREWALL_PEER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

constexpr uint8_t kDeviceFirewall = 0x27;

// MD5 digest of the bytes, 16 of them.
Bytes md5(const Bytes &data);

// Whether the model carries the firewall (a KX09).
bool hasFirewall(const Model &model);

class FirewallPeer {
public:
    struct Options {
        bool silent = false;       // the firewall never answers anything
        size_t chunk = 128;        // bytes asked for per read
        bool corruptCopy = false;  // its own copy differs, so the verdict is "failed"
        // Its own copy of the policy file. Without one the verdict only checks the received
        // file against the digest the program announced.
        std::optional<Bytes> copy;
    };

    FirewallPeer(Aircraft &aircraft, Options options);
    // Stops the exchanges; the answers stay with the aircraft and keep working on the peer's state.
    ~FirewallPeer();
    FirewallPeer(const FirewallPeer &) = delete;
    FirewallPeer &operator=(const FirewallPeer &) = delete;

    // Outcome of the exchanges so far.
    size_t exchanges() const;
    bool challengeAnswered() const;  // the last challenge's answer was the MD5 of its nonce
    bool digestMatched() const;      // the received file's MD5 equalled the announced one (and its copy)
    uint8_t lastVerdict() const;
    Bytes received() const;          // the file as the last exchange read it
    std::string failure() const;     // why the last exchange stopped, empty when it finished

    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool requested = false;
        size_t exchanges = 0;
        bool challengeOk = false;
        bool digestOk = false;
        uint8_t verdict = 0;
        Bytes received;
        std::string failure;
    };

private:
    void run();
    bool exchange();
    std::optional<Frame> ask(uint8_t cmdId, const Bytes &data);

    Aircraft &m_aircraft;
    Options m_options;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_FIREWALL_PEER_H
