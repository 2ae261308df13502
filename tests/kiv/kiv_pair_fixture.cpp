/*
 * Joins two stacks in one process through an in-memory link. Each stack's node carries a WireEnd
 * as its owner; the link operations use it to reach Wire::send, which logs a packet, applies the
 * faults and queues it for the other side, and Wire::recv, which hands the queued bytes out. One
 * mutex guards queues, faults and log, as the threads of both stacks call in. Calls that act on
 * the current stack run under a KivStackScope. Connect needs a pair whose stacks are already up.
 */
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/kiv_pair.h"
#include "link/platform_tables.h"
#include "platform/linux/internal/osal_linux.h"

namespace kiv_pair {

using kiv_test::WaitFor;
namespace {

// An empty send is answered with 0 and never reaches the wire, so an empty packet can't occur in
// its queues by this way.
int32_t WireSend(kiv_link_node *node, const uint8_t *data, uint16_t length, uint8_t flush) {
    (void)flush;
    if (data == nullptr || length == 0) return 0;
    WireEnd *end = static_cast<WireEnd *>(node->owner);
    return end->wire->send(end->side, data, length);
}

int32_t WireRecv(kiv_link_node *node, uint8_t *buffer, uint16_t length) {
    WireEnd *end = static_cast<WireEnd *>(node->owner);
    return end->wire->recv(end->side, buffer, length);
}

// Stands in for three link operations that have nothing to do on a wire held in memory.
int32_t WireOk(kiv_link_node *node) {
    (void)node;
    return 0;
}

// Only a figure reported to the stack: the wire itself does not hold packets to any speed.
int32_t WireBandwidth(kiv_link_node *node, uint32_t *bandwidth) {
    (void)node;
    *bandwidth = 3000000;
    return 0;
}

// The initialiser is positional, so its order has to follow the members of kiv_link_ops.
const kiv_link_ops kWireOps = {WireSend, WireRecv, WireOk, WireOk, WireOk, nullptr, WireBandwidth};
// One route for each side, leading to the other, so neither stack can reach a third device.
const kiv_route_entry kRouteToB[1] = {{0, KIV_DEVICE_BREM, 0}};
const kiv_route_entry kRouteToA[1] = {{0, KIV_DEVICE_ULKA, 0}};

}  // namespace

int64_t NowMs() {
    // The steady clock does not jump when the system time is changed, so differences between two
    // readings hold.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The ends store this object's address and the stacks keep using them while up, so the wire must
// stay in place and outlive both stacks.
Wire::Wire() : m_rng(1) {
    m_ends[0] = {this, 0};
    m_ends[1] = {this, 1};
}

void Wire::setFaults(const WireFaults &faults) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
    // Reseeding makes the random draws start again from the same point for the same seed. Which
    // packet gets which draw still depends on the order in which the threads send.
    m_rng.seed(faults.seed);
}

void Wire::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only later sends are affected: packets already queued are still delivered, and so are
    // injected ones.
    m_silent = silent;
}

int Wire::count(int from, uint16_t type) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto &s : m_seen) {
        if (s.from == from && s.type == type) n++;
    }
    return n;
}

std::vector<WirePacket> Wire::log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
}

void Wire::clearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.clear();
}

// Goes straight to the end of the queue: it is not logged, and it does not count as one of the
// packets that pass a held one.
void Wire::inject(int toSide, const std::vector<uint8_t> &packet) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dirs[toSide].packets.push_back(packet);
    }
    m_cv.notify_all();
}

const kiv_link_ops *Wire::ops() { return &kWireOps; }

// The caller holds the mutex. At most one packet per direction is held, and later ones pass it
// until its count runs out. With P1 held for 2, P2 leaves 1 and P3 leaves 0, so the reader gets
// P2, P3, P1.
void Wire::push(Dir &d, std::vector<uint8_t> pkt) {
    if (!d.held.empty()) {
        d.packets.push_back(std::move(pkt));
        if (--d.heldFor <= 0) {
            d.packets.push_back(std::move(d.held));
            // A moved-from vector has no guaranteed content, and an empty one is what marks that
            // nothing is held.
            d.held.clear();
        }
        return;
    }
    std::uniform_real_distribution<double> u(0, 1);
    if (m_faults.reorder > 0 && u(m_rng) < m_faults.reorderShare) {
        d.held = std::move(pkt);
        // Gives 1 up to the configured reorder value, so at least one packet passes the held one
        // if more follow.
        d.heldFor = 1 + (int)(m_rng() % (uint32_t)m_faults.reorder);
        return;
    }
    d.packets.push_back(std::move(pkt));
}

