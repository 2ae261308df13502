// Round trip of one acknowledged command through the link core over a pseudo-terminal, beside
// the raw echo of the same pseudo-terminal pair (the floor), and the rate with 32 requests in
// flight.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/internal/command.h"
#include "link/internal/crc.h"
#include "link/linker.h"
#include "link/internal/protocol_v1.h"
#include "link/request.h"
#include "platform/linux/internal/console_linux.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/internal/hal_usb_bulk_linux.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

namespace {

// Times requests sent through a Linker and answered by a thread on the other end of the same
// pseudo-terminal. Pty supplies both ends: LinkUp registers the platform tables and opens the
// slave by its path, while AnsweringPeer polls the master, cuts the byte stream into frames and
// writes the acknowledgements back. The benchmarks differ in how they wait: one call at a time, a
// semaphore of free slots, or a tally of finished callbacks. In the link benchmarks the Pty is
// declared first, so the peer is joined and the linker destroyed before the master is closed.
void RegisterLinuxTables() {
    // The benchmark library may enter a benchmark function several times while it settles on an
    // iteration count, and LinkUp runs on each entry, so the flag limits the registration to once
    // per process.
    static bool done = false;
    if (done) return;
    done = true;
    UlkaLinux_RegisterTables(nullptr, nullptr);
}

// Owns the master descriptor and keeps the slave as a path only, so whoever needs the slave end
// opens it. Users hold it by reference, because the destructor closes the master.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
        slave = ptsname(master);
        termios tio;
        tcgetattr(master, &tio);
        // Raw mode keeps the terminal layer from echoing, translating line ends or acting on
        // control characters, which would alter binary frames that may hold any byte value.
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    ~Pty() { close(master); }
};

// A write may accept only part of the buffer, so this goes on from where the last one stopped. An
// error or a zero result ends it without telling the caller.
void WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The aircraft side: answers every request at once, SDK frames on one pty, V1 on another;
// optionally drops a share of the requests and answers another share twice.
class AnsweringPeer {
public:
    AnsweringPeer(int fd, bool sdk, unsigned dropPercent = 0, unsigned twicePercent = 0)
        : fd_(fd), sdk_(sdk), drop_(dropPercent), twice_(twicePercent), thread_([this] { Run(); }) {}
    // The flag is seen after at most one 5 ms poll when the line is idle. The descriptor is not
    // closed here: it belongs to the Pty, which must outlive the peer.
    ~AnsweringPeer() {
        stop_ = true;
        thread_.join();
    }

private:
    // Reads do not respect frame limits, so bytes gather in buf and `at` walks over the complete
    // frames. What is left behind `at` is the start of an unfinished frame and stays for the next
    // read.
    void Run() {
        std::vector<uint8_t> buf;
        uint8_t chunk[4096];
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) continue;
            buf.insert(buf.end(), chunk, chunk + n);
            size_t at = 0;
            while (buf.size() - at >= 3) {
                // Resynchronises one byte at a time until the start byte of the chosen protocol
                // turns up: 0xAA for SDK frames, 0x55 for V1.
                if (buf[at] != (sdk_ ? 0xAA : 0x55)) {
                    ++at;
                    continue;
                }
                // The length is the low ten bits of the little-endian pair after the start byte;
                // the upper six bits are masked off. Bytes 0x13 0x04 give 0x0413, masked to 0x013,
                // a frame of 19 bytes.
                size_t len = (buf[at + 1] | (buf[at + 2] << 8)) & 0x3FF;
                if (buf.size() - at < len) break;
                // One roll decides the fate of a request. With 10 and 5 percent, 0 to 9 gives no
                // answer, 10 to 14 gives two and 15 to 99 gives one. The fixed seed repeats the
                // same sequence of rolls for each new peer.
                unsigned roll = static_cast<unsigned>(rng_() % 100);
                if (roll >= drop_) Answer(&buf[at]);
                if (roll >= drop_ && roll < drop_ + twice_) Answer(&buf[at]);
                at += len;
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(at));
        }
    }
    // Builds the acknowledgement from fields of the request itself, so the peer keeps no state
    // between requests. The caller must pass a complete frame, since bytes up to index 10 are
    // read.
    void Answer(const uint8_t *req) {
        if (sdk_) {
            // The flight controller's answer carries its result code: a frame of 16 bytes or more.
            uint8_t ack[17] = {0xAA, 17, 0, static_cast<uint8_t>((req[3] & 0x1F) | 0x20), 0, 0, 0, 0, req[8], req[9]};
            // The first checksum covers the ten bytes before it and is stored low byte first.
            uint16_t crc16 = UlkaCrc_ibmCrc16Calc(ack, 10);
            ack[10] = static_cast<uint8_t>(crc16);
            ack[11] = static_cast<uint8_t>(crc16 >> 8);
            ack[12] = 0;
            // This checksum covers the first 13 bytes, including the 16-bit one and the zero
            // result byte, so both must be in place before it is computed. Its four bytes complete
            // the 17 announced in byte 1.
            uint32_t crc32 = UlkaCrc_crc32Calc(ack, 13);
            for (int i = 0; i < 4; ++i) ack[13 + i] = static_cast<uint8_t>(crc32 >> (8 * i));
            WriteAll(fd_, ack, sizeof(ack));
            return;
        }
        T_CmdInfo info = {};
        info.packetType = ULKA_COMMAND_PACKET_TYPE_ACK;
        // Sender and receiver are swapped so that the answer travels back, while the sequence
        // number, command set and command id are repeated from the request.
        info.sender = req[5];
        info.receiver = req[4];
        info.seqNum = static_cast<uint16_t>(req[6] | (req[7] << 8));
        info.cmdSet = req[9];
        info.cmdId = req[10];
        info.dataLen = 1;
        const uint8_t ok = 0;
        uint8_t frame[64];
        uint32_t len = 0;
        if (UlkaProtocol_v1Pack(nullptr, frame, sizeof(frame), &len, &info, &ok) == ULKA_STAT_OK) {
            WriteAll(fd_, frame, len);
        }
    }

    int fd_;
    bool sdk_;
    unsigned drop_, twice_;
    std::mt19937 rng_{1234};
    std::atomic<bool> stop_{false};
    // Stays the last member: members are initialised in declaration order, and the thread starts
    // running at once on the descriptor, the percentages, the generator and the stop flag above.
    std::thread thread_;
};

