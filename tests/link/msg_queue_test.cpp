/*
 * Tests the message queue, a ring of bytes, on the host tables: capacity, wrap-around, waiting,
 * closing and several senders at once. The fixture registers the tables and clears the log before
 * each test; Make creates the queue that TearDown destroys. A send puts in its whole message or
 * nothing, while a receive sees a stream of bytes and takes what is there, up to the length asked
 * for. Some tests read the ring and its index directly and so depend on the layout of T_Msgq.
 */
#include "link/internal/msg_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "link/link_env.h"

using namespace ulka_test;

namespace {

class MsgQueue : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHostTables();
        ClearLog();
    }
    void TearDown() override {
        if (q != nullptr) {
            EXPECT_EQ(UlkaMsgq_Destroy(q), ULKA_STAT_OK);
        }
    }
    // Call this at most once per test: a second call would overwrite q, and TearDown destroys only
    // the queue that q points to.
    void Make(uint32_t size) {
        T_MsgqConfig conf = {"test", size};
        ASSERT_EQ(UlkaMsgq_Create(&conf, &q), ULKA_STAT_OK);
    }
    // Stays null in a test that does not call Make, and TearDown then has nothing to destroy.
    T_Msgq *q = nullptr;
};

// The values count up from first, so a byte in the wrong place shows in a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}  // namespace

TEST_F(MsgQueue, RingIsNextPowerOfTwoAboveSize) {
    struct Case {
        uint32_t size, ring;
    };
    // A size that is itself a power of two is doubled, 16 to 32, while 15 gets 16. The ring has to
    // be larger than size because one of its bytes stays unused.
    for (const Case &c : {Case{8192, 16384}, Case{8191, 8192}, Case{15, 16}, Case{16, 32}, Case{1, 2}}) {
        T_MsgqConfig conf = {"ring", c.size};
        T_Msgq *m = nullptr;
        ASSERT_EQ(UlkaMsgq_Create(&conf, &m), ULKA_STAT_OK);
        EXPECT_EQ(m->ringSize, c.ring) << c.size;
        EXPECT_EQ(UlkaMsgq_Destroy(m), ULKA_STAT_OK);
    }
}

TEST_F(MsgQueue, HoldsOneByteLessThanItsRing) {
    // This gives a ring of 16384 bytes, so 16383 fit, well above the size asked for. The refused
    // first send must not use up any of that room.
    Make(8192);
    std::vector<uint8_t> big(16384, 0xA5);
    EXPECT_EQ(UlkaMsgq_Send(q, big.data(), 16384, 0), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("no enough resource"), 1);
    EXPECT_EQ(UlkaMsgq_Send(q, big.data(), 16383, 0), ULKA_STAT_OK);
    uint8_t one = 1;
    EXPECT_EQ(UlkaMsgq_Send(q, &one, 1, 0), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("no enough resource"), 2);
}

TEST_F(MsgQueue, MessageLongerThanRingFailsAtOnceEvenWhenWaiting) {
    // The ring of 16 holds 15 bytes, so 16 would not fit even into an empty queue and waiting
    // could not help. The time limit shows that the 5000 ms were not waited out.
    Make(15);
    std::vector<uint8_t> big(16, 1);
    int64_t start = NowMs();
    EXPECT_EQ(UlkaMsgq_Send(q, big.data(), 16, ULKA_MSGQ_WAIT_FOREVER), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaMsgq_Send(q, big.data(), 16, 5000), ULKA_STAT_ERR);
    EXPECT_LT(NowMs() - start, 1000);
}