int32_t Wire::send(int side, const uint8_t *data, uint16_t length) {
    std::vector<uint8_t> pkt(data, data + length);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        WirePacket info = {side, 0, 0, 0, 0, 0};
        // Anything shorter than a header is still logged, with zeros in its fields, rather than
        // read past its end.
        if (length >= KIV_PACKET_HEADER_LEN) {
            info.type = kiv_pkt_get16(data, KIV_PKT_OFF_TYPE);
            info.seq = kiv_pkt_get16(data, KIV_PKT_OFF_SEQ);
            info.srcChannel = kiv_pkt_get16(data, KIV_PKT_OFF_SRC_CHANNEL);
            info.dstChannel = kiv_pkt_get16(data, KIV_PKT_OFF_DST_CHANNEL);
            info.payloadLen = kiv_pkt_get32(data, KIV_PKT_OFF_PAYLOAD_LEN);
        }
        m_seen.push_back(info);
        // While silent the rule is not asked at all. It runs with the mutex held, so it must not
        // call the wire's own locking methods, such as count or log.
        bool lose = m_silent || (m_faults.dropIf && m_faults.dropIf(info));
        bool faultable = !m_faults.dataOnly || (info.type & KIV_PKT_BIT_DATA);
        std::uniform_real_distribution<double> u(0, 1);
        if (!lose && faultable && m_faults.drop > 0 && u(m_rng) < m_faults.drop) lose = true;
        if (lose) {
            m_dropped++;
            // A lost packet is reported as fully sent, so the sending stack gets no error and has
            // to notice the loss by itself.
            return length;
        }
        bool twice = faultable && m_faults.duplicate > 0 && u(m_rng) < m_faults.duplicate;
        Dir &d = m_dirs[1 - side];
        // The copy goes first because the next line moves the packet away. Each of the two passes
        // through push separately, so reordering can part them.
        if (twice) push(d, pkt);
        push(d, std::move(pkt));
    }
    m_cv.notify_all();
    return length;
}

// Delivers a byte stream that never crosses a packet border in one call. For a packet of 124
// bytes, a read of 24 leaves the offset at 24, and a following read of 100 takes the rest and
// removes the packet.
int32_t Wire::recv(int side, uint8_t *buffer, uint16_t length) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Dir &d = m_dirs[side];
    if (d.packets.empty()) {
        // The wait is bounded, so the receiving thread returns with 0 regularly instead of
        // blocking for as long as the wire is idle.
        m_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return !d.packets.empty(); });
        // A packet held back for reordering is not held for ever.
        if (d.packets.empty() && !d.held.empty()) {
            d.packets.push_back(std::move(d.held));
            d.held.clear();
        }
        if (d.packets.empty()) return 0;
    }
    std::vector<uint8_t> &front = d.packets.front();
    size_t n = front.size() - d.offset;
    if (n > length) n = length;
    memcpy(buffer, front.data() + d.offset, n);
    d.offset += n;
    if (d.offset >= front.size()) {
        d.packets.pop_front();
        d.offset = 0;
    }
    return (int32_t)n;
}

StackPair::StackPair(const WireFaults &faults) {
    kiv_test::RegisterHost();
    m_wire.setFaults(faults);
    m_a = kiv_stack_create();
    m_b = kiv_stack_create();
}

// Both stacks are stopped before they are freed, and the wire, being a member, is destroyed only
// after this body.
StackPair::~StackPair() {
    down();
    kiv_stack_free(m_a);
    kiv_stack_free(m_b);
}

bool StackPair::linked(kiv_stack *stack) {
    KivStackScope scope(stack);
    kiv_link_node *node = stack->link_node.load();
    // A good connect status alone is not enough, since it does not tell whether the version is
    // settled. The node may also still be null while the stack starts.
    return kiv_net_layer_check_connect_status() == 0 && node != nullptr && node->version_settled.load() != 0;
}

static int32_t StartSide(kiv_stack *stack, Wire &wire, int side) {
    // The peer is named first and the own device second: side A is ULKA 0 facing BREM 0.
    kiv_stack_link la = {KIV_DEVICE_BREM, 0, KIV_DEVICE_ULKA, 0, Wire::ops(), wire.end(0), kRouteToB, 1, 0};
    kiv_stack_link lb = {KIV_DEVICE_ULKA, 0, KIV_DEVICE_BREM, 0, Wire::ops(), wire.end(1), kRouteToA, 1, 0};
    KivStackScope scope(stack);
    return kiv_stack_up(side == 0 ? &la : &lb);
}

