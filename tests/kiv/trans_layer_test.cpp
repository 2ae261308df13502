// The trans layer's handshakes and its answers to packets that do not belong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "kiv/internal/kiv_channel.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/internal/kiv_transfer.h"
#include "kiv/kiv_queue.h"
#include "kiv/kiv_pair.h"

using namespace kiv_pair;

namespace {

kiv_channel_ctx *Ctx(kiv_channel_handle_t h) { return static_cast<kiv_channel_ctx *>(h); }

std::vector<WirePacket> From(StackPair &pair, int side, uint16_t type) {
    std::vector<WirePacket> out;
    for (const auto &p : pair.wire().log()) {
        if (p.from == side && p.type == type) out.push_back(p);
    }
    return out;
}

// One reliable message from the client to the server.
::testing::AssertionResult Exchange(ChannelPair &ch, uint32_t n, uint32_t seed, int32_t *written = nullptr) {
    auto msg = Pattern(n, seed);
    std::vector<uint8_t> got(n + 10);
    std::atomic<int32_t> r{0};
    std::thread reader([&] { r = kiv_read_channel(ch.server, got.data(), (uint32_t)got.size()); });
    int32_t w = kiv_write_channel(ch.client, msg.data(), n);
    reader.join();
    if (written != nullptr) *written = w;
    if (w == (int32_t)n && r.load() == (int32_t)n && std::equal(msg.begin(), msg.end(), got.begin())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "write " << w << ", read " << r.load() << " of " << n;
}

TEST(TransLayer, PacketForNoChannelDrawsResetFromNoChannel) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    pair.wire().clearLog();
    pair.wire().inject(0, MakePacket(KIV_DEVICE_BREM, 0, KIV_DEVICE_ULKA, 0, 77, 999, KIV_PKT_DATA, 1, {1, 2, 3}));
    ASSERT_TRUE(kiv_test::WaitFor([&] { return !From(pair, 0, KIV_PKT_RESET).empty(); }, 1000));
    auto resets = From(pair, 0, KIV_PKT_RESET);
    EXPECT_EQ(resets[0].srcChannel, 0xFFFF);
    EXPECT_EQ(resets[0].dstChannel, 77);
}

TEST(TransLayer, ResetIsNeverAnsweredWithReset) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    pair.wire().clearLog();
    pair.wire().inject(0, MakePacket(KIV_DEVICE_BREM, 0, KIV_DEVICE_ULKA, 0, 77, 999, KIV_PKT_RESET, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(From(pair, 0, KIV_PKT_RESET).empty());
}

TEST(TransLayer, DataForABoundChannelDrawsResetFromItsId) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    kiv_channel_handle_t h = nullptr;
    {
        KivStackScope scope(pair.a());
        ASSERT_EQ(kiv_create_channel(&h, KIV_TRANS_RELIABLE), 0);
        ASSERT_EQ(kiv_bind_channel(h, 12), 0);
    }
    pair.wire().clearLog();
    pair.wire().inject(0, MakePacket(KIV_DEVICE_BREM, 0, KIV_DEVICE_ULKA, 0, 77, 12, KIV_PKT_DATA, 1, {1}));
    ASSERT_TRUE(kiv_test::WaitFor([&] { return !From(pair, 0, KIV_PKT_RESET).empty(); }, 1000));
    EXPECT_EQ(From(pair, 0, KIV_PKT_RESET)[0].srcChannel, 12);
    EXPECT_EQ(kiv_destroy_channel(h), 0);
}

TEST(TransLayer, StrangerNamingAConnectedChannelIsResetAndChangesNothing) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 20, &ch), 0);
    uint16_t server = Ctx(ch.server)->local_channel_id;
    pair.wire().clearLog();
    // Right device, wrong channel; then a wrong device with the right channel.
    pair.wire().inject(1, MakePacket(KIV_DEVICE_ULKA, 0, KIV_DEVICE_BREM, 0, 1234, server, KIV_PKT_DATA_LAST, 0, {9}));
    pair.wire().inject(1, MakePacket(KIV_DEVICE_TOVA, 0, KIV_DEVICE_BREM, 0, Ctx(ch.client)->local_channel_id, server,
                                     KIV_PKT_CLOSE, 0));
    ASSERT_TRUE(kiv_test::WaitFor([&] { return From(pair, 1, KIV_PKT_RESET).size() >= 1; }, 1000));
    EXPECT_EQ(From(pair, 1, KIV_PKT_RESET)[0].dstChannel, 1234);
    EXPECT_EQ(kiv_load(&Ctx(ch.server)->state), (uint32_t)KIV_CHL_STATE_CONNECTED);
    EXPECT_TRUE(Exchange(ch, 70000, 4));
    Teardown(pair, &ch);
}

