// The transfers' worked cases, over two stacks on a clean wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "kiv/internal/kiv_channel.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/internal/kiv_transfer.h"
#include "kiv/kiv_pair.h"

using namespace kiv_pair;

namespace {

const uint32_t kPayload = KIV_PACKET_MAX_PAYLOAD;

struct Connected {
    StackPair pair;
    ChannelPair ch;
    explicit Connected(kiv_trans_t type) {
        EXPECT_TRUE(pair.up());
        EXPECT_EQ(Connect(pair, type, 30, &ch), 0);
        pair.wire().clearLog();
    }
    ~Connected() { Teardown(pair, &ch); }
    std::vector<WirePacket> sent(int from, bool dataOnly = true) {
        std::vector<WirePacket> out;
        for (const auto &p : pair.wire().log()) {
            if (p.from == from && (!dataOnly || (p.type & KIV_PKT_BIT_DATA))) out.push_back(p);
        }
        return out;
    }
    uint16_t clientId() { return static_cast<kiv_channel_ctx *>(ch.client)->local_channel_id; }
    uint16_t serverId() { return static_cast<kiv_channel_ctx *>(ch.server)->local_channel_id; }
    std::vector<uint8_t> data(uint16_t seq, uint32_t len, bool last) {
        return MakePacket(KIV_DEVICE_ULKA, 0, KIV_DEVICE_BREM, 0, clientId(), serverId(),
                          last ? KIV_PKT_DATA_LAST : KIV_PKT_DATA, seq, Pattern(len, seq));
    }
};

struct Expected {
    uint16_t type;
    uint32_t payload;
    uint16_t seq;
};

TEST(UnreliableTransfer, MessagesLeaveAsNumberedPacketsWithTheLastMarked) {
    struct Case {
        uint32_t length;
        std::vector<Expected> packets;
    };
    const std::vector<Case> cases = {
        {100000, {{KIV_PKT_DATA, 57320, 1}, {KIV_PKT_DATA_LAST, 42680, 2}}},
        {1, {{KIV_PKT_DATA_LAST, 1, 1}}},
        {114640, {{KIV_PKT_DATA, 57320, 1}, {KIV_PKT_DATA_LAST, 57320, 2}}},
    };
    Connected c(KIV_TRANS_UNRELIABLE);
    for (const auto &tc : cases) {
        c.pair.wire().clearLog();
        auto msg = Pattern(tc.length, tc.length);
        ASSERT_EQ(kiv_write_channel(c.ch.client, msg.data(), tc.length), (int32_t)tc.length);
        // The flow controller may still hold the tail for its next refill.
        kiv_test::WaitFor([&] { return c.sent(0).size() >= tc.packets.size(); }, 20000);
        auto got = c.sent(0);
        ASSERT_EQ(got.size(), tc.packets.size()) << tc.length;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].type, tc.packets[i].type) << tc.length << " packet " << i;
            EXPECT_EQ(got[i].payloadLen, tc.packets[i].payload) << tc.length << " packet " << i;
            EXPECT_EQ(got[i].seq, tc.packets[i].seq) << tc.length << " packet " << i;
        }
        std::vector<uint8_t> back(tc.length);
        ASSERT_EQ(kiv_read_channel(c.ch.server, back.data(), tc.length), (int32_t)tc.length);
        EXPECT_TRUE(back == msg);
    }
}

TEST(UnreliableTransfer, TenThousandByteReadsTakeOnePacketInSixParts) {
    Connected c(KIV_TRANS_UNRELIABLE);
    auto msg = Pattern(kPayload, 5);
    ASSERT_EQ(kiv_write_channel(c.ch.client, msg.data(), kPayload), (int32_t)kPayload);
    std::vector<uint8_t> all;
    std::vector<int32_t> sizes;
    uint8_t buf[10000];
    while (all.size() < msg.size()) {
        int32_t r = kiv_read_channel(c.ch.server, buf, sizeof(buf));
        ASSERT_GT(r, 0);
        sizes.push_back(r);
        all.insert(all.end(), buf, buf + r);
    }
    EXPECT_EQ(sizes, (std::vector<int32_t>{10000, 10000, 10000, 10000, 10000, 7320}));
    EXPECT_TRUE(all == msg);
}