bool StackPair::up(int waitMs) {
    if (StartSide(m_a, m_wire, 0) != 0) return false;
    if (StartSide(m_b, m_wire, 1) != 0) return false;
    // Set before the wait, so that stacks whose link does not settle in time are still stopped by
    // down().
    m_up = true;
    return WaitFor([&] { return linked(m_a) && linked(m_b); }, waitMs);
}

// The other side keeps running throughout, and the wire is not emptied: packets queued for the
// stopped side reach it after its restart.
bool StackPair::restart(int side, uint32_t *leftAtStop, int waitMs) {
    kiv_stack *stack = side == 0 ? m_a : m_b;
    {
        KivStackScope scope(stack);
        kiv_stack_down();
    }
    *leftAtStop = stack->pool_left_at_stop.load();
    if (StartSide(stack, m_wire, side) != 0) return false;
    return WaitFor([&] { return linked(m_a) && linked(m_b); }, waitMs);
}

void StackPair::down() {
    // Makes a second call harmless, so a test may stop the pair itself before the destructor does.
    if (!m_up) return;
    m_up = false;
    {
        KivStackScope scope(m_a);
        kiv_stack_down();
    }
    {
        KivStackScope scope(m_b);
        kiv_stack_down();
    }
}

uint32_t StackPair::inUse(kiv_stack *stack) {
    KivStackScope scope(stack);
    uint32_t whole = 0, sub = 0;
    kiv_pool_get_in_use(&whole, &sub);
    return whole + sub;
}

