// The link core against the simulated aircraft, in real time with the product's own timings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/internal/kiv_entry.h"
#include "link/internal/command.h"
#include "link/linker.h"
#include "link/link_env.h"
#include "link/request.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "sim/aircraft.h"
#include "sim/frames.h"
#include "sim/pty.h"
#include "support/sim_bench.h"

using namespace ulka_test;
namespace sim = KRO::ULKA::sim;

namespace {

// The link core alone on the aircraft's lines, with the host tables that keep its log.
SimBenchOptions LinkOnly() {
    SimBenchOptions o;
    o.tables = 0;
    o.withVehicle = false;
    return o;
}

class SimLink : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHostTables();
        ASSERT_TRUE(bench.start());
    }
    void TearDown() override { bench.stop(); }
    E_UlkaStat Version(uint32_t timeOut, uint16_t retries, T_CmdInfo *ack, uint8_t *ackData) {
        T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, linker->getLocalSenderId(), ULKA_COMMAND_FC_DEVICE_ID, 0x00,
                                          0x00, 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
        const uint8_t zero = 0;
        return linker->sendSync(&info, &zero, ack, ackData, timeOut, retries);
    }
    static bool IsVersion(const sim::Frame &f) { return f.isRequest(sim::Link::Serial, 0x00, 0x00); }

    SimBench bench{LinkOnly()};
    sim::Aircraft &aircraft = bench.aircraft;
    KRO::ULKA::Linker *const linker = &bench.linker;
};

}  // namespace

TEST_F(SimLink, VersionRequestIsAnswered) {
    T_CmdInfo ack = {};
    uint8_t data[1024];
    ASSERT_EQ(Version(333, 3, &ack, data), ULKA_STAT_OK);
    EXPECT_EQ(ack.packetType, ULKA_COMMAND_PACKET_TYPE_ACK);
    EXPECT_EQ(ack.channelId, static_cast<uint32_t>(FC_UART_CHANNEL_ID));
    EXPECT_GT(ack.dataLen, 0u);
}

TEST_F(SimLink, ResendsKeepSequenceAndSessionUntilAnswered) {
    sim::Faults faults;
    faults.answerFromTry = 3;
    aircraft.setFaults(sim::cmd::kVersion, faults);
    T_CmdInfo ack = {};
    uint8_t data[1024];
    // The answer to the third try has until the fourth try's wait ends; on a busy machine it can
    // come back later, and the call then rightly times out: it is made again, a new request
    // the aircraft again answers from its third copy.
    auto start = sim::Clock::now();
    E_UlkaStat result = ULKA_STAT_ERR_TIMEOUT;
    for (int attempt = 0; attempt < 5 && result == ULKA_STAT_ERR_TIMEOUT; ++attempt) {
        aircraft.clearLog();
        start = sim::Clock::now();
        result = Version(200, 3, &ack, data);
    }
    ASSERT_EQ(result, ULKA_STAT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A late copy of an earlier attempt may arrive after the log was cleared: only the answered
    // request's copies count.
    const uint16_t answered = ack.seqNum;
    auto ofAnswered = [answered](const sim::Frame &f) { return IsVersion(f) && f.seq == answered; };
    std::vector<sim::Frame> tries = aircraft.waitForCount(ofAnswered, 3, std::chrono::milliseconds(5000));
    // Answered from the third try; on a busy machine that answer can come back after the
    // fourth and last try went out.
    ASSERT_GE(tries.size(), 3u);
    ASSERT_LE(tries.size(), 4u);
    for (const sim::Frame &f : tries) {
        EXPECT_EQ(f.seq, tries[0].seq);
        EXPECT_EQ(f.session, tries[0].session);
    }
    // Arrival stamps of a late reader bunch up, but no try arrives before it was due.
    for (size_t i = 1; i < tries.size(); ++i) {
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(tries[i].at - start).count();
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(tries[i].at - tries[i - 1].at).count();
        EXPECT_GE(since, 200 * (long)i - 20);  // arrival stamps carry a few ms of jitter
        EXPECT_LE(gap, 2 * (200 + 60) + 1000);  // room for a busy machine
    }
}

TEST_F(SimLink, SilentFlightControllerIsUsableOnceItAnswersAgain) {
    aircraft.setSilent(true);
    T_CmdInfo ack = {};
    uint8_t data[1024];
    // More lost acknowledgements than the flight-controller link has sessions.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Version(25, 1, &ack, data), ULKA_STAT_ERR_TIMEOUT) << i;
    }
    aircraft.setSilent(false);
    EXPECT_EQ(Version(333, 3, &ack, data), ULKA_STAT_OK);
}

