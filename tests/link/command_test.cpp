/*
 * Exercises the command layer of the link engine from both ends: a test sends through the
 * UlkaCommand calls, then compares what the peers on the two serial lines recorded with what the
 * callbacks and the log report. Replies come from a responder set on a peer, from an answer to a
 * recorded frame, or from raw bytes written to the line. Handlers and callbacks run on engine
 * tasks, so results reach the test body through atomics or recorders that it polls with a
 * deadline. Handler arrays are static because the engine keeps a pointer to them after
 * registration.
 */
#include "link/internal/command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "link/engine.h"
#include "link/internal/protocol_sdk.h"
#include "link/usb_fake.h"
#include "support/cmd_info.h"

using namespace ulka_test;

namespace {

// The peers fc and acm and the running linker that the tests use come from EngineTest; this class
// only gives the tests a suite of their own.
class Command : public EngineTest {};

// Payload for requests that declare a length of 1, so the engine has exactly one byte to read.
const uint8_t kOne[1] = {0x01};

}  // namespace

// Pins the helper encoders to fixed bytes first, because later tests inject their frames and would
// otherwise judge the engine by a wrong frame.
TEST(PeerWire, EncodersMatchTheWorkedFrames) {
    // The second byte is the total length, 0x13 = 19 bytes including the checksums. Session 2
    // stands in the fourth byte, and sequence 1 follows the zero bytes as 01 00, low byte first.
    EXPECT_EQ(SdkRequest(2, 1, 0x01, 0x00, {0x01}),
              (std::vector<uint8_t>{0xaa, 0x13, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0xee, 0x01, 0x00,
                                    0x01, 0xc6, 0x40, 0x09, 0x22}));
    // Same session and sequence as the request, but the fourth byte is 0x22: session 2 with 0x20
    // added for an acknowledgement. There are no command bytes in this form, so a receiver has to
    // recall which request it belongs to.
    EXPECT_EQ(SdkAck(2, 1, {0x02, 0x00}), (std::vector<uint8_t>{0xaa, 0x12, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x01,
                                                                0x00, 0x2d, 0xbc, 0x02, 0x00, 0x7e, 0x90, 0xad, 0xfe}));
    // Here the length 0x0e = 14 again covers the whole frame, and the addresses follow as 0x2a
    // (42, the sender) and 0x01 (the receiver). Unlike the other protocol's acknowledgement, this
    // frame format has room for the command set and id.
    EXPECT_EQ(
        V1Frame(false, 2, 42, 1, 1, 0x01, 0x00, {0x01}),
        (std::vector<uint8_t>{0x55, 0x0e, 0x04, 0x66, 0x2a, 0x01, 0x01, 0x00, 0x40, 0x01, 0x00, 0x01, 0xbb, 0x07}));
}

// The part of the address above the low byte selects the link, so 0x00FF goes to the flight
// controller line and 0x01AB to USB ACM. The two failures differ: 0x1234 matches no route, while
// 0x0200 has a route but no ordinary channel behind it. Each leaves its own log line.
TEST_F(Command, RouteAddressPicksTheLink) {
    struct Case {
        uint32_t addr;
        E_UlkaStat stat;
        uint32_t channel;
    };
    for (const Case &c :
         {Case{0x00FF, ULKA_STAT_OK, FC_UART_CHANNEL_ID}, Case{0x01AB, ULKA_STAT_OK, USB_ACM_CHANNEL_ID},
          Case{0x1234, ULKA_STAT_ERR, 0}, Case{0x0200, ULKA_STAT_ERR, 0}}) {
        T_CmdInfo info = Request(c.addr, 0x01, 0x00, 1);
        // Without a wanted acknowledgement the send occupies neither a wait slot nor a session, so
        // the cases cannot influence one another.
        info.needAck = 0;
        EXPECT_EQ(UlkaCommand_Send(&info, kOne), c.stat) << std::hex << c.addr;
        if (c.stat == ULKA_STAT_OK) {
            // A successful send writes the chosen channel back into the caller's descriptor. The 0
            // in the failing cases is a filler and is not compared.
            EXPECT_EQ(info.channelId, c.channel);
        }
    }
    EXPECT_TRUE(fc->WaitCount(1, 2000));
    EXPECT_TRUE(acm->WaitCount(1, 2000));
    EXPECT_GE(CountLog("can't get channel id"), 1);
    EXPECT_GE(CountLog("can't get channel item"), 1);
}

TEST_F(Command, DescriptorWithoutProtocolGoesOutAsTheChannelsFrame) {
    T_CmdInfo info = Request(0, 0x01, 0x00, 1);
    info.needAck = 0;
    // Clears the protocol type, so that the frame format has to come from the channel the address
    // leads to and not from the caller.
    info.protoType = static_cast<E_ProtocolType>(0);
    ASSERT_EQ(UlkaCommand_Send(&info, kOne), ULKA_STAT_OK);
    EXPECT_EQ(info.channelId, static_cast<uint32_t>(FC_UART_CHANNEL_ID));
    // The first frame on a fresh channel gets sequence 1, and the number is handed back through
    // the descriptor.
    EXPECT_EQ(info.seqNum, 1);
    ASSERT_TRUE(fc->WaitCount(1, 2000));
    PeerFrame f = fc->Frames()[0];
    EXPECT_EQ(f.seq, 1);
    // Session 0 marks a request that expects no acknowledgement; requests that do expect one get a
    // session from 2 upwards.
    EXPECT_EQ(f.session, 0);
    EXPECT_EQ(f.cmdSet, 0x01);
    EXPECT_EQ(f.data, std::vector<uint8_t>{0x01});
}

// With a 500 ms period and 2 retries the tries go out at about 0, 500 and 1000 ms, and the
// time-out is reported at about 1500 ms. That makes three frames and a single callback.
TEST_F(Command, UnansweredRequestIsResentWithItsSequenceAndSessionThenTimesOutOnce) {
    Recorder rec;
    T_CmdInfo info = Request(0, 0x01, 0x00, 1);
    int64_t start = NowMs();
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &rec, 500, 2);
    ASSERT_TRUE(rec.WaitCount(1, 4000));
    // Waits longer than one more 500 ms period, so a fourth transmission or a second callback
    // would show up before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::vector<PeerFrame> frames = fc->Frames();
    ASSERT_EQ(frames.size(), 3u);
    for (const PeerFrame &f : frames) {
        // Every copy repeats sequence and session, which is what lets an answer to any of the
        // tries complete the one waiting request.
        EXPECT_EQ(f.seq, frames[0].seq);
        EXPECT_EQ(f.session, frames[0].session);
        EXPECT_GE(f.session, 2);
    }
    // A peer that reads late stamps two tries close together, but no try arrives before it was
    // due: the n-th no sooner than n periods after the send (a few ms of stamping jitter).
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GE(frames[i].atMs - start, 500 * (int64_t)i - 20);
        EXPECT_LE(frames[i].atMs - frames[i - 1].atMs, 2 * (500 + 60) + 1000);  // room for a busy machine
    }
    std::vector<Completion> calls = rec.All();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stat, ULKA_STAT_ERR_TIMEOUT);
    // Three periods of 500 ms, less 10 ms for clock rounding. The upper bound works out at 2 *
    // 1600 + 1000 = 4200 ms.
    EXPECT_GE(calls[0].atMs - start, 1490);
    EXPECT_LE(calls[0].atMs - start, 2 * (1500 + 100) + 1000);
    // No answer arrived, so the engine builds the reported descriptor from the request: it is
    // typed as an acknowledgement, sender and receiver change places, the length is 0 and the
    // sequence is kept. A callback can therefore treat a time-out like an empty answer.
    EXPECT_EQ(calls[0].info.packetType, ULKA_COMMAND_PACKET_TYPE_ACK);
    EXPECT_EQ(calls[0].info.sender, 3);
    EXPECT_EQ(calls[0].info.receiver, ULKA_COMMAND_PC_DEVICE_ID);
    EXPECT_EQ(calls[0].info.dataLen, 0u);
    EXPECT_EQ(calls[0].info.seqNum, frames[0].seq);
    // The last number is the count of retries left before the resend, so it runs 2, 1, and the
    // final line reports the error with none left.
    EXPECT_EQ(CountLog("Command async send retry:0 2"), 1);
    EXPECT_EQ(CountLog("Command async send retry:0 1"), 1);
    EXPECT_EQ(CountLog("Command async send error 0"), 1);
}

TEST_F(Command, AcknowledgementDuringTheSecondTryEndsTheResends) {
    Recorder rec;
    fc->SetResponder([](const PeerFrame &f) -> std::optional<std::vector<uint8_t>> {
        // Static so that the count survives between calls of the responder: the first frame gets
        // no answer, the second, sent after about 500 ms, is acknowledged.
        static int seen = 0;
        (void)f;
        if (++seen == 2) return std::vector<uint8_t>{0x02, 0x00};
        return std::nullopt;
    });
    T_CmdInfo info = Request(0, 0x01, 0x00, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &rec, 500, 2);
    ASSERT_TRUE(rec.WaitCount(1, 3000));
    // The answer comes no earlier than 500 ms after the send, so 1200 ms more passes both the
    // third try due at 1000 ms and the time-out due at 1500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(fc->Count(), 2u);
    std::vector<Completion> calls = rec.All();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stat, ULKA_STAT_OK);
    // The flight controller's acknowledgement carries no command set or id on the wire, so these
    // values have to be restored from the request that was waiting.
    EXPECT_EQ(calls[0].info.cmdSet, 0x01);
    EXPECT_EQ(calls[0].info.cmdId, 0x00);
    EXPECT_EQ(calls[0].info.channelId, static_cast<uint32_t>(FC_UART_CHANNEL_ID));
    EXPECT_EQ(calls[0].data, (std::vector<uint8_t>{0x02, 0x00}));
}

