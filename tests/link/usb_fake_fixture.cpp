/*
 * Plays a USB bulk device from memory, with its traffic held in maps keyed by endpoint. A test
 * pushes chunks for an IN endpoint, Read hands them out in the order pushed, and Write records
 * each buffer under its OUT endpoint for the test to look at. The state is global and guarded by
 * g_mu; nothing here clears the recorded writes or read counts, so they carry over between tests
 * in one process.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "link/platform_tables.h"
#include "platform/linux/internal/osal_linux.h"
#include "link/usb_fake.h"

namespace ulka_test {
namespace {

struct Endpoint {
    std::deque<std::vector<uint8_t>> chunks;
    int reads = 0;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::map<uint16_t, Endpoint> g_in;
std::map<uint16_t, std::vector<std::vector<uint8_t>>> g_out;
int g_opens = 0;
bool g_failNextInit = false;
int g_dummyDevice = 0;

E_UlkaStat Init(uint16_t, uint16_t, uint16_t, uint16_t epIn, uint16_t epOut, T_HalObj *obj) {
    std::lock_guard<std::mutex> lock(g_mu);
    // The flag is used up by the failure it causes, so the next attempt to open succeeds.
    if (g_failNextInit) {
        g_failNextInit = false;
        return ULKA_STAT_ERR;
    }
    // Write, Read and Close only test the handle for null, so the address of any object marks the
    // interface as open.
    obj->bulkObject.handle = &g_dummyDevice;
    obj->bulkObject.epIn = epIn;
    obj->bulkObject.epOut = epOut;
    g_opens++;
    return ULKA_STAT_OK;
}

E_UlkaStat Write(const T_HalObj *obj, const uint8_t *buf, uint32_t len) {
    if (obj == nullptr || obj->bulkObject.handle == nullptr) return ULKA_STAT_ERR;
    std::lock_guard<std::mutex> lock(g_mu);
    g_out[obj->bulkObject.epOut].emplace_back(buf, buf + len);
    return ULKA_STAT_OK;
}

// Blocks like a bulk read until data comes, and ends early when its task is being stopped.
E_UlkaStat Read(const T_HalObj *obj, uint8_t *buf, uint32_t *len) {
    if (obj == nullptr || obj->bulkObject.handle == nullptr) return ULKA_STAT_ERR;
    std::unique_lock<std::mutex> lock(g_mu);
    // Inserting other keys leaves references into a std::map valid, so ep holds across the waits,
    // during which g_mu is released.
    Endpoint &ep = g_in[obj->bulkObject.epIn];
    while (ep.chunks.empty()) {
        if (UlkaLinux_TaskStopRequested()) {
            *len = 0;
            return ULKA_STAT_ERR_TIMEOUT;
        }
        // A stop request does not signal g_cv, so the wait is cut to 5 ms to look for one again.
        g_cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    std::vector<uint8_t> chunk = std::move(ep.chunks.front());
    ep.chunks.pop_front();
    ep.reads++;
    // On entry *len is the room in buf; the check comes before the copy so that nothing is written
    // past it.
    if (chunk.size() > *len) throw std::runtime_error("scripted chunk larger than the read");
    std::copy(chunk.begin(), chunk.end(), buf);
    *len = static_cast<uint32_t>(chunk.size());
    // Pushing an empty chunk scripts a failed read: length 0 with an error, distinct from the
    // time-out of a stop.
    return chunk.empty() ? ULKA_STAT_ERR : ULKA_STAT_OK;
}

E_UlkaStat Close(T_HalObj *obj) {
    if (obj == nullptr || obj->bulkObject.handle == nullptr) return ULKA_STAT_ERR;
    std::lock_guard<std::mutex> lock(g_mu);
    g_opens--;
    return ULKA_STAT_OK;
}

}  // namespace

void InstallFakeUsb() {
    static const T_UlkaHalUSBBulkHandler table = {Init, Write, Read, Close};
    if (UlkaPlatform_RegHalUSBBulkHandler(&table) != ULKA_STAT_OK) throw std::runtime_error("fake usb refused");
}

void FakeUsbFailNextInit() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_failNextInit = true;
}

void FakeUsbPush(uint16_t epIn, const std::vector<uint8_t> &chunk) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_in[epIn].chunks.push_back(chunk);
    }
    // Readers of different endpoints share g_cv, so waking just one could pick a reader this chunk
    // is not for.
    g_cv.notify_all();
}

std::vector<std::vector<uint8_t>> FakeUsbWrites(uint16_t epOut) {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_out[epOut];
}

int FakeUsbOpenCount() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_opens;
}

int FakeUsbReadCount(uint16_t epIn) {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_in[epIn].reads;
}

}  // namespace ulka_test