TEST(ReliableTransfer, OnePacketMessageEndsWithAckFinNumberedBaseMinusOne) {
    Connected c(KIV_TRANS_RELIABLE);
    std::atomic<int> reads{0};
    std::thread reader([&] {
        uint8_t buf[1000];
        for (int i = 0; i < 2; i++) {
            if (kiv_read_channel(c.ch.server, buf, sizeof(buf)) == 100) reads++;
        }
    });
    auto msg = Pattern(100, 1);
    ASSERT_EQ(kiv_write_channel(c.ch.client, msg.data(), 100), 100);
    EXPECT_EQ(static_cast<kiv_channel_ctx *>(c.ch.client)->send_seq_num, 1);
    ASSERT_EQ(kiv_write_channel(c.ch.client, msg.data(), 100), 100);
    EXPECT_EQ(static_cast<kiv_channel_ctx *>(c.ch.client)->send_seq_num, 2);
    reader.join();
    EXPECT_EQ(reads.load(), 2);
    std::vector<uint16_t> fins, data, finalAcks;
    for (const auto &p : c.sent(0)) {
        if (p.type == KIV_PKT_DATA_ACK_FIN) fins.push_back(p.seq);
        if (p.type == KIV_PKT_DATA_LAST) data.push_back(p.seq);
    }
    for (const auto &p : c.sent(1)) {
        if (p.type == KIV_PKT_DATA_ACK) finalAcks.push_back(p.seq);
    }
    EXPECT_EQ(data, (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(fins, (std::vector<uint16_t>{0xFFFF, 0}));
    ASSERT_FALSE(finalAcks.empty());
    EXPECT_EQ(finalAcks.front(), 1);
}

TEST(ReliableTransfer, SilentReaderEndsAOnePacketWriteAfterTwoAckReqs) {
    Connected c(KIV_TRANS_RELIABLE);
    auto msg = Pattern(100, 1);
    // One message read first, so the base is 1: the grace wait after the last packet counts
    // from there (at base 0 the unwrapped difference is negative and grants none).
    std::thread reader([&] {
        uint8_t buf[200];
        EXPECT_EQ(kiv_read_channel(c.ch.server, buf, sizeof(buf)), 100);
    });
    ASSERT_EQ(kiv_write_channel(c.ch.client, msg.data(), 100), 100);
    reader.join();
    auto readerAcks = [&] {
        size_t n = 0;
        for (const auto &p : c.sent(1)) n += p.type == KIV_PKT_DATA_ACK;
        return n;
    };
    const size_t firstAcks = readerAcks();
    c.pair.wire().clearLog();
    int64_t start = NowMs();
    EXPECT_EQ(kiv_write_channel(c.ch.client, msg.data(), 100), KIV_RET_TIMEOUT);
    int64_t took = NowMs() - start;
    // The wait after the packet, then one after each ACK-REQ: 4 x 500 ms. On a busy machine the
    // reader may send its finish ACK of the first message twice (its pass ran out before the
    // ACK-FIN came); the late copy answers the new write's first wait, and 3 waits remain.
    const bool lateFinishAck = firstAcks + readerAcks() > 1;
    EXPECT_GE(took, lateFinishAck ? 1400 : 1900) << "finish ACKs of the first message: " << firstAcks;
    EXPECT_LT(took, 2 * 3500 + 1000);  // room for a busy machine
    std::vector<uint16_t> reqs;
    auto count = [&] {
        reqs.clear();
        for (const auto &p : c.sent(0)) {
            if (p.type == KIV_PKT_DATA_ACK_REQ) reqs.push_back(p.seq);
        }
        return reqs.size() >= 2;
    };
    // The second ACK-REQ can still be on its way to the wire when the write returns.
    kiv_test::WaitFor(count, 20000);
    count();
    EXPECT_EQ(reqs, (std::vector<uint16_t>{1, 1}));
}

TEST(ReliableTransfer, SilentReaderStopsALongWriteAtTheWindowWithTwoAckReqs) {
    Connected c(KIV_TRANS_RELIABLE);
    auto msg = Pattern(30 * kPayload, 1);
    int64_t start = NowMs();
    EXPECT_EQ(kiv_write_channel(c.ch.client, msg.data(), (uint32_t)msg.size()), KIV_RET_TIMEOUT);
    int64_t took = NowMs() - start;
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 2 * 3500 + 1000);  // room for a busy machine
    int dataPackets = 0;
    std::vector<uint16_t> reqs;
    auto count = [&] {
        dataPackets = 0;
        reqs.clear();
        for (const auto &p : c.sent(0)) {
            if (p.type == KIV_PKT_DATA) dataPackets++;
            if (p.type == KIV_PKT_DATA_ACK_REQ) reqs.push_back(p.seq);
        }
        return dataPackets >= 23 && reqs.size() >= 2;
    };
    // Data waits for the link's tokens and control packets do not, so on a busy machine the
    // last packets of the window and the ACK-REQs can still be on their way when the write
    // returns.
    kiv_test::WaitFor(count, 20000);
    count();
    std::string seen;
    for (const auto &p : c.sent(0, false)) seen += " " + std::to_string(p.type) + "/" + std::to_string(p.seq);
    EXPECT_EQ(dataPackets, 23) << "the writer's packets (type/seq):" << seen;
    EXPECT_EQ(reqs, (std::vector<uint16_t>{22, 22}));
}

// Runs a reader on the server that takes whatever the test posts into its queue.
struct Reader {
    std::thread thread;
    std::atomic<int32_t> result{1};
    std::vector<uint8_t> buf;
    Reader(kiv_channel_handle_t ch, uint32_t cap) : buf(cap) {
        thread = std::thread([this, ch] { result = kiv_read_channel(ch, buf.data(), (uint32_t)buf.size()); });
    }
    void join() { thread.join(); }
};

std::vector<uint16_t> Lost(Connected &c) {
    std::vector<uint16_t> out;
    for (const auto &p : c.sent(1)) {
        if (p.type == KIV_PKT_DATA_LOST) out.push_back(p.seq);
    }
    return out;
}

TEST(ReliableTransfer, PacketAheadOfAGapReportsTheGapAtOnce) {
    Connected c(KIV_TRANS_RELIABLE);
    Reader r(c.ch.server, 17 * kPayload);
    PostToReader(c.ch.server, c.data(0, kPayload, false));
    PostToReader(c.ch.server, c.data(1, kPayload, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Lost(c).empty());
    PostToReader(c.ch.server, c.data(3, kPayload, false));
    ASSERT_TRUE(kiv_test::WaitFor([&] { return !Lost(c).empty(); }, 250));
    EXPECT_EQ(Lost(c), (std::vector<uint16_t>{2}));
    // The message never completes: the reader gives up and resets the channel.
    r.join();
    EXPECT_EQ(r.result.load(), KIV_RET_TIMEOUT);
}

TEST(ReliableTransfer, AckReqReportsOnlyTheLossesUpToItsNumber) {
    // After each 300 ms without a packet the reader reports its losses again, up to the highest
    // number it has seen (9 among them). A try counts only when every check is read within 300 ms
    // of the packets, so that no such report can be in the log; a try too slow for that is made
    // again on a new channel pair.
    const auto silence = std::chrono::milliseconds(300);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int tries = 0;
    bool counted = false;
    while (!counted && !::testing::Test::HasFailure() && std::chrono::steady_clock::now() < deadline) {
        ++tries;
        Connected c(KIV_TRANS_RELIABLE);
        Reader r(c.ch.server, 17 * kPayload);
        for (uint16_t s : {0, 1, 2, 5, 6, 7, 8, 10}) PostToReader(c.ch.server, c.data(s, kPayload, false));
        const auto posted = std::chrono::steady_clock::now();
        EXPECT_TRUE(kiv_test::WaitFor([&] { return Lost(c).size() >= 3; }, 10000));
        const std::vector<uint16_t> gaps = Lost(c);
        c.pair.wire().clearLog();
        PostToReader(c.ch.server, MakePacket(KIV_DEVICE_ULKA, 0, KIV_DEVICE_BREM, 0, c.clientId(), c.serverId(),
                                             KIV_PKT_DATA_ACK_REQ, 5));
        EXPECT_TRUE(kiv_test::WaitFor([&] { return Lost(c).size() >= 2; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<uint16_t> answer = Lost(c);
        counted = std::chrono::steady_clock::now() - posted < silence;
        r.join();
        // The gaps go out at once, whatever comes after them.
        ASSERT_GE(gaps.size(), 3u);
        EXPECT_EQ(std::vector<uint16_t>(gaps.begin(), gaps.begin() + 3), (std::vector<uint16_t>{3, 4, 9}));
        if (counted) {
            EXPECT_EQ(gaps, (std::vector<uint16_t>{3, 4, 9}));
            EXPECT_EQ(answer, (std::vector<uint16_t>{3, 4})) << "try " << tries;
        }
    }
    EXPECT_TRUE(counted) << tries << " tries, none within " << silence.count() << " ms";
}

std::vector<uint16_t> Acks(Connected &c) {
    std::vector<uint16_t> out;
    for (const auto &p : c.sent(1)) {
        if (p.type == KIV_PKT_DATA_ACK) out.push_back(p.seq);
    }
    return out;
}

TEST(ReliableTransfer, AckReqWithNothingMissingDrawsTheNextExpectedNumber) {
    Connected c(KIV_TRANS_RELIABLE);
    Reader r(c.ch.server, 40 * kPayload);
    for (uint16_t s = 0; s <= 22; s++) PostToReader(c.ch.server, c.data(s, kPayload, false));
    ASSERT_TRUE(kiv_test::WaitFor([&] { return !Acks(c).empty() && Acks(c).back() == 17; }, 3000));
    c.pair.wire().clearLog();
    // The writer has sent up to 22 and heard nothing: the reader holds all of it.
    PostToReader(c.ch.server, MakePacket(KIV_DEVICE_ULKA, 0, KIV_DEVICE_BREM, 0, c.clientId(), c.serverId(),
                                         KIV_PKT_DATA_ACK_REQ, 22));
    ASSERT_TRUE(kiv_test::WaitFor([&] { return !Acks(c).empty(); }, 1000));
    EXPECT_EQ(Acks(c), (std::vector<uint16_t>{23}));
    // Silent spells follow; 23 to 33 were never sent, so none is reported lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(Lost(c).empty());
    r.join();
    EXPECT_EQ(r.result.load(), KIV_RET_TIMEOUT);
}

TEST(ReliableTransfer, PayloadLengthBeyondThePacketIsNeverCopied) {
    Connected c(KIV_TRANS_RELIABLE);
    Reader r(c.ch.server, 2 * kPayload);
    auto lying = c.data(0, 100, true);
    kiv_pkt_put32(lying.data(), KIV_PKT_OFF_PAYLOAD_LEN, 0xFFFFFFF0u);
    PostToReader(c.ch.server, lying);
    auto shortFull = c.data(0, 100, false);  // a packet before the end must be full
    PostToReader(c.ch.server, shortFull);
    auto good = c.data(0, 100, true);
    PostToReader(c.ch.server, good);
    r.join();
    ASSERT_EQ(r.result.load(), 100);
    EXPECT_TRUE(std::equal(r.buf.begin(), r.buf.begin() + 100, good.begin() + KIV_PACKET_HEADER_LEN));
}

TEST(UnreliableTransfer, PayloadLengthBeyondThePacketIsNeverCopied) {
    Connected c(KIV_TRANS_UNRELIABLE);
    Reader r(c.ch.server, 1000);
    auto lying = c.data(1, 100, true);
    kiv_pkt_put32(lying.data(), KIV_PKT_OFF_PAYLOAD_LEN, 57320);
    PostToReader(c.ch.server, lying);
    auto good = c.data(1, 50, true);
    PostToReader(c.ch.server, good);
    r.join();
    ASSERT_EQ(r.result.load(), 50);
    EXPECT_TRUE(std::equal(r.buf.begin(), r.buf.begin() + 50, good.begin() + KIV_PACKET_HEADER_LEN));
}

TEST(ChannelApi, ConnectBindsTheNextFreeIdAndAdvancesTheCounter) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    kiv_channel_handle_t one = nullptr, two = nullptr, other = nullptr;
    {
        KivStackScope scope(pair.a());
        ASSERT_EQ(kiv_create_channel(&one, KIV_TRANS_RELIABLE), 0);
        ASSERT_EQ(kiv_create_channel(&two, KIV_TRANS_RELIABLE), 0);
        ASSERT_EQ(kiv_create_channel(&other, KIV_TRANS_UNRELIABLE), 0);
        ASSERT_EQ(kiv_bind_channel(one, 1), 0);
        ASSERT_EQ(kiv_bind_channel(two, 2), 0);
        EXPECT_EQ(kiv_bind_channel(other, 1), KIV_RET_OCCUPIED);
        EXPECT_EQ(static_cast<kiv_channel_ctx *>(other)->local_channel_id, 0);
        EXPECT_EQ(kiv_bind_channel(one, 9), KIV_RET_ALREADY_BOUND);
        EXPECT_EQ(static_cast<kiv_channel_ctx *>(one)->local_channel_id, 1);
    }
    kiv_test::ClearLog();
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 50, &ch), 0);
    EXPECT_EQ(static_cast<kiv_channel_ctx *>(ch.client)->local_channel_id, 3);
    EXPECT_EQ(pair.a()->channel_id.load(), 4);
    EXPECT_EQ(kiv_test::CountLog("has been occupied"), 2);
    Teardown(pair, &ch);
    for (auto h : {one, two, other}) EXPECT_EQ(kiv_destroy_channel(h), 0);
}

TEST(ChannelApi, TransResultsMapToCodes) {
    const std::vector<std::pair<uint32_t, int32_t>> table = {
        {0, 0}, {1, KIV_RET_OCCUPIED}, {2, KIV_RET_ALREADY_BOUND}, {4, KIV_RET_STATE_ERR},
        {6, KIV_RET_CONN_RESET}, {7, KIV_RET_FAILED}, {9, KIV_RET_STATE_ERR}, {10, KIV_RET_FAILED},
        {14, KIV_RET_STATE_ERR}, {15, KIV_RET_FAILED}, {11, KIV_RET_FAILED}, {12, KIV_RET_FAILED},
        {13, KIV_RET_FAILED}};
    for (const auto &row : table) EXPECT_EQ(map_trans_result_to_kiv_err(row.first), row.second) << row.first;
}

TEST(ChannelApi, ArgumentsAreCheckedBeforeTheChannel) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    KivStackScope scope(pair.a());
    kiv_channel_handle_t h = nullptr;
    EXPECT_EQ(kiv_create_channel(&h, (kiv_trans_t)2), KIV_RET_PARAM_ERR);
    ASSERT_EQ(kiv_create_channel(&h, KIV_TRANS_RELIABLE), 0);
    kiv_channel_ctx *ctx = static_cast<kiv_channel_ctx *>(h);
    EXPECT_EQ(ctx->magic, KIV_CHANNEL_MAGIC);
    EXPECT_EQ(ctx->state, 0u);
    EXPECT_EQ(ctx->version, KIV_VERSION_CURRENT);
    uint8_t b[4] = {0};
    EXPECT_EQ(kiv_write_channel(h, b, 0), 0);
    EXPECT_EQ(kiv_read_channel(h, b, 0), 0);
    EXPECT_EQ(kiv_write_channel(h, b, 0x4000000), KIV_RET_PARAM_ERR);
    EXPECT_EQ(kiv_write_channel(h, b, 4), KIV_RET_NOT_READY);
    EXPECT_EQ(kiv_close_channel(h), KIV_RET_NOT_CONNECTED);
    uint32_t fake[4] = {0};
    EXPECT_EQ(kiv_destroy_channel(fake), KIV_RET_PARAM_ERR);
    EXPECT_EQ(kiv_destroy_channel(h), 0);
}

}  // namespace