// The answer is given by hand at 700 ms, between the second try at 500 ms and the third at 1000
// ms. The check at 1600 ms then lies beyond both the cancelled try and the 1500 ms time-out.
TEST_F(Command, AcknowledgementAfterSevenHundredMillisecondsCompletesOnceWithoutAnotherResend) {
    Recorder rec;
    T_CmdInfo info = Request(0, 0x01, 0x00, 1);
    int64_t start = NowMs();
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &rec, 500, 2);
    ASSERT_TRUE(fc->WaitCount(2, 1500));
    // Sleeps for what is left of the 700 ms, measured from the send and not from here, so the time
    // spent waiting for the second frame does not shift the answer. A negative remainder returns
    // at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(700 - (NowMs() - start)));
    fc->Answer(fc->Frames()[1], {0x00, 0x07});
    ASSERT_TRUE(rec.WaitCount(1, 1000));
    // Past the moment of the third try and of the time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600 - (NowMs() - start)));
    EXPECT_EQ(fc->Count(), 2u);
    std::vector<Completion> calls = rec.All();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stat, ULKA_STAT_OK);
    EXPECT_EQ(calls[0].data, (std::vector<uint8_t>{0x00, 0x07}));
    // This line would be logged just before the third try; its absence shows that the try was
    // cancelled and not merely late.
    EXPECT_EQ(CountLog("Command async send retry:0 1"), 0);
}

// The time-out at 100 ms frees the wait slot, so the answer that comes afterwards finds no request
// to complete and must not trigger the callback again.
TEST_F(Command, LateAcknowledgementAfterTheTimeOutIsDropped) {
    Recorder rec;
    T_CmdInfo info = Request(0x100, 0x49, 0x30, 1, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &rec, 100, 0);
    ASSERT_TRUE(rec.WaitCount(1, 2000));
    // The request can reach the peer's record later than the time-out reaches the callback, hence
    // a wait of its own before the frame is read.
    ASSERT_TRUE(acm->WaitCount(1, 5000));
    acm->Answer(acm->Frames()[0], {0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.All()[0].stat, ULKA_STAT_ERR_TIMEOUT);
}

// Sequence numbers are counted per channel, so two links can have the same number in flight.
// Matching on sequence and command alone would complete the wrong request; the channel has to
// agree as well.
TEST_F(Command, AcknowledgementOnTheOtherLinkDoesNotCompleteARequest) {
    Recorder rec;
    T_CmdInfo info = Request(0, 0x01, 0x00, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &rec, 1000, 0);
    // The stray acknowledgement below is hard-coded to sequence 1, so it tests the channel check
    // only if the request really received that number.
    ASSERT_EQ(info.seqNum, 1);
    ASSERT_TRUE(fc->WaitCount(1, 1000));
    // The USB ACM link numbers its own frames from 1 too.
    acm->WriteRaw(V1Frame(true, 0, 3, 42, 1, 0x01, 0x00, {0x00}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rec.Count(), 0u);
    fc->Answer(fc->Frames()[0], {0x05});
    ASSERT_TRUE(rec.WaitCount(1, 1000));
    // Runs past the request's 1000 ms time-out, which would report a second completion if the
    // answer had not freed the slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<Completion> calls = rec.All();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stat, ULKA_STAT_OK);
    EXPECT_EQ(calls[0].info.channelId, static_cast<uint32_t>(FC_UART_CHANNEL_ID));
}

// A synchronous send blocks the caller until the acknowledgement arrives, then copies its
// descriptor and payload into the caller's buffers.
TEST_F(Command, SynchronousSendReturnsTheAcknowledgement) {
    fc->SetResponder([](const PeerFrame &) {
        return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0x00, 0x01, 0x02});
    });
    T_CmdInfo info = Request(0, 0x00, 0x01, 1);
    T_CmdInfo ack = {};
    uint8_t ackData[1024] = {};
    const int64_t start = NowMs();
    ASSERT_EQ(UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, ackData, 333, 3), ULKA_STAT_OK);
    EXPECT_EQ(ack.packetType, ULKA_COMMAND_PACKET_TYPE_ACK);
    EXPECT_EQ(ack.cmdSet, 0x00);
    EXPECT_EQ(ack.cmdId, 0x01);
    EXPECT_EQ(ack.dataLen, 3u);
    EXPECT_EQ(std::vector<uint8_t>(ackData, ackData + 3), (std::vector<uint8_t>{0x00, 0x01, 0x02}));
    // One request. The peer answers at once, but on a busy machine the answer can come back
    // after a 333 ms try ran out: any further copy is a resend of the same request, when due.
    const auto frames = fc->Frames();
    ASSERT_GE(frames.size(), 1u);
    // Three retries would permit four copies. Allowing no more than three means an answer that
    // needed the last retry still fails the test.
    EXPECT_LE(frames.size(), 3u);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].seq, frames[0].seq);
        EXPECT_GE(frames[i].atMs - start, 333 * (int64_t)i - 20);
    }
}

// Two retries of 100 ms make three tries, so the call may not return before about 300 ms; 290
// leaves 10 ms for rounding. The peer must end up with exactly those three copies.
TEST_F(Command, SynchronousSendTimesOutAfterItsRetries) {
    T_CmdInfo info = Request(0x100, 0x02, 0x01, 1, 1);
    T_CmdInfo ack = {};
    uint8_t ackData[1024];
    int64_t start = NowMs();
    EXPECT_EQ(UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, ackData, 100, 2),
              ULKA_STAT_ERR_TIMEOUT);
    EXPECT_GE(NowMs() - start, 290);
    // The last try may still be on its way to the peer.
    EXPECT_TRUE(acm->WaitCount(3, 5000));
    EXPECT_EQ(acm->Count(), 3u);
    EXPECT_EQ(CountLog("sendSync callback timeout"), 1);
}

// Each refusal is found before anything is written. An asynchronous send reports it through the
// callback on the calling thread, before the call returns, so the counts can be checked without
// waiting.
TEST_F(Command, RefusedArgumentsAreReportedAtOnce) {
    Recorder rec;
    T_CmdInfo noAck = Request(0, 0x01, 0x00, 1);
    // Waiting for an acknowledgement that the request does not ask for is a contradiction, so a
    // callback combined with needAck 0 is a parameter error.
    noAck.needAck = 0;
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &noAck, kOne, Recorder::Callback, &rec, 500, 2);
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.All()[0].stat, ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(rec.All()[0].thread, std::this_thread::get_id());
    // The caller's own descriptor, never routed: no channel, no sequence number.
    EXPECT_EQ(rec.All()[0].info.packetType, ULKA_COMMAND_PACKET_TYPE_REQUEST);
    EXPECT_EQ(rec.All()[0].info.needAck, 0);
    EXPECT_EQ(rec.All()[0].info.cmdSet, 0x01);
    EXPECT_EQ(rec.All()[0].info.sender, ULKA_COMMAND_PC_DEVICE_ID);
    EXPECT_EQ(rec.All()[0].info.channelId, 0u);
    EXPECT_EQ(rec.All()[0].info.seqNum, 0);
    EXPECT_EQ(CountLog("UlkaCommand_SendAsync param error"), 1);

    // One byte above the 1024-byte payload limit, the smallest size that is out of range.
    std::vector<uint8_t> big(1025, 0);
    T_CmdInfo tooBig = Request(0x100, 0x01, 0x00, 1025, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &tooBig, big.data(), Recorder::Callback, &rec, 500, 2);
    ASSERT_EQ(rec.Count(), 2u);
    EXPECT_EQ(rec.All()[1].stat, ULKA_STAT_ERR_OUT_OF_RANGE);

    // The arguments are valid here, but the address has no route, so the plain error is reported
    // instead of a parameter error.
    T_CmdInfo nowhere = Request(0x1234, 0x01, 0x00, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &nowhere, kOne, Recorder::Callback, &rec, 500, 2);
    ASSERT_EQ(rec.Count(), 3u);
    EXPECT_EQ(rec.All()[2].stat, ULKA_STAT_ERR);

    T_CmdInfo ack = {};
    uint8_t ackData[1024];
    T_CmdInfo info = Request(0, 0x01, 0x00, 1);
    // A period of zero would leave no time for an answer, and the null descriptor in the next call
    // would leave nowhere to store it; both are parameter errors.
    EXPECT_EQ(UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, ackData, 0, 2), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, nullptr, ackData, 10, 2),
              ULKA_STAT_ERR_PARAM);
    // Gives a frame that slipped out in spite of the refusal time to reach a peer before the
    // counts are compared with zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fc->Count(), 0u);
    EXPECT_EQ(acm->Count(), 0u);
}

