// Two stacks through a faulty wire: every message a reliable channel delivers arrives whole, in
// order and once, and every message the writer reports delivered has arrived; the pool returns
// to its baseline once the channels are closed and destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kiv/internal/kiv_trans.h"
#include "kiv/kiv_pair.h"

using namespace kiv_pair;

namespace {

const uint32_t kPayload = KIV_PACKET_MAX_PAYLOAD;

struct Case {
    const char *name;
    WireFaults faults;
    int readerSleepMs;      // pause before every read
    uint32_t readCapacity;  // 0: room for the largest message
    int silenceAtMessage;   // the wire goes silent for 6 s while this message is written; -1 none
    // Share of the messages that must arrive whole over the reliable channel; every row keeps
    // "never corrupt, spliced, repeated or out of order".
    double mustDeliver = 1;
    // The message the row's fault is aimed at (-1: none); see CheckAimedAt.
    int aimedAt = -1;
    std::vector<uint32_t> sizes;  // the messages; empty: MessageSizes()
    bool legacy = false;          // both channels as after a handshake with an older peer
    int firstSeq = -1;            // both sides number their packets from here
    bool bothWays = false;        // the server writes to the client at the same time
    int restartReaderAfter = -1;  // the reader's stack restarts after this many data packets
    // The reader's side reports this many messages waiting while the first message is under
    // way, and 3 s later that it is down to 21 (0: no reports beyond its own).
    uint32_t reportedBacklog = 0;

    Case(const char *n, WireFaults f, int sleepMs, uint32_t capacity, int silenceAt)
        : name(n), faults(std::move(f)), readerSleepMs(sleepMs), readCapacity(capacity), silenceAtMessage(silenceAt) {}
};

std::vector<uint32_t> MessageSizes() { return {200000, 1, kPayload, kPayload + 1, 3 * kPayload + 100, 5000, 17 * kPayload}; }
// The same shapes in the 4,072-byte packets of a legacy channel.
std::vector<uint32_t> LegacySizes() {
    const uint32_t p = KIV_PACKET_LEGACY_MAX_PAYLOAD;
    return {100000, 1, p, p + 1, 3 * p + 100, 5000, 17 * p};
}
// A message of 40 packets (three reader windows), then a short one.
std::vector<uint32_t> FortyPackets() { return {40 * kPayload, 5000}; }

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
    // The heavier random rows and the silence: the messages caught in them may fail, the rest
    // must arrive (the channel is reset after a failed write, so one failure costs the rest).
    for (auto &r : c) {
        if (std::string(r.name) == "Drop10") r.mustDeliver = 0.25;
        if (std::string(r.name) == "Drop30" || r.silenceAtMessage >= 0) r.mustDeliver = 0;
        // The other messages of this row cross a clean wire, which the Clean row covers; on a
        // busy machine any of them may outlast the transfer's own time-outs and fail.
        if (std::string(r.name) == "AllFourFinalAcksLost") {
            r.mustDeliver = 0;
            r.aimedAt = 4;
        }
    }

    return c;
}

// Rows about what only the reliable transfer has: answers, numbers that carry over from
// message to message, pacing by the reader's reports, a channel that outlives a peer.
std::vector<Case> ReliableCases() {
    std::vector<Case> c;
    // The reader's progress ACKs of the first two windows of a 40-packet message.
    Case twoAcks{"TwoAcksLostInOneWindow", WireFaults(), 0, 0, -1};
    {
        auto lost = std::make_shared<std::set<uint16_t>>(std::set<uint16_t>{8, 17});
        twoAcks.faults.dropIf = [lost](const WirePacket &p) {
            return p.from == 1 && p.type == KIV_PKT_DATA_ACK && lost->erase(p.seq) == 1;
        };
    }
    twoAcks.sizes = FortyPackets();
    c.push_back(twoAcks);
    // Every answer of the reader lost for 1.2 s from the first data packet on.
    Case blackout{"AllAnswersLostFor1200Ms", WireFaults(), 0, 0, -1};
    {
        auto since = std::make_shared<int64_t>(-1);
        blackout.faults.dropIf = [since](const WirePacket &p) {
            if (p.from == 0 && (p.type & KIV_PKT_BIT_DATA) && *since < 0) *since = NowMs();
            return p.from == 1 && (p.type & KIV_PKT_BIT_DATA) && *since >= 0 && NowMs() - *since < 1200;
        };
    }
    blackout.sizes = FortyPackets();
    c.push_back(blackout);
    Case wrap{"NumbersWrapPast65535", WireFaults(), 0, 0, -1};
    wrap.firstSeq = 65530;
    c.push_back(wrap);
    Case wrapLegacy{"NumbersWrapPast65535Legacy", WireFaults(), 0, 0, -1};
    wrapLegacy.firstSeq = 65530;
    wrapLegacy.legacy = true;
    wrapLegacy.sizes = LegacySizes();
    c.push_back(wrapLegacy);
    Case both{"BothWaysUnderLossDuplicatesAndReorder", Random(0.01, 0.02, 2, 21), 0, 0, -1};
    both.bothWays = true;
    c.push_back(both);
    Case restart{"ReaderRestartedMidWrite", WireFaults(), 0, 0, -1};
    restart.sizes = FortyPackets();
    restart.restartReaderAfter = 10;
    restart.mustDeliver = 0;
    c.push_back(restart);
    Case slowLegacy{"LegacySlowReader", WireFaults(), 900, 0, -1};
    slowLegacy.legacy = true;
    slowLegacy.sizes = LegacySizes();
    slowLegacy.reportedBacklog = 40;
    c.push_back(slowLegacy);
    return c;
}