namespace {

TEST(ChannelApi, ConcurrentConnectsBindDistinctIds) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    const int n = 6;
    kiv_channel_handle_t h[n] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            KivStackScope scope(pair.a());
            ASSERT_EQ(kiv_create_channel(&h[i], KIV_TRANS_UNRELIABLE), 0);
            // Nobody listens: the connect is reset, the channel stays bound.
            EXPECT_EQ(kiv_connect_channel(h[i], KIV_DEVICE_BREM, 0, 400), KIV_RET_CONN_RESET);
        });
    }
    for (auto &t : threads) t.join();
    std::set<uint16_t> ids;
    for (int i = 0; i < n; i++) ids.insert(static_cast<kiv_channel_ctx *>(h[i])->local_channel_id);
    EXPECT_EQ(ids.size(), (size_t)n);
    EXPECT_EQ(ids.count(0), 0u);
    for (int i = 0; i < n; i++) EXPECT_EQ(kiv_destroy_channel(h[i]), 0);
}

TEST(ReliableTransfer, PacketsAheadAreCachedOnceAndGivenBack) {
    Connected c(KIV_TRANS_RELIABLE);
    uint32_t baseB = StackPair::baseline(c.pair.b());
    {
        Reader r(c.ch.server, 17 * kPayload);
        PostToReader(c.ch.server, c.data(0, kPayload, false));
        // Sixteen numbers past the window are held, each once; the seventeenth is not.
        for (int twice = 0; twice < 2; twice++) {
            for (uint16_t s = 17; s <= 33; s++) PostToReader(c.ch.server, c.data(s, kPayload, false));
        }
        r.join();
        EXPECT_EQ(r.result.load(), KIV_RET_TIMEOUT);
    }
    EXPECT_EQ(static_cast<kiv_channel_ctx *>(c.ch.server)->cache_table_count, 0);
    EXPECT_TRUE(kiv_test::WaitFor([&] { return StackPair::inUse(c.pair.b()) <= baseB; }, 3000));
}

}  // namespace