// With no callback there is nobody to tell about the outcome, so the request is sent once and the
// 3 retries are ignored. 300 ms covers all four periods of 50 ms in which resends would have
// appeared.
TEST_F(Command, AsyncSendWithoutCallbackGoesOutOnceAndHoldsNoSlot) {
    T_CmdInfo info = Request(0x100, 0x01, 0x00, 1, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, nullptr, nullptr, 50, 3);
    ASSERT_TRUE(acm->WaitCount(1, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(acm->Count(), 1u);
    for (const T_CmdWaitAckItem &item : UlkaCommand_GetInstance()->waitAckItem) EXPECT_FALSE(item.isValid);
}

// The engine holds at most 32 waiting requests. The 33rd is refused before it is written, so the
// peer cannot receive a request whose answer nobody could match.
TEST_F(Command, ThirtyTwoWaitsAndTheNextIsRefusedUnsent) {
    Recorder rec;
    std::vector<T_CmdInfo> infos(33);
    for (int i = 0; i < 32; ++i) {
        infos[i] = Request(0x100, 0x02, static_cast<uint8_t>(i), 1, 1);
        // The 3000 ms period with no retries keeps all 32 slots taken while the next request is
        // tried.
        UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &infos[i], kOne, Recorder::Callback, &rec, 3000, 0);
    }
    ASSERT_TRUE(acm->WaitCount(32, 2000));
    EXPECT_EQ(rec.Count(), 0u);
    infos[32] = Request(0x100, 0x02, 0x40, 1, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &infos[32], kOne, Recorder::Callback, &rec, 3000, 0);
    ASSERT_EQ(rec.Count(), 1u);
    // A full wait table has its own status for asynchronous sends, distinct from bad arguments and
    // routing errors.
    EXPECT_EQ(rec.All()[0].stat, ULKA_STAT_SYS_ERR);
    EXPECT_EQ(CountLog("not have enough resource for async list"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(acm->Count(), 32u);
    // Every waiting one is answered once.
    for (const PeerFrame &f : acm->Frames()) acm->Answer(f, {0x00});
    // 33 is the one refusal already recorded plus 32 answers.
    ASSERT_TRUE(rec.WaitCount(33, 2000));
    // Every request used its own id from 0 to 31, so 32 different ids among the successes prove
    // that each answer completed its own request and none completed twice.
    std::set<uint8_t> ids;
    for (const Completion &c : rec.All())
        if (c.stat == ULKA_STAT_OK) ids.insert(c.info.cmdId);
    EXPECT_EQ(ids.size(), 32u);
}

// Each lost request takes a session, and the protocol has 30 of them for requests that want an
// acknowledgement. If the time-out did not return the session, the 31st pass would fail for lack
// of one; 35 passes cross that limit.
TEST_F(Command, LinkIsUsableAgainAfterMoreLostAcknowledgementsThanSessions) {
    T_CmdInfo ack = {};
    uint8_t ackData[1024];
    for (int i = 0; i < 35; ++i) {
        T_CmdInfo info = Request(0, 0x00, 0x00, 1);
        ASSERT_EQ(UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, ackData, 40, 0),
                  ULKA_STAT_ERR_TIMEOUT)
            << i;
    }
    EXPECT_EQ(CountLog("get session id error"), 0);
    fc->SetResponder([](const PeerFrame &) { return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0x00}); });
    T_CmdInfo info = Request(0, 0x00, 0x00, 1);
    EXPECT_EQ(UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, ackData, 500, 1), ULKA_STAT_OK);
}

// Handlers run on the receive task, the same task that delivers acknowledgements. A synchronous
// send from there would block the very task that has to wake it, so it is refused at once.
TEST_F(Command, SynchronousSendIsRefusedOnTheReceiveTask) {
    static std::atomic<int> result{-1};
    static std::atomic<int64_t> took{-1};
    // The callback has to be a plain function without captures, so it reports through the static
    // atomics above.
    static T_RecvCmdItem items[] = {{0, 0, 0x49, 0x01, MASK_HOST_DEVICE_SET_ID, nullptr,
                                     [](T_CmdHandle *h, const T_CmdInfo *, const uint8_t *, void *) {
                                         T_CmdInfo req = Request(0x100, 0x49, 0x02, 1, 1);
                                         T_CmdInfo ack;
                                         uint8_t data[1024];
                                         int64_t t0 = NowMs();
                                         result = UlkaCommand_SendSync(h, &req, kOne, &ack, data, 500, 2);
                                         took = NowMs() - t0;
                                         return ULKA_STAT_OK;
                                     }}};
    T_RecvCmdHandle table = {items, PROTOCOL_V1, 1};
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &table), ULKA_STAT_OK);
    // A raw request on the line is what brings the handler onto the receive task.
    acm->WriteRaw(V1Frame(false, 0, 1, 42, 4, 0x49, 0x01, {}));
    // The start value -1 means that the handler has not reported yet.
    ASSERT_TRUE(WaitFor([] { return result.load() != -1; }, 2000));
    EXPECT_EQ(result.load(), ULKA_STAT_ERR);
    EXPECT_LT(took.load(), 2 * 100 + 1000);  // refused at once; a send that waited takes 1500 ms
}

// The send-poll task drives resends and time-outs. If a callback waited on it synchronously,
// nothing would be left to time that wait out, so the same refusal applies as on the receive task.
TEST_F(Command, SynchronousSendIsRefusedOnTheSendPollTask) {
    static std::atomic<int> result{-1};
    static std::atomic<int64_t> took{-1};
    T_CmdInfo lost = Request(0x100, 0x4A, 0x01, 1, 1);
    // Its time-out callback runs on the send-poll task.
    UlkaCommand_SendAsync(
        UlkaCommand_GetInstance(), &lost, kOne,
        [](const T_CmdInfo *, const uint8_t *, void *, E_UlkaStat) {
            // Reached after 30 ms without an answer, since the outer request has no retries.
            T_CmdInfo req = Request(0x100, 0x4A, 0x02, 1, 1);
            T_CmdInfo ack;
            uint8_t data[1024];
            int64_t t0 = NowMs();
            result = UlkaCommand_SendSync(UlkaCommand_GetInstance(), &req, kOne, &ack, data, 500, 2);
            took = NowMs() - t0;
        },
        nullptr, 30, 0);
    ASSERT_TRUE(WaitFor([] { return result.load() != -1; }, 2000));
    EXPECT_EQ(result.load(), ULKA_STAT_ERR);
    EXPECT_LT(took.load(), 2 * 100 + 1000);  // refused at once; a send that waited takes 1500 ms
    EXPECT_EQ(CountLog("sendSync refused on a command task"), 1);
}

// A request that wants an acknowledgement takes a session when its frame is packed, before the
// write. When the write then fails no time-out will follow, so the send itself has to return the
// session and the wait slot. Forty failures would use up the 30 sessions if even a single kind of
// failure kept them.
TEST(CommandSession, RequestWhoseWriteFailsGivesItsSessionBack) {
    RegisterHostTables();
    Pty fcPty;
    KRO::ULKA::Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    ASSERT_TRUE(linker.init());
    ASSERT_TRUE(linker.addUartChannel(fcPty.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID));
    // The far end hangs up: every write on the line fails after the frame took its session.
    close(fcPty.masterFd);
    // Once closed, the number may be given to another open in this process, so it must not stay
    // behind as if it still belonged to the Pty.
    fcPty.masterFd = -1;
    // Clears the lines logged during set-up, so the exact counts below cover the sends alone.
    ClearLog();
    std::vector<Recorder> recs(40);  // more requests than the protocol has sessions
    for (size_t i = 0; i < recs.size(); ++i) {
        T_CmdInfo info = Request(0, 0x01, static_cast<uint8_t>(i), 1);
        UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &recs[i], 500, 2);
        // A failed write is reported before the call returns, not after the 500 ms period.
        ASSERT_EQ(recs[i].Count(), 1u) << i;
        EXPECT_EQ(recs[i].All()[0].stat, ULKA_STAT_ERR) << i;
    }
    // All forty got as far as the write. Had sessions run out, the later ones would have failed
    // earlier with the session message.
    EXPECT_EQ(CountLog("hal send error"), 40);
    EXPECT_EQ(CountLog("get session id error"), 0);
    // Address 0 leads to the flight controller's channel, whose protocol handle is the SDK state;
    // the cast holds for that channel only.
    T_ChannelItem *ch = nullptr;
    ASSERT_EQ(UlkaCommand_GetChannelItemByAddr(0, &ch), ULKA_STAT_OK);
    const T_SdkProtocolHandle *sdk = static_cast<const T_SdkProtocolHandle *>(ch->protocolHandle);
    for (const T_SdkSessionItem &s : sdk->sessionTable) EXPECT_EQ(s.inUse, 0) << static_cast<int>(s.sessionId);
    for (const T_CmdWaitAckItem &item : UlkaCommand_GetInstance()->waitAckItem) EXPECT_FALSE(item.isValid);
}

