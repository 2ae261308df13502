/*
 * Checks how received reply frames end up in the LegacyLinker's public acknowledgement slots. Most
 * tests turn command bytes and a payload into a RecvContainer with recvFrameAdapting, hand it to
 * decodeAck together with a link status, and read the slot that the command belongs to. A table
 * runs one case after another through the same linker, so a slot can still hold an earlier case's
 * reply when the next one arrives. Other tests cover who owns the bytes behind info.buf, payloads
 * longer than the container's array, several threads decoding into one slot, and a push
 * registration that is turned down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/cmd_info.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;

// Fields of packed records are compared by value (unary +), so no reference binds to them.
namespace {

using Bytes = std::vector<uint8_t>;
using CMDSet = OpenProtocolCMD::CMDSet;

class LegacyLinkerDecode : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest constructs the fixture's members before it calls SetUp, so linker and vehicle
        // already exist here and only the LegacyLinker is created after the tables are registered.
        vehicle_test::registerLinuxTables();
        legacy.reset(new LegacyLinker(&vehicle));
    }
    // Runs before the members are destroyed, so the LegacyLinker goes while the vehicle it points
    // to is still alive.
    void TearDown() override { legacy.reset(); }

    // A reply frame as the link core hands it over; the data lives in `storage`.
    RecvContainer frame(const uint8_t *cmd, const Bytes &payload, uint16_t seq = 7) {
        // The container's recvInfo.buf points at the bytes it was built from, so they are copied
        // into a member that outlives this call. The next call to frame overwrites them, which
        // makes the buf of an earlier container unusable.
        storage = payload;
        T_CmdInfo info = ulka_test::DeliveredInfo(cmd[0], cmd[1], static_cast<uint32_t>(payload.size()));
        info.packetType = ULKA_COMMAND_PACKET_TYPE_ACK;
        info.seqNum = seq;
        return recvFrameAdapting(info, storage.data());
    }

    // Declared before vehicle, which takes its address, and therefore destroyed after it.
    Linker linker{42};
    Vehicle vehicle{&linker};
    std::unique_ptr<LegacyLinker> legacy;
    Bytes storage;
};

// One row of the decoding table: the status, command and payload that go into decodeAck, and the
// check to run on the result.
struct DecodeCase {
    const char *name;
    E_UlkaStat status;
    uint8_t cmd[2];
    Bytes payload;
    // Receives the linker and the pointer that decodeAck returned. A failed ASSERT leaves only
    // this function, so the table goes on with its next row.
    std::function<void(LegacyLinker &, void *)> check;
};

// Counts up from 1, so the first 255 bytes are non-zero and cannot be mistaken for cleared memory;
// the byte at index 255 wraps to 0.
Bytes iota(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
    return b;
}

TEST_F(LegacyLinkerDecode, EachReplyLandsInItsSlot) {
    const uint8_t noReply[2] = {0xFF, 0xFF};
    const std::vector<DecodeCase> cases = {
        {"time-out", ULKA_STAT_ERR_TIMEOUT, {noReply[0], noReply[1]}, {},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             EXPECT_EQ(+l.ackErrorCode.data, 0xFFFFu);
             EXPECT_EQ(l.ackErrorCode.info.cmd_set, 0xFF);
             EXPECT_EQ(l.ackErrorCode.info.cmd_id, 0xFF);
             // The entry length counts 16 bytes on top of the payload: 16 for an empty one here,
             // 17 for the one-byte reply below.
             EXPECT_EQ(+l.ackErrorCode.info.len, 16);
         }},
        {"link failure", ULKA_STAT_ERR, {noReply[0], noReply[1]}, {},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             // A failed link gives another code than the time-out's 0xFFFF, and the refused
             // request below shares it.
             EXPECT_EQ(+l.ackErrorCode.data, 0xFF03u);
             EXPECT_EQ(+l.ackErrorCode.info.len, 16);
         }},
        {"refused request", ULKA_STAT_ERR_PARAM, {noReply[0], noReply[1]}, {},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             EXPECT_EQ(+l.ackErrorCode.data, 0xFF03u);
         }},
        {"MFIO set takes the two-byte rule", ULKA_STAT_OK, {CMDSet::MFIO::set[0], CMDSet::MFIO::set[1]}, {0x07},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             // The payload has only one byte, so the missing high byte must count as zero: 0x07
             // and 0x00 make 7.
             EXPECT_EQ(+l.ackErrorCode.data, 7u);
             EXPECT_EQ(+l.ackErrorCode.info.len, 17);
         }},
        {"unknown command reads two bytes", ULKA_STAT_OK, {0x0E, 0x01}, {0x34, 0x12, 0x99},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             // Low byte first: 0x34, 0x12 make 0x1234, and the third byte, 0x99, must not reach
             // the code.
             EXPECT_EQ(+l.ackErrorCode.data, 0x1234u);
         }},
        {"home location fills result and code", ULKA_STAT_OK,
         {CMDSet::Control::setHomeLocation[0], CMDSet::Control::setHomeLocation[1]}, {0x01},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.setHomeLocationAck);
             // The reply carries a single byte, which is expected in both fields.
             EXPECT_EQ(l.setHomeLocationAck.data.result, 1);
             EXPECT_EQ(l.setHomeLocationAck.data.retCode, 1);
             EXPECT_TRUE(l.setHomeLocationAck.updated);
             EXPECT_EQ(l.setHomeLocationAck.info.cmd_id, 0x07);
         }},
        {"version reply stays raw", ULKA_STAT_OK, {CMDSet::Basic::getVersion[0], CMDSet::Basic::getVersion[1]},
         iota(120),
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, static_cast<void *>(l.rawVersionACK));
             // iota(107) is the start of iota(120), so this compares the first 107 bytes of the
             // payload. The length below still counts the whole payload, 120 + 16 = 136.
             EXPECT_EQ(std::memcmp(l.rawVersionACK, iota(107).data(), 107), 0);
             EXPECT_EQ(l.droneVersionACK.ack.info.cmd_set, 0x00);
             EXPECT_EQ(+l.droneVersionACK.ack.info.len, 136);
         }},
        {"heartbeat reply", ULKA_STAT_OK, {CMDSet::Basic::heatBeatCmd[0], CMDSet::Basic::heatBeatCmd[1]},
         {0x81, 0x01, 0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.heartBeatAck);
             EXPECT_EQ(l.heartBeatAck.data.deviceID, 0x81);
             EXPECT_EQ(l.heartBeatAck.data.linkID, 0x01);
             // After the two id bytes come four bytes, low byte first: 78 56 34 12 make
             // 0x12345678. The remaining eight fill data, so data[7] is the last payload byte.
             EXPECT_EQ(+l.heartBeatAck.data.seqNumber, 0x12345678u);
             EXPECT_EQ(l.heartBeatAck.data.data[7], 8);
         }},
        {"empty payload", ULKA_STAT_OK, {CMDSet::Control::setControl[0], CMDSet::Control::setControl[1]}, {},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             // The unknown-command case left 0x1234 in this slot, so zero shows that an empty
             // reply overwrites the old code.
             EXPECT_EQ(+l.ackErrorCode.data, 0u);
             EXPECT_EQ(+l.ackErrorCode.info.len, 16);
         }},
        {"parameter read", ULKA_STAT_OK, {CMDSet::Control::parameterRead[0], CMDSet::Control::parameterRead[1]},
         {0x02, 0xEF, 0xBE, 0xAD, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.paramAck);
             EXPECT_EQ(l.paramAck.data.retCode, 2);
             // The hash follows the one-byte return code, low byte first: EF BE AD DE make
             // 0xDEADBEEF. The eight value bytes start right after it.
             EXPECT_EQ(+l.paramAck.data.hashValue, 0xDEADBEEFu);
             EXPECT_EQ(l.paramAck.data.paramValue[0], 1);
             EXPECT_EQ(l.paramAck.data.paramValue[7], 8);
             EXPECT_TRUE(l.paramAck.updated);
         }},
        {"parameter write", ULKA_STAT_OK, {CMDSet::Control::parameterWrite[0], CMDSet::Control::parameterWrite[1]},
         {0x00, 0x01, 0x00, 0x00, 0x00},
         [](LegacyLinker &l, void *slot) {
             // Writes share the slot with reads, so this reply replaces the one from the case
             // above. It carries only a code and a hash, no value bytes.
             ASSERT_EQ(slot, &l.paramAck);
             EXPECT_EQ(+l.paramAck.data.hashValue, 1u);
         }},
        {"MFIO get", ULKA_STAT_OK, {CMDSet::MFIO::get[0], CMDSet::MFIO::get[1]}, {0x00, 0x10, 0x27, 0x00, 0x00},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.mfioGetACK);
             EXPECT_EQ(+l.mfioGetACK.ack.data, 0u);
             // The value starts at the second byte: 10 27 00 00 is 0x00002710, which is 10000.
             EXPECT_EQ(+l.mfioGetACK.value, 10000u);
         }},
        {"MFIO init reads one byte", ULKA_STAT_OK, {CMDSet::MFIO::init[0], CMDSet::MFIO::init[1]}, {0x03, 0x99},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             // Under the two-byte rule that MFIO set follows, this payload would give 0x9903.
             EXPECT_EQ(+l.ackErrorCode.data, 3u);
         }},
        {"waypoint add point", ULKA_STAT_OK,
         {CMDSet::Mission::waypointAddPoint[0], CMDSet::Mission::waypointAddPoint[1]}, {0x00, 0x05},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.waypointAddPointACK);
             EXPECT_EQ(+l.waypointAddPointACK.ack.data, 0u);
             EXPECT_EQ(l.waypointAddPointACK.index, 5);
         }},
        {"hotpoint start", ULKA_STAT_OK, {CMDSet::Mission::hotpointStart[0], CMDSet::Mission::hotpointStart[1]},
         {0xC2, 0x00, 0x00, 0x48, 0x41},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.hotpointStartACK);
             EXPECT_EQ(+l.hotpointStartACK.ack.data, 0xC2u);
             // The bytes 00 00 48 41 are the little-endian float 0x41480000: 1.5625 times 2 to the
             // power 3, which is 12.5.
             EXPECT_FLOAT_EQ(+l.hotpointStartACK.maxRadius, 12.5f);
         }},
        {"other mission command reads one byte", ULKA_STAT_OK,
         {CMDSet::Mission::waypointInit[0], CMDSet::Mission::waypointInit[1]}, {0xE0, 0x11},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             // The second payload byte differs from zero in this case and the next three, so that
             // reading one byte too many would change the code, here to 0x11E0.
             EXPECT_EQ(+l.ackErrorCode.data, 0xE0u);
         }},
        {"subscription reads one byte", ULKA_STAT_OK,
         {CMDSet::Subscribe::addPackage[0], CMDSet::Subscribe::addPackage[1]}, {0x05, 0xFF},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             EXPECT_EQ(+l.ackErrorCode.data, 5u);
         }},
        {"obstacle avoidance reads one byte", ULKA_STAT_OK,
         {CMDSet::Intelligent::setAvoidObstacle[0], CMDSet::Intelligent::setAvoidObstacle[1]}, {0x01, 0x02},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             EXPECT_EQ(+l.ackErrorCode.data, 1u);
         }},
        {"other control command reads one byte", ULKA_STAT_OK, {CMDSet::Control::task[0], CMDSet::Control::task[1]},
         {0x02, 0x01},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.ackErrorCode);
             EXPECT_EQ(+l.ackErrorCode.data, 2u);
         }},
        {"extended function keeps the payload", ULKA_STAT_OK,
         {CMDSet::Control::extendedFunction[0], CMDSet::Control::extendedFunction[1]}, {0xAA, 0xBB},
         [](LegacyLinker &l, void *slot) {
             ASSERT_EQ(slot, &l.extendedFunctionRspAck);
             EXPECT_TRUE(l.extendedFunctionRspAck.updated);
             // The payload is reached through info.buf here, so the pointer is tested before the
             // bytes behind it are read.
             ASSERT_NE(+l.extendedFunctionRspAck.info.buf, nullptr);
             EXPECT_EQ(l.extendedFunctionRspAck.info.buf[0], 0xAA);
             EXPECT_EQ(l.extendedFunctionRspAck.info.buf[1], 0xBB);
             EXPECT_EQ(+l.extendedFunctionRspAck.info.len, 18);
         }},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecvContainer f = frame(c.cmd, c.payload);
        // The command pair is taken from the adapted container and not from the table row, so the
        // step from frame to container is exercised too.
        void *slot = legacy->decodeAck(c.status, f.recvInfo.cmd_set, f.recvInfo.cmd_id, f);
        c.check(*legacy, slot);
    }
}

TEST_F(LegacyLinkerDecode, SlotPayloadOutlivesTheReceiveBuffer) {
    std::unique_ptr<uint8_t[]> received(new uint8_t[2]{0xAA, 0x55});
    T_CmdInfo info =
        ulka_test::DeliveredInfo(CMDSet::Control::extendedFunction[0], CMDSet::Control::extendedFunction[1], 2);
    RecvContainer f = recvFrameAdapting(info, received.get());
    legacy->decodeAck(ULKA_STAT_OK, f.recvInfo.cmd_set, f.recvInfo.cmd_id, f);
    // Frees the receive buffer before the slot is read. The slot's info.buf must therefore point
    // at bytes the linker keeps itself; a pointer carried over from the container would dangle.
    received.reset();
    const uint8_t *buf = legacy->extendedFunctionRspAck.info.buf;
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(buf[1], 0x55);
}

TEST_F(LegacyLinkerDecode, FailedSendLeavesAReadableEmptyPayload) {
    const uint8_t noReply[2] = {0xFF, 0xFF};
    RecvContainer f = frame(noReply, {});
    legacy->decodeAck(ULKA_STAT_ERR_TIMEOUT, 0xFF, 0xFF, f);
    storage.clear();
    storage.shrink_to_fit();
    ASSERT_NE(+legacy->ackErrorCode.info.buf, nullptr);
    // Even with an empty payload, a reader that looks at the first byte without testing the length
    // must find a zero there.
    EXPECT_EQ(legacy->ackErrorCode.info.buf[0], 0);
}

TEST_F(LegacyLinkerDecode, LongPayloadIsCutInTheContainerButKeptInTheSlot) {
    const uint8_t unknown[2] = {0x0E, 0x02};
    Bytes big = iota(1024);
    RecvContainer f = frame(unknown, big);
    // The length stays that of the whole payload, 1040, although the container's array holds only
    // a part, so it cannot serve as a bound for reading raw_ack_array.
    EXPECT_EQ(+f.recvInfo.len, 1024 + 16);
    EXPECT_EQ(std::memcmp(f.recvData.raw_ack_array, big.data(), 300), 0);
    legacy->decodeAck(ULKA_STAT_OK, f.recvInfo.cmd_set, f.recvInfo.cmd_id, f);
    EXPECT_EQ(+legacy->ackErrorCode.info.len, 1024 + 16);
    // The slot has to hold all 1024 bytes, the ones cut from the container's array included.
    EXPECT_EQ(std::memcmp(legacy->ackErrorCode.info.buf, big.data(), big.size()), 0);
}

// Lets a group of threads start each round together and see the others' writes afterwards.
// The threads spin first, so that they leave the barrier within a moment of each other and
// their decodes overlap; a thread still waiting after a while sleeps, so that on a busy
// machine the spinners do not keep a descheduled party from its turn.
class RoundBarrier {
public:
    // The count must match the number of threads that call wait in each round; with fewer, nobody
    // is released.
    explicit RoundBarrier(int parties) : parties_(parties) {}
    // The last thread to arrive opens the round by changing the generation; the others wait until
    // they see a value other than the one they read on entry.
    void wait() {
        // Read before this thread is counted. Once it is counted, the last party may change the
        // generation, and a thread that read the new value would wait for a change that has
        // already happened.
        const unsigned generation = generation_.load(std::memory_order_acquire);
        if (waiting_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
            // Cleared before the generation changes, because a released thread may enter the next
            // round at once and its arrival would otherwise be wiped out.
            waiting_.store(0, std::memory_order_relaxed);
            {
                // A sleeper tests the generation with this mutex held. Changing it under the same
                // mutex keeps the change from falling between that test and the sleep, where the
                // notification would be lost.
                std::lock_guard<std::mutex> lock(mutex_);
                generation_.fetch_add(1, std::memory_order_acq_rel);
            }
            released_.notify_all();
            return;
        }
        for (int i = 0; i < 1000; ++i) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wake-ups and a round that was opened before the lock was
        // taken.
        released_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != generation; });
    }

private:
    const int parties_;
    std::atomic<int> waiting_{0};
    // Compared only for being different, so wrapping round to zero does no harm.
    std::atomic<unsigned> generation_{0};
    std::mutex mutex_;
    std::condition_variable released_;
};

TEST_F(LegacyLinkerDecode, ConcurrentDecodesNeverMixTheirReplies) {
    // In every round the threads decode at the same moment, each its own reply of one command
    // that lands in ackErrorCode: a code and a payload made of one byte value per thread, each
    // of its own length. Between rounds the slot must hold one whole reply, never a code, a
    // length and payload bytes of different ones.
    const uint8_t unknown[2] = {0x0E, 0x02};
    constexpr int kThreads = 4;
    constexpr int kRounds = 1500;
    std::vector<Bytes> payloads;
    // Gives 40, 100, 160 and 220 bytes of 0x11, 0x22, 0x33 and 0x44. The byte value names the
    // thread, and 0x11 * (t + 1) fits a byte for up to 15 threads.
    for (int t = 0; t < kThreads; ++t) payloads.emplace_back(40 + 60 * t, static_cast<uint8_t>(0x11 * (t + 1)));
    RoundBarrier barrier(kThreads);
    std::atomic<int> mixed{0};
    // Works out from the code which thread's reply the slot should hold, then compares length and
    // bytes with that reply. Code 0x3333 gives value 0x33 and owner 2, so 160 bytes of 0x33 are
    // expected; 0x2211 has two different halves and counts as mixed.
    auto checkSlot = [&] {
        const uint32_t code = legacy->ackErrorCode.data;
        const uint8_t value = static_cast<uint8_t>(code);
        const int owner = value / 0x11 - 1;
        // A code of 0 passes the first two tests and is caught by its owner of -1.
        if (code != static_cast<uint32_t>(value | (value << 8)) || value % 0x11 != 0 || owner < 0 ||
            owner >= kThreads) {
            ++mixed;
            return;
        }
        const size_t len = payloads[owner].size();
        const uint8_t *buf = legacy->ackErrorCode.info.buf;
        bool whole = legacy->ackErrorCode.info.len == len + 16 && buf != nullptr;
        // Runs to the longest payload, 220 bytes, and wants zeros past the reply's own length, so
        // that the tail of a longer reply left in the buffer is noticed.
        for (size_t i = 0; whole && i < payloads.back().size(); ++i) whole = buf[i] == (i < len ? value : 0);
        if (!whole) ++mixed;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            T_CmdInfo info =
                ulka_test::DeliveredInfo(unknown[0], unknown[1], static_cast<uint32_t>(payloads[t].size()));
            for (int r = 0; r < kRounds; ++r) {
                barrier.wait();
                RecvContainer f = recvFrameAdapting(info, payloads[t].data());
                legacy->decodeAck(ULKA_STAT_OK, f.recvInfo.cmd_set, f.recvInfo.cmd_id, f);
                // Holds each thread until all decodes of the round are finished.
                barrier.wait();
                // Reads the slot without a lock: the other threads cannot pass the first wait of
                // the next round until this one arrives there as well.
                if (t == 0) checkSlot();
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(mixed.load(), 0) << "rounds that left a mixed slot";
}

TEST(RecvFrameAdapting, FillsTheEntryAndDispatchInfo) {
    const uint8_t data[3] = {9, 8, 7};
    T_CmdInfo info = ulka_test::DeliveredInfo(0x02, 0x05, 3);
    info.seqNum = 0x1234;
    RecvContainer f = recvFrameAdapting(info, data);
    EXPECT_EQ(f.recvInfo.cmd_set, 0x02);
    EXPECT_EQ(f.recvInfo.cmd_id, 0x05);
    EXPECT_EQ(+f.recvInfo.len, 19);
    // The entry keeps just the low byte of the sequence number: 0x1234 becomes 0x34.
    EXPECT_EQ(+f.recvInfo.seqNumber, 0x34);
    EXPECT_EQ(+f.recvInfo.version, 0u);
    // The entry refers to the caller's bytes and does not copy them, so they must live as long as
    // this pointer is used.
    EXPECT_EQ(+f.recvInfo.buf, data);
    EXPECT_TRUE(f.dispatchInfo.isAck);
    EXPECT_TRUE(f.dispatchInfo.isCallback);
    EXPECT_EQ(f.dispatchInfo.callbackID, 0);
    EXPECT_EQ(f.recvData.raw_ack_array[2], 7);
    // The byte after the three-byte payload reads as zero.
    EXPECT_EQ(f.recvData.raw_ack_array[3], 0);
}

TEST_F(LegacyLinkerDecode, PushOutsideTheTwelveSlotsIsRefused) {
    vehicle_test::LiveStdout out;
    VehicleCallBack cb = [](Vehicle *, RecvContainer, UserData) {};
    UserData ud = nullptr;
    EXPECT_FALSE(legacy->registerCMDCallback(0x03, 0x00, cb, ud));
    // Compares the whole list, so exactly one error line with this text may appear.
    EXPECT_EQ(out.messages("ERRORLOG"),
              std::vector<std::string>{
                  "This callback is not support in the legacy linker, please use the new linker API."});
}

}  // namespace