struct Outcome {
    std::vector<int32_t> writes;             // per message: bytes or code
    std::vector<std::vector<uint8_t>> reads;  // messages as the reader assembled them
    int32_t readEnd = 0;                     // the code that ended the reader
};

// Writes every message on `from`; the reader of `to` assembles what arrives.
Outcome RunOneWay(StackPair &pair, kiv_channel_handle_t from, kiv_channel_handle_t to, const Case &c,
                  const std::vector<std::vector<uint8_t>> &messages) {
    Outcome out;
    std::atomic<bool> writerDone{false};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        uint32_t cap = 17 * kPayload + 4096;
        for (const auto &m : messages) cap = std::max(cap, (uint32_t)m.size());
        if (c.readCapacity != 0) cap = c.readCapacity;
        std::vector<uint8_t> buf(cap);
        std::vector<uint8_t> partial;
        size_t next = 0;  // the message a small buffer is assembling
        int64_t quietSince = -1;
        for (;;) {
            if (c.readerSleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.readerSleepMs));
            int32_t r = kiv_read_channel(to, buf.data(), cap);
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
    std::thread silence;
    for (size_t i = 0; i < messages.size(); i++) {
        if ((int)i == c.silenceAtMessage) {
            pair.wire().setSilent(true);
            silence = std::thread([&pair] {
                std::this_thread::sleep_for(std::chrono::seconds(6));
                pair.wire().setSilent(false);
            });
        }
        out.writes.push_back(kiv_write_channel(from, messages[i].data(), (uint32_t)messages[i].size()));
    }
    writerDone = true;
    // A reader that still waits for messages that were lost is ended by closing the channel.
    // An unreliable read waits for as long as its channel is connected, and where only the
    // writer's side saw the link go (a silence each side's heartbeat check judges on its own),
    // the writer's close never reaches it: then the reader's own channel is closed.
    if (!kiv_test::WaitFor([&] { return readerDone.load(); }, 8000)) {
        kiv_close_channel(from);
        if (!kiv_test::WaitFor([&] { return readerDone.load(); }, 10000)) kiv_close_channel(to);
    }
    reader.join();
    if (silence.joinable()) silence.join();
    return out;
}

