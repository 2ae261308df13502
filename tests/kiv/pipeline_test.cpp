// Pipelines between a server on one stack and a client on the other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiv/kiv_pipeline.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/kiv_pair.h"

using namespace kiv_pair;
using namespace KRO::ULKA;

namespace {

TEST(KivPipeline, ChannelCodesTranslate) {
    // The last four rows have no pipeline code of their own, a positive number among them, and
    // must fall back to the unknown error.
    const std::vector<std::pair<int, KIV::KivErrCode>> table = {
        {0, KIV::KIV_PASSED},          {-10001, KIV::KIV_FAILED},       {-10002, KIV::KIV_CRC},
        {-10003, KIV::KIV_PARM},       {-10004, KIV::KIV_NOMEM},        {-10005, KIV::KIV_NOTREADY},
        {-10006, KIV::KIV_SEND},       {-10007, KIV::KIV_RECV},         {-10008, KIV::KIV_TIMEOUT},
        {-10009, KIV::KIV_RESBUSY},    {-10010, KIV::KIV_RESOCCUPIED},  {-10011, KIV::KIV_CONNECTIONCLOSE},
        {-10100, KIV::KIV_NOTIMPLEMENT}, {-10013, KIV::KIV_UNKNOWN_ERR}, {-10017, KIV::KIV_UNKNOWN_ERR},
        {-10019, KIV::KIV_UNKNOWN_ERR}, {5, KIV::KIV_UNKNOWN_ERR}};
    for (const auto &row : table) EXPECT_EQ(KIV::getKivErrCode(row.first), row.second) << row.first;
}

// A pipeline built directly, without connect or accept, has no channel to use. Both transfers must
// fail with a code, while the id and type given to the constructor stay readable.
TEST(KivPipeline, WithoutAChannelNothingIsSent) {
    KivPipeline p(3, KIV::RELIABLE);
    uint8_t b[4] = {0};
    uint32_t n = 99;
    EXPECT_EQ(p.sendData({b, 4}, &n), KIV::KIV_UNKNOWN_ERR);
    EXPECT_EQ(p.recvData({b, 4}, &n), KIV::KIV_UNKNOWN_ERR);
    EXPECT_EQ(p.getId(), 3);
    EXPECT_EQ(p.getType(), KIV::RELIABLE);
}

TEST(KivPipeline, CallbackFormsAnswerNotImplementedOnce) {
    KivClient client(KIV::SLOT_1);
    // A plain int is enough: the callbacks run inside the calls themselves, on this thread, so the
    // count is final when they return.
    int calls = 0;
    client.connect(
        5, KIV::RELIABLE,
        [](KIV::KivErrCode code, KivPipeline *p, void *user) {
            EXPECT_EQ(code, KIV::KIV_NOTIMPLEMENT);
            EXPECT_EQ(p, nullptr);
            (*static_cast<int *>(user))++;
        },
        &calls);
    client.disconnect(
        5, [](KIV::KivErrCode code, void *user) {
            EXPECT_EQ(code, KIV::KIV_NOTIMPLEMENT);
            (*static_cast<int *>(user))++;
        },
        &calls);
    EXPECT_EQ(calls, 2);
    // No pipeline operation ran: the stack was neither started nor stopped.
    EXPECT_EQ(KivPipelineManagerBase::kivObjectCnt.load(), 0);
}

TEST(KivPipeline, MegabyteBothWaysBetweenServerAndClient) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    // Taken before either manager exists, so the check at the end covers all that the managers and
    // their pipelines use.
    uint32_t baseA = StackPair::baseline(pair.a()), baseB = StackPair::baseline(pair.b());
    {
        KivServer *server = nullptr;
        {
            // The scope selects the stack that pipeline calls act on. The server is made under B,
            // and each later use of it, on whichever thread, opens a scope on B again.
            KivStackScope scope(pair.b());
            server = new KivServer();
        }
        KivStackScope scope(pair.a());
        // Declared after the scope, so it is destroyed first, while A is still the current stack.
        KivClient client(KIV::SLOT_0);
        KivPipeline *accepted = nullptr;
        std::atomic<int> acceptCode{-1};
        // The accept blocks until a client connects, so it needs its own thread. The pointer it
        // fills is read only after the join.
        std::thread acceptor([&] {
            KivStackScope inB(pair.b());
            acceptCode = server->accept(60, KIV::RELIABLE, accepted);
        });
        // Gives the accept time to start listening, so the first connect try finds a listener.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        KivPipeline *pipe = nullptr;
        ASSERT_EQ(client.connect(60, KIV::RELIABLE, pipe), KIV::KIV_PASSED);
        acceptor.join();
        ASSERT_EQ(acceptCode.load(), KIV::KIV_PASSED);
        EXPECT_EQ(pipe->getType(), KIV::RELIABLE);
        // Checks that the pipeline's type reached the channel underneath, not just the pipeline
        // object.
        EXPECT_EQ(static_cast<kiv_channel_ctx *>(pipe->channelHandle)->trans_type, (uint32_t)KIV_TRANS_RELIABLE);
        // The server's and the client's pipelines of one id are apart.
        KivPipeline *again = nullptr;
        {
            KivStackScope inB(pair.b());
            // Id 60 is taken on the server by the accepted pipeline, so a second accept is refused
            // at once, although the client's use of the same number did no harm.
            EXPECT_EQ(server->accept(60, KIV::RELIABLE, again), KIV::KIV_RESOCCUPIED);
        }
        // Different seeds make the two directions differ, so a side that got its own data back
        // would fail the comparison.
        auto up = Pattern(1 << 20, 1), down = Pattern(1 << 20, 2);
        std::vector<uint8_t> gotUp(up.size()), gotDown(down.size());
        uint32_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
        // This side reads then writes while the main thread writes then reads, so each reliable
        // send has a reader at the far end.
        std::thread peer([&] {
            KivStackScope inB(pair.b());
            EXPECT_EQ(accepted->recvData({gotUp.data(), (uint32_t)gotUp.size()}, &n1), KIV::KIV_PASSED);
            EXPECT_EQ(accepted->sendData({down.data(), (uint32_t)down.size()}, &n2), KIV::KIV_PASSED);
        });
        EXPECT_EQ(pipe->sendData({up.data(), (uint32_t)up.size()}, &n3), KIV::KIV_PASSED);
        EXPECT_EQ(pipe->recvData({gotDown.data(), (uint32_t)gotDown.size()}, &n4), KIV::KIV_PASSED);
        peer.join();
        EXPECT_EQ(n1, up.size());
        EXPECT_EQ(n4, down.size());
        EXPECT_TRUE(gotUp == up);
        EXPECT_TRUE(gotDown == down);
        EXPECT_EQ(client.disconnect(60), KIV::KIV_PASSED);
        // The first disconnect removed the pipeline, so the id is now unknown to the client.
        EXPECT_EQ(client.disconnect(60), KIV::KIV_PARM);
        {
            KivStackScope inB(pair.b());
            // The client has already disconnected, so this result is left unchecked; the refusal
            // of the second close shows that the first one released the id.
            server->close(60);
            EXPECT_EQ(server->close(60), KIV::KIV_PARM);
            delete server;
        }
    }
    // Checked only after the block has destroyed the client and the server.
    EXPECT_TRUE(pair.backToBaseline(baseA, baseB));
}

