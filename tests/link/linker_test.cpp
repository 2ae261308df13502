/*
 * Tests Linker through its public calls: sender id and plugged flags, a failing start, sends with
 * and without a channel, acknowledgements, and a stop while a sender is stuck in a device write.
 * Pseudo-terminals take the place of serial devices, and copies of the host tables with one
 * function swapped force the failures. The teardown tests share g_held and follow one order: hold
 * the write, start the sender, wait until it is inside, try deinit, release, join, and call deinit
 * again.
 */
#include "link/linker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "link/engine.h"
#include "link/internal/channel.h"
#include "link/internal/command.h"
#include "link/platform_tables.h"
#include "link/link_env.h"
#include "link/request.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

using namespace ulka_test;
using KRO::ULKA::Linker;

namespace {

E_UlkaStat FailingTaskCreate(T_UlkaTaskHandle *, T_UlkaTaskFunc, uint32_t, void *) { return ULKA_STAT_ERR; }

// The Linux OS table with task creation broken.
void RegisterOsWithoutTasks() {
    // A copy, so the host's own table stays intact, and static, because its address is registered
    // and init runs after this function has returned.
    static T_UlkaOsalHandler osal = *UlkaLinux_Tables().osal;
    osal.TaskCreate = FailingTaskCreate;
    ASSERT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_OK);
}

class LinkerOnLink : public EngineTest {};

}  // namespace

TEST(LinkerFacade, FreshLinkerKnowsOnlyItsSenderId) {
    RegisterHostTables();
    Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    EXPECT_EQ(linker.getLocalSenderId(), 42);
    EXPECT_FALSE(linker.isUartPlugged());
    EXPECT_FALSE(linker.isUSBPlugged());
    linker.setSenderId(ULKA_COMMAND_ULKA_DEVICE_ID);
    EXPECT_EQ(linker.getLocalSenderId(), 202);
}

TEST(LinkerFacade, EachSerialChannelSetsItsOwnFlag) {
    RegisterHostTables();
    Pty fc, acm, other;
    Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    ASSERT_TRUE(linker.init());
    // The ACM channel is opened first and alone, so a flag set for the wrong id would show at
    // once.
    EXPECT_TRUE(linker.addUartChannel(acm.slavePath.c_str(), 921600, USB_ACM_CHANNEL_ID));
    EXPECT_TRUE(linker.isUSBPlugged());
    EXPECT_FALSE(linker.isUartPlugged());
    EXPECT_TRUE(linker.addUartChannel(fc.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID));
    EXPECT_TRUE(linker.isUartPlugged());
    // A failed opening of the same id clears the flag an earlier one set.
    EXPECT_FALSE(linker.addUartChannel(other.slavePath.c_str(), 115200, FC_UART_CHANNEL_ID));
    EXPECT_FALSE(linker.isUartPlugged());
    EXPECT_TRUE(linker.isUSBPlugged());
    EXPECT_TRUE(linker.deinit());
    EXPECT_FALSE(linker.isUSBPlugged());
}

TEST(LinkerFacade, InitStopsAtAFailingRootTask) {
    RegisterHostTables();
    RegisterOsWithoutTasks();
    // The counts below are exact and the log is shared by the process, so older lines must go
    // first.
    ClearLog();
    Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    EXPECT_FALSE(linker.init());
    EXPECT_EQ(CountLog("[module_KRO_LINKER]-[Warn]-[init:"), 1);
    EXPECT_EQ(CountLog("Root Task Init Error!, Error Code : 255\n\r\n"), 1);
    // No message from the two later stages shows that init returned at the first failure instead
    // of carrying on.
    EXPECT_EQ(CountLog("Channel Task Init Error!"), 0);
    EXPECT_EQ(CountLog("Command Task Init Error!"), 0);
    EXPECT_EQ(UlkaChannel_GetMsgqInstance(), nullptr);
}