// The answer has to go back on the channel the request came in on, in that channel's format and
// with the request's sequence. Both tables serve the same command but answer with different
// payloads, which shows which protocol's table ran.
TEST_F(Command, AcknowledgementAnswersOnTheRequestsChannelWithItsSequence) {
    static T_RecvCmdItem sdkItems[] = {{0, 0, 0x03, 0x09, MASK_HOST_DEVICE_SET_ID, nullptr,
                                        [](T_CmdHandle *, const T_CmdInfo *info, const uint8_t *, void *) {
                                            const uint8_t answer[2] = {0xAB, 0xCD};
                                            // The received descriptor is all the routing an answer
                                            // needs: it carries channel, sequence and addresses,
                                            // so it must be passed on unchanged.
                                            return UlkaCommand_SendAckData(info, answer, 2);
                                        }}};
    static T_RecvCmdItem v1Items[] = {{0, 0, 0x03, 0x09, MASK_HOST_DEVICE_SET_ID, nullptr,
                                       [](T_CmdHandle *, const T_CmdInfo *info, const uint8_t *, void *) {
                                           const uint8_t answer[1] = {0x00};
                                           return UlkaCommand_SendAckData(info, answer, 1);
                                       }}};
    T_RecvCmdHandle sdk = {sdkItems, PROTOCOL_SDK, 1};
    T_RecvCmdHandle v1 = {v1Items, PROTOCOL_V1, 1};
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &sdk), ULKA_STAT_OK);
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &v1), ULKA_STAT_OK);
    // The sequences 777 and 555 are far from the values the engine counts itself, so an answer
    // numbered by its own counter would be noticed.
    fc->WriteRaw(SdkRequest(7, 777, 0x03, 0x09, {1}));
    acm->WriteRaw(V1Frame(false, 2, 11, 42, 555, 0x03, 0x09, {1}));
    ASSERT_TRUE(fc->WaitCount(1, 2000));
    ASSERT_TRUE(acm->WaitCount(1, 2000));
    PeerFrame a = fc->Frames()[0];
    EXPECT_TRUE(a.ack);
    EXPECT_EQ(a.seq, 777);
    EXPECT_EQ(a.data, (std::vector<uint8_t>{0xAB, 0xCD}));
    PeerFrame b = acm->Frames()[0];
    EXPECT_TRUE(b.ack);
    EXPECT_EQ(b.seq, 555);
    // The request went from 11 to 42, so the answer has to go from 42 to 11.
    EXPECT_EQ(b.sender, 42);
    EXPECT_EQ(b.receiver, 11);
    EXPECT_EQ(b.cmdSet, 0x03);
    EXPECT_EQ(b.cmdId, 0x09);
    // A zeroed descriptor is enough here, because the size is refused before any channel could be
    // used.
    T_CmdInfo req = {};
    std::vector<uint8_t> big(1025);
    EXPECT_EQ(UlkaCommand_SendAckData(&req, big.data(), 1025), ULKA_STAT_ERR_OUT_OF_RANGE);
    EXPECT_EQ(UlkaCommand_SendAckData(nullptr, big.data(), 1), ULKA_STAT_ERR_PARAM);
}

namespace {

// Raised on the receive task and polled by the test body, hence atomic. They live as long as the
// process, so a test that compares them has to call ResetHits first.
std::atomic<int> g_hitsA{0}, g_hitsB{0}, g_hitsC{0};
std::mutex g_orderMu;
std::string g_order;  // which of A and B ran, in the order they ran
// The string is written on an engine task and read by the test, and unlike the counters it cannot
// be atomic, so both sides take the mutex.
void NoteOrder(char who) {
    std::lock_guard<std::mutex> lock(g_orderMu);
    g_order.push_back(who);
}
std::string Order() {
    std::lock_guard<std::mutex> lock(g_orderMu);
    return g_order;
}
E_UlkaStat HitA(T_CmdHandle *, const T_CmdInfo *, const uint8_t *, void *) {
    // The order is noted before the counter is raised. A test that has seen the counter change can
    // therefore rely on the letter being in the string.
    NoteOrder('A');
    g_hitsA++;
    return ULKA_STAT_OK;
}
E_UlkaStat HitB(T_CmdHandle *, const T_CmdInfo *, const uint8_t *, void *) {
    NoteOrder('B');
    g_hitsB++;
    return ULKA_STAT_OK;
}
E_UlkaStat HitC(T_CmdHandle *, const T_CmdInfo *, const uint8_t *, void *) {
    g_hitsC++;
    // Returns an error on purpose, so that the engine's report of a failed handler can be checked.
    return ULKA_STAT_ERR;
}

void ResetHits() {
    g_hitsA = g_hitsB = g_hitsC = 0;
    std::lock_guard<std::mutex> lock(g_orderMu);
    g_order.clear();
}

}  // namespace

// Within a table only the first matching item runs, but the search goes on through the other
// tables of the same protocol. One request therefore runs A from the first table and B from the
// second, and skips C, which sits behind A in the first table and in the table of the other
// protocol.
TEST_F(Command, RequestReachesTheFirstMatchingItemOfEveryTableOfItsProtocol) {
    ResetHits();
    // The two items differ in their leading field, so they do not count as identical and the table
    // is accepted.
    static T_RecvCmdItem first[] = {{1, 0, 0x49, 0x31, MASK_HOST_DEVICE_SET_ID, nullptr, HitA},
                                    {2, 0, 0x49, 0x31, MASK_HOST_DEVICE_SET_ID, nullptr, HitC}};
    static T_RecvCmdItem second[] = {{0, 0, 0x49, 0x30, MASK_HOST_DEVICE_SET_ID, nullptr, HitB}};
    static T_RecvCmdItem sdk[] = {{0, 0, 0x49, 0x30, MASK_HOST_DEVICE_SET_ID, nullptr, HitC}};
    T_RecvCmdHandle t1 = {first, PROTOCOL_V1, 2};
    T_RecvCmdHandle t2 = {second, PROTOCOL_V1, 1};
    T_RecvCmdHandle t3 = {sdk, PROTOCOL_SDK, 1};
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &t1), ULKA_STAT_OK);
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &t2), ULKA_STAT_OK);
    // Two tables of one protocol come to serve one command only when a registered table is
    // changed in place; the next registration publishes the change to the receive task.
    first[0].cmdId = first[1].cmdId = 0x30;
    // A table of another protocol with the same command is kept beside them.
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &t3), ULKA_STAT_OK);
    EXPECT_EQ(UlkaCommand_GetInstance()->recvCmdHandleListCount, 3);

    acm->WriteRaw(V1Frame(false, 0, 1, 42, 1, 0x49, 0x30, {9}));
    ASSERT_TRUE(WaitFor([] { return g_hitsA.load() == 1 && g_hitsB.load() == 1; }, 2000));
    // The two expected hits are in; this short wait gives a wrong third call time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Order(), "AB");  // registration order
    EXPECT_EQ(g_hitsC.load(), 0);
    // Table and list positions count from zero: B sits in the second registered table, first item.
    EXPECT_EQ(CountLog("found cmd handle list - table:1 list:0"), 1);

    fc->WriteRaw(SdkRequest(0, 1, 0x49, 0x30, {9}));
    ASSERT_TRUE(WaitFor([] { return g_hitsC.load() == 1; }, 2000));
    EXPECT_EQ(g_hitsA.load(), 1);
    // The same command on the other link reaches C, whose error return is logged together with the
    // command.
    ASSERT_TRUE(WaitFor([] { return CountLog("cmd handle failure, cmdset = 0x49, cmdid = 0x30") == 1; }, 1000));
}

// Tables of one protocol that share a command cannot stand side by side. The new table takes the
// old one's place as a whole, so 0x06, which only the old table served, loses its handler.
TEST_F(Command, TableSharingACommandReplacesTheRegisteredOne) {
    ResetHits();
    static T_RecvCmdItem old[] = {{0, 0, 0x02, 0x05, MASK_HOST_DEVICE_SET_ID, nullptr, HitA},
                                  {0, 0, 0x02, 0x06, MASK_HOST_DEVICE_SET_ID, nullptr, HitA}};
    static T_RecvCmdItem other[] = {{0, 0, 0x07, 0x07, MASK_HOST_DEVICE_SET_ID, nullptr, HitC}};
    static T_RecvCmdItem fresh[] = {{0, 0, 0x02, 0x05, MASK_HOST_DEVICE_SET_ID, nullptr, HitB}};
    T_RecvCmdHandle tOld = {old, PROTOCOL_SDK, 2};
    T_RecvCmdHandle tOther = {other, PROTOCOL_SDK, 1};
    T_RecvCmdHandle tFresh = {fresh, PROTOCOL_SDK, 1};
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &tOld), ULKA_STAT_OK);
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &tOther), ULKA_STAT_OK);
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &tFresh), ULKA_STAT_OK);
    T_CmdHandle *h = UlkaCommand_GetInstance();
    EXPECT_EQ(h->recvCmdHandleListCount, 2);
    // The replacement happens in the old position, so the count stays at 2 and the unrelated table
    // keeps its place.
    EXPECT_EQ(h->recvCmdHandleList[0].cmdList, fresh);
    EXPECT_EQ(h->recvCmdHandleList[1].cmdList, other);
    // The command without a handler is sent first on the same line. Once B has run for the second
    // frame, the first has been dealt with, so zero hits for A is a final result.
    fc->WriteRaw(SdkRequest(0, 1, 0x02, 0x06, {}));
    fc->WriteRaw(SdkRequest(0, 2, 0x02, 0x05, {}));
    ASSERT_TRUE(WaitFor([] { return g_hitsB.load() == 1; }, 2000));
    EXPECT_EQ(g_hitsA.load(), 0);
}

