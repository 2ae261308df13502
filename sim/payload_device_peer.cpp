/*
 * Plays the device end of pipeline connections. The router hands packets to onPacket, which
 * updates the connection under one mutex and gathers the answers, to be sent once the mutex is
 * free. waitConnected, receive and send run on the caller's thread and sleep on the condition
 * variable that onPacket signals. A pipeline has to be passed to listen before the far end
 * connects, otherwise the attempt is answered with a reset. Outgoing messages are cut into
 * numbered packets, and send is steered by the acknowledgements and loss reports that onData notes
 * down.
 */
#include "sim/payload_device_peer.h"

#include <algorithm>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {
constexpr uint16_t kConnect = 0x0004;
constexpr uint16_t kConnectReliable = 0x0014;
constexpr uint16_t kConnectAck = 0x0005;
constexpr uint16_t kAck = 0x0001;
constexpr uint16_t kClose = 0x0008;
constexpr uint16_t kCloseAck = 0x0009;
constexpr uint16_t kData = 0x8000;
// Marks the final packet of a message, giving 0x8002. kAckFin (0x8003) contains this bit too, so
// onData has to sort out the control types before testing it.
constexpr uint16_t kLastBit = 0x0002;
constexpr uint16_t kDataAck = 0x8001;
constexpr uint16_t kDataLost = 0x8101;
constexpr uint16_t kAckReq = 0x8100;
constexpr uint16_t kAckFin = 0x8003;
constexpr uint8_t kDeviceType = 2;
// 57344, the largest current-version packet that decode accepts, less 57320 leaves 24 bytes for
// the header.
constexpr size_t kPayload = 57320;
constexpr uint16_t kWindow = 23;
constexpr uint16_t kProgressEvery = 8;
}  // namespace

PayloadDevicePeer::PayloadDevicePeer(PipelineRouter &router, uint8_t index) : m_router(router), m_index(index) {
    // The handler captures this object and the router has a single handler slot, so a second peer
    // on the same router would replace this one. The router must outlive the peer, whose
    // destructor calls it again.
    m_router.setDeviceHandler([this](const kiv::Packet &p) { onPacket(p); });
}

PayloadDevicePeer::~PayloadDevicePeer() { m_router.setDeviceHandler(nullptr); }

void PayloadDevicePeer::listen(uint16_t id) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_listening.insert(id);
}

size_t PayloadDevicePeer::connections() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Closed connections count as well, since closing only sets a flag and leaves the entry in the
    // map.
    return m_conns.size();
}

// Caller holds the lock. Adding other connections does not invalidate the pointer, because
// std::map keeps its nodes in place.
PayloadDevicePeer::Conn *PayloadDevicePeer::byLocal(uint16_t local) {
    auto it = m_conns.find(local);
    return it == m_conns.end() ? nullptr : &it->second;
}

kiv::Packet PayloadDevicePeer::reply(const Conn &c, uint16_t type, uint16_t seq) const {
    kiv::Packet r;
    r.srcType = kDeviceType;
    r.srcIndex = m_index;
    r.dstType = c.peerType;
    r.dstIndex = c.peerIndex;
    r.srcChannel = c.local;
    r.dstChannel = c.peerChannel;
    r.type = type;
    r.seq = seq;
    return r;
}