TEST(LinkerFacade, AsyncSendThatCannotGoOutReportsBeforeReturning) {
    RegisterHostTables();
    Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    ASSERT_TRUE(linker.init());
    Recorder rec;
    T_CmdInfo info = Request(0, 0x01, 0x00, 1);
    const uint8_t one = 1;
    linker.sendAsync(&info, &one, Recorder::Callback, &rec, 500, 2);  // no channel is open
    // Checked without waiting: the callback must have run before sendAsync returned, on the
    // caller's own thread, as the thread id below confirms.
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.All()[0].stat, ULKA_STAT_ERR);
    EXPECT_EQ(rec.All()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(CountLog("get channel item error"), 1);
    T_CmdInfo ack;
    uint8_t data[1024];
    // Zeros for the last two arguments give a parameter error, distinct from the plain error that
    // a send without an open channel gives.
    EXPECT_EQ(linker.sendSync(&info, &one, &ack, data, 0, 0), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(linker.send(&info, &one), ULKA_STAT_ERR);
}

TEST_F(LinkerOnLink, LinkerCarriesSendsAndAcknowledgements) {
    // The peer answers each frame with a single zero byte, which is why the acknowledgement below
    // has a data length of 1.
    fc->SetResponder([](const PeerFrame &) { return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0}); });
    T_CmdInfo info = Request(0, 0x01, 0x00, 1);
    info.sender = linker->getLocalSenderId();
    const uint8_t one = 1;
    T_CmdInfo ack;
    uint8_t data[1024];
    ASSERT_EQ(linker->sendSync(&info, &one, &ack, data, 500, 2), ULKA_STAT_OK);
    EXPECT_EQ(ack.dataLen, 1u);
    // Static because the handler runs later, when a frame arrives, and not during registration.
    static T_RecvCmdItem items[] = {{0, 0, 0x00, 0x10, MASK_HOST_DEVICE_SET_ID, nullptr,
                                     [](T_CmdHandle *, const T_CmdInfo *req, const uint8_t *, void *) {
                                         const uint8_t ok = 0;
                                         return UlkaCommand_SendAckData(req, &ok, 1);
                                     }}};
    T_RecvCmdHandle table = {items, PROTOCOL_V1, 1};
    ASSERT_TRUE(linker->registerCmdHandler(&table));
    // The peer's request carries sequence number 31 and command 0x00/0x10. The handler registered
    // above answers it, and the reply must come back on this line as an acknowledgement with the
    // same number.
    acm->WriteRaw(V1Frame(false, 2, 2, 42, 31, 0x00, 0x10, {}));
    ASSERT_TRUE(acm->WaitCount(1, 2000));
    EXPECT_TRUE(acm->Frames()[0].ack);
    EXPECT_EQ(acm->Frames()[0].seq, 31);
    EXPECT_FALSE(linker->createLiveViewTask());
    EXPECT_TRUE(linker->destroyLiveViewTask());
    EXPECT_FALSE(linker->createAdvancedSensingTask());
    EXPECT_TRUE(linker->destroyAdvancedSensingTask());
}

TEST_F(LinkerOnLink, SenderIdIsReadWhileTheHandshakeChangesIt) {
    std::atomic<bool> stop{false};
    // Reads the id while the main thread keeps changing it; any value other than the two being
    // written means the access is not atomic. A failed assertion only leaves this lambda, so the
    // join below still returns.
    std::thread reader([&] {
        while (!stop) {
            uint8_t id = linker->getLocalSenderId();
            ASSERT_TRUE(id == 42 || id == 202);
        }
    });
    for (int i = 0; i < 1000; ++i) linker->setSenderId(i % 2 ? 202 : 42);
    // Must come before the join, since the reader loops until it sees the flag.
    stop = true;
    reader.join();
}

namespace {

// A serial line whose writes can be held for as long as the test wants: a device write that
// outlasts every bound of the engine's stop.
struct HeldWrites {
    // Guards hold and inside. The one condition variable serves both directions: a writer
    // announces its arrival, and the test announces the release.
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    int inside = 0;
};
HeldWrites g_held;

// Counts itself in, wakes the test and sleeps until hold is false. When nothing is held it passes
// straight through to the real write.
E_UlkaStat HeldWrite(const T_HalObj *obj, const uint8_t *buf, uint32_t len) {
    {
        std::unique_lock<std::mutex> guard(g_held.lock);
        ++g_held.inside;
        g_held.changed.notify_all();
        g_held.changed.wait(guard, [] { return !g_held.hold; });
        --g_held.inside;
    }
    // Done after the lock is dropped, so a slow device cannot block a test that wants to read or
    // change the shared state.
    return UlkaLinux_UartSendData(obj, buf, len);
}

void RegisterHeldLine() {
    RegisterHostTables();
    static T_UlkaHalUartHandler held = *UlkaLinux_Tables().uart;
    // Only the write is replaced; the other functions of the copied table still work on the real
    // line.
    held.UartWriteData = HeldWrite;
    ASSERT_EQ(UlkaPlatform_RegHalUartHandler(&held), ULKA_STAT_OK);
}

// A sender whose frame is packed into the channel's send buffer, then whose write does not
// return until the hold is let go.
std::thread StartHeldSender(Linker &linker) {
    {
        std::lock_guard<std::mutex> guard(g_held.lock);
        // Set before the thread exists, otherwise the write could slip through before the hold is
        // in place.
        g_held.hold = true;
    }
    // The thread uses the linker by reference, so the caller has to release the hold and join
    // before the linker goes out of scope.
    return std::thread([&linker] {
        T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 42, ULKA_COMMAND_FC_DEVICE_ID, 0x01, 0x00, 3,
                                          ULKA_COMMAND_NEED_ACK_NO_NEED);
        const uint8_t data[3] = {1, 2, 3};
        EXPECT_EQ(linker.send(&info, data), ULKA_STAT_OK);
    });
}

}  // namespace