TEST(TransLayer, RepeatedConnectToAListenerLeavesTheConnectionAlone) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 21, &ch), 0);
    pair.wire().clearLog();
    pair.wire().inject(1, MakePacket(KIV_DEVICE_ULKA, 0, KIV_DEVICE_BREM, 0, Ctx(ch.client)->local_channel_id, 21,
                                     KIV_PKT_CONNECT_RELIABLE, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(From(pair, 1, KIV_PKT_RESET).empty());
    EXPECT_EQ(kiv_load(&Ctx(ch.client)->state), (uint32_t)KIV_CHL_STATE_CONNECTED);
    EXPECT_TRUE(Exchange(ch, 1000, 5));
    Teardown(pair, &ch);
}

TEST(TransLayer, ResetFromThePeerClosesAConnectedChannel) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 22, &ch), 0);
    std::atomic<int32_t> r{1};
    std::thread reader([&] {
        uint8_t buf[100];
        r = kiv_read_channel(ch.server, buf, sizeof(buf));
    });
    pair.wire().inject(1, MakePacket(KIV_DEVICE_ULKA, 0, KIV_DEVICE_BREM, 0, Ctx(ch.client)->local_channel_id,
                                     Ctx(ch.server)->local_channel_id, KIV_PKT_RESET, 0));
    reader.join();
    EXPECT_EQ(r.load(), KIV_RET_CLOSED);
    EXPECT_EQ(kiv_load(&Ctx(ch.server)->state), (uint32_t)KIV_CHL_STATE_DISCONNECTED);
    Teardown(pair, &ch);
}

TEST(TransLayer, CloseHandshakeEndsBothSides) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 23, &ch), 0);
    EXPECT_EQ(kiv_close_channel(ch.client), 0);
    ASSERT_TRUE(kiv_test::WaitFor(
        [&] { return kiv_load(&Ctx(ch.server)->state) == (uint32_t)KIV_CHL_STATE_DISCONNECTED; }, 2000));
    EXPECT_EQ(kiv_close_channel(ch.client), KIV_RET_CLOSED);
    uint8_t b[4];
    EXPECT_EQ(kiv_write_channel(ch.client, b, 4), KIV_RET_CLOSED);
    EXPECT_EQ(kiv_read_channel(ch.server, b, 4), KIV_RET_CLOSED);
    Teardown(pair, &ch);
}

TEST(TransLayer, ConnectToNoListenerIsReset) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    KivStackScope scope(pair.a());
    kiv_channel_handle_t h = nullptr;
    ASSERT_EQ(kiv_create_channel(&h, KIV_TRANS_RELIABLE), 0);
    EXPECT_EQ(kiv_connect_channel(h, KIV_DEVICE_BREM, 0, 300), KIV_RET_CONN_RESET);
    EXPECT_EQ(kiv_destroy_channel(h), 0);
}

TEST(TransLayer, LostLinkWakesReaderAndAcceptAndTheListenerListensAgain) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 24, &ch), 0);
    kiv_channel_handle_t listener = nullptr;
    {
        KivStackScope scope(pair.b());
        ASSERT_EQ(kiv_create_channel(&listener, KIV_TRANS_UNRELIABLE), 0);
        ASSERT_EQ(kiv_bind_channel(listener, 25), 0);
    }
    std::atomic<int32_t> readRet{1}, acceptRet{1}, writeRet{1};
    std::thread reader([&] {
        uint8_t buf[100];
        readRet = kiv_read_channel(ch.server, buf, sizeof(buf));
    });
    std::thread acceptor([&] {
        kiv_channel_handle_t out = nullptr;
        acceptRet = kiv_accept_channel(listener, &out);
    });
    ASSERT_TRUE(kiv_test::WaitFor([&] { return kiv_load(&Ctx(listener)->state) == (uint32_t)KIV_CHL_STATE_ACCEPTING; }, 2000));
    pair.wire().setSilent(true);
    auto big = Pattern(40 * KIV_PACKET_MAX_PAYLOAD, 1);
    std::thread writer([&] { writeRet = kiv_write_channel(ch.client, big.data(), (uint32_t)big.size()); });
    reader.join();
    acceptor.join();
    writer.join();
    EXPECT_EQ(readRet.load(), KIV_RET_CLOSED);
    EXPECT_EQ(acceptRet.load(), KIV_RET_FAILED);
    EXPECT_LT(writeRet.load(), 0);
    EXPECT_EQ(kiv_load(&Ctx(listener)->state), (uint32_t)KIV_CHL_STATE_ACCEPTED);
    pair.wire().setSilent(false);
    Teardown(pair, &ch);
    EXPECT_EQ(kiv_destroy_channel(listener), 0);
}