void PayloadDevicePeer::onPacket(const kiv::Packet &p) {
    // The router forwards whatever is not addressed to itself, so packets for other devices or
    // slots arrive here too.
    if (p.dstType != kDeviceType || p.dstIndex != m_index) return;
    std::vector<kiv::Packet> out;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (p.type == kConnect || p.type == kConnectReliable) {
            if (m_listening.count(p.dstChannel) == 0) {
                kiv::Packet rst;
                rst.srcType = kDeviceType;
                rst.srcIndex = m_index;
                rst.dstType = p.srcType;
                rst.dstIndex = p.srcIndex;
                rst.srcChannel = 0xFFFF;
                rst.dstChannel = p.srcChannel;
                rst.type = kiv::kReset;
                out.push_back(rst);
            } else {
                Conn *c = nullptr;
                // A repeated connect request must find the connection it already made instead of
                // opening another. Closed entries are passed over, so the same far channel can
                // connect afresh and gets a new local id.
                for (auto &kv : m_conns) {
                    Conn &k = kv.second;
                    if (k.pipeline == p.dstChannel && k.peerChannel == p.srcChannel && k.peerType == p.srcType &&
                        k.peerIndex == p.srcIndex && !k.closed) {
                        c = &k;
                    }
                }
                if (c == nullptr) {
                    Conn n;
                    n.pipeline = p.dstChannel;
                    // The far end learns this id from the source channel of the answer and
                    // addresses its later packets to it, which is how byLocal finds the
                    // connection.
                    n.local = m_nextLocal++;
                    n.peerChannel = p.srcChannel;
                    n.peerType = p.srcType;
                    n.peerIndex = p.srcIndex;
                    n.reliable = p.type == kConnectReliable;
                    c = &(m_conns[n.local] = n);
                }
                // Until the handshake completes, each repeated request gets the acknowledgement
                // again, which covers a lost one.
                if (!c->connected) out.push_back(reply(*c, kConnectAck, 0));
            }
        } else if (Conn *c = byLocal(p.dstChannel)) {
            if (p.srcChannel != c->peerChannel) {
                // Only the channel this connection was made with speaks on it.
            } else if (p.type == kAck) {
                c->connected = true;
            } else if (p.type & kData) {
                // The first data packet stands in for a lost handshake ACK.
                c->connected = true;
                onData(*c, p, out);
            } else if (p.type == kClose) {
                // Messages already in the inbox stay readable after this, because receive does not
                // look at the flag.
                c->closed = true;
                out.push_back(reply(*c, kCloseAck, 0));
                out.push_back(reply(*c, kClose, 0));
            } else if (p.type == kCloseAck || p.type == kiv::kReset) {
                c->closed = true;
            }
        }
        m_changed.notify_all();
    }
    // Sent after the lock is released, so this mutex is never held while sendToHost takes the
    // router's.
    if (!out.empty()) m_router.sendToHost(out);
}

// Caller holds the lock.
void PayloadDevicePeer::onData(Conn &c, const kiv::Packet &p, std::vector<kiv::Packet> &out) {
    if (p.type == kDataAck || p.type == kDataLost) {
        // Answers to what this side sends.
        if (p.type == kDataAck) {
            // The signed 16-bit difference keeps the order right across the wrap: from 0xFFFE to
            // 0x0001 is +3 and is taken, while an older number gives a negative value and is
            // ignored.
            if (static_cast<int16_t>(static_cast<uint16_t>(p.seq - c.acked)) > 0) c.acked = p.seq;
        } else {
            c.lost.insert(p.seq);
        }
        return;
    }
    if (p.type == kAckReq) {
        // The acknowledgement carries the next number wanted, then every gap up to and including
        // p.seq is reported. With expected 5, packet 6 held and a request for 7, the answers are
        // an acknowledgement of 5 and losses 5 and 7.
        out.push_back(reply(c, kDataAck, c.expected));
        for (uint16_t s = c.expected; static_cast<int16_t>(static_cast<uint16_t>(p.seq - s)) >= 0; ++s) {
            if (c.held.count(s) == 0) out.push_back(reply(c, kDataLost, s));
        }
        return;
    }
    if (p.type == kAckFin) return;
    // Without reliability the payloads are joined in order of arrival and the numbers are not
    // checked.
    if (!c.reliable) {
        c.assembling.insert(c.assembling.end(), p.payload.begin(), p.payload.end());
        if (p.type & kLastBit) {
            c.inbox.push_back(std::move(c.assembling));
            c.assembling.clear();
        }
        return;
    }
    // The unsigned difference turns packets already consumed into large values: with expected 10,
    // number 9 gives 65535 and is dropped. The limit of 64 also bounds how much can be held out of
    // order.
    uint16_t ahead = static_cast<uint16_t>(p.seq - c.expected);
    if (ahead < 64 && c.held.count(p.seq) == 0) {
        c.held[p.seq] = p.payload;
        if (p.type & kLastBit) c.lastSeq = p.seq;
    }
    bool finished = false;
    uint16_t moved = 0;
    // Consumes the unbroken run from the expected number. With 3, 4 and 6 held and 3 expected, it
    // takes 3 and 4 and leaves 6 until 5 arrives.
    while (c.held.count(c.expected) != 0) {
        Bytes &b = c.held[c.expected];
        c.assembling.insert(c.assembling.end(), b.begin(), b.end());
        c.held.erase(c.expected);
        bool last = c.lastSeq && *c.lastSeq == c.expected;
        ++c.expected;
        ++moved;
        if (last) {
            c.inbox.push_back(std::move(c.assembling));
            c.assembling.clear();
            c.lastSeq.reset();
            finished = true;
            break;
        }
    }
    // Acknowledges at the end of a message, or when a run stops on a multiple of 8: moving from 7
    // to 8 answers, moving from 6 to 9 does not. The sender can ask with kAckReq when it hears
    // nothing.
    if (finished || (moved > 0 && c.expected % kProgressEvery == 0)) out.push_back(reply(c, kDataAck, c.expected));
}

