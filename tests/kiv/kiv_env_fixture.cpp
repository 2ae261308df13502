/*
 * Stands in for the hardware under the pipeline stack, at two levels. For whole-link tests the USB
 * bulk functions pass buffers to and from the router last given to SetBulkRouter, and SimKx09 sets
 * and clears that router around the life of the link core. For link-node tests Wire replaces the
 * bulk node altogether: push batches packets into transfers, deliverLocked applies the faults and
 * queues them, and pull hands them to the far end. The log and the router pointer are
 * process-wide, each behind its own mutex, because the stack's threads use them alongside the
 * test.
 */
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "kiv/internal/kiv_packet.h"
#include "kiv/kiv_env.h"
#include "link/platform_tables.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "sim/pipeline_router.h"

namespace kiv_test {
namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;
std::mutex g_routerMutex;
KRO::ULKA::sim::PipelineRouter *g_router = nullptr;
// Only its address is used, as a handle that is not null while the channel is open.
int g_device = 0;

E_UlkaStat KeepLine(const uint8_t *data, uint16_t len) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Past this cap new lines are dropped until ClearLog, so a runaway log can't exhaust memory.
    if (g_log.size() < 200000) {
        g_log.emplace_back(reinterpret_cast<const char *>(data), len);
    }
    return ULKA_STAT_OK;
}

// The ids are ignored: every bulk channel opened here reaches the same router.
E_UlkaStat BulkInit(uint16_t, uint16_t, uint16_t, uint16_t epIn, uint16_t epOut, T_HalObj *obj) {
    obj->bulkObject.handle = &g_device;
    obj->bulkObject.epIn = epIn;
    obj->bulkObject.epOut = epOut;
    return ULKA_STAT_OK;
}

E_UlkaStat BulkWrite(const T_HalObj *obj, const uint8_t *buf, uint32_t len) {
    if (obj == nullptr || obj->bulkObject.handle == nullptr) return ULKA_STAT_ERR;
    // Held through hostWrite, so SetBulkRouter returns only once a write in progress has left the
    // old router.
    std::lock_guard<std::mutex> lock(g_routerMutex);
    if (g_router != nullptr) g_router->hostWrite(buf, len);
    return ULKA_STAT_OK;
}

// Blocks like a bulk read in slices, and ends early when its task is being stopped.
E_UlkaStat BulkRead(const T_HalObj *obj, uint8_t *buf, uint32_t *len) {
    if (obj == nullptr || obj->bulkObject.handle == nullptr) return ULKA_STAT_ERR;
    for (;;) {
        // Checked once per slice of about 5 ms, so a task being stopped leaves the read promptly
        // even if no data ever comes.
        if (UlkaLinux_TaskStopRequested()) {
            *len = 0;
            return ULKA_STAT_ERR_TIMEOUT;
        }
        KRO::ULKA::sim::PipelineRouter *router;
        {
            std::lock_guard<std::mutex> lock(g_routerMutex);
            // Copied so that the lock is free during hostRead and writes can go on meanwhile. The
            // router must therefore outlive the read, which is why linkStopping ends the receive
            // task before linkStopped clears the pointer.
            router = g_router;
        }
        // With no router the read keeps waiting and picks up one that is set later.
        if (router == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::optional<Bytes> t = router->hostRead(std::chrono::milliseconds(5));
        if (!t) continue;
        // A transfer is handed over whole or not at all; cutting it would hide a wrong buffer size
        // from the test.
        if (t->size() > *len) throw std::runtime_error("transfer larger than the read");
        std::copy(t->begin(), t->end(), buf);
        *len = static_cast<uint32_t>(t->size());
        return ULKA_STAT_OK;
    }
}

E_UlkaStat BulkClose(T_HalObj *obj) {
    if (obj == nullptr) return ULKA_STAT_ERR;
    obj->bulkObject.handle = nullptr;
    return ULKA_STAT_OK;
}

// The node's owner must point to a Wire::End that lives as long as the node uses these operations.
Wire::End *EndOf(kiv_link_node *node) { return static_cast<Wire::End *>(node->owner); }

int32_t WireSend(kiv_link_node *node, const uint8_t *data, uint16_t length, uint8_t flush) {
    Wire::End *end = EndOf(node);
    if (end == nullptr || end->out == nullptr) return KIV_RET_NOT_READY;
    end->out->push(data, length, flush);
    // Reports success even for data the wire later drops or damages, so the sender learns of a
    // loss only through the protocol.
    return length;
}

int32_t WireRecv(kiv_link_node *node, uint8_t *buffer, uint16_t length) {
    Wire::End *end = EndOf(node);
    if (end == nullptr || end->in == nullptr) return KIV_RET_NOT_READY;
    return end->in->pull(buffer, length);
}

int32_t WireOk(kiv_link_node *) { return 0; }

int32_t WireBandwidth(kiv_link_node *, uint32_t *bw) {
    *bw = 3000000;
    return 0;
}

}  // namespace

