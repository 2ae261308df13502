// The stereo-image assembler: frames fed as the device reads them, against a memcpy of the same
// bytes; and the CPU a reader costs when no device is attached.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "link/log.h"
#include "sensing/advanced_sensing_protocol.h"

using namespace KRO::ULKA;

namespace {

// Times how fast AdvancedSensingProtocol assembles image frames and what polling it costs.
// frameOf() builds a synthetic frame, LoopDriver replays it in place of a device, and assemble()
// calls receive() until the command id is no longer 0xFF, the value that stands for no complete
// frame yet. The memcpy benchmarks move the same number of bytes for comparison. The idle
// benchmark sets no driver of its own and measures the CPU time of a polling thread.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) {
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
    }
}

// The length field counts the payload alone, so the whole frame is 12 bytes longer: 614,656
// becomes 614,668. Numbers are stored low byte first.
std::vector<uint8_t> frameOf(uint8_t cmd, uint32_t length) {
    std::vector<uint8_t> f(12 + length, 0x5A);
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = cmd;
    f[3] = 0;
    put32(f, 4, length);
    put32(f, 8, 0);
    return f;
}

std::vector<uint8_t> vgaFrame() { return frameOf(47, 614656); }

std::vector<uint8_t> pairFrame() {
    std::vector<uint8_t> f = frameOf(1, 2 * 76800 + 208);
    // The last 200 bytes hold 50 words of 32 bits, cleared from the 0x5A filling before two are
    // set. Entry [1][1] is word 11, which means ten words to a row.
    size_t sel = f.size() - 200;
    std::fill(f.begin() + static_cast<long>(sel), f.end(), 0);
    put32(f, sel, 1);           // [0][0]
    put32(f, sel + 4 * 11, 1);  // [1][1]
    return f;
}

// Hands the same frame over again and again, in reads of at most the reader's buffer, as the
// device's bulk transfers do.
class LoopDriver : public HardDriver {
public:
    explicit LoopDriver(std::vector<uint8_t> f) : frame(std::move(f)) {}
    void init() override {}
    time_ms getTimeStamp() override { return 0; }
    size_t send(const uint8_t *, size_t len) override { return len; }
    size_t readall(uint8_t *buf, size_t maxlen) override {
        // A read never crosses the end of the frame. The last one is shortened to what is left,
        // and pos then wraps to 0, so the next read begins with a header again.
        size_t n = std::min(maxlen, frame.size() - pos);
        memcpy(buf, frame.data() + pos, n);
        pos = (pos + n) % frame.size();
        return n;
    }
    std::vector<uint8_t> frame;
    size_t pos = 0;
};

// The caller owns the returned object and deletes it. Logging is turned off first, so that
// messages do not add to the measured time.
AdvancedSensingProtocol *quietProtocol() {
    Singleton<Log>::instance().disableStatusLogging();
    Singleton<Log>::instance().disableErrorLogging();
    return new AdvancedSensingProtocol();
}

void assemble(benchmark::State &state, std::vector<uint8_t> frame) {
    AdvancedSensingProtocol *p = quietProtocol();
    // Taken before the frame is moved into the driver, after which the vector's size can no longer
    // be relied on.
    size_t size = frame.size();
    p->setDriver(new LoopDriver(std::move(frame)));
    for (auto _ : state) {
        // A large frame needs many reads, and the calls before the last report 0xFF. One iteration
        // is therefore one whole frame, which is what the byte count below assumes.
        for (;;) {
            RecvContainer *c = p->receive();
            if (c->recvInfo.cmd_id != 0xFF) {
                break;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    delete p;
}

void BM_StereoAssemblyVga(benchmark::State &state) { assemble(state, vgaFrame()); }
BENCHMARK(BM_StereoAssemblyVga);

void BM_StereoAssembly240pPair(benchmark::State &state) { assemble(state, pairFrame()); }
BENCHMARK(BM_StereoAssembly240pPair);

void copyOnce(benchmark::State &state, size_t size) {
    std::vector<uint8_t> src(size, 0x5A), dst(size);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), size);
        // These two calls make the copied bytes count as used, so the compiler cannot drop the
        // memcpy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_MemcpyVgaFrame(benchmark::State &state) { copyOnce(state, 614668); }
BENCHMARK(BM_MemcpyVgaFrame);

// 12 header bytes + 2 * 76,800 + 208 = 153,820, the size of pairFrame().
void BM_Memcpy240pPairFrame(benchmark::State &state) { copyOnce(state, 153820); }
BENCHMARK(BM_Memcpy240pPairFrame);

// The clock belongs to the calling thread and stands still while it sleeps, so both readings must
// be taken inside the reader thread.
double threadCpuSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// A reader polling the protocol every 10 microseconds with the real libusb and no device
// attached; with a pause after a failed read (range 1: its length in milliseconds) or without.
void BM_IdleReaderWithoutDevice(benchmark::State &state) {
    AdvancedSensingProtocol *p = quietProtocol();
    const useconds_t pauseMs = static_cast<useconds_t>(state.range(0));
    double cpuPercent = 0;
    for (auto _ : state) {
        std::atomic<bool> run{true};
        // A plain double is enough: the reader writes it just before it ends, and it is read only
        // after join().
        double cpu = 0;
        std::thread reader([&] {
            double t0 = threadCpuSeconds();
            while (run) {
                RecvContainer *c = p->receive();
                // The long pause applies only when no frame came and the read itself failed. With
                // 50 ms, a reader whose reads all fail makes at most about 20 rounds in the
                // second.
                if (c->recvInfo.cmd_id == 0xFF && p->getReadLen() < 0 && pauseMs > 0) {
                    usleep(pauseMs * 1000);
                }
                usleep(10);
            }
            cpu = threadCpuSeconds() - t0;
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        run = false;
        reader.join();
        // The reader runs for about one second, so its CPU seconds times 100 give the percentage:
        // 0.03 s is 3 percent.
        cpuPercent = cpu * 100.0;
    }
    state.counters["cpu_percent_of_a_core"] = cpuPercent;
    delete p;
}
BENCHMARK(BM_IdleReaderWithoutDevice)->Arg(0)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
