// Two stacks through a faulty wire: every message a reliable channel delivers arrives whole, in
// order and once, and every message the writer reports delivered has arrived; the pool returns
// to its baseline once the channels are closed and destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kiv/kiv_trans.h"
#include "kiv_pair.h"

using namespace kiv_pair;

namespace {

const uint32_t kPayload = KIV_PACKET_MAX_PAYLOAD;

struct Case {
    const char *name;
    WireFaults faults;
    int readerSleepMs;      // pause before every read
    uint32_t readCapacity;  // 0: room for the largest message
    int silenceAtMessage;   // the wire goes silent for 6 s while this message is written; -1 none
};

std::vector<uint32_t> MessageSizes() { return {200000, 1, kPayload, kPayload + 1, 3 * kPayload + 100, 5000, 17 * kPayload}; }

// Drops the first `n` packets that match.
std::function<bool(const WirePacket &)> DropFirst(int n, std::function<bool(const WirePacket &)> match) {
    auto left = std::make_shared<int>(n);
    return [left, match](const WirePacket &p) {
        if (*left > 0 && match(p)) {
            (*left)--;
            return true;
        }
        return false;
    };
}

WireFaults Random(double drop, double dup, int reorder, uint32_t seed) {
    WireFaults f;
    f.drop = drop;
    f.duplicate = dup;
    f.reorder = reorder;
    f.seed = seed;
    return f;
}

WireFaults Targeted(std::function<bool(const WirePacket &)> rule) {
    WireFaults f;
    f.dropIf = std::move(rule);
    return f;
}

// The final ACK of the fourth message (3 full packets and 100 bytes, numbers 3..6 after the
// 2 + 1 + 1 of the messages before it... computed from the sizes).
uint16_t FinalAckOf(size_t message) {
    uint32_t n = 0;
    auto sizes = MessageSizes();
    for (size_t i = 0; i <= message; i++) n += (sizes[i] + kPayload - 1) / kPayload;
    return (uint16_t)n;
}

std::vector<Case> Cases() {
    std::vector<Case> c;
    c.push_back({"Clean", WireFaults(), 0, 0, -1});
    c.push_back({"Drop1", Random(0.01, 0, 0, 11), 0, 0, -1});
    c.push_back({"Drop10", Random(0.10, 0, 0, 12), 0, 0, -1});
    c.push_back({"Drop30", Random(0.30, 0, 0, 13), 0, 0, -1});
    c.push_back({"Duplicate5", Random(0, 0.05, 0, 14), 0, 0, -1});
    c.push_back({"ReorderWithin3", Random(0, 0, 3, 15), 0, 0, -1});
    c.push_back({"FirstDataLost",
                 Targeted(DropFirst(1, [](const WirePacket &p) { return p.from == 0 && p.type == KIV_PKT_DATA; })), 0, 0,
                 -1});
    c.push_back({"LastDataLost",
                 Targeted(DropFirst(1, [](const WirePacket &p) { return p.from == 0 && p.type == KIV_PKT_DATA_LAST; })),
                 0, 0, -1});
    uint16_t fin = FinalAckOf(4);
    c.push_back({"AllFourFinalAcksLost", Targeted(DropFirst(4, [fin](const WirePacket &p) {
                     return p.from == 1 && p.type == KIV_PKT_DATA_ACK && p.seq == fin;
                 })),
                 0, 0, -1});
    c.push_back({"AckFinLost",
                 Targeted(DropFirst(1, [](const WirePacket &p) { return p.from == 0 && p.type == KIV_PKT_DATA_ACK_FIN; })),
                 0, 0, -1});
    c.push_back({"ConnectAckLost",
                 Targeted(DropFirst(1, [](const WirePacket &p) { return p.type == KIV_PKT_CONNECT_ACK; })), 0, 0, -1});
    c.push_back({"HandshakeAckLost",
                 Targeted(DropFirst(1, [](const WirePacket &p) { return p.type == KIV_PKT_ACK; })), 0, 0, -1});
    c.push_back({"CloseAckLost",
                 Targeted(DropFirst(1, [](const WirePacket &p) { return p.type == KIV_PKT_CLOSE_ACK; })), 0, 0, -1});
    c.push_back({"SlowReader", WireFaults(), 900, 0, -1});
    c.push_back({"SmallReaderBuffer", WireFaults(), 0, 10000, -1});
    c.push_back({"SixSecondsOfSilence", WireFaults(), 0, 0, 2});
    return c;
}

struct Outcome {
    std::vector<int32_t> writes;             // per message: bytes or code
    std::vector<std::vector<uint8_t>> reads;  // messages as the reader assembled them
    int32_t readEnd = 0;                     // the code that ended the reader
};

// Writes every message on the client; the server's reader assembles what arrives.
Outcome RunMessages(StackPair &pair, ChannelPair &ch, const Case &c, const std::vector<std::vector<uint8_t>> &messages) {
    Outcome out;
    std::atomic<bool> writerDone{false};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        uint32_t cap = c.readCapacity != 0 ? c.readCapacity : 17 * kPayload + 4096;
        std::vector<uint8_t> buf(cap);
        std::vector<uint8_t> partial;
        size_t next = 0;  // the message a small buffer is assembling
        int64_t quietSince = -1;
        for (;;) {
            if (c.readerSleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.readerSleepMs));
            int32_t r = kiv_read_channel(ch.server, buf.data(), cap);
            if (r > 0) {
                quietSince = -1;
                if (c.readCapacity == 0) {
                    out.reads.emplace_back(buf.begin(), buf.begin() + r);
                } else {
                    partial.insert(partial.end(), buf.begin(), buf.begin() + r);
                    while (next < messages.size() && partial.size() >= messages[next].size()) {
                        out.reads.emplace_back(partial.begin(), partial.begin() + messages[next].size());
                        partial.erase(partial.begin(), partial.begin() + messages[next].size());
                        next++;
                    }
                }
                if (out.reads.size() == messages.size()) break;
                continue;
            }
            if (r == KIV_RET_TIMEOUT || r == KIV_RET_NOT_READY) {
                if (writerDone.load()) {
                    if (quietSince < 0) quietSince = NowMs();
                    if (NowMs() - quietSince > 4000) {
                        out.readEnd = r;
                        break;
                    }
                }
                if (r == KIV_RET_NOT_READY) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            out.readEnd = r;
            break;
        }
        readerDone = true;
    });
    for (size_t i = 0; i < messages.size(); i++) {
        if ((int)i == c.silenceAtMessage) {
            pair.wire().setSilent(true);
            std::thread([&pair] {
                std::this_thread::sleep_for(std::chrono::seconds(6));
                pair.wire().setSilent(false);
            }).detach();
        }
        out.writes.push_back(kiv_write_channel(ch.client, messages[i].data(), (uint32_t)messages[i].size()));
    }
    writerDone = true;
    // A reader that still waits for messages that were lost is ended by closing the channel.
    if (!kiv_test::WaitFor([&] { return readerDone.load(); }, 8000)) kiv_close_channel(ch.client);
    reader.join();
    return out;
}