// Registers once per process; later calls return at once. The console and bulk tables are static
// so that their addresses stay valid, and the other tables stay as UlkaLinux_Tables gives them.
void RegisterHost() {
    static const T_UlkaLoggerConsole console = {ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG, KeepLine};
    static const T_UlkaHalUSBBulkHandler usb = {BulkInit, BulkWrite, BulkRead, BulkClose};
    static bool done = false;
    if (done) return;
    done = true;
    T_UlkaLinuxTables tables = UlkaLinux_Tables();
    tables.console = &console;
    tables.usbBulk = &usb;
    if (!UlkaLinux_RegisterTables(&tables, nullptr)) {
        throw std::runtime_error("host tables refused");
    }
}

void SetBulkRouter(KRO::ULKA::sim::PipelineRouter *router) {
    std::lock_guard<std::mutex> lock(g_routerMutex);
    g_router = router;
}

std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
}

int CountLog(const std::string &needle) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    int n = 0;
    for (const std::string &line : g_log) {
        // Counts lines, not occurrences: a line holding the needle twice adds one.
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

bool WaitFor(const std::function<bool()> &pred, int waitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and gives a wait of 0 ms one check.
    return pred();
}

Bytes MakePacket(uint16_t version, uint8_t srcType, uint8_t srcIndex, uint8_t dstType, uint8_t dstIndex,
                 uint16_t type, const Bytes &payload, bool stampCrc) {
    Bytes p(KIV_PACKET_HEADER_LEN + payload.size(), 0);
    kiv_packet_header h = {};
    h.version = version;
    h.src_pad = KIV_PKT_PAD;
    h.src_device_type = srcType;
    h.src_device_index = srcIndex;
    h.dst_pad = KIV_PKT_PAD;
    h.dst_device_type = dstType;
    h.dst_device_index = dstIndex;
    h.type = type;
    h.payload_len = static_cast<uint32_t>(payload.size());
    kiv_packet_header_write(&h, p.data());
    std::copy(payload.begin(), payload.end(), p.begin() + KIV_PACKET_HEADER_LEN);
    if (stampCrc && version == KIV_VERSION_CURRENT) {
        // Comes last because the CRC covers header and payload. Packets of other versions are left
        // unstamped whatever stampCrc says.
        kiv_pkt_put16(p.data(), KIV_PKT_OFF_CRC, calucate_crc16(p.data(), static_cast<uint16_t>(p.size())));
    }
    return p;
}

// With the same seed, faults and order of transfers, the same faults are drawn again.
Wire::Wire(uint32_t seed) : m_rng(seed) {}

void Wire::setFaults(const WireFaults &faults) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

void Wire::FillOps(kiv_link_ops *ops) {
    ops->send = WireSend;
    ops->recv = WireRecv;
    ops->check_hw = WireOk;
    ops->connect = WireOk;
    ops->close = WireOk;
    ops->shutdown = nullptr;
    ops->get_bandwidth = WireBandwidth;
}

// A packet takes at least one step: 100 bytes are padded to 4096, while 5000 stay 5000. What is
// held goes out first if the new packet would take it past 61,440. Without a flush a single step
// stays held, and anything longer leaves at once, so a second 100-byte packet sends 8192 bytes.
void Wire::push(const uint8_t *data, uint16_t length, uint8_t flush) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (length != 0) {
        size_t step = std::max<size_t>(length, KIV_PACKET_SLOT_LEN);
        if (m_held.size() + step > 61440) {
            deliverLocked(std::move(m_held));
            // A moved-from vector has no specified content, so it is emptied explicitly.
            m_held.clear();
        }
        m_held.insert(m_held.end(), data, data + length);
        m_held.resize(m_held.size() + (step - length), 0);
    }
    if (m_held.empty() || (flush == 0 && m_held.size() <= KIV_PACKET_SLOT_LEN)) return;
    deliverLocked(std::move(m_held));
    m_held.clear();
}