uint32_t StackPair::baseline(kiv_stack *stack) {
    uint32_t most = 0;
    // Fifty samples, 2 ms apart, cover about 100 ms. The highest is kept, because a sample taken
    // while the receive thread has let go of its buffer would set the mark too low.
    for (int i = 0; i < 50; i++) {
        uint32_t n = inUse(stack);
        if (n > most) most = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return most;
}

bool StackPair::backToBaseline(uint32_t baseA, uint32_t baseB, int waitMs) {
    // One moment with both sides at or below their marks is enough.
    return WaitFor([&] { return inUse(m_a) <= baseA && inUse(m_b) <= baseB; }, waitMs);
}

int32_t Listen(StackPair &pair, kiv_trans_t type, uint16_t id, kiv_channel_handle_t *listener) {
    // Registering and binding have bounded waits of their own, which a busy machine can outlast:
    // after a time-out the listener is made again.
    for (int attempt = 1;; attempt++) {
        KivStackScope scope(pair.b());
        *listener = nullptr;
        int32_t ret = kiv_create_channel(listener, type);
        if (ret == 0) ret = kiv_bind_channel(*listener, id);
        if (ret == 0) return 0;
        // A failed listener is destroyed before the next try or the return, so the caller gets a
        // null handle with the error.
        if (*listener != nullptr) kiv_destroy_channel(*listener);
        *listener = nullptr;
        // Only a time-out is worth another try; other errors return at once, and the third
        // time-out is final.
        if (ret != KIV_RET_TIMEOUT || attempt == 3) return ret;
    }
}

int32_t Connect(StackPair &pair, kiv_trans_t type, uint16_t id, ChannelPair *out) {
    int32_t ret = Listen(pair, type, id, &out->listener);
    if (ret != 0) return ret;
    kiv_channel_ctx *listener = static_cast<kiv_channel_ctx *>(out->listener);
    // Starts at a value that is not success, so it can't be mistaken for a finished accept.
    std::atomic<int32_t> acceptRet{1};
    std::atomic<bool> accepted{false};
    std::thread acceptor;
    // The thread refers to locals of this function, so it must be joined on each path before
    // returning.
    auto startAccept = [&] {
        accepted = false;
        acceptor = std::thread([&] {
            KivStackScope scope(pair.b());
            acceptRet = kiv_accept_channel(out->listener, &out->server);
            // Set last: once it reads true, the accept's result and the server handle are
            // complete.
            accepted = true;
        });
        // Connecting starts only after the listener is accepting, so that the request finds an
        // accept waiting for it.
        WaitFor([&] { return kiv_load(&listener->state) == KIV_CHL_STATE_ACCEPTING; }, 30000);
    };
    startAccept();
    // A handshake that outlasts the connect's own 3 s wait (a busy machine) is reported as a
    // time-out; like an application, the fixture tries again with a new channel.
    for (int attempt = 1;; attempt++) {
        {
            KivStackScope scope(pair.a());
            ret = kiv_create_channel(&out->client, type);
            if (ret == 0) ret = kiv_connect_channel(out->client, KIV_DEVICE_BREM, 0, id);
        }
        // After the third time-out the client stays in place and the error goes to the caller.
        if (ret != KIV_RET_TIMEOUT || attempt == 3) break;
        {
            KivStackScope scope(pair.a());
            kiv_close_channel(out->client);
            kiv_destroy_channel(out->client);
            out->client = nullptr;
        }
        // The late handshake may still have reached the accept: that connection is not ours.
        if (accepted.load()) {
            // Joined before a new thread is assigned, because assigning to a std::thread that is
            // still joinable ends the program. If the accept has not finished, it simply goes on
            // waiting and serves the next attempt.
            acceptor.join();
            if (acceptRet.load() == 0 && out->server != nullptr) {
                KivStackScope scope(pair.b());
                kiv_close_channel(out->server);
                kiv_destroy_channel(out->server);
                out->server = nullptr;
            }
            startAccept();
        }
    }
    // A failed connect leaves both stacks stopped, not just this channel pair unusable.
    if (ret != 0) {
        // Stopping the stacks ends the accept.
        pair.down();
        acceptor.join();
        return ret;
    }
    acceptor.join();
    return acceptRet.load();
}

void Teardown(StackPair &pair, ChannelPair *ch) {
    (void)pair;
    // Both ends are closed before either is destroyed, and the listener goes last. The handles are
    // cleared afterwards, so a second call does nothing.
    if (ch->client != nullptr) kiv_close_channel(ch->client);
    if (ch->server != nullptr) kiv_close_channel(ch->server);
    if (ch->client != nullptr) kiv_destroy_channel(ch->client);
    if (ch->server != nullptr) kiv_destroy_channel(ch->server);
    if (ch->listener != nullptr) kiv_destroy_channel(ch->listener);
    *ch = ChannelPair();
}

std::vector<uint8_t> MakePacket(uint8_t srcType, uint8_t srcIndex, uint8_t dstType, uint8_t dstIndex, uint16_t srcChannel,
                                uint16_t dstChannel, uint16_t type, uint16_t seq, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> p(KIV_PACKET_HEADER_LEN + payload.size());
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_VERSION, KIV_VERSION_CURRENT);
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_SRC_PAD, KIV_PKT_PAD);
    p[KIV_PKT_OFF_SRC_TYPE] = srcType;
    p[KIV_PKT_OFF_SRC_INDEX] = srcIndex;
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_DST_PAD, KIV_PKT_PAD);
    p[KIV_PKT_OFF_DST_TYPE] = dstType;
    p[KIV_PKT_OFF_DST_INDEX] = dstIndex;
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_SRC_CHANNEL, srcChannel);
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_DST_CHANNEL, dstChannel);
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_TYPE, type);
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_SEQ, seq);
    kiv_pkt_put32(p.data(), KIV_PKT_OFF_PAYLOAD_LEN, (uint32_t)payload.size());
    if (!payload.empty()) memcpy(p.data() + KIV_PACKET_HEADER_LEN, payload.data(), payload.size());
    // Stamped last, since the CRC covers the header fields and the payload written above.
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_CRC, calucate_crc16(p.data(), (uint16_t)p.size()));
    return p;
}

void PostToReader(kiv_channel_handle_t channel, const std::vector<uint8_t> &packet) {
    kiv_channel_ctx *ch = static_cast<kiv_channel_ctx *>(channel);
    // The buffer must come from the pool of the channel's own stack, because the reader gives it
    // back there.
    KivStackScope scope(kiv_rec(ch)->stack);
    uint8_t *buf = kiv_get_buffer((uint16_t)packet.size(), 0);
    if (buf == nullptr) throw std::runtime_error("no pool buffer");
    memcpy(buf, packet.data(), packet.size());
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KIV_CHANNEL_MSG_PACKET;
    msg.data = reinterpret_cast<uintptr_t>(buf);
    msg.length = (uint16_t)packet.size();
    // Bypasses the wire and the net layer, so the reader sees exactly this packet. Once sent, the
    // buffer belongs to the reader.
    if (kiv_osal_msgq_send(ch->recv_msgq, &msg, sizeof(msg), 200) != 0) throw std::runtime_error("queue full");
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // The added 1 keeps seed 0 from producing only zeros, since shifts and XORs can't leave 0.
    // Seed 0 starts at x = 1, which becomes 0x42021 after the first round and gives the byte 0x20.
    // The same seed repeats the same bytes, and a longer pattern begins with the shorter one.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = (uint8_t)(x >> 8);
    }
    return v;
}

}  // namespace kiv_pair
