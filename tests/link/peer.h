// A hand-written aircraft side for the link tests: it frames and checks bytes on the master end
// of a pseudo-terminal with its own encoders, independent of the link core's protocols.
#ifndef ULKA_TESTS_LINK_PEER_H
#define ULKA_TESTS_LINK_PEER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link/link_env.h"

namespace ulka_test {

enum class Wire { Sdk, V1 };

struct PeerFrame {
    bool ack = false;
    uint8_t session = 0;               // SDK only
    uint8_t needAck = 0;               // V1 only
    uint8_t sender = 0, receiver = 0;  // V1 only
    uint16_t seq = 0;
    uint8_t cmdSet = 0, cmdId = 0;  // requests, and V1 acknowledgements
    std::vector<uint8_t> data;
    int64_t atMs = 0;
};

uint16_t PeerCrc16Sdk(const uint8_t *p, size_t n);
uint32_t PeerCrc32Sdk(const uint8_t *p, size_t n);
uint8_t PeerCrc8V1(const uint8_t *p, size_t n);
uint16_t PeerCrc16V1(const uint8_t *p, size_t n);

std::vector<uint8_t> SdkRequest(uint8_t session, uint16_t seq, uint8_t cmdSet, uint8_t cmdId,
                                const std::vector<uint8_t> &data);
std::vector<uint8_t> SdkAck(uint8_t session, uint16_t seq, const std::vector<uint8_t> &data);
std::vector<uint8_t> V1Frame(bool ack, uint8_t needAck, uint8_t sender, uint8_t receiver, uint16_t seq, uint8_t cmdSet,
                             uint8_t cmdId, const std::vector<uint8_t> &data);

class Peer {
public:
    // What to answer a request with; nothing keeps the peer silent.
    using Responder = std::function<std::optional<std::vector<uint8_t>>(const PeerFrame &)>;

    Peer(Wire wire, const Pty &pty);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    void SetResponder(Responder r);
    std::vector<PeerFrame> Frames();
    size_t Count();
    bool WaitCount(size_t n, int waitMs);
    // Answers a request as the aircraft would.
    void Answer(const PeerFrame &req, const std::vector<uint8_t> &data);
    void WriteRaw(const std::vector<uint8_t> &bytes);

private:
    void Run();
    void Feed(uint8_t b);
    void Got(PeerFrame f);

    Wire wire_;
    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<PeerFrame> frames_;
    Responder responder_;
    std::vector<uint8_t> buf_;
    std::mutex writeMu_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ulka_test

#endif  // ULKA_TESTS_LINK_PEER_H