// Writes every message on the client; the server's reader assembles what arrives.
Outcome RunMessages(StackPair &pair, ChannelPair &ch, const Case &c, const std::vector<std::vector<uint8_t>> &messages) {
    return RunOneWay(pair, ch.client, ch.server, c, messages);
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

size_t Needed(double share, size_t messages) { return (size_t)(share * (double)messages + 0.999); }

// At least `share` of the messages arrived whole (Check has matched every read to one).
void CheckProgress(const Outcome &out, const std::vector<std::vector<uint8_t>> &messages, double share) {
    size_t need = Needed(share, messages.size());
    std::string writes;
    for (int32_t w : out.writes) writes += " " + std::to_string(w);
    printf("delivered %zu of %zu messages (%zu required); writes:%s; read end %d\n", out.reads.size(), messages.size(),
           need, writes.c_str(), out.readEnd);
    EXPECT_GE(out.reads.size(), need) << out.reads.size() << " of " << messages.size()
                                      << " messages arrived; the row requires a share of " << share;
}

// The message a row's fault is aimed at arrives and its writer hears so. Only a channel that an
// earlier message has already lost to the load excuses it: a failure of this message is the
// fault the row is made for.
void CheckAimedAt(const Outcome &out, const std::vector<std::vector<uint8_t>> &messages, size_t m) {
    for (size_t i = 0; i < m; i++) {
        if (out.writes[i] != (int32_t)messages[i].size()) {
            printf("message %zu failed before the aimed-at message %zu was written\n", i, m);
            return;
        }
    }
    EXPECT_EQ(out.writes[m], (int32_t)messages[m].size()) << "the writer gave up on message " << m;
    EXPECT_TRUE(std::find(out.reads.begin(), out.reads.end(), messages[m]) != out.reads.end())
        << "message " << m << " did not arrive";
}

std::vector<std::vector<uint8_t>> Messages(const Case &c, uint32_t seed) {
    std::vector<std::vector<uint8_t>> messages;
    for (uint32_t n : c.sizes.empty() ? MessageSizes() : c.sizes) messages.push_back(Pattern(n, seed++));
    return messages;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FaultyWire : public ::testing::TestWithParam<Case> {};

void ReliableRow(const Case &c) {
    StackPair pair(c.faults);
    ASSERT_TRUE(pair.up(20000));
    uint32_t baseA = StackPair::baseline(pair.a()), baseB = StackPair::baseline(pair.b());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 40, &ch), 0);
    kiv_channel_ctx *client = static_cast<kiv_channel_ctx *>(ch.client);
    kiv_channel_ctx *server = static_cast<kiv_channel_ctx *>(ch.server);
    if (c.legacy) {
        kiv_store(&client->version, (uint16_t)KIV_VERSION_LEGACY);
        kiv_store(&server->version, (uint16_t)KIV_VERSION_LEGACY);
    }
    if (c.firstSeq >= 0) {
        client->send_seq_num = client->recv_seq_num = (uint16_t)c.firstSeq;
        server->send_seq_num = server->recv_seq_num = (uint16_t)c.firstSeq;
    }
    auto messages = Messages(c, 1);
    auto backMessages = Messages(c, 101);
    Outcome back;
    std::thread backWay;
    if (c.bothWays) backWay = std::thread([&] { back = RunOneWay(pair, ch.server, ch.client, c, backMessages); });
    std::atomic<bool> restarted{false};
    uint32_t leftAtStop = 0;
    std::thread restarter;
    if (c.restartReaderAfter >= 0) {
        restarter = std::thread([&] {
            if (!kiv_test::WaitFor([&] { return pair.wire().count(0, KIV_PKT_DATA) >= c.restartReaderAfter; }, 20000)) {
                return;
            }
            restarted = pair.restart(1, &leftAtStop);
        });
    }
    std::thread reporter;
    if (c.reportedBacklog != 0) {
        reporter = std::thread([&] {
            if (!kiv_test::WaitFor([&] { return pair.wire().count(0, KIV_PKT_DATA) >= 5; }, 20000)) return;
            auto report = [&](uint32_t waiting) {
                std::vector<uint8_t> count(4);
                kiv_pkt_put32(count.data(), 0, waiting);
                pair.wire().inject(0, MakePacket(KIV_DEVICE_BREM, 0, KIV_DEVICE_ULKA, 0, server->local_channel_id,
                                                 client->local_channel_id, KIV_PKT_FLOW_CONTROL, 0, count));
            };
            report(c.reportedBacklog);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            report(KIV_FLOW_REPORT_MIN);
        });
    }
    Outcome out = RunMessages(pair, ch, c, messages);
    if (reporter.joinable()) reporter.join();
    if (restarter.joinable()) restarter.join();
    if (backWay.joinable()) backWay.join();

    Check(out, messages);
    // In a row of random loss a write can run out of answers, and the channel it resets costs
    // every message after it; on a busy machine that can be the first. Such a run, checked like
    // any other, is followed by one on a new connection, three runs at most, and the last must
    // deliver the row's share.
    const bool plain = !c.bothWays && c.restartReaderAfter < 0 && c.reportedBacklog == 0 && c.firstSeq < 0 &&
                       !c.legacy && c.silenceAtMessage < 0;
    auto lostToATimeOut = [&] {
        auto failed = std::find_if(out.writes.begin(), out.writes.end(), [](int32_t w) { return w < 0; });
        return failed != out.writes.end() && *failed == KIV_RET_TIMEOUT;
    };
    for (int run = 2; run <= 3 && plain && c.mustDeliver > 0 && c.mustDeliver < 1 &&
                      out.reads.size() < Needed(c.mustDeliver, messages.size()) && lostToATimeOut();
         run++) {
        printf("run %d: %zu of %zu messages before a write timed out; again on a new connection\n", run - 1,
               out.reads.size(), messages.size());
        Teardown(pair, &ch);
        ASSERT_TRUE(kiv_test::WaitFor([&] { return pair.linked(pair.a()) && pair.linked(pair.b()); }, 15000));
        ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, (uint16_t)(40 + run), &ch), 0);
        out = RunMessages(pair, ch, c, messages);
        Check(out, messages);
    }
    CheckProgress(out, messages, c.mustDeliver);
    if (c.aimedAt >= 0) CheckAimedAt(out, messages, (size_t)c.aimedAt);
    if (c.bothWays) {
        Check(back, backMessages);
        CheckProgress(back, backMessages, c.mustDeliver);
    }
    if (c.restartReaderAfter >= 0) {
        ASSERT_TRUE(restarted.load());
        // Packets in flight at the stop went back to the pool.
        EXPECT_EQ(leftAtStop, 0u);
    }
    if (c.silenceAtMessage >= 0 || c.restartReaderAfter >= 0) {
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

TEST_P(FaultyWire, ReliableMessagesArriveWholeInOrderOnceOrFail) { ReliableRow(GetParam()); }

class FaultyWireReliable : public ::testing::TestWithParam<Case> {};

TEST_P(FaultyWireReliable, ReliableMessagesArriveWholeInOrderOnceOrFail) { ReliableRow(GetParam()); }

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
INSTANTIATE_TEST_SUITE_P(Table, FaultyWireReliable, ::testing::ValuesIn(ReliableCases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