TEST_F(MsgQueue, SendWrapsAroundTheEndOfTheRing) {
    Make(15);  // ring of 16
    // Sending and taking 12 bytes leaves the queue empty with its write index at 12. The next 10
    // bytes then split into 4 up to the end of the ring and 6 from its start: (12 + 10) % 16 = 6.
    std::vector<uint8_t> skip(12, 0);
    uint8_t sink[32];
    uint32_t len = 12;
    ASSERT_EQ(UlkaMsgq_Send(q, skip.data(), 12, 0), ULKA_STAT_OK);
    ASSERT_EQ(UlkaMsgq_Recv(q, sink, &len, 0), ULKA_STAT_OK);
    ASSERT_EQ(q->in.load(), 12u);

    std::vector<uint8_t> msg = Bytes(10, 0x30);
    ASSERT_EQ(UlkaMsgq_Send(q, msg.data(), 10, 0), ULKA_STAT_OK);
    EXPECT_EQ(q->in.load(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(q->ring + 12, q->ring + 16), std::vector<uint8_t>(msg.begin(), msg.begin() + 4));
    EXPECT_EQ(std::vector<uint8_t>(q->ring, q->ring + 6), std::vector<uint8_t>(msg.begin() + 4, msg.end()));

    len = 10;
    ASSERT_EQ(UlkaMsgq_Recv(q, sink, &len, 0), ULKA_STAT_OK);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(std::vector<uint8_t>(sink, sink + 10), msg);
}

TEST_F(MsgQueue, ReceiveTakesWhatIsQueuedUpToTheAsk) {
    Make(64);
    std::vector<uint8_t> a = Bytes(12, 0), b = Bytes(8, 100);
    ASSERT_EQ(UlkaMsgq_Send(q, a.data(), 12, 0), ULKA_STAT_OK);
    ASSERT_EQ(UlkaMsgq_Send(q, b.data(), 8, 0), ULKA_STAT_OK);
    // The count is of sends, not of bytes: 2 here, with 20 bytes queued.
    uint32_t count = 0;
    UlkaMsgq_GetCount(q, &count);
    EXPECT_EQ(count, 2u);
    // A byte stream: the two sends read back as one run.
    uint8_t buf[28];
    // len goes in as the room in buf and comes back as the bytes received, here 12 + 8 = 20 of 28.
    uint32_t len = 28;
    ASSERT_EQ(UlkaMsgq_Recv(q, buf, &len, 0), ULKA_STAT_OK);
    EXPECT_EQ(len, 20u);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), both);
}