TEST_F(SimLink, DuplicatedAcknowledgementCompletesOnce) {
    sim::Faults faults;
    faults.duplicateAck = true;
    aircraft.setFaults(sim::cmd::kVersion, faults);
    struct Count {
        std::atomic<int> calls{0};
        std::atomic<int> ok{0};
    };
    static Count count;
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 42, 3, 0x00, 0x00, 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    const uint8_t zero = 0;
    linker->sendAsync(
        &info, &zero,
        [](const T_CmdInfo *, const uint8_t *, void *, E_UlkaStat stat) {
            count.calls++;
            count.ok += stat == ULKA_STAT_OK;
        },
        nullptr, 300, 2);
    ASSERT_TRUE(WaitFor([] { return count.calls.load() == 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(count.calls.load(), 1);
    EXPECT_EQ(count.ok.load(), 1);
}

TEST_F(SimLink, AnswerWithAnotherSequenceIsNotTaken) {
    sim::Faults faults;
    faults.wrongSequence = true;
    aircraft.setFaults(sim::cmd::kVersion, faults);
    T_CmdInfo ack = {};
    uint8_t data[1024];
    EXPECT_EQ(Version(100, 1, &ack, data), ULKA_STAT_ERR_TIMEOUT);
    aircraft.clearFaults();
    EXPECT_EQ(Version(333, 3, &ack, data), ULKA_STAT_OK);
}

TEST(KivStack, StackStartsWithoutBulkLinkAndStops) {
    RegisterHostTables();
    UlkaCommand_RegKivStack(kiv_ulka_init, kiv_ulka_deinit);
    // No USB bulk channel: the link layer keeps trying to connect, the start-up still succeeds.
    EXPECT_EQ(UlkaCommand_CreateKivTask(), ULKA_STAT_OK);
    EXPECT_EQ(UlkaCommand_DestroyKivTask(), ULKA_STAT_OK);
    // Stopping a stopped stack succeeds too.
    EXPECT_EQ(kiv_ulka_deinit(), 0);
}

namespace {

T_CmdInfo AcmRequest(uint8_t receiver) {
    return UlkaRequest_Make(ULKA_ROUTE_USB_ACM, 42, receiver, 0x00, 0x01, 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
}

struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<int> ok{0};
};

void CountOutcome(const T_CmdInfo *, const uint8_t *, void *userData, E_UlkaStat stat) {
    auto *o = static_cast<Outcome *>(userData);
    o->ok += stat == ULKA_STAT_OK;
    o->calls++;
}

// Fills the line's output buffer from a descriptor of its own, so that every later write on the
// slave side finds it full: a peer that has stopped reading.
void StopDraining(const std::string &slavePath, int *fd) {
    *fd = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(*fd, 0);
    // The line moves bytes on to the master side behind the writer's back: full means that it
    // still takes nothing a while later.
    std::vector<uint8_t> junk(4096, 0x00);
    for (int i = 0, settled = 0; settled < 3; ++i) {
        ASSERT_LT(i, 100000) << "the line never filled up";
        if (write(*fd, junk.data(), junk.size()) > 0) {
            settled = 0;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        ++settled;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

}  // namespace

TEST_F(SimLink, AcknowledgementFromAnotherDeviceIsNotTaken) {
    aircraft.removeAnswer(sim::cmd::kV1Version);
    Outcome outcome;
    T_CmdInfo info = AcmRequest(ULKA_COMMAND_FC_DEVICE_ID);
    const uint8_t one = 1;
    linker->sendAsync(&info, &one, CountOutcome, &outcome, 1000, 0);
    auto request = aircraft.waitFor([](const sim::Frame &f) { return f.isRequest(sim::Link::Acm, 0x00, 0x01); },
                                    std::chrono::milliseconds(1000));
    ASSERT_TRUE(request);
    auto ackFrom = [&](uint8_t sender) {
        sim::V1Fields f;
        f.sender = sender;
        f.receiver = 42;
        f.seq = request->seq;
        f.ack = true;
        f.cmdSet = 0x00;
        f.cmdId = 0x01;
        auto bytes = sim::encodeV1(f, {0x00});
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(aircraft.sendRaw(sim::Link::Acm, *bytes));
    };
    ackFrom(0x05);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(outcome.calls.load(), 0) << "taken from a device the request did not go to";
    ackFrom(ULKA_COMMAND_FC_DEVICE_ID);
    ASSERT_TRUE(WaitFor([&] { return outcome.calls.load() == 1; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(outcome.calls.load(), 1);
    EXPECT_EQ(outcome.ok.load(), 1);
}

TEST_F(SimLink, CallbackLessAcknowledgedSendsGiveTheirSessionsBack) {
    aircraft.setSilent(true);
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, linker->getLocalSenderId(), ULKA_COMMAND_FC_DEVICE_ID, 0x00, 0x00,
                                      1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    const uint8_t zero = 0;
    // More than the flight-controller link has sessions, none of them ever answered.
    for (int i = 0; i < 40; ++i) {
        T_CmdInfo one = info;
        linker->sendAsync(&one, &zero, nullptr, nullptr, 50, 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    aircraft.setSilent(false);
    ClearLog();
    T_CmdInfo ack = {};
    uint8_t data[1024];
    EXPECT_EQ(Version(333, 3, &ack, data), ULKA_STAT_OK);
    EXPECT_EQ(CountLog("get session id error"), 0);
}

// Every serial write of the link, stamped where it began and ended, with how it came out.
struct SerialWrite {
    std::chrono::steady_clock::time_point begin, end;
    E_UlkaStat stat;
};
std::mutex g_serialWritesLock;
std::vector<SerialWrite> g_serialWrites;

E_UlkaStat StampedSerialWrite(const T_HalObj *obj, const uint8_t *buf, uint32_t len) {
    const auto begin = std::chrono::steady_clock::now();
    const E_UlkaStat stat = UlkaLinux_UartSendData(obj, buf, len);
    const auto end = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(g_serialWritesLock);
    g_serialWrites.push_back({begin, end, stat});
    return stat;
}

std::vector<SerialWrite> SerialWrites() {
    std::lock_guard<std::mutex> g(g_serialWritesLock);
    return g_serialWrites;
}

// The USB ACM peer stops reading while the flight controller goes on answering.
class StuckAcm : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHostTables();
        static const T_UlkaHalUartHandler stamped = {UlkaLinux_UartInit, StampedSerialWrite, UlkaLinux_UartReadData,
                                                     UlkaLinux_UartClose};
        ASSERT_EQ(UlkaPlatform_RegHalUartHandler(&stamped), ULKA_STAT_OK);
        ASSERT_TRUE(acm.open()) << acm.error();
        ASSERT_TRUE(bench.start());
        ASSERT_TRUE(linker->addUartChannel(acm.slavePath().c_str(), 921600, USB_ACM_CHANNEL_ID));
        StopDraining(acm.slavePath(), &filler);
    }
    void TearDown() override {
        bench.stop();
        if (filler >= 0) close(filler);
    }
    E_UlkaStat FcVersion() {
        T_CmdInfo info =
            UlkaRequest_Make(ULKA_ROUTE_FC_UART, 42, ULKA_COMMAND_FC_DEVICE_ID, 0x00, 0x00, 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
        const uint8_t zero = 0;
        T_CmdInfo ack = {};
        uint8_t data[1024];
        return linker->sendSync(&info, &zero, &ack, data, 333, 3);
    }

    // The ACM channel goes to a line of its own instead of the aircraft's.
    static SimBenchOptions OwnAcm() {
        SimBenchOptions o = LinkOnly();
        o.openAcm = false;
        return o;
    }

    SimBench bench{OwnAcm()};
    sim::PtyPair acm;  // its master is never read
    int filler = -1;
    KRO::ULKA::Linker *const linker = &bench.linker;
};

TEST_F(StuckAcm, FlightControllerKeepsWorkingAndTheStuckSendFailsInTime) {
    using Clock = std::chrono::steady_clock;
    // Several senders pile up on the stuck line at once, and keep it stuck until the flight
    // controller has been asked enough.
    std::atomic<bool> asked{false};
    std::vector<std::thread> stuck;
    std::atomic<int> sends{0}, failed{0}, keptOff{0};
    std::atomic<int64_t> longest{0};
    for (int i = 0; i < 3; ++i) {
        stuck.emplace_back([&] {
            do {
                T_CmdInfo info = AcmRequest(0x27);
                const uint8_t one = 1;
                T_CmdInfo ack = {};
                uint8_t data[1024];
                const int64_t start = NowMs();
                const E_UlkaStat stat = linker->sendSync(&info, &one, &ack, data, 500, 1);
                sends++;
                if (stat == ULKA_STAT_ERR) failed++;
                // Kept off the line by the others' writes for a whole try: a time-out, unsent.
                if (stat == ULKA_STAT_ERR_TIMEOUT) keptOff++;
                int64_t took = NowMs() - start;
                int64_t seen = longest.load();
                while (took > seen && !longest.compare_exchange_weak(seen, took)) {
                }
            } while (!asked.load());
        });
    }
    // A call held up behind the stuck line cannot end before the stuck write it waits for, so a
    // call that begins and ends within one stuck write went past it. Time stamps taken where the
    // write and the call happen make that hold however slow the machine is; a busy machine may
    // take a few calls to fit one in.
    struct Call {
        Clock::time_point begin, end;
    };
    std::vector<Call> calls;
    auto withinAStuckWrite = [&](const Call &c) {
        for (const SerialWrite &w : SerialWrites()) {
            if (w.stat != ULKA_STAT_OK && w.begin <= c.begin && c.end < w.end) return true;
        }
        return false;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool wentPast = false;
    while (calls.size() < 10 || (!wentPast && Clock::now() < deadline)) {
        const auto begin = Clock::now();
        EXPECT_EQ(FcVersion(), ULKA_STAT_OK) << calls.size();
        calls.push_back({begin, Clock::now()});
        // A write is listed once it has ended, so earlier calls are looked at again.
        for (const Call &c : calls) wentPast = wentPast || withinAStuckWrite(c);
    }
    asked = true;
    for (std::thread &t : stuck) t.join();
    EXPECT_TRUE(wentPast) << "every one of " << calls.size() << " calls was held up behind the stuck line";
    EXPECT_GE(failed.load(), 1) << "a write that cannot finish is a failed send";
    EXPECT_EQ(failed.load() + keptOff.load(), sends.load());
    // Behind two others' writes and through its own; room for a busy machine.
    const uint32_t bound = UlkaLinux_UartWriteTimeoutMs(921600, 1024);
    EXPECT_LT(longest.load(), 2 * (3 * static_cast<int64_t>(bound) + 500) + 1000);

    // Nothing waits for the failed sends: every slot and session came back.
    EXPECT_EQ(FcVersion(), ULKA_STAT_OK);
    const int64_t start = NowMs();
    EXPECT_TRUE(linker->deinit());
    EXPECT_LT(NowMs() - start, 2 * 2000 + 1000);
}
