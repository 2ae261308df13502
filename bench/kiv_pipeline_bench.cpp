// One-way reliable throughput between two whole pipeline stacks over an in-memory wire, clean
// and at 1 % loss, in MB/s (10^6 bytes) of checked payload and as a share of the link's ceiling
// (3,000,000 bytes a second, of which the payload is 57,320 of every 57,344, so 2.999 MB/s);
// and round trips of small messages.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kiv/internal/kiv_channel.h"
#include "kiv/internal/kiv_entry.h"
#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "link/platform_tables.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

namespace {

const double kCeiling = 3000000.0 * KIV_PACKET_MAX_PAYLOAD / KIV_PACKET_MAX_LEN;

struct Dir {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
    size_t off = 0;
};

struct BenchWire {
    Dir dirs[2];
    std::mutex rngMutex;
    std::mt19937 rng{7};
    std::atomic<double> loss{0};
};
BenchWire g_wire;
int g_side[2] = {0, 1};

int32_t Send(kiv_link_node *node, const uint8_t *data, uint16_t length, uint8_t) {
    if (data == nullptr || length == 0) return 0;
    int side = *static_cast<int *>(node->owner);
    double loss = g_wire.loss.load();
    bool lose = false;
    // Only the data family is lost, so heartbeats keep the link and the numbers are the
    // transfer's own.
    if (loss > 0 && length >= KIV_PACKET_HEADER_LEN && (kiv_pkt_get16(data, KIV_PKT_OFF_TYPE) & KIV_PKT_BIT_DATA)) {
        std::lock_guard<std::mutex> lk(g_wire.rngMutex);
        lose = std::uniform_real_distribution<double>(0, 1)(g_wire.rng) < loss;
    }
    if (lose) return length;
    Dir &d = g_wire.dirs[1 - side];
    {
        std::lock_guard<std::mutex> lk(d.m);
        d.q.emplace_back(data, data + length);
    }
    d.cv.notify_one();
    return length;
}

int32_t Recv(kiv_link_node *node, uint8_t *buffer, uint16_t length) {
    Dir &d = g_wire.dirs[*static_cast<int *>(node->owner)];
    std::unique_lock<std::mutex> lk(d.m);
    if (d.q.empty() && !d.cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return !d.q.empty(); })) return 0;
    auto &front = d.q.front();
    size_t n = std::min<size_t>(length, front.size() - d.off);
    memcpy(buffer, front.data() + d.off, n);
    d.off += n;
    if (d.off == front.size()) {
        d.q.pop_front();
        d.off = 0;
    }
    return (int32_t)n;
}

int32_t Ok(kiv_link_node *) { return 0; }
int32_t Bandwidth(kiv_link_node *, uint32_t *bw) {
    *bw = 3000000;
    return 0;
}
const kiv_link_ops kOps = {Send, Recv, Ok, Ok, Ok, nullptr, Bandwidth};
const kiv_route_entry kToB[1] = {{0, KIV_DEVICE_BREM, 0}};
const kiv_route_entry kToA[1] = {{0, KIV_DEVICE_ULKA, 0}};

struct Stacks {
    kiv_stack *a = nullptr;
    kiv_stack *b = nullptr;
    kiv_channel_handle_t client = nullptr, listener = nullptr, server = nullptr;
    bool ok = false;