// Two items of one table that agree in everything but the handler make the choice ambiguous, and
// the whole table is refused without taking a place. The list of tables holds 32.
TEST_F(Command, HandlerTablesAreBoundedAndCheckedForIdenticalItems) {
    static T_RecvCmdItem twice[] = {{1, 2, 0x10, 0x20, MASK_HOST_DEVICE_SET_ID, nullptr, HitA},
                                    {1, 2, 0x10, 0x20, MASK_HOST_DEVICE_SET_ID, nullptr, HitB}};
    T_RecvCmdHandle bad = {twice, PROTOCOL_V1, 2};
    EXPECT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &bad), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLog("Please check reg itself error: cmdSet:0x10 cmdId:0x20"), 1);
    twice[1].mask = MASK_HOST_XXXXXX_SET_ID;  // differs only in its mask: allowed
    EXPECT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &bad), ULKA_STAT_OK);

    static T_RecvCmdItem many[32];
    for (int i = 0; i < 32; ++i) {
        // Each table serves an id of its own; with a shared one it would replace an earlier table
        // and the list would not fill.
        many[i] = {0, 0, 0x70, static_cast<uint8_t>(i), MASK_HOST_DEVICE_SET_ID, nullptr, HitA};
        T_RecvCmdHandle t = {&many[i], PROTOCOL_V1, 1};
        // The table accepted above already holds one of the 32 places, so 31 more fit, i = 0 to
        // 30, and the last one is refused.
        E_UlkaStat want = i < 31 ? ULKA_STAT_OK : ULKA_STAT_ERR;
        EXPECT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &t), want) << i;
    }
    EXPECT_EQ(CountLog("Not have enough resource"), 1);
    EXPECT_EQ(UlkaCommand_GetInstance()->recvCmdHandleListCount, 32);
    EXPECT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), nullptr), ULKA_STAT_ERR_PARAM);
}

TEST_F(Command, ManySendersUnderDropsAndDuplicatesGetExactlyOneOutcomeEach) {
    // Shared with the peer threads, which may still answer after the test body has ended.
    struct Dice {
        // One generator serves the responders of both peers, which run on different threads.
        std::mutex mu;
        std::mt19937 rng{1234};
        int Roll() {
            std::lock_guard<std::mutex> lock(mu);
            return static_cast<int>(rng() % 100);
        }
    };
    auto dice = std::make_shared<Dice>();
    Peer *acmPeer = acm.get();
    acm->SetResponder([dice, acmPeer](const PeerFrame &f) -> std::optional<std::vector<uint8_t>> {
        int roll = dice->Roll();
        // A roll lies between 0 and 99, so about 10 in 100 requests get no answer and 5 in 100 get
        // two. For a duplicate, the extra answer goes out first and the returned one follows, and
        // the engine has to ignore whichever comes second.
        if (roll < 10) return std::nullopt;         // dropped
        if (roll < 15) acmPeer->Answer(f, {0x01});  // duplicated
        return std::vector<uint8_t>{0x00};
    });
    fc->SetResponder([dice](const PeerFrame &) -> std::optional<std::vector<uint8_t>> {
        if (dice->Roll() < 10) return std::nullopt;
        return std::vector<uint8_t>{0x00};
    });
    constexpr int kThreads = 4, kEach = 250;
    // One recorder per request, found at t * kEach + i, so a lost or doubled outcome can be traced
    // to a single send among the 1000.
    std::vector<Recorder> recs(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread number, so each thread's pauses of 0 to 1499 microseconds
            // repeat from run to run.
            std::mt19937 local(static_cast<unsigned>(t));
            for (int i = 0; i < kEach; ++i) {
                // One thread also drives the flight controller, below its 30 sessions.
                bool onFc = t == 0 && i % 3 == 0;
                T_CmdInfo info = onFc ? Request(0, 0x01, static_cast<uint8_t>(i), 1)
                                      : Request(0x100, 0x05, static_cast<uint8_t>(t), 1, 1);
                if (onFc) {
                    T_CmdInfo ack;
                    uint8_t data[1024];
                    // Being synchronous, this keeps at most one flight controller request in
                    // flight from the thread, well below the session limit.
                    E_UlkaStat s = UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, data, 60, 1);
                    // A synchronous send has no callback, so its result is recorded by hand and
                    // the check below can treat all requests alike.
                    Recorder::Callback(&info, nullptr, &recs[t * kEach + i], s);
                } else {
                    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback,
                                          &recs[t * kEach + i], 80, 1);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(local() % 1500));
            }
        });
    }
    for (auto &th : threads) th.join();
    for (size_t i = 0; i < recs.size(); ++i) {
        ASSERT_TRUE(recs[i].WaitCount(1, 3000)) << i;
    }
    // An asynchronous request is over after two periods of 80 ms, so 300 ms leaves room for a
    // second, wrong completion to be recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int ok = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        std::vector<Completion> calls = recs[i].All();
        ASSERT_EQ(calls.size(), 1u) << i;
        // Refusals when all 32 slots are busy: SYS_ERR for an asynchronous send, ERR for a
        // synchronous one.
        EXPECT_TRUE(calls[0].stat == ULKA_STAT_OK || calls[0].stat == ULKA_STAT_ERR_TIMEOUT ||
                    calls[0].stat == ULKA_STAT_SYS_ERR || calls[0].stat == ULKA_STAT_ERR)
            << i << " " << calls[0].stat;
        ok += calls[0].stat == ULKA_STAT_OK;
    }
    // How many of the storm's 80 ms tries are answered in time depends on how busy the machine
    // is (link_bench measures the share); what holds under any load is that some are and that
    // the storm leaves no slot taken: with every request answered, a full table of 32 at once
    // all succeed.
    EXPECT_GT(ok, 0);
    acm->SetResponder([](const PeerFrame &) -> std::optional<std::vector<uint8_t>> {
        return std::vector<uint8_t>{0x00};
    });
    std::vector<Recorder> after(ULKA_CMD_WAIT_ACK_MAX);
    for (size_t i = 0; i < after.size(); ++i) {
        T_CmdInfo info = Request(0x100, 0x05, static_cast<uint8_t>(i), 1, 1);
        // Four tries of 5000 ms end after 20 seconds, inside the 30 seconds waited below, so even
        // a time-out would be seen as an outcome and not as a missing one.
        UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &after[i], 5000, 3);
    }
    for (size_t i = 0; i < after.size(); ++i) {
        ASSERT_TRUE(after[i].WaitCount(1, 30000)) << i;
        EXPECT_EQ(after[i].All()[0].stat, ULKA_STAT_OK) << i;
    }
}

// Stopping has to end every wait with an error, callbacks and blocked callers alike. The 14
// requests fit into the 32 slots, and with six tries of 5000 ms none can run out by itself before
// the stop.
TEST_F(Command, StoppingTheEngineReleasesEveryWaiterOnce) {
    Recorder rec;
    std::vector<T_CmdInfo> infos(10);
    for (int i = 0; i < 10; ++i) {
        infos[i] = Request(0x100, 0x06, static_cast<uint8_t>(i), 1, 1);
        UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &infos[i], kOne, Recorder::Callback, &rec, 5000, 5);
    }
    std::vector<std::thread> sync;
    std::atomic<int> syncDone{0};
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop moves on while the thread starts.
        sync.emplace_back([&, i] {
            T_CmdInfo info = Request(0, 0x06, static_cast<uint8_t>(i), 1);
            T_CmdInfo ack;
            uint8_t data[1024];
            E_UlkaStat s = UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, data, 5000, 5);
            EXPECT_EQ(s, ULKA_STAT_ERR);
            syncDone++;
        });
    }
    // The four synchronous requests have reached the peer, so their callers are already committed
    // to waiting when the stop comes.
    ASSERT_TRUE(fc->WaitCount(4, 2000));
    int64_t start = NowMs();
    EXPECT_TRUE(linker->deinit());
    EXPECT_LT(NowMs() - start, 2 * 2000 + 1000);  // room for a busy machine
    for (auto &t : sync) t.join();
    EXPECT_EQ(syncDone.load(), 4);
    // All ten callbacks have run by the time the stop returns; no further waiting is needed before
    // the count.
    ASSERT_EQ(rec.Count(), 10u);
    for (const Completion &c : rec.All()) EXPECT_EQ(c.stat, ULKA_STAT_ERR);
    // After the stop nothing goes out and nothing waits.
    T_CmdInfo info = Request(0x100, 0x06, 0x99, 1, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &rec, 100, 0);
    EXPECT_EQ(rec.Count(), 11u);
    // A send after the stop is still reported through its callback, with the status for an engine
    // that is not running.
    EXPECT_EQ(rec.All()[10].stat, ULKA_STAT_NOT_READY);
}