TEST_F(MsgQueue, EmptyReceiveWithoutWaitIsNotReadyAndSilent) {
    Make(64);
    uint8_t buf[4];
    uint32_t len = 4;
    // With a wait of 0, an empty queue is an ordinary answer and not an error, so no log line is
    // expected.
    EXPECT_EQ(UlkaMsgq_Recv(q, buf, &len, 0), ULKA_STAT_NOT_READY);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(MsgQueue, TimedReceiveOnEmptyQueueTimesOut) {
    Make(64);
    uint8_t buf[4];
    uint32_t len = 4;
    int64_t start = NowMs();
    EXPECT_EQ(UlkaMsgq_Recv(q, buf, &len, 50), ULKA_STAT_ERR_TIMEOUT);
    int64_t took = NowMs() - start;
    // The lower bound lies 5 ms under the wait, which leaves room for coarse clocks.
    EXPECT_GE(took, 45);
    EXPECT_LT(took, 2 * 50 + 1000);  // room for a busy machine
    EXPECT_EQ(CountLog("semaphore wait timeout"), 1);
}

TEST_F(MsgQueue, TimedSendOnFullQueueTimesOutAndLeavesItUnchanged) {
    Make(15);
    std::vector<uint8_t> fill(15, 7);
    ASSERT_EQ(UlkaMsgq_Send(q, fill.data(), 15, 0), ULKA_STAT_OK);
    uint8_t one = 1;
    EXPECT_EQ(UlkaMsgq_Send(q, &one, 1, 30), ULKA_STAT_ERR_TIMEOUT);
    EXPECT_EQ(CountLog("semaphore wait timeout"), 1);
    uint8_t buf[16];
    // Asking for 16 and getting 15 shows that the byte whose send timed out did not enter the
    // ring.
    uint32_t len = 16;
    ASSERT_EQ(UlkaMsgq_Recv(q, buf, &len, 0), ULKA_STAT_OK);
    EXPECT_EQ(len, 15u);
}

TEST_F(MsgQueue, BlockedSenderGoesOnOnceRoomIsMade) {
    Make(15);
    std::vector<uint8_t> fill(15, 7);
    ASSERT_EQ(UlkaMsgq_Send(q, fill.data(), 15, 0), ULKA_STAT_OK);
    // -1 marks a send that has not returned. The value is atomic because this thread reads it
    // while the sender may write it.
    std::atomic<int> result{-1};
    std::thread sender([&] {
        std::vector<uint8_t> more(5, 9);
        result = UlkaMsgq_Send(q, more.data(), 5, ULKA_MSGQ_WAIT_FOREVER);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), -1);
    // Taking 8 of the 15 bytes leaves 7, so the 5 waiting ones fit: 7 + 5 = 12.
    uint8_t buf[8];
    uint32_t len = 8;
    ASSERT_EQ(UlkaMsgq_Recv(q, buf, &len, 0), ULKA_STAT_OK);
    sender.join();
    EXPECT_EQ(result.load(), ULKA_STAT_OK);
}

TEST_F(MsgQueue, CloseEndsEveryWait) {
    Make(15);
    std::atomic<int> recvResult{-1};
    std::thread receiver([&] {
        uint8_t buf[4];
        uint32_t len = 4;
        recvResult = UlkaMsgq_Recv(q, buf, &len, ULKA_MSGQ_WAIT_FOREVER);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pause before this lets the receiver reach its wait. Should it start late, it still gets
    // the error, as the last receive shows for a queue already closed. Closing does not destroy
    // the queue; TearDown does that.
    ASSERT_EQ(UlkaMsgq_Close(q), ULKA_STAT_OK);
    receiver.join();
    EXPECT_EQ(recvResult.load(), ULKA_STAT_ERR);
    uint8_t buf[4];
    uint32_t len = 4;
    EXPECT_EQ(UlkaMsgq_Recv(q, buf, &len, ULKA_MSGQ_WAIT_FOREVER), ULKA_STAT_ERR);
}

TEST_F(MsgQueue, MessagesOfSeveralSendersStayWhole) {
    // The ring of 256 holds 255 bytes, at most 11 whole messages of 23, while 4 * 2000 messages
    // make 184000 bytes. It therefore wraps many times, often inside a message.
    Make(255);
    constexpr int kSenders = 4, kEach = 2000, kLen = 23;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            // The sender's number fills the message except for byte 1, which counts the messages
            // modulo 256. Bytes of two senders mixed together would show.
            std::vector<uint8_t> msg(kLen, static_cast<uint8_t>(s));
            for (int i = 0; i < kEach; ++i) {
                msg[1] = static_cast<uint8_t>(i);
                ASSERT_EQ(UlkaMsgq_Send(q, msg.data(), kLen, ULKA_MSGQ_WAIT_FOREVER), ULKA_STAT_OK);
            }
        });
    }
    std::vector<int> next(kSenders, 0);
    for (int got = 0; got < kSenders * kEach; ++got) {
        uint8_t msg[kLen];
        uint32_t have = 0;
        // A receive may return only part of a message, so the rest is asked for until 23 bytes are
        // there. len is set anew each time because the call overwrites it, and asking for no more
        // than the rest leaves the next message alone.
        while (have < kLen) {
            uint32_t len = kLen - have;
            ASSERT_EQ(UlkaMsgq_Recv(q, msg + have, &len, ULKA_MSGQ_WAIT_FOREVER), ULKA_STAT_OK);
            have += len;
        }
        int s = msg[0];
        // Keeps s within next before it is used as an index.
        ASSERT_LT(s, kSenders);
        // Senders may take turns in any order, but the messages of one sender must arrive in the
        // order sent. The cast makes next wrap after 255 just as byte 1 does.
        EXPECT_EQ(msg[1], static_cast<uint8_t>(next[s]));
        next[s]++;
        for (int i = 2; i < kLen; ++i) ASSERT_EQ(msg[i], s);
    }
    for (auto &t : senders) t.join();
}

TEST_F(MsgQueue, MissingArgumentsAreRefused) {
    Make(16);
    uint8_t b = 0;
    uint32_t len = 1;
    // Each call leaves out one pointer and passes valid values for the rest, so the refusal can
    // come only from that one.
    EXPECT_EQ(UlkaMsgq_Send(nullptr, &b, 1, 0), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaMsgq_Send(q, nullptr, 1, 0), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaMsgq_Recv(q, nullptr, &len, 0), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaMsgq_Recv(q, &b, nullptr, 0), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLog("msg send param error"), 2);
    EXPECT_EQ(CountLog("msg recv param error"), 2);
    T_Msgq *m = nullptr;
    EXPECT_EQ(UlkaMsgq_Create(nullptr, &m), ULKA_STAT_ERR_PARAM);
}