namespace {

TEST(ReliableTransfer, LegacyChannelsCarryMessagesInSmallPackets) {
    Connected c(KIV_TRANS_RELIABLE);
    // As after a handshake with a peer of the older protocol.
    kiv_store(&static_cast<kiv_channel_ctx *>(c.ch.client)->version, (uint16_t)KIV_VERSION_LEGACY);
    kiv_store(&static_cast<kiv_channel_ctx *>(c.ch.server)->version, (uint16_t)KIV_VERSION_LEGACY);
    auto msg = Pattern(100000, 9);
    std::vector<uint8_t> got(msg.size());
    std::atomic<int32_t> r{0};
    std::thread reader([&] { r = kiv_read_channel(c.ch.server, got.data(), (uint32_t)got.size()); });
    EXPECT_EQ(kiv_write_channel(c.ch.client, msg.data(), (uint32_t)msg.size()), (int32_t)msg.size());
    reader.join();
    EXPECT_EQ(r.load(), (int32_t)msg.size());
    EXPECT_TRUE(got == msg);
    uint32_t most = 0;
    int packets = 0;
    for (const auto &p : c.sent(0)) {
        if (p.type == KIV_PKT_DATA || p.type == KIV_PKT_DATA_LAST) {
            most = std::max(most, p.payloadLen);
            packets++;
        }
    }
    EXPECT_EQ(most, (uint32_t)KIV_PACKET_LEGACY_MAX_PAYLOAD);
    EXPECT_GE(packets, 25);  // 100,000 bytes in 4,072-byte packets
}

}  // namespace

namespace {

TEST(ChannelApi, ChannelOfAnEarlierStartAsksNothingOfTheNewOne) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 31, &ch), 0);
    uint32_t left = 0;
    ASSERT_TRUE(pair.restart(1, &left));
    // The server's channel belongs to no table of the restarted stack: a close posted there
    // could be handled after the channel has been destroyed.
    EXPECT_EQ(kiv_close_channel(ch.server), KIV_RET_NOT_READY);
    EXPECT_EQ(kiv_destroy_channel(ch.server), 0);
    EXPECT_EQ(kiv_destroy_channel(ch.listener), 0);
    ch.server = ch.listener = nullptr;
    Teardown(pair, &ch);
}

}  // namespace