    Stacks() {
        UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal);
        a = kiv_stack_create();
        b = kiv_stack_create();
        kiv_stack_link la = {KIV_DEVICE_BREM, 0, KIV_DEVICE_ULKA, 0, &kOps, &g_side[0], kToB, 1, 0};
        kiv_stack_link lb = {KIV_DEVICE_ULKA, 0, KIV_DEVICE_BREM, 0, &kOps, &g_side[1], kToA, 1, 0};
        {
            KivStackScope s(a);
            kiv_stack_up(&la);
        }
        {
            KivStackScope s(b);
            kiv_stack_up(&lb);
        }
        for (int i = 0; i < 500 && !(settled(a) && settled(b)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        {
            KivStackScope s(b);
            kiv_create_channel(&listener, KIV_TRANS_RELIABLE);
            kiv_bind_channel(listener, 90);
        }
        std::thread acceptor([&] {
            KivStackScope s(b);
            kiv_accept_channel(listener, &server);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            KivStackScope s(a);
            kiv_create_channel(&client, KIV_TRANS_RELIABLE);
            ok = kiv_connect_channel(client, KIV_DEVICE_BREM, 0, 90) == 0;
        }
        acceptor.join();
        ok = ok && server != nullptr;
        // Let the congestion control raise the flow-controller limit to the link's.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    static bool settled(kiv_stack *s) {
        KivStackScope scope(s);
        kiv_link_node *n = s->link_node.load();
        return kiv_net_layer_check_connect_status() == 0 && n != nullptr && n->version_settled.load();
    }
};

Stacks &Pair() {
    static Stacks s;
    return s;
}

// Bytes that differ from a repetition's own pattern, so a short, spliced or reordered
// delivery cannot pass as throughput.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = (uint8_t)(x >> 8);
    }
    return v;
}

// One message written and read until every byte is in; true when all arrived as written.
bool Repetition(Stacks &p, const std::vector<uint8_t> &data, std::vector<uint8_t> &sink) {
    const uint32_t n = (uint32_t)data.size();
    std::atomic<bool> same{false};
    std::thread reader([&] {
        uint32_t got = 0;
        while (got < n) {
            int32_t r = kiv_read_channel(p.server, sink.data() + got, n - got);
            if (r <= 0) return;
            got += (uint32_t)r;
        }
        same = memcmp(sink.data(), data.data(), n) == 0;
    });
    int32_t w = kiv_write_channel(p.client, data.data(), n);
    reader.join();
    return w == (int32_t)n && same.load();
}

// Every repetition sends a fresh pattern, made before the timing so that the link never idles
// between repetitions; the first, which rides on the bucket filled while idle, is not counted.
void OneWay(benchmark::State &state, double loss) {
    Stacks &p = Pair();
    if (!p.ok) {
        state.SkipWithError("stacks did not connect");
        return;
    }
    g_wire.loss = loss;
    const uint32_t n = 4 << 20;
    const int reps = (int)state.max_iterations;
    std::vector<std::vector<uint8_t>> patterns;
    for (int i = 0; i <= reps; i++) patterns.push_back(Pattern(n, (uint32_t)(i + 1) * (loss > 0 ? 7u : 3u)));
    std::vector<uint8_t> sink(n);
    bool ok = Repetition(p, patterns[0], sink);
    int64_t bytes = 0;
    int rep = 1;
    for (auto _ : state) {
        if (!ok || !(ok = Repetition(p, patterns[(size_t)rep++], sink))) {
            state.SkipWithError("a message did not arrive whole");
            break;
        }
        bytes += n;
    }
    g_wire.loss = 0;
    state.SetBytesProcessed(bytes);
    state.counters["MB_per_s"] = benchmark::Counter((double)bytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["share_of_ceiling"] =
        benchmark::Counter((double)bytes / kCeiling, benchmark::Counter::kIsRate);
}

void BM_ReliableOneWayClean(benchmark::State &state) { OneWay(state, 0); }
void BM_ReliableOneWayLoss1(benchmark::State &state) { OneWay(state, 0.01); }

void BM_SmallMessageRoundTrip(benchmark::State &state) {
    Stacks &p = Pair();
    if (!p.ok) {
        state.SkipWithError("stacks did not connect");
        return;
    }
    uint8_t msg[64] = {1}, buf[128];
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t b[128];
        while (!stop.load()) {
            int32_t r = kiv_read_channel(p.server, b, sizeof(b));
            if (r > 0) kiv_write_channel(p.server, b, (uint32_t)r);
        }
    });
    for (auto _ : state) {
        kiv_write_channel(p.client, msg, sizeof(msg));
        kiv_read_channel(p.client, buf, sizeof(buf));
    }
    stop = true;
    // The echo's read ends at its next time-out.
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ReliableOneWayClean)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReliableOneWayLoss1)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallMessageRoundTrip)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