TEST(KivPipeline, ConnectToAnAbsentPipelineGivesUpAfterTenTries) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    KivStackScope scope(pair.a());
    KivClient client(KIV::SLOT_0);
    KivPipeline *pipe = nullptr;
    testing::internal::CaptureStdout();
    int64_t start = NowMs();
    // Nothing listens on B: each try is reset at once.
    EXPECT_EQ(client.connect(61, KIV::UNRELIABLE, pipe), KIV::KIV_UNKNOWN_ERR);
    // Ten tries have nine gaps between them, so at least 9000 ms means about a second from one try
    // to the next.
    EXPECT_GE(NowMs() - start, 9000);
    // A failed connect still hands back a pipeline object, but one without a channel.
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->channelHandle, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    size_t tries = 0;
    // The tries are counted by the line each one prints, so a change to that text breaks this
    // test.
    for (size_t at = out.find("Trying to connect pipeline slot : 0, channel_id : 61"); at != std::string::npos;
         at = out.find("Trying to connect pipeline slot : 0, channel_id : 61", at + 1))
        tries++;
    EXPECT_EQ(tries, 10u);
    // The failed connect left nothing under this id to disconnect.
    EXPECT_EQ(client.disconnect(61), KIV::KIV_PARM);
}

}  // namespace

namespace {

TEST(KivPipeline, ServerAcceptsAgainOnAnIdItClosed) {
    StackPair pair;
    ASSERT_TRUE(pair.up());
    KivServer *server = nullptr;
    {
        KivStackScope scope(pair.b());
        server = new KivServer();
    }
    KivStackScope scope(pair.a());
    // One client and one server last through both rounds, so the second round shows that each can
    // use id 62 again after giving it up.
    KivClient client(KIV::SLOT_0);
    for (int round = 0; round < 2; round++) {
        KivPipeline *accepted = nullptr;
        std::atomic<int> code{-1};
        std::thread acceptor([&] {
            KivStackScope inB(pair.b());
            code = server->accept(62, KIV::UNRELIABLE, accepted);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        KivPipeline *pipe = nullptr;
        ASSERT_EQ(client.connect(62, KIV::UNRELIABLE, pipe), KIV::KIV_PASSED) << round;
        acceptor.join();
        ASSERT_EQ(code.load(), KIV::KIV_PASSED) << round;
        // The read offers 8 bytes but must return with the 3 that were sent: an unreliable read
        // ends with the message, not with a full buffer.
        uint8_t b[3] = {1, 2, 3}, got[8];
        uint32_t n = 0;
        ASSERT_EQ(pipe->sendData({b, 3}, &n), KIV::KIV_PASSED);
        {
            KivStackScope inB(pair.b());
            EXPECT_EQ(accepted->recvData({got, sizeof(got)}, &n), KIV::KIV_PASSED);
            EXPECT_EQ(n, 3u);
            EXPECT_EQ(server->close(62), KIV::KIV_PASSED);
        }
        // The server closed first, so the outcome here may vary and is not checked; the call is
        // still needed to free the id for the next round.
        client.disconnect(62);
    }
    // The server belongs to B, so B is made current again before it is deleted.
    KivStackScope inB(pair.b());
    delete server;
}

}  // namespace