namespace {
std::atomic<int> g_bulkFirst{0}, g_bulkSecond{0};
std::atomic<bool> g_regFromBulk{false};
}  // namespace

// Bulk frames are dispatched differently from the serial ones: only the first table that serves
// the command runs, and its handler is called without the table lock held. The handler proves the
// latter by registering a table itself, which an ordinary handler may not do.
TEST_F(Command, BulkFrameReachesOnlyTheFirstTableOutsideTheHandlerLock) {
    InstallFakeUsb();
    // 0x84 is the endpoint the engine reads from and 0x03 the one it writes to; the fake USB calls
    // use the same numbers.
    ASSERT_TRUE(linker->addUSBBulkChannel(0x001F, 0x2CA3, 0, 0x84, 0x03, USB_BULK_LIVEVIEW_CHANNEL_ID));
    static T_RecvCmdItem extra[] = {{0, 0, 0x7A, 0x7A, MASK_HOST_DEVICE_SET_ID, nullptr, HitA}};
    static T_RecvCmdItem a[] = {{0, 0, 0x65, 0x54, MASK_HOST_DEVICE_SET_ID, nullptr,
                                 [](T_CmdHandle *h, const T_CmdInfo *info, const uint8_t *data, void *) {
                                     EXPECT_EQ(info->channelId, 0u);
                                     EXPECT_EQ(info->dataLen, 3u);
                                     EXPECT_EQ(data[2], 0x33);
                                     // Allowed here: bulk handlers run without the table lock.
                                     T_RecvCmdHandle t = {extra, PROTOCOL_V1, 1};
                                     g_regFromBulk = UlkaCommand_RegRecvCmdHandler(h, &t) == ULKA_STAT_OK;
                                     // Raised last, so that a test which has seen this counter
                                     // also sees the registration result stored before it.
                                     g_bulkFirst++;
                                     return ULKA_STAT_OK;
                                 }}};
    // The matching item stands second, behind one for another command, so this table would be a
    // real candidate if the search went on.
    static T_RecvCmdItem b[] = {{0, 0, 0x11, 0x11, MASK_HOST_DEVICE_SET_ID, nullptr, HitA},
                                {0, 0, 0x65, 0x54, MASK_HOST_DEVICE_SET_ID, nullptr,
                                 [](T_CmdHandle *, const T_CmdInfo *, const uint8_t *, void *) {
                                     g_bulkSecond++;
                                     return ULKA_STAT_OK;
                                 }}};
    T_RecvCmdHandle ta = {a, PROTOCOL_USBMC, 1};
    T_RecvCmdHandle tb = {b, PROTOCOL_USBMC, 2};
    ASSERT_TRUE(linker->registerCmdHandler(&ta));
    // If the command were the same at registration, this table would replace the first one. It is
    // therefore registered with a different set and changed afterwards through the array the
    // engine points to.
    b[1].cmdSet = 0x64;  // registered beside ta, then pointed at the same command
    ASSERT_TRUE(linker->registerCmdHandler(&tb));
    b[1].cmdSet = 0x65;
    // The reader starts only after both tables have their final contents, so it cannot see the
    // array half changed.
    ASSERT_TRUE(linker->createLiveViewTask());
    // USB channel 0x51 carries {0x65, 0x54}.
    FakeUsbPush(0x84, {0x55, 0x50, 0x05, 0x55, 0x51, 0, 0, 0, 0x14, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0x11, 0x22, 0x33,
                       // and one for a channel number nobody serves: {0x24, 0x13}
                       0x55, 0x50, 0x05, 0x55, 0x01, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0});
    ASSERT_TRUE(WaitFor([] { return g_bulkFirst.load() == 1; }, 2000));
    // The log prints decimal numbers: 36 and 19 are 0x24 and 0x13.
    ASSERT_TRUE(WaitFor([] { return CountLog("can't find cmdset 36 cmdid 19 handle func") == 1; }, 2000));
    // The second frame has been reported by now, so the first is completely handled and a call
    // into the second table would already have been counted.
    EXPECT_EQ(g_bulkSecond.load(), 0);
    EXPECT_TRUE(g_regFromBulk.load());
    EXPECT_TRUE(linker->destroyLiveViewTask());
}

// Ordinary sends and bulk sends look in separate sets of channels. Address 0x200 is known to both,
// yet only the bulk send finds an open channel for it.
TEST_F(Command, BulkSendUsesOnlyTheBulkChannels) {
    InstallFakeUsb();
    ASSERT_TRUE(linker->addUSBBulkChannel(0x001F, 0x2CA3, 0, 0x84, 0x03, USB_BULK_LIVEVIEW_CHANNEL_ID));
    EXPECT_EQ(UlkaCommand_CheckLiveViewChannel(), ULKA_STAT_OK);
    const uint8_t data[4] = {1, 2, 3, 4};
    T_CmdInfo info = Request(0x200, 0x66, 0x01, 4);
    info.needAck = 0;
    EXPECT_EQ(UlkaCommand_Send(&info, data), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("can't get channel item"), 1);
    ASSERT_EQ(UlkaCommand_BigDataSend(&info, data), ULKA_STAT_OK);
    EXPECT_EQ(info.channelId, static_cast<uint32_t>(USB_BULK_LIVEVIEW_CHANNEL_ID));
    std::vector<std::vector<uint8_t>> writes = FakeUsbWrites(0x03);
    ASSERT_EQ(writes.size(), 1u);
    // A 20-byte header (0x14) of little-endian words precedes the payload: its fourth word is the
    // payload length 4, and the four data bytes end the frame, 24 bytes in all, in a single write.
    EXPECT_EQ(writes[0], (std::vector<uint8_t>{0x55, 0x50, 0x05, 0x55, 0x01, 0x01, 0, 0, 0x14, 0, 0, 0,
                                               4,    0,    0,    0,    1,    0,    0, 0, 1,    2, 3, 4}));
    info.addr = 0x300;
    EXPECT_EQ(UlkaCommand_BigDataSend(&info, data), ULKA_STAT_ERR);
    // Only the live view channel was added, so the task for the other bulk channel has nothing to
    // read from and is not created.
    EXPECT_EQ(UlkaCommand_CreateAdvancedSensingTask(), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("get advanced sensing channel failed, errcode:255"), 1);
}

// Until hooks are registered, creating the task fails. Afterwards the hook's return value decides:
// 0 becomes success and anything like -10001 the plain error. A second registration replaces the
// first.
TEST(CommandKiv, PipelineStackHooksReportTheStacksResult) {
    RegisterHostTables();
    EXPECT_EQ(UlkaCommand_CreateKivTask(), ULKA_STAT_ERR);
    UlkaCommand_RegKivStack([] { return 0; }, [] { return 0; });
    EXPECT_EQ(UlkaCommand_CreateKivTask(), ULKA_STAT_OK);
    EXPECT_EQ(UlkaCommand_DestroyKivTask(), ULKA_STAT_OK);
    UlkaCommand_RegKivStack([] { return -10001; }, [] { return -10001; });
    EXPECT_EQ(UlkaCommand_CreateKivTask(), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaCommand_DestroyKivTask(), ULKA_STAT_ERR);
}

// Normally the send-poll task ends an unanswered synchronous send. The caller also limits its own
// wait to the tries plus a margin, so that it returns even while that task is stuck.
TEST_F(Command, SynchronousWaitIsBoundedWhenTheSendPollIsHeldUp) {
    // A time-out callback that blocks the send-poll task keeps every other slot from timing out.
    static std::atomic<bool> release{false};
    T_CmdInfo slow = Request(0x100, 0x08, 0x01, 1, 1);
    UlkaCommand_SendAsync(
        UlkaCommand_GetInstance(), &slow, kOne,
        [](const T_CmdInfo *, const uint8_t *, void *, E_UlkaStat) {
            // Holds the send-poll task until the test lets go, with 5 seconds as a limit in case
            // it never does.
            WaitFor([] { return release.load(); }, 5000);
        },
        nullptr, 20, 0);
    // The first request times out after 20 ms, so by now its callback is occupying the task.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    T_CmdInfo info = Request(0, 0x08, 0x02, 1);
    T_CmdInfo ack;
    uint8_t data[1024];
    int64_t start = NowMs();
    EXPECT_EQ(UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, data, 100, 0), ULKA_STAT_ERR_TIMEOUT);
    int64_t took = NowMs() - start;
    // Released before the checks, so that the task is free again for the rest of the test and the
    // shutdown.
    release = true;
    // One try of 100 ms plus the margin, with 10 ms of tolerance. A shorter time would mean that
    // something other than the caller's own limit ended the wait.
    EXPECT_GE(took, 100 + ULKA_CMD_SYNC_WAIT_MARGIN_MS - 10);
    EXPECT_LT(took, 100 + ULKA_CMD_SYNC_WAIT_MARGIN_MS + 500);
    EXPECT_EQ(CountLog("sendSync wait semaphore failed"), 1);
    // A caller that gives up must leave no slot behind, or a late answer would be matched to a
    // request whose buffers are gone.
    for (const T_CmdWaitAckItem &item : UlkaCommand_GetInstance()->waitAckItem) EXPECT_FALSE(item.isValid);
}