// Delivered messages are written messages, in order, each once; a message whose write
// succeeded has been delivered.
void Check(const Outcome &out, const std::vector<std::vector<uint8_t>> &messages) {
    size_t w = 0;
    std::vector<bool> delivered(messages.size(), false);
    for (const auto &got : out.reads) {
        while (w < messages.size() && messages[w] != got) w++;
        ASSERT_LT(w, messages.size()) << "a read matches no written message in order (spliced, corrupt or repeated)";
        delivered[w] = true;
        w++;
    }
    for (size_t i = 0; i < messages.size(); i++) {
        if (out.writes[i] == (int32_t)messages[i].size()) {
            EXPECT_TRUE(delivered[i]) << "message " << i << " reported delivered but did not arrive";
        } else {
            EXPECT_LT(out.writes[i], 0) << "message " << i << " partly written without an error";
        }
    }
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FaultyWire : public ::testing::TestWithParam<Case> {};

TEST_P(FaultyWire, ReliableMessagesArriveWholeInOrderOnceOrFail) {
    const Case &c = GetParam();
    StackPair pair(c.faults);
    ASSERT_TRUE(pair.up(20000));
    uint32_t baseA = StackPair::baseline(pair.a()), baseB = StackPair::baseline(pair.b());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 40, &ch), 0);
    std::vector<std::vector<uint8_t>> messages;
    uint32_t seed = 1;
    for (uint32_t n : MessageSizes()) messages.push_back(Pattern(n, seed++));
    Outcome out = RunMessages(pair, ch, c, messages);

    Check(out, messages);
    bool faultFree = c.faults.drop == 0 && c.faults.duplicate == 0 && c.faults.reorder == 0 && c.silenceAtMessage < 0;
    if (faultFree) {
        // Lone losses are all recovered.
        EXPECT_EQ(out.reads.size(), messages.size());
    }
    if (c.silenceAtMessage >= 0) {
        // The link came back: a new connection carries a message.
        Teardown(pair, &ch);
        ASSERT_TRUE(kiv_test::WaitFor([&] { return pair.linked(pair.a()) && pair.linked(pair.b()); }, 15000));
        ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 41, &ch), 0);
        auto again = Pattern(100000, 99);
        std::vector<uint8_t> got(again.size());
        std::thread r([&] { EXPECT_EQ(kiv_read_channel(ch.server, got.data(), (uint32_t)got.size()), (int32_t)got.size()); });
        EXPECT_EQ(kiv_write_channel(ch.client, again.data(), (uint32_t)again.size()), (int32_t)again.size());
        r.join();
        EXPECT_TRUE(got == again);
    }
    Teardown(pair, &ch);
    EXPECT_TRUE(pair.backToBaseline(baseA, baseB)) << StackPair::inUse(pair.a()) << " " << StackPair::inUse(pair.b());
}