// An accept that a stop ends gives up the out channel it made and frees it, while the stop
// still walks the layer's channels to wake their users: the stop must never meet it freed.
TEST(TransLayer, AcceptEndedByAStopFreesItsChannelOutOfTheStopsWay) {
    for (int round = 0; round < 3; round++) {
        StackPair pair;
        ASSERT_TRUE(pair.up());
        kiv_channel_handle_t listener = nullptr;
        ASSERT_EQ(Listen(pair, KIV_TRANS_RELIABLE, 28, &listener), 0);
        std::atomic<int32_t> acceptRet{1};
        kiv_channel_handle_t out = nullptr;
        std::thread acceptor([&] {
            KivStackScope scope(pair.b());
            acceptRet = kiv_accept_channel(listener, &out);
        });
        kiv_channel_ctx *l = Ctx(listener);
        ASSERT_TRUE(kiv_test::WaitFor([&] { return kiv_load(&l->state) == (uint32_t)KIV_CHL_STATE_ACCEPTING; }, 5000));
        pair.down();
        acceptor.join();
        EXPECT_LT(acceptRet.load(), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(kiv_destroy_channel(listener), 0);
    }
}

TEST(TransLayer, LateAnswerDoesNotEndTheNextWait) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    KivStackScope scope(pair.a());
    kiv_channel_handle_t h = nullptr;
    ASSERT_EQ(kiv_create_channel(&h, KIV_TRANS_RELIABLE), 0);
    kiv_channel_rec *rec = kiv_rec(Ctx(h));
    // An answer to request 5 that nobody waited for any more.
    rec->answer_req.store(5);
    rec->answer_step.store(1);
    kiv_osal_sema_post(Ctx(h)->sema);
    EXPECT_EQ(kiv_trans_wait_answer(Ctx(h), 6, 1, 300), KIV_RET_TIMEOUT);
    EXPECT_EQ(kiv_destroy_channel(h), 0);
}

TEST(TransLayer, DestroyGivesQueuedPacketsBackToThePool) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    uint32_t baseB = StackPair::baseline(pair.b()), baseA = StackPair::baseline(pair.a());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_UNRELIABLE, 26, &ch), 0);
    auto msg = Pattern(5 * KIV_PACKET_MAX_PAYLOAD, 2);
    ASSERT_EQ(kiv_write_channel(ch.client, msg.data(), (uint32_t)msg.size()), (int32_t)msg.size());
    ASSERT_TRUE(kiv_test::WaitFor([&] { return StackPair::inUse(pair.b()) >= baseB + 5; }, 2000));
    // Nobody reads: the packets wait in the server's queue until it goes.
    EXPECT_EQ(kiv_destroy_channel(ch.server), 0);
    ch.server = nullptr;
    Teardown(pair, &ch);
    EXPECT_TRUE(pair.backToBaseline(baseA, baseB));
}

TEST(TransLayer, StackRestartsWithChannelsOpenAndThePoolBackToBaseline) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    uint32_t baseA = StackPair::baseline(pair.a()), baseB = StackPair::baseline(pair.b());
    ChannelPair old;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 27, &old), 0);
    std::atomic<int32_t> r{1};
    std::thread reader([&] {
        uint8_t buf[100];
        r = kiv_read_channel(old.server, buf, sizeof(buf));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.down();
    reader.join();
    EXPECT_EQ(r.load(), KIV_RET_CLOSED);
    ASSERT_TRUE(pair.up());
    EXPECT_TRUE(pair.backToBaseline(baseA, baseB));
    // The channels of the stopped stack still go cleanly.
    Teardown(pair, &old);
    // The restarted stack carries a message. A writer starved past its waits for the last
    // acknowledgement gives up and resets the channel (the reader may have it all by then):
    // that try is made again on new channels.
    ::testing::AssertionResult sent = ::testing::AssertionFailure();
    for (int attempt = 0; attempt < 3 && !sent; attempt++) {
        ChannelPair ch;
        ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 27, &ch), 0);
        int32_t w = 0;
        sent = Exchange(ch, 300000, 8, &w);
        Teardown(pair, &ch);
        if (!sent && w != KIV_RET_TIMEOUT) break;
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(pair.backToBaseline(baseA, baseB));
}