TEST_F(Command, KeyGoesToTheFlightControllersProtocol) {
    // 64 hex digits, that is 32 bytes; the second key below is refused because it is not hex.
    const std::string key(64, 'a');
    EXPECT_EQ(UlkaCommand_SetKey(key.c_str()), ULKA_STAT_OK);
    // A key the protocol refuses is reported, not passed off as set.
    EXPECT_EQ(UlkaCommand_SetKey("not hex"), ULKA_STAT_ERR_PARAM);
}

// The key belongs to the protocol of the flight controller's channel. No channel has been added
// here, so there is nothing to receive it and the call fails.
TEST(CommandKey, KeyWithoutTheFlightControllerChannelFails) {
    RegisterHostTables();
    KRO::ULKA::Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    ASSERT_TRUE(linker.init());
    ClearLog();
    EXPECT_EQ(UlkaCommand_SetKey(std::string(64, '0').c_str()), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("get channel item error"), 1);
}

// The reader uses the USB channel, so the stop has to end the reader first and close the channel
// afterwards. An open count of 0 shows that the close did happen.
TEST_F(Command, StopWithABulkReaderRunningEndsItBeforeItsChannelCloses) {
    InstallFakeUsb();
    ASSERT_TRUE(linker->addUSBBulkChannel(0x001F, 0x2CA3, 0, 0x84, 0x03, USB_BULK_LIVEVIEW_CHANNEL_ID));
    ASSERT_TRUE(linker->createLiveViewTask());
    EXPECT_EQ(UlkaCommand_CreateLiveViewTask(), ULKA_STAT_ERR);  // one reader per channel
    // Gives the reader time to settle into its read, the state from which the stop has to get it
    // out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t start = NowMs();
    EXPECT_TRUE(linker->deinit());
    EXPECT_LT(NowMs() - start, 2 * 2000 + 1000);  // room for a busy machine
    EXPECT_EQ(FakeUsbOpenCount(), 0);
}

namespace {
std::atomic<bool> g_slowHandlerIn{false};
std::atomic<int> g_slowHandlerRuns{0};
}  // namespace

// Both the explicit destroy and the stop want to end the same reader. The handler stays busy for
// 400 ms and the stop follows the destroy by 50 ms, so the two overlap; both have to succeed, and
// the channel may close only once the reader is gone.
TEST_F(Command, ReaderDestroyedWhileTheEngineStopsIsEndedOnceBeforeItsChannelCloses) {
    InstallFakeUsb();
    ASSERT_TRUE(linker->addUSBBulkChannel(0x001F, 0x2CA3, 0, 0x84, 0x03, USB_BULK_LIVEVIEW_CHANNEL_ID));
    // A handler that is still busy when the stops come, so both stoppers find the reader running.
    static T_RecvCmdItem items[] = {{0, 0, 0x65, 0x54, MASK_HOST_DEVICE_SET_ID, nullptr,
                                     [](T_CmdHandle *, const T_CmdInfo *, const uint8_t *, void *) {
                                         g_slowHandlerRuns++;
                                         // Set before the sleep, so the test starts the two stops
                                         // while the handler is still inside.
                                         g_slowHandlerIn = true;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(400));
                                         return ULKA_STAT_OK;
                                     }}};
    T_RecvCmdHandle table = {items, PROTOCOL_USBMC, 1};
    ASSERT_TRUE(linker->registerCmdHandler(&table));
    ASSERT_TRUE(linker->createLiveViewTask());
    FakeUsbPush(0x84, {0x55, 0x50, 0x05, 0x55, 0x51, 0, 0, 0, 0x14, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x11});
    ASSERT_TRUE(WaitFor([] { return g_slowHandlerIn.load(); }, 2000));
    std::thread destroyer([&] { EXPECT_TRUE(linker->destroyLiveViewTask()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(linker->deinit());
    destroyer.join();
    EXPECT_EQ(g_slowHandlerRuns.load(), 1);
    EXPECT_EQ(FakeUsbOpenCount(), 0);
    // Nothing is left to stop once the engine is down.
    EXPECT_EQ(UlkaCommand_DestroyLiveViewTask(), ULKA_STAT_OK);
}

// A queue message is a descriptor followed by its payload. If the receive task refused an
// oversized one without reading its remainder, the leftover bytes would be taken for the next
// descriptor and every later message would be misread.
TEST_F(Command, OversizedMessageIsDrainedSoTheNextOneIsReadWhole) {
    ResetHits();
    static T_RecvCmdItem items[] = {{0, 0, 0x0C, 0x0D, MASK_HOST_DEVICE_SET_ID, nullptr, HitA}};
    T_RecvCmdHandle table = {items, PROTOCOL_V1, 1};
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &table), ULKA_STAT_OK);
    // 2000 bytes of payload exceed the 1024 the command layer accepts, while the queue itself
    // still takes the message.
    T_CmdInfo info = ulka_test::DeliveredInfo(0x0C, 0x0D, 2000);
    info.protoType = PROTOCOL_V1;
    std::vector<uint8_t> msg(sizeof(T_CmdInfo) + info.dataLen, 0x5A);
    std::memcpy(msg.data(), &info, sizeof(info));
    // Writes straight into the queue that the receive task reads, because a frame on the line
    // would be checked before it got this far.
    T_Msgq *q = UlkaChannel_GetMsgqInstance();
    ASSERT_EQ(UlkaMsgq_Send(q, msg.data(), static_cast<uint32_t>(msg.size()), 1000), ULKA_STAT_OK);
    // The same descriptor with a length that fits; it reaches the handler only if the queue is
    // aligned on a message boundary again.
    info.dataLen = 3;
    msg.assign(sizeof(T_CmdInfo) + 3, 0x01);
    std::memcpy(msg.data(), &info, sizeof(info));
    ASSERT_EQ(UlkaMsgq_Send(q, msg.data(), static_cast<uint32_t>(msg.size()), 1000), ULKA_STAT_OK);
    ASSERT_TRUE(WaitFor([] { return g_hitsA.load() == 1; }, 2000));
    EXPECT_EQ(CountLog("msgq data size error"), 1);
    EXPECT_EQ(CountLog("get package failed"), 1);
}

namespace {
// A task kept inside a user callback for longer than the stop waits for it.
std::atomic<bool> g_longCallbackIn{false};
// Lets the test decide when the callback returns; until then the task counts as unable to stop.
std::atomic<bool> g_longCallbackRelease{false};

// Called from an engine task. The first flag tells the test that the task is held before the stop
// is tried.
void StayInside() {
    g_longCallbackIn = true;
    // Watchdog: the callback ends on its own after 20 s should the test fail to release it.
    WaitFor([] { return g_longCallbackRelease.load(); }, 20000);
}

// The first stop gives up on the task and keeps what it uses; once the task is back, the next
// stop finishes.
void ExpectStopKeepsLocksUntilTheTaskReturns(KRO::ULKA::Linker &linker) {
    // Stopping earlier could find the task idle, and the stop would then succeed at once.
    ASSERT_TRUE(WaitFor([] { return g_longCallbackIn.load(); }, 3000));
    int64_t start = NowMs();
    EXPECT_FALSE(linker.deinit());
    // The 100 ms below the full wait allow for clock rounding.
    EXPECT_GE(NowMs() - start, 4900);  // the stop waits its full 5 s for the task
    EXPECT_GE(CountLog("command deinit: task did not stop, locks kept"), 1);
    EXPECT_GE(CountLog("Command Task Deinit Error!, channels kept"), 1);
    // The task is still inside and may call into the engine: it is refused, not crashed.
    T_CmdInfo info = Request(0, 0x0E, 0x01, 1);
    EXPECT_EQ(UlkaCommand_Send(&info, kOne), ULKA_STAT_NOT_READY);
    // A new start is refused as long as the old task may still use the locks and channels that
    // were kept.
    EXPECT_EQ(UlkaCommand_InitInstance(), ULKA_STAT_ERR);
    g_longCallbackRelease = true;
    // Repeated, because the task needs a moment to return after its release, and an attempt made
    // too early fails again.
    bool stopped = WaitFor([&] { return linker.deinit(); }, 10000);
    EXPECT_TRUE(stopped);
    // Stopping an engine that is already down counts as success.
    EXPECT_TRUE(linker.deinit());
}
}  // namespace

// Holds the send-poll task, through the time-out callback of a request that nobody answers; the
// companion test below holds the receive task instead.
TEST_F(Command, StopWhileATimeOutCallbackOutlastsTheStopWaitIsReportedAndFinishedLater) {
    T_CmdInfo lost = Request(0x100, 0x0E, 0x02, 1, 1);
    UlkaCommand_SendAsync(
        UlkaCommand_GetInstance(), &lost, kOne, [](const T_CmdInfo *, const uint8_t *, void *, E_UlkaStat) { StayInside(); },
        nullptr, 30, 0);
    ExpectStopKeepsLocksUntilTheTaskReturns(*linker);
}