// Where a packet sits in the written stream: message and packet.
struct Place {
    size_t message = 0;
    size_t packet = 0;
    bool operator<(const Place &o) const { return message != o.message ? message < o.message : packet < o.packet; }
};

// Matches got[off..] to whole written packets, each after `from` in the stream. A read holds
// one message, unless `join`: an unreliable packet names no message, so when the last packet
// of one and the first of the next are both lost on the wire, the next one's later packets
// continue the numbering and join the read; the numbers still rise.
bool MatchPackets(const std::vector<uint8_t> &got, size_t off, const std::vector<std::vector<uint8_t>> &messages,
                  Place from, bool any, size_t message, long number, bool join, Place *last) {
    if (off == got.size()) return any;
    for (size_t mi = from.message; mi < messages.size(); mi++) {
        if (any && mi != message && !join) break;
        const auto &m = messages[mi];
        size_t packets = (m.size() + kPayload - 1) / kPayload;
        for (size_t k = mi == from.message ? from.packet : 0; k < packets; k++) {
            if (any && (long)k <= number) continue;
            size_t len = std::min<size_t>(kPayload, m.size() - k * kPayload);
            if (off + len > got.size() || !std::equal(got.begin() + off, got.begin() + off + len, m.begin() + k * kPayload))
                continue;
            Place next = k + 1 < packets ? Place{mi, k + 1} : Place{mi + 1, 0};
            if (MatchPackets(got, off + len, messages, next, true, mi, (long)k, join, last)) {
                if (off + len == got.size() && last != nullptr) *last = {mi, k};
                return true;
            }
        }
    }
    return false;
}

// An unreliable read is whole packets of one message, each once and in rising order; nothing
// of another message is joined to it (see MatchPackets for `join`). With `after`, the read must
// also come after that place in the stream; `last` gets the place of its final packet.
bool ReadIsPacketsOfOneMessage(const std::vector<uint8_t> &got, const std::vector<std::vector<uint8_t>> &messages,
                               bool join = false, const Place *after = nullptr, Place *last = nullptr) {
    Place from;
    if (after != nullptr) {
        size_t packets = (messages[after->message].size() + kPayload - 1) / kPayload;
        from = after->packet + 1 < packets ? Place{after->message, after->packet + 1} : Place{after->message + 1, 0};
    }
    return !got.empty() && MatchPackets(got, 0, messages, from, false, 0, -1, join, last);
}

// What an unreliable transfer promises on any machine: every read is whole packets of one
// message, and (without duplicates on the wire) the reads follow the written order. That every
// packet of a clean transfer arrives holds only while no queue overflows and no reader pause
// outlasts the transfer's own, so that figure is bench/kiv_unreliable_bench's.
TEST_P(FaultyWire, UnreliableReadsAreWholePacketsOfOneMessageInOrder) {
    const Case &c = GetParam();
    if (c.readCapacity != 0 || c.readerSleepMs != 0) GTEST_SKIP() << "only the reliable transfer waits for its reader";
    // Unreliable numbers start at 1 with every message, so a last packet overtaken by the next
    // message's first cannot be told from that message's own; the bulk link keeps order.
    if (c.faults.reorder != 0) GTEST_SKIP() << "no order to keep without answers";
    StackPair pair(c.faults);
    ASSERT_TRUE(pair.up(20000));
    uint32_t baseA = StackPair::baseline(pair.a()), baseB = StackPair::baseline(pair.b());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_UNRELIABLE, 42, &ch), 0);
    std::vector<std::vector<uint8_t>> messages;
    uint32_t seed = 1;
    for (uint32_t n : MessageSizes()) messages.push_back(Pattern(n, seed++));
    Outcome out = RunMessages(pair, ch, c, messages);
    // A duplicate ends a read and starts the next, so only then may a read go back.
    bool ordered = c.faults.duplicate == 0;
    bool join = c.faults.drop > 0;
    Place at;
    for (size_t i = 0; i < out.reads.size(); i++) {
        EXPECT_TRUE(ReadIsPacketsOfOneMessage(out.reads[i], messages, join)) << "read " << i << " of " << out.reads[i].size();
        if (ordered) {
            Place end;
            EXPECT_TRUE(ReadIsPacketsOfOneMessage(out.reads[i], messages, join, i > 0 ? &at : nullptr, &end))
                << "read " << i << " of " << out.reads[i].size() << " comes before the read ahead of it";
            if (i == 0 || at < end) at = end;
        }
    }
    bool faultFree = c.faults.drop == 0 && c.faults.duplicate == 0 && c.faults.reorder == 0 && !c.faults.dropIf &&
                     c.silenceAtMessage < 0;
    if (faultFree) {
        // The transfer made progress: something of it arrived.
        EXPECT_FALSE(out.reads.empty());
    }
    Teardown(pair, &ch);
    EXPECT_TRUE(pair.backToBaseline(baseA, baseB)) << StackPair::inUse(pair.a()) << " " << StackPair::inUse(pair.b());
}

INSTANTIATE_TEST_SUITE_P(Table, FaultyWire, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