// A reader held up inside its read past the stop's wait for the channels (a busy machine can
// starve it that long) still hears that the channel is gone, instead of waiting out its own
// time-outs and reporting one. The hold-up is made by hand: the channel is marked as being
// read, as a read marks it, and the read goes on after the stop.
TEST(TransLayer, AReaderHeldUpPastTheStopHearsTheChannelIsGone) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair old;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 27, &old), 0);
    kiv_channel_ctx *server = Ctx(old.server);
    auto mark = [&](bool reading) {
        kiv_osal_mutex_lock(server->api_mutex);
        if (reading) {
            server->busy_ops |= KIV_BUSY_READING;
        } else {
            server->busy_ops &= (uint8_t)~KIV_BUSY_READING;
        }
        kiv_osal_mutex_unlock(server->api_mutex);
    };
    mark(true);
    pair.down();
    uint8_t buf[100];
    uint32_t got = 0;
    int32_t r;
    {
        KivStackScope scope(kiv_rec(server)->stack);
        r = kiv_recv_data_reliable(server, buf, sizeof(buf), &got);
    }
    mark(false);
    EXPECT_EQ(r, KIV_RET_CLOSED);
    EXPECT_EQ(got, 0u);
    ASSERT_TRUE(pair.up());
    Teardown(pair, &old);
}

// A stop whose main thread ends before it reaches the stop's link-down notice (busy with an
// earlier message, it sees the stop asked for first) still tells a reader that the channel is
// gone before it waits for the channels to go idle. Told only by the drain after that wait, a
// reader on a busy machine, where the wait is long, waited out its own time-outs and reported
// one. The main thread is held inside an earlier message by the lock it handles messages with
// and let go once the stop has asked it to end. The reader is marked by hand and the test holds
// its channel's API lock, so the stop's wait for idle channels cannot end while it reads.
TEST(TransLayer, AStopWhoseMainThreadEndsBeforeItsNoticeTellsReadersBeforeWaitingForThem) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair old;
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 27, &old), 0);
    kiv_channel_ctx *server = Ctx(old.server);
    kiv_stack *stack = kiv_rec(server)->stack;
    kiv_trans_layer_state *t = &stack->trans;
    // In the stack's own order: the channel list, then the channel.
    t->list_mutex.lock();
    kiv_osal_mutex_lock(server->api_mutex);
    server->busy_ops |= KIV_BUSY_READING;
    int32_t posted;
    {
        KivStackScope scope(stack);
        kiv_layer_msg tick;
        memset(&tick, 0, sizeof(tick));
        tick.type = KIV_TRANS_MSG_FLOW_CTRL_TICK;
        posted = send_msg_to_trans_layer(&tick, sizeof(tick));
    }
    std::thread stopper([&] {
        KivStackScope scope(stack);
        kiv_trans_layer_stop_task();
    });
    bool asked = kiv_test::WaitFor([&] { return t->main_task_state.load() != KIV_STATE_RUN; }, 30000);
    t->list_mutex.unlock();
    uint8_t buf[100];
    uint32_t got = 0;
    int32_t r;
    {
        KivStackScope scope(stack);
        r = kiv_recv_data_reliable(server, buf, sizeof(buf), &got);
    }
    server->busy_ops &= (uint8_t)~KIV_BUSY_READING;
    kiv_osal_mutex_unlock(server->api_mutex);
    stopper.join();
    EXPECT_EQ(posted, 0);
    EXPECT_TRUE(asked);
    EXPECT_EQ(r, KIV_RET_CLOSED);
    EXPECT_EQ(got, 0u);
    pair.down();
    ASSERT_TRUE(pair.up());
    Teardown(pair, &old);
}