TEST_F(Command, StopWhileARequestHandlerOutlastsTheStopWaitIsReportedAndFinishedLater) {
    static T_RecvCmdItem items[] = {{0, 0, 0x0E, 0x03, MASK_HOST_DEVICE_SET_ID, nullptr,
                                     [](T_CmdHandle *, const T_CmdInfo *, const uint8_t *, void *) {
                                         StayInside();
                                         return ULKA_STAT_OK;
                                     }}};
    T_RecvCmdHandle table = {items, PROTOCOL_V1, 1};
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &table), ULKA_STAT_OK);
    // A request from the line puts the handler, and with it the receive task, into the long wait.
    acm->WriteRaw(V1Frame(false, 0, 1, 42, 5, 0x0E, 0x03, {}));
    ExpectStopKeepsLocksUntilTheTaskReturns(*linker);
}

// Ordinary handlers run while the table lock is held, so a registration from inside one would wait
// for its own task. It is refused instead, and the task goes on working.
TEST_F(Command, HandlerTableRegisteredFromAHandlerIsRefusedAndTheLinkKeepsAnswering) {
    static std::atomic<int> result{-1};
    static T_RecvCmdItem later[] = {{0, 0, 0x0F, 0x02, MASK_HOST_DEVICE_SET_ID, nullptr, HitA}};
    static T_RecvCmdItem items[] = {{0, 0, 0x0F, 0x01, MASK_HOST_DEVICE_SET_ID, nullptr,
                                     [](T_CmdHandle *h, const T_CmdInfo *, const uint8_t *, void *) {
                                         T_RecvCmdHandle table = {later, PROTOCOL_V1, 1};
                                         result = UlkaCommand_RegRecvCmdHandler(h, &table);
                                         return ULKA_STAT_OK;
                                     }}};
    T_RecvCmdHandle table = {items, PROTOCOL_V1, 1};
    ASSERT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &table), ULKA_STAT_OK);
    acm->WriteRaw(V1Frame(false, 0, 1, 42, 6, 0x0F, 0x01, {}));
    ASSERT_TRUE(WaitFor([] { return result.load() != -1; }, 3000));
    EXPECT_EQ(result.load(), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("handler registration refused on the receive task"), 1);
    // The receive task is free: a request is answered, and the table registers from here.
    fc->SetResponder([](const PeerFrame &) { return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0x00}); });
    T_CmdInfo info = Request(0, 0x0F, 0x03, 1);
    T_CmdInfo ack = {};
    uint8_t ackData[1024];
    // The acknowledgement is delivered by the receive task, so success here shows that the refused
    // registration did not block it.
    EXPECT_EQ(UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, ackData, 500, 1), ULKA_STAT_OK);
    ResetHits();
    T_RecvCmdHandle again = {later, PROTOCOL_V1, 1};
    // The same array is accepted from the test's thread, so the refusal concerned the calling task
    // and not the table.
    EXPECT_EQ(UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), &again), ULKA_STAT_OK);
    acm->WriteRaw(V1Frame(false, 0, 1, 42, 7, 0x0F, 0x02, {}));
    EXPECT_TRUE(WaitFor([] { return g_hitsA.load() == 1; }, 3000));
}

namespace {
// Counts the sessions in use. The table changes on engine tasks, so it is read under the session
// mutex; the channel must be one whose protocol handle is the SDK state.
int SessionsTaken(T_ChannelItem *ch) {
    T_SdkProtocolHandle *sdk = static_cast<T_SdkProtocolHandle *>(ch->protocolHandle);
    int taken = 0;
    UlkaOsal_MutexLock(sdk->sessionMutex);
    for (const T_SdkSessionItem &s : sdk->sessionTable) taken += s.inUse ? 1 : 0;
    UlkaOsal_MutexUnlock(sdk->sessionMutex);
    return taken;
}
}  // namespace

// Covers a resend that is already decided when the answer to the first try arrives. The answer
// frees the session, then the resend is packed and takes one again for a request that is finished,
// so that session has to be returned too.
TEST_F(Command, ResendPackedAfterItsAcknowledgementLeavesNoSessionTaken) {
    T_ChannelItem *ch = nullptr;
    ASSERT_EQ(UlkaCommand_GetChannelItemByAddr(0, &ch), ULKA_STAT_OK);
    Recorder rec;
    T_CmdInfo info = Request(0, 0x10, 0x01, 1);
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), &info, kOne, Recorder::Callback, &rec, 300, 1);
    ASSERT_TRUE(fc->WaitCount(1, 2000));
    const PeerFrame first = fc->Frames()[0];
    // Another writer holds the line: the resend's copy is taken, then it waits to be packed.
    ASSERT_EQ(UlkaOsal_MutexLock(ch->sendMutex), ULKA_STAT_OK);
    // The retry is logged before the line is taken, so this line means that the resend is now
    // waiting for the mutex held by the test.
    bool retried = WaitFor([] { return CountLog("Command async send retry:0 1") == 1; }, 3000);
    if (retried) {
        // The answer to the first transmission lands while the resend still waits.
        fc->Answer(first, {0x00});
        EXPECT_TRUE(rec.WaitCount(1, 3000));
    }
    // Unlocked before the result is asserted: a failing assertion leaves the test at once, and the
    // engine could not shut down with the line still locked.
    UlkaOsal_MutexUnlock(ch->sendMutex);
    ASSERT_TRUE(retried);
    ASSERT_TRUE(fc->WaitCount(2, 3000));
    // The late copy still goes out, under the original sequence.
    EXPECT_EQ(fc->Frames()[1].seq, first.seq);
    EXPECT_TRUE(WaitFor([&] { return SessionsTaken(ch) == 0; }, 3000)) << SessionsTaken(ch);
    // One more period of 300 ms has passed by then, so a second completion or a session taken
    // again would be visible.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.All()[0].stat, ULKA_STAT_OK);
    EXPECT_EQ(SessionsTaken(ch), 0);
}

// Three writers keep the line full, so a synchronous send has to queue for it. The time spent
// queueing counts against the caller's limit; otherwise a 50 ms call could block for as long as
// the writers keep going.
TEST(CommandBusyLine, SynchronousSendOnALineThatDoesNotDrainKeepsItsBound) {
    RegisterHostTables();
    Pty fcPty;  // nobody reads the far end: the line fills and every write runs to its deadline
    KRO::ULKA::Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    ASSERT_TRUE(linker.init());
    ASSERT_TRUE(linker.addUartChannel(fcPty.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID));
    // Ends the writers, which otherwise send without a pause.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            std::vector<uint8_t> big(900, static_cast<uint8_t>(w));
            while (!stop) {
                T_CmdInfo info = Request(0, 0x11, static_cast<uint8_t>(w), static_cast<uint32_t>(big.size()));
                // The writers want no acknowledgement, so they fill the line without using wait
                // slots that the measured sends need.
                info.needAck = 0;
                UlkaCommand_Send(&info, big.data());
            }
        });
    }
    // A writer's frame that ran out of time: the line has filled once.
    ASSERT_TRUE(WaitFor([] { return CountLog("channel send failed!") >= 1; }, 30000));
    // One write's deadline on this line. The wait for the line counts against the caller's 50 ms:
    // it gets on within them and writes once, or fails as a time-out unsent. A call that finds
    // room (a loaded machine can leave the line short of full for a while) writes its frame
    // and then waits out its answer: a time-out of the other kind, logged as such.
    const int64_t writeMs = 250 + 2 * ((1024 * 10 * 1000 + 115199) / 115200);
    int timedOut = 0;
    for (int i = 0; i < 10; ++i) {
        T_CmdInfo info = Request(0, 0x11, 0x10, 1);
        T_CmdInfo ack = {};
        uint8_t ackData[1024];
        int64_t start = NowMs();
        E_UlkaStat stat = UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, kOne, &ack, ackData, 50, 0);
        int64_t took = NowMs() - start;
        // A plain error stands for a send that got the line but whose own write ran out of time.
        EXPECT_TRUE(stat == ULKA_STAT_ERR_TIMEOUT || stat == ULKA_STAT_ERR) << i << " " << stat;
        // 1024 bytes at ten bits each take 10240000 / 115200, rounded up to 89 ms, so writeMs is
        // 250 + 2 * 89 = 428. The limit is then 2 * (50 + 428) + 1000 = 1956 ms.
        EXPECT_LE(took, 2 * (50 + writeMs) + 1000) << i;
        timedOut += stat == ULKA_STAT_ERR_TIMEOUT ? 1 : 0;
    }
    const int unsent = CountLog("line busy, send timed out");
    const int unanswered = CountLog("Command async send error") + CountLog("sendSync wait semaphore failed");
    EXPECT_GE(unsent, 1);
    // Every time-out has to be explained by exactly one log line, either unsent for want of the
    // line or sent and not answered.
    EXPECT_EQ(unsent + unanswered, timedOut) << unsent << " " << unanswered;
    // The calls allow no retries, so a resend would mean that the wait for the line was mistaken
    // for a lost answer.
    EXPECT_EQ(CountLog("Command async send retry"), 0);
    stop = true;
    for (auto &t : writers) t.join();
    for (const T_CmdWaitAckItem &item : UlkaCommand_GetInstance()->waitAckItem) EXPECT_FALSE(item.isValid);
}