// Bypasses m_held, so it can overtake a packet still held there.
void Wire::pushTransfer(const Bytes &transfer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.push_back(transfer);
    m_transfers++;
    m_queue.emplace_back(std::chrono::steady_clock::now(), transfer);
}

// The caller holds m_mutex. The transfer is recorded before any fault, so sent() also lists those
// that get dropped. A draw is at least 0 and below 1, so a probability of 0 never strikes and 1
// always does.
void Wire::deliverLocked(Bytes t) {
    m_sent.push_back(t);
    m_transfers++;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(m_rng) < m_faults.drop) return;
    if (u(m_rng) < m_faults.corrupt && !t.empty()) {
        // XOR with a value other than zero always changes the byte.
        t[std::uniform_int_distribution<size_t>(0, t.size() - 1)(m_rng)] ^= 0x5A;
    }
    if (u(m_rng) < m_faults.rewriteLength && t.size() >= KIV_PACKET_HEADER_LEN) {
        kiv_pkt_put32(t.data(), KIV_PKT_OFF_PAYLOAD_LEN, static_cast<uint32_t>(m_rng()));
    }
    auto due = std::chrono::steady_clock::now() + m_faults.delay;
    bool dup = u(m_rng) < m_faults.duplicate;
    if (u(m_rng) < m_faults.reorder && !m_queue.empty()) {
        // Goes in just before the last queued transfer, which swaps the two; with an empty queue
        // there is nothing to swap with.
        m_queue.insert(m_queue.end() - 1, {due, t});
    } else {
        m_queue.emplace_back(due, t);
    }
    // The copy is made after the damage, so both carry the same corruption.
    if (dup) m_queue.emplace_back(due, t);
}

// Waits up to 200 ms and returns 0 if nothing is due. One call never joins two transfers: 5000
// bytes read 4096 at a time give 4096, then 904. Only the front's due time is looked at, so a
// delayed transfer holds back those behind it.
int32_t Wire::pull(uint8_t *buffer, uint16_t length) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_haveCurrent && !m_queue.empty() && m_queue.front().first <= std::chrono::steady_clock::now()) {
                m_current = std::move(m_queue.front().second);
                m_queue.pop_front();
                m_offset = 0;
                m_haveCurrent = true;
            }
            if (m_haveCurrent) {
                size_t n = std::min<size_t>(length, m_current.size() - m_offset);
                std::copy(m_current.begin() + m_offset, m_current.begin() + m_offset + n, buffer);
                m_offset += n;
                if (m_offset >= m_current.size()) m_haveCurrent = false;
                return static_cast<int32_t>(n);
            }
        }
        if (std::chrono::steady_clock::now() >= end || UlkaLinux_TaskStopRequested()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

size_t Wire::transfers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers;
}

std::vector<Bytes> Wire::sent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

namespace {
ulka_test::SimBenchOptions Kx09Options() {
    ulka_test::SimBenchOptions o;
    o.model = KRO::ULKA::sim::Model::kx09();
    o.tables = 0;  // RegisterHost's own
    o.senderId = ULKA_COMMAND_ULKA_DEVICE_ID;
    o.withVehicle = false;
    return o;
}
}  // namespace

// The base is built first, so aircraft exists when router takes it.
SimKx09::SimKx09() : SimBench(Kx09Options()), router(aircraft) {}

// Stops here because in the base destructor the overrides below no longer apply and router is
// already gone.
SimKx09::~SimKx09() { stop(); }

void SimKx09::aircraftStarted() { SetBulkRouter(&router); }

void SimKx09::linkStopping() { linker.destroyLiveViewTask(); }

void SimKx09::linkStopped() { SetBulkRouter(nullptr); }

bool SimKx09::start(std::string *error) {
    // Must precede SimBench::start, which is told to register no tables.
    RegisterHost();
    if (!SimBench::start()) {
        if (error) *error = "the aircraft or the link core did not start";
        return false;
    }
    if (!linker.addUSBBulkChannel(0x001F, 0x2CA3, 6, 0x85, 0x03, USB_BULK_LIVEVIEW_CHANNEL_ID) ||
        !linker.createLiveViewTask()) {
        if (error) *error = "link core refused a channel";
        return false;
    }
    return true;
}

// Counts since the aircraft started, so a reconnect raises it from 1 to 2.
size_t SimKx09::readyNotices() const {
    size_t n = 0;
    for (const KRO::ULKA::sim::Frame &f : aircraft.received()) {
        n += f.isRequest(KRO::ULKA::sim::Link::Acm, 0x49, 0x30);
    }
    return n;
}

}  // namespace kiv_test