// A destroy whose removal the main thread cannot answer in time (a starved machine) still
// frees the channel and says so: it takes the channel out of the list under the lock the main
// thread handles its messages with, and the late request then finds no such channel. The main
// thread is held by taking that lock for longer than all the destroy's waits; a channel kept
// would be reported by LeakSanitizer, one freed while the main thread used it by the address
// or thread sanitizer.
TEST(TransLayer, ADestroyTheMainThreadCannotAnswerInTimeStillFreesTheChannel) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    uint32_t baseA = StackPair::baseline(pair.a()), baseB = StackPair::baseline(pair.b());
    kiv_channel_handle_t h = nullptr;
    {
        KivStackScope scope(pair.a());
        ASSERT_EQ(kiv_create_channel(&h, KIV_TRANS_RELIABLE), 0);
        ASSERT_EQ(kiv_bind_channel(h, 31), 0);
    }
    kiv_trans_layer_state *t = &kiv_rec(Ctx(h))->stack->trans;
    std::atomic<int32_t> destroyed{1};
    t->list_mutex.lock();
    std::thread destroyer([&] { destroyed = kiv_destroy_channel(h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    t->list_mutex.unlock();
    destroyer.join();
    EXPECT_EQ(destroyed.load(), 0);
    {
        std::lock_guard<std::mutex> hold(t->list_mutex);
        for (kiv_channel_ctx *c = t->channel_list; c != nullptr; c = c->next) EXPECT_NE(c, Ctx(h));
    }
    // The late request and its answer leave the stack working: the id is free again and a
    // connection over it carries a message.
    ChannelPair ch;
    {
        KivStackScope scope(pair.a());
        kiv_channel_handle_t again = nullptr;
        ASSERT_EQ(kiv_create_channel(&again, KIV_TRANS_RELIABLE), 0);
        EXPECT_EQ(kiv_bind_channel(again, 31), 0);
        EXPECT_EQ(kiv_destroy_channel(again), 0);
    }
    ASSERT_EQ(Connect(pair, KIV_TRANS_RELIABLE, 31, &ch), 0);
    EXPECT_TRUE(Exchange(ch, 5000, 31));
    Teardown(pair, &ch);
    EXPECT_TRUE(pair.backToBaseline(baseA, baseB)) << StackPair::inUse(pair.a()) << " " << StackPair::inUse(pair.b());
}

}  // namespace

namespace {

TEST(FlowReports, PeerCountRisesWithAFullQueueAndFallsWhenItDrains) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_UNRELIABLE, 28, &ch), 0);
    uint8_t one = 7;
    for (int i = 0; i < 30; i++) ASSERT_EQ(kiv_write_channel(ch.client, &one, 1), 1);
    kiv_channel_ctx *client = Ctx(ch.client);
    ASSERT_TRUE(kiv_test::WaitFor([&] { return kiv_load(&client->peer_flow_count) >= 21; }, 2000));
    uint8_t buf[16];
    for (int i = 0; i < 30; i++) ASSERT_EQ(kiv_read_channel(ch.server, buf, sizeof(buf)), 1);
    // Below the threshold the peer hears it once, so its count is not stuck at the last high one.
    EXPECT_TRUE(kiv_test::WaitFor([&] { return kiv_load(&client->peer_flow_count) < 21; }, 2000));
    Teardown(pair, &ch);
}

TEST(FlowReports, CongestedPeerSlowsTheWriter) {
    // B's own congestion reports (not congested) would overwrite the one injected here.
    WireFaults faults;
    faults.dropIf = [](const WirePacket &p) { return p.from == 1 && p.type == KIV_PKT_CONGESTION; };
    StackPair pair(faults);
    ASSERT_TRUE(pair.up());
    ChannelPair ch;
    ASSERT_EQ(Connect(pair, KIV_TRANS_UNRELIABLE, 29, &ch), 0);
    std::vector<uint8_t> onset = {0, 1, 0, 0, 0, 0, 0};
    pair.wire().inject(0, MakePacket(KIV_DEVICE_BREM, 0, KIV_DEVICE_ULKA, 0, Ctx(ch.server)->local_channel_id,
                                     Ctx(ch.client)->local_channel_id, KIV_PKT_CONGESTION, 0, onset));
    ASSERT_TRUE(kiv_test::WaitFor([&] { return kiv_load(&Ctx(ch.client)->peer_congestion) == 1; }, 1000));
    // Ten single-packet messages wait 11 to 20 ms each before their packet.
    uint8_t one = 1;
    int64_t start = NowMs();
    for (int i = 0; i < 10; i++) ASSERT_EQ(kiv_write_channel(ch.client, &one, 1), 1);
    EXPECT_GE(NowMs() - start, 155);
    EXPECT_EQ(Ctx(ch.client)->pacing_count, 10);
    Teardown(pair, &ch);
}

}  // namespace