T_CmdInfo Request(uint32_t addr) {
    return UlkaRequest_Make(static_cast<E_UlkaRoute>(addr), ULKA_COMMAND_PC_DEVICE_ID, ULKA_COMMAND_FC_DEVICE_ID, 0x01,
                            0x00, 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
}

// The link core on one end of the pseudo-terminal; the benchmark is skipped when it fails.
bool LinkUp(KRO::ULKA::Linker &linker, const Pty &pty, E_ChannelIDType channel, benchmark::State &state) {
    RegisterLinuxTables();
    if (linker.init() && linker.addUartChannel(pty.slave.c_str(), 921600, channel)) return true;
    state.SkipWithError("link did not come up");
    return false;
}

// The floor: 19 bytes out through the pseudo-terminal and back, no link core involved.
void BM_PtyEchoFloor(benchmark::State &state) {
    Pty pty;
    int slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t b[256];
        while (!stop) {
            pollfd p = {pty.master, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            ssize_t n = read(pty.master, b, sizeof(b));
            if (n > 0) WriteAll(pty.master, b, static_cast<size_t>(n));
        }
    });
    // Only the first two bytes are set, 0x13 being the 19 bytes of the frame; the echo thread does
    // not parse them.
    uint8_t frame[19] = {0xAA, 0x13};
    for (auto _ : state) {
        WriteAll(slave, frame, sizeof(frame));
        size_t got = 0;
        uint8_t back[64];
        // The echo may return the frame in several pieces, so bytes are counted until all 19 are
        // back and the next iteration starts with an empty line.
        while (got < sizeof(frame)) {
            pollfd p = {slave, POLLIN, 0};
            poll(&p, 1, 100);
            ssize_t n = read(slave, back, sizeof(back));
            if (n > 0) got += static_cast<size_t>(n);
        }
    }
    stop = true;
    // The echo thread uses the master, so it is joined before the Pty goes out of scope and closes
    // it.
    echo.join();
    close(slave);
}
// Real time is needed because the benchmark thread mostly waits for another thread, and its own
// CPU time would leave that wait out.
BENCHMARK(BM_PtyEchoFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AcknowledgedRoundTrip(benchmark::State &state) {
    Pty pty;
    KRO::ULKA::Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    if (!LinkUp(linker, pty, FC_UART_CHANNEL_ID, state)) return;
    AnsweringPeer peer(pty.master, true);
    const uint8_t one = 1;
    for (auto _ : state) {
        T_CmdInfo info = Request(0);
        T_CmdInfo ack;
        uint8_t data[1024];
        // With no retry allowed, a missing answer stops the benchmark instead of hiding as one
        // very long round trip.
        if (linker.sendSync(&info, &one, &ack, data, 1000, 0) != ULKA_STAT_OK) {
            state.SkipWithError("no acknowledgement");
            break;
        }
    }
}
BENCHMARK(BM_AcknowledgedRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Commands per second with 32 asynchronous requests always waiting, on the V1 link (the SDK
// link has 30 sessions).
void BM_ThirtyTwoInFlight(benchmark::State &state) {
    Pty pty;
    KRO::ULKA::Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    if (!LinkUp(linker, pty, USB_ACM_CHANNEL_ID, state)) return;
    AnsweringPeer peer(pty.master, false);
    T_UlkaSemHandle slots = nullptr;
    // The semaphore counts free request slots: a send takes one and the callback gives it back, so
    // no more than ULKA_CMD_WAIT_ACK_MAX requests are outstanding at once.
    UlkaOsal_SemaphoreCreate(&slots, ULKA_CMD_WAIT_ACK_MAX);
    // Static because the callback has no captures and its user pointer already carries the
    // semaphore. It therefore keeps its value between entries and is set to zero on each one.
    static std::atomic<int64_t> done{0};
    done = 0;
    auto callback = [](const T_CmdInfo *, const uint8_t *, void *user, E_UlkaStat) {
        done++;
        UlkaOsal_SemaphorePost(static_cast<T_UlkaSemHandle>(user));
    };
    const uint8_t one = 1;
    int64_t sent = 0;
    for (auto _ : state) {
        UlkaOsal_SemaphoreWait(slots);
        T_CmdInfo info = Request(0x100);
        linker.sendAsync(&info, &one, callback, slots, 1000, 0);
        sent++;
    }
    while (done.load() < sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetItemsProcessed(sent);
    UlkaOsal_SemaphoreDestroy(slots);
}
BENCHMARK(BM_ThirtyTwoInFlight)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The share of requests answered in time when four senders fire 1000 asynchronous requests
// (80 ms a try, one retry) at a V1 peer that drops 10% and answers 5% twice. The share depends on
// how busy the machine is, so the tests check only what holds under any load.
void BM_AnsweredShareUnderDropsAndDuplicates(benchmark::State &state) {
    Pty pty;
    KRO::ULKA::Linker linker(ULKA_COMMAND_PC_DEVICE_ID);
    if (!LinkUp(linker, pty, USB_ACM_CHANNEL_ID, state)) return;
    AnsweringPeer peer(pty.master, false, 10, 5);
    // Reached by the callbacks through the user pointer, so it has to live until the last of them
    // has counted; the wait at the end of each iteration holds the function back until then.
    struct Tally {
        std::atomic<int64_t> done{0}, ok{0}, refused{0};
    };
    Tally tally;
    auto callback = [](const T_CmdInfo *, const uint8_t *, void *user, E_UlkaStat stat) {
        Tally *t = static_cast<Tally *>(user);
        if (stat == ULKA_STAT_OK) t->ok++;
        if (stat == ULKA_STAT_SYS_ERR) t->refused++;  // all 32 slots taken
        // Counted last, so that once done has caught up with sent, the ok and refused counts are
        // complete too.
        t->done++;
    };
    constexpr int kThreads = 4, kEach = 250;
    const uint8_t one = 1;
    int64_t sent = 0;
    for (auto _ : state) {
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                // Seeding with the sender's index gives each thread its own repeatable pauses of 0
                // to 1499 microseconds, about 750 on average, so 250 sends spread over roughly
                // 0.19 seconds.
                std::mt19937 local(static_cast<unsigned>(t));
                for (int i = 0; i < kEach; ++i) {
                    T_CmdInfo info = Request(0x100);
                    linker.sendAsync(&info, &one, callback, &tally, 80, 1);
                    std::this_thread::sleep_for(std::chrono::microseconds(local() % 1500));
                }
            });
        }
        for (auto &s : senders) s.join();
        // Both sent and the tally run on across iterations, so totals are compared: 1000 after the
        // first, 5000 after the fifth.
        sent += kThreads * kEach;
        while (tally.done.load() < sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetItemsProcessed(sent);
    double all = sent > 0 ? static_cast<double>(sent) : 1;
    state.counters["ok_share"] = static_cast<double>(tally.ok.load()) / all;
    state.counters["refused_share"] = static_cast<double>(tally.refused.load()) / all;
}
BENCHMARK(BM_AnsweredShareUnderDropsAndDuplicates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
