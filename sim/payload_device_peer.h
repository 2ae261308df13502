// A payload device (device type 2) behind the aircraft's pipeline router, with a pipeline stack
// of its own: it accepts pipelines that the companion computer opens towards it and exchanges
// whole messages on them, reliably (a window of numbered packets, acknowledgements, loss
// reports, resends) or not. Its codecs are the router's, never the SDK's.
#ifndef ULKA_SIM_PAYLOAD_DEVICE_PEER_H
#define ULKA_SIM_PAYLOAD_DEVICE_PEER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "sim/pipeline_router.h"

namespace KRO {
namespace ULKA {
namespace sim {

class PayloadDevicePeer {
public:
    // `index` is the payload slot the device sits in.
    PayloadDevicePeer(PipelineRouter &router, uint8_t index);
    ~PayloadDevicePeer();
    PayloadDevicePeer(const PayloadDevicePeer &) = delete;
    PayloadDevicePeer &operator=(const PayloadDevicePeer &) = delete;

    // Accepts connections on pipeline `id` from now on.
    void listen(uint16_t id);
    // Waits until a connection on `id` is up.
    bool waitConnected(uint16_t id, std::chrono::milliseconds wait);
    // The next whole message that arrived on `id`.
    std::optional<Bytes> receive(uint16_t id, std::chrono::milliseconds wait);
    // Sends one message on `id` and waits until the far end has all of it.
    bool send(uint16_t id, const Bytes &message, std::chrono::milliseconds wait);
    size_t connections() const;

private:
    struct Conn {
        uint16_t pipeline = 0;
        uint16_t local = 0;
        uint16_t peerChannel = 0;
        uint8_t peerType = 0;
        uint8_t peerIndex = 0;
        bool reliable = true;
        bool connected = false;
        bool closed = false;
        // Receiving: packets of the message under way by number.
        uint16_t expected = 0;
        std::map<uint16_t, Bytes> held;
        std::optional<uint16_t> lastSeq;
        Bytes assembling;
        std::deque<Bytes> inbox;
        // Sending.
        uint16_t sendSeq = 0;
        uint16_t acked = 0;  // every number before it has arrived
        std::set<uint16_t> lost;
    };
    void onPacket(const kiv::Packet &p);
    void onData(Conn &c, const kiv::Packet &p, std::vector<kiv::Packet> &out);
    kiv::Packet reply(const Conn &c, uint16_t type, uint16_t seq) const;
    Conn *byLocal(uint16_t local);

    PipelineRouter &m_router;
    uint8_t m_index;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<uint16_t> m_listening;
    std::map<uint16_t, Conn> m_conns;  // by local channel id
    uint16_t m_nextLocal = 0x4000;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif
