// The companion computer's end of a simulated line: opens the slave path as a serial port with
// termios, as the link core's Linux table does, and reads what the aircraft sends.
#ifndef ULKA_TESTS_SIM_PEER_FIXTURE_H
#define ULKA_TESTS_SIM_PEER_FIXTURE_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/aircraft.h"
#include "sim/frames.h"

namespace sim_test {

using KRO::ULKA::sim::Bytes;
using KRO::ULKA::sim::Clock;
using KRO::ULKA::sim::Link;
using namespace std::chrono_literals;

class Peer {
public:
    Peer(Link link, const std::string &path);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    bool write(const Bytes &bytes);
    // The next complete, checked frame; rejected bytes are skipped.
    std::optional<Bytes> readFrame(std::chrono::milliseconds timeout);
    // Raw bytes until `n` arrived or the time ran out, with the arrival time of each.
    Bytes readBytes(size_t n, std::chrono::milliseconds timeout, std::vector<Clock::time_point> *times = nullptr);
    // Everything that arrives within `window`.
    Bytes drain(std::chrono::milliseconds window);
    // True when the line reports a hang-up within the time.
    bool sawHangUp(std::chrono::milliseconds timeout);

private:
    int waitReadable(Clock::time_point deadline);
    Link m_link;
    int m_fd = -1;
    KRO::ULKA::sim::Assembler m_asm;
    std::vector<Bytes> m_ready;
};

// Starts an aircraft and opens both lines from the companion computer's side.
struct Rig {
    explicit Rig(KRO::ULKA::sim::Aircraft::Options options = {});
    KRO::ULKA::sim::Aircraft aircraft;
    std::optional<Peer> serial;
    std::optional<Peer> acm;
    // Writes a request and returns the aircraft's next frame on that line.
    std::optional<Bytes> exchange(Link link, const Bytes &request, std::chrono::milliseconds timeout = 1000ms);
};

Bytes sdkRequest(uint8_t cmdSet, uint8_t cmdId, const Bytes &data, uint16_t seq, uint8_t session);
Bytes v1Request(uint8_t sender, uint8_t receiver, uint8_t cmdSet, uint8_t cmdId, const Bytes &data, uint16_t seq,
                uint8_t needAck = 2);

}  // namespace sim_test

#endif
