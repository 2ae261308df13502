// Two whole stacks in one process, joined packet by packet by a wire that can drop, duplicate,
// reorder and silence packets, or drop chosen ones.
#ifndef ULKA_TESTS_KIV_PAIR_H
#define ULKA_TESTS_KIV_PAIR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kiv/internal/kiv_channel.h"
#include "kiv/internal/kiv_entry.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"

namespace kiv_pair {

int64_t NowMs();

// What a fault rule sees of a packet on the wire.
struct WirePacket {
    int from;  // 0: side A sent it, 1: side B
    uint16_t type;
    uint16_t seq;
    uint16_t srcChannel;
    uint16_t dstChannel;
    uint32_t payloadLen;
};

struct WireFaults {
    double drop = 0;       // share of packets lost
    double duplicate = 0;  // share of packets sent twice
    int reorder = 0;       // a held packet is passed by up to this many later ones
    double reorderShare = 0.2;
    bool dataOnly = false;  // random faults spare everything but the data family
    // Targeted loss: true drops the packet. Called under the wire's lock, in wire order.
    std::function<bool(const WirePacket &)> dropIf;
    uint32_t seed = 1;
};

class Wire;

// One end of the wire: the link operations of one stack's node.
struct WireEnd {
    Wire *wire;
    int side;
};

class Wire {
public:
    Wire();
    void setFaults(const WireFaults &faults);
    // While silent every packet is lost, both ways.
    void setSilent(bool silent);
    // Packets of each kind that went over, by side, counted before faults.
    int count(int from, uint16_t type) const;
    int dropped() const { return m_dropped.load(); }
    // Every packet that went over, in order, before faults.
    std::vector<WirePacket> log() const;
    void clearLog();
    // Puts a whole packet on the wire towards `toSide`, past the faults.
    void inject(int toSide, const std::vector<uint8_t> &packet);
    static const kiv_link_ops *ops();
    WireEnd *end(int side) { return &m_ends[side]; }

    int32_t send(int side, const uint8_t *data, uint16_t length);
    int32_t recv(int side, uint8_t *buffer, uint16_t length);

private:
    struct Dir {
        std::deque<std::vector<uint8_t>> packets;
        std::vector<uint8_t> held;
        int heldFor = -1;
        size_t offset = 0;  // read position in the front packet
    };
    void push(Dir &d, std::vector<uint8_t> pkt);
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    Dir m_dirs[2];  // m_dirs[i]: packets towards side i
    WireFaults m_faults;
    std::mt19937 m_rng;
    bool m_silent = false;
    std::atomic<int> m_dropped{0};
    std::vector<WirePacket> m_seen;
    WireEnd m_ends[2];
};

// Two stacks that talk through one wire: A is this system (device 3, 0), B a payload device
// (device 2, 0).
class StackPair {
public:
    explicit StackPair(const WireFaults &faults = WireFaults());
    ~StackPair();
    // Starts both stacks and waits until each has settled its link with the other.
    bool up(int waitMs = 8000);
    void down();
    // Stops one side's stack and starts it again, as a peer that restarts; true once both
    // sides have settled their link again. `leftAtStop` gets what that stop found in use.
    bool restart(int side, uint32_t *leftAtStop, int waitMs = 15000);
    kiv_stack *a() { return m_a; }
    kiv_stack *b() { return m_b; }
    Wire &wire() { return m_wire; }
    // Pool buffers in use on a side, whole and sub-blocks together.
    static uint32_t inUse(kiv_stack *stack);
    // What the stack's own threads hold while idle (the receive thread keeps a buffer between
    // transfers, and lets go of it for a moment each time round): the most seen over a while.
    static uint32_t baseline(kiv_stack *stack);
    // Whether both sides are back at (or below) their baselines within waitMs.
    bool backToBaseline(uint32_t baseA, uint32_t baseB, int waitMs = 5000);
    bool linked(kiv_stack *stack);

private:
    Wire m_wire;
    kiv_stack *m_a;
    kiv_stack *m_b;
    bool m_up = false;
};

// A connected channel pair: a server on B listening on `id`, a client on A connecting to it.
struct ChannelPair {
    kiv_channel_handle_t client = nullptr;  // on A
    kiv_channel_handle_t listener = nullptr;  // on B
    kiv_channel_handle_t server = nullptr;  // on B, the accepted one
};
// A channel on B bound to `id`, made again after a time-out (up to three tries); 0, or the
// first failing code.
int32_t Listen(StackPair &pair, kiv_trans_t type, uint16_t id, kiv_channel_handle_t *listener);
// 0, or the first failing code.
int32_t Connect(StackPair &pair, kiv_trans_t type, uint16_t id, ChannelPair *out);
// Closes and destroys everything of the pair.
void Teardown(StackPair &pair, ChannelPair *ch);

std::vector<uint8_t> Pattern(size_t n, uint32_t seed);

// A packet as the far side's stack would send it (version 0x1002, CRC stamped).
std::vector<uint8_t> MakePacket(uint8_t srcType, uint8_t srcIndex, uint8_t dstType, uint8_t dstIndex, uint16_t srcChannel,
                                uint16_t dstChannel, uint16_t type, uint16_t seq,
                                const std::vector<uint8_t> &payload = {});
// A packet message straight into a channel's receive queue, in a buffer of the channel's stack.
void PostToReader(kiv_channel_handle_t channel, const std::vector<uint8_t> &packet);

}  // namespace kiv_pair

#endif  // ULKA_TESTS_KIV_PAIR_H