bool PayloadDevicePeer::waitConnected(uint16_t id, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_changed.wait_for(lk, wait, [&] {
        for (auto &kv : m_conns) {
            if (kv.second.pipeline == id && kv.second.connected && !kv.second.closed) return true;
        }
        return false;
    });
}

std::optional<Bytes> PayloadDevicePeer::receive(uint16_t id, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lk(m_mutex);
    Conn *found = nullptr;
    // The predicate runs under the lock and leaves the match in found, which stays null on a
    // timeout. Connections are searched by ascending local id.
    m_changed.wait_for(lk, wait, [&] {
        for (auto &kv : m_conns) {
            if (kv.second.pipeline == id && !kv.second.inbox.empty()) {
                found = &kv.second;
                return true;
            }
        }
        return false;
    });
    if (found == nullptr) return std::nullopt;
    Bytes m = std::move(found->inbox.front());
    found->inbox.pop_front();
    return m;
}

bool PayloadDevicePeer::send(uint16_t id, const Bytes &message, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lk(m_mutex);
    Conn *c = nullptr;
    for (auto &kv : m_conns) {
        // There is no break, so among several open connections the one with the highest local id
        // is used.
        if (kv.second.pipeline == id && kv.second.connected && !kv.second.closed) c = &kv.second;
    }
    if (c == nullptr || message.empty()) return false;
    // The lock is dropped around each transmission, so the connection is looked up again by this
    // id on every pass.
    uint16_t local = c->local;
    const uint16_t base = c->sendSeq;
    // Rounds up: 57320 bytes make one packet and 57321 make two.
    const uint16_t count = static_cast<uint16_t>((message.size() + kPayload - 1) / kPayload);
    c->acked = base;
    c->lost.clear();
    auto packet = [&](uint16_t rel) {
        kiv::Packet d = reply(*c, static_cast<uint16_t>(rel + 1 == count ? kData | kLastBit : kData),
                              static_cast<uint16_t>(base + rel));
        size_t off = static_cast<size_t>(rel) * kPayload;
        d.payload.assign(message.begin() + off, message.begin() + std::min(message.size(), off + kPayload));
        return d;
    };
    uint16_t next = 0;  // packets sent so far
    auto lastProgress = std::chrono::steady_clock::now();
    uint16_t lastAcked = base;
    while (std::chrono::steady_clock::now() < deadline) {
        c = byLocal(local);
        if (c == nullptr || c->closed) return false;
        // acked is the next number the far end wants, so its distance from base is the count of
        // packets that arrived, even across the wrap: base 0xFFFF and acked 2 give 3.
        uint16_t done = static_cast<uint16_t>(c->acked - base);
        if (done >= count) {
            std::vector<kiv::Packet> fin = {reply(*c, kAckFin, static_cast<uint16_t>(c->acked - 1))};
            c->sendSeq = static_cast<uint16_t>(base + count);
            lk.unlock();
            m_router.sendToHost(fin);
            return true;
        }
        if (c->acked != lastAcked) {
            lastAcked = c->acked;
            lastProgress = std::chrono::steady_clock::now();
        }
        std::vector<kiv::Packet> out;
        for (uint16_t s : c->lost) {
            // A stale report from before base wraps to a large value and fails the test against
            // next, as does a number not sent yet.
            uint16_t rel = static_cast<uint16_t>(s - base);
            if (rel < next) out.push_back(packet(rel));
        }
        c->lost.clear();
        // At most 23 packets are unacknowledged, and new ones are added only while the batch is
        // below 8, resends included. Without any acknowledgement the passes send 8, 8 and 7
        // packets, then stop.
        while (next < count && static_cast<uint16_t>(next - done) < kWindow && out.size() < 8) {
            out.push_back(packet(next++));
        }
        // With nothing to send and no progress for over 500 ms, the far end is asked what it has.
        // Restarting the timer spaces out repeated requests.
        if (out.empty() && std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(500)) {
            out.push_back(reply(*c, kAckReq, static_cast<uint16_t>(base + next - 1)));
            lastProgress = std::chrono::steady_clock::now();
        }
        if (!out.empty()) {
            lk.unlock();
            m_router.sendToHost(out);
            lk.lock();
        } else {
            // The short limit lets the request timer and the deadline be checked even when no
            // packet arrives.
            m_changed.wait_for(lk, std::chrono::milliseconds(50));
        }
    }
    return false;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