TEST(LinkerTeardown, DeinitKeepsTheChannelsWhileASenderIsStuckInAWrite) {
    RegisterHeldLine();
    // Declared outside the block so the line is still open when the linker inside is destroyed.
    Pty fcLine;
    {
        Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
        ASSERT_TRUE(linker.init());
        ASSERT_TRUE(linker.addUartChannel(fcLine.slavePath.c_str(), 921600, FC_UART_CHANNEL_ID));
        std::thread sender = StartHeldSender(linker);
        {
            std::unique_lock<std::mutex> guard(g_held.lock);
            // Only once inside is 1 is the sender known to be in the write; a deinit before that
            // could find nobody to wait for. The time limit keeps a lost sender from hanging the
            // test.
            ASSERT_TRUE(g_held.changed.wait_for(guard, std::chrono::seconds(5), [] { return g_held.inside == 1; }));
        }
        ClearLog();
        EXPECT_FALSE(linker.deinit()) << "the engine could not stop";
        EXPECT_EQ(CountLog("Command Task Deinit Error!, channels kept"), 1);
        // A second attempt must fail in the same way, without mistaking the first one for a
        // finished stop.
        EXPECT_FALSE(linker.deinit()) << "still inside";

        // The write finishes on the channel's buffers and device, which are still there.
        {
            std::lock_guard<std::mutex> guard(g_held.lock);
            // Changed under the lock and followed by a notify, so the writer cannot miss it
            // between its check and its sleep.
            g_held.hold = false;
        }
        g_held.changed.notify_all();
        sender.join();
        const std::vector<uint8_t> frame = fcLine.Read(500);
        // Three data bytes plus 18 bytes of framing: all 21 arrive, so the failed stops did not
        // cut the pending write short.
        EXPECT_EQ(frame.size(), 18u + 3u);
        EXPECT_TRUE(linker.deinit()) << "the sender has left: the stop completes";
    }
    // A new link core starts in the same process.
    static const T_UlkaHalUartHandler real = *UlkaLinux_Tables().uart;
    // Puts the ordinary write function back before another linker starts.
    ASSERT_EQ(UlkaPlatform_RegHalUartHandler(&real), ULKA_STAT_OK);
    Linker again(ULKA_COMMAND_PC_DEVICE_ID);
    EXPECT_TRUE(again.init());
}

namespace {
// A sleep that oversleeps as it does on a loaded machine: every call takes at least 10 ms.
E_UlkaStat OversleepingSleep(uint32_t timeMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeMs < 10 ? 10 : timeMs));
    return ULKA_STAT_OK;
}
}  // namespace

// The stop's wait for a sender stuck in a write is bounded by the clock, not by a count of
// sleeps: with every 1 ms sleep taking 10 ms, a counted bound of 10 s lasted 100 s.
TEST(LinkerTeardown, TheStopsWaitForAStuckSenderKeepsItsBoundWhenSleepsOversleep) {
    RegisterHeldLine();
    static T_UlkaOsalHandler slow = *UlkaLinux_Tables().osal;
    slow.TaskSleepMs = OversleepingSleep;
    // Has to follow RegisterHeldLine, whose first call registers the host's OS table and would
    // replace this one.
    ASSERT_EQ(UlkaPlatform_RegOsalHandler(&slow), ULKA_STAT_OK);
    Pty fcLine;
    Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    ASSERT_TRUE(linker.init());
    ASSERT_TRUE(linker.addUartChannel(fcLine.slavePath.c_str(), 921600, FC_UART_CHANNEL_ID));
    std::thread sender = StartHeldSender(linker);
    // Kept in a variable instead of asserted: leaving the test here would destroy a thread that is
    // still joinable, which terminates the process.
    bool inside = false;
    {
        std::unique_lock<std::mutex> guard(g_held.lock);
        inside = g_held.changed.wait_for(guard, std::chrono::seconds(30), [] { return g_held.inside == 1; });
    }
    EXPECT_TRUE(inside);
    const auto t0 = std::chrono::steady_clock::now();
    if (inside) {
        EXPECT_FALSE(linker.deinit()) << "the engine could not stop";
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the stop used its full wait before giving up. For a wait of 10 s
    // the accepted span is 10 to 21 s.
    EXPECT_GE(took, std::chrono::milliseconds(ULKA_CMD_DEINIT_USERS_WAIT_MS));
    EXPECT_LE(took, 2 * std::chrono::milliseconds(ULKA_CMD_DEINIT_USERS_WAIT_MS) + std::chrono::seconds(1))
        << "room for a busy machine, far below the hundred seconds of counted sleeps";
    {
        std::lock_guard<std::mutex> guard(g_held.lock);
        // Released whatever the checks above found, since the join would otherwise block for good.
        g_held.hold = false;
    }
    g_held.changed.notify_all();
    sender.join();
    EXPECT_TRUE(linker.deinit()) << "the sender has left: the stop completes";
}
