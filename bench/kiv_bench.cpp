// The pipeline stack's flow controller against its configured limit, and a link node's packet
// rate over an in-memory wire (receive path alone, and the send thread's path).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/internal/kiv_flow.h"
#include "kiv/internal/kiv_link.h"
#include "kiv/internal/kiv_packet.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "link/platform_tables.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

namespace {

void Setup() {
    static const bool done = [] {
        return UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal) == ULKA_STAT_OK;
    }();
    (void)done;
}

std::atomic<uint64_t> g_delivered{0};

int32_t CountDelivered(const uint8_t *, uint16_t length, uint16_t *sent) {
    g_delivered += length;
    *sent = length;
    return 0;
}

// Offers twice the limit in 57,344-byte packets for three seconds and reports what left: over
// the whole run, and over the last two seconds (the bucket starts empty and the first refill
// comes up to a tick late, which the steady figures leave out). The rates are those the net
// layer sets: the set-up limit, half the link's 3,000,000 bytes a second, the link less what
// it receives, the link, and the link plus a quarter while no reliable channel runs.
void BM_FlowControllerRate(benchmark::State &state) {
    Setup();
    const uint32_t limit = static_cast<uint32_t>(state.range(0));
    kiv_stack *stack = kiv_stack_create();
    KivStackScope scope(stack);
    std::vector<uint8_t> packet(57344, 1);
    for (auto _ : state) {
        kiv_flow_controller fc;
        kiv_flow_ctrl_handler_init(&fc, {10.0f, 1.2f, limit, 1048576u, CountDelivered, 65000});
        g_delivered = 0;
        auto start = std::chrono::steady_clock::now();
        auto steadyFrom = start + std::chrono::seconds(1);
        auto end = start + std::chrono::seconds(3);
        uint64_t offered = 0;
        uint64_t atSteady = 0;
        uint32_t ticksAtSteady = 0;
        bool steady = false;
        while (std::chrono::steady_clock::now() < end) {
            auto now = std::chrono::steady_clock::now();
            if (!steady && now >= steadyFrom) {
                atSteady = g_delivered.load();
                ticksAtSteady = stack->flow.process_step;
                steadyFrom = now;
                steady = true;
            }
            auto elapsed = std::chrono::duration<double>(now - start).count();
            if (offered < elapsed * 2.0 * limit) {
                kiv_flow_ctrl_send_data(&fc, packet.data(), static_cast<uint32_t>(packet.size()));
                offered += packet.size();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        auto stop = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(stop - start).count();
        double steadySeconds = std::chrono::duration<double>(stop - steadyFrom).count();
        uint64_t delivered = g_delivered.load();
        uint32_t ticks = stack->flow.process_step - ticksAtSteady;
        kiv_flow_ctrl_handler_deinit(&fc);
        state.counters["limit_Bps"] = limit;
        state.counters["delivered_Bps"] = static_cast<double>(delivered) / seconds;
        state.counters["delivered_per_limit"] = static_cast<double>(delivered) / seconds / limit;
        state.counters["steady_per_limit"] = static_cast<double>(delivered - atSteady) / steadySeconds / limit;
        // Against the refills that actually ran: a thread that oversleeps on a busy machine
        // refills less often, which the figures above include and this one does not.
        state.counters["steady_per_refilled"] =
            ticks == 0 ? 0.0 : static_cast<double>(delivered - atSteady) / (ticks * (limit / 10.0));
    }
    kiv_stack_free(stack);
}
BENCHMARK(BM_FlowControllerRate)
    ->Arg(300000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Arg(1048576)
    ->Arg(1500000)
    ->Arg(2000000)
    ->Arg(2500000)
    ->Arg(3000000)
    ->Arg(3750000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The wire: transfers from the send operation, handed whole to the receive operation.
struct Wire {
    std::mutex mu;
    std::vector<uint8_t> held;
    std::deque<std::vector<uint8_t>> transfers;
    std::vector<uint8_t> current;
    size_t offset = 0;
    std::atomic<uint64_t> sent{0};
};
Wire g_wire;

int32_t WireSend(kiv_link_node *, const uint8_t *data, uint16_t length, uint8_t flush) {
    std::lock_guard<std::mutex> lock(g_wire.mu);
    if (length != 0) {
        size_t step = length < 4096 ? 4096 : length;
        if (g_wire.held.size() + step > 61440) {
            g_wire.transfers.push_back(std::move(g_wire.held));
            g_wire.held.clear();
        }
        g_wire.held.insert(g_wire.held.end(), data, data + length);
        g_wire.held.resize(g_wire.held.size() + step - length);
        g_wire.sent++;
    }
    if (!g_wire.held.empty() && (flush || g_wire.held.size() > 4096)) {
        g_wire.transfers.push_back(std::move(g_wire.held));
        g_wire.held.clear();
    }
    return length;
}

int32_t WireRecv(kiv_link_node *, uint8_t *buffer, uint16_t length) {
    std::lock_guard<std::mutex> lock(g_wire.mu);
    if (g_wire.offset >= g_wire.current.size()) {
        if (g_wire.transfers.empty()) return 0;
        g_wire.current = std::move(g_wire.transfers.front());
        g_wire.transfers.pop_front();
        g_wire.offset = 0;
    }
    size_t n = std::min<size_t>(length, g_wire.current.size() - g_wire.offset);
    memcpy(buffer, g_wire.current.data() + g_wire.offset, n);
    g_wire.offset += n;
    return static_cast<int32_t>(n);
}

int32_t Ok(kiv_link_node *) { return 0; }

std::vector<uint8_t> Packet(uint32_t payload) {
    std::vector<uint8_t> p(24 + payload, 0x33);
    kiv_packet_header h = {};
    h.version = KIV_VERSION_CURRENT;
    h.src_pad = h.dst_pad = KIV_PKT_PAD;
    h.src_device_type = 0;
    h.src_device_index = 1;
    h.dst_device_type = 3;
    h.type = KIV_PKT_DATA;
    h.payload_len = payload;
    kiv_packet_header_write(&h, p.data());
    kiv_pkt_put16(p.data(), KIV_PKT_OFF_CRC, calucate_crc16(p.data(), static_cast<uint16_t>(p.size())));
    return p;
}

// Checked packets per second out of the receive operation (reads, header check, CRC).
void BM_LinkNodeReceive(benchmark::State &state) {
    Setup();
    kiv_link_node node;
    node.ops.recv = WireRecv;
    std::vector<uint8_t> p = Packet(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> buffer(57344);
    uint64_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 64; ++i) WireSend(nullptr, p.data(), static_cast<uint16_t>(p.size()), 0);
        WireSend(nullptr, nullptr, 0, 1);
        state.ResumeTiming();
        for (int i = 0; i < 64; ++i) {
            if (kiv_link_layer_recv(&node, buffer.data(), static_cast<uint16_t>(buffer.size())) > 0) ++packets;
        }
    }
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(packets * p.size()));
}
BENCHMARK(BM_LinkNodeReceive)->Arg(0)->Arg(1000)->Arg(57320);

// Packets per second from the link queue through the send thread (stamp, CRC, send operation)
// on a legacy link, which has no flow controller in the way.
void BM_LinkNodeSendThread(benchmark::State &state) {
    Setup();
    kiv_stack *stack = kiv_stack_create();
    KivStackScope scope(stack);
    kiv_init_buffer();
    kiv_link_node *node = nullptr;
    kiv_link_layer_node_init(&node, 2, KIV_DEVICE_ROUTER, 1, KIV_DEVICE_ULKA, 0);
    node->ops = {WireSend, WireRecv, Ok, Ok, Ok, nullptr, nullptr};
    node->link_version = KIV_VERSION_LEGACY;
    kiv_link_layer_node_start(node);
    std::vector<uint8_t> p = Packet(1000);
    p[KIV_PKT_OFF_SRC_TYPE] = 3;
    p[KIV_PKT_OFF_SRC_INDEX] = 0;
    uint64_t packets = 0;
    for (auto _ : state) {
        uint64_t before = g_wire.sent.load();
        int posted = 0;
        while (posted < 200) {
            uint8_t *b = kiv_get_buffer(static_cast<uint16_t>(p.size()), 0);
            if (b == nullptr) continue;
            memcpy(b, p.data(), p.size());
            kiv_layer_msg msg = {};
            msg.type = KIV_LINK_MSG_PACKET_OUT;
            msg.data = reinterpret_cast<uintptr_t>(b);
            msg.length = static_cast<uint16_t>(p.size());
            if (kiv_osal_msgq_send(node->link_msgq, &msg, sizeof(msg), KIV_WAIT_FOREVER) == KIV_RET_SUCCESS) ++posted;
        }
        while (g_wire.sent.load() - before < 200) std::this_thread::yield();
        packets += 200;
        std::lock_guard<std::mutex> lock(g_wire.mu);
        g_wire.transfers.clear();
    }
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    kiv_link_layer_node_destroy(node);
    kiv_deinit_buffer();
    kiv_stack_free(stack);
}
BENCHMARK(BM_LinkNodeSendThread)->UseRealTime();

}  // namespace
