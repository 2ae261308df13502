// What the pipeline-stack tests share: the host tables with a console that keeps the stack's
// lines, a USB bulk table joined to the simulated aircraft's pipeline router, and an in-memory
// wire with a seeded fault injector that joins two link nodes.
#ifndef ULKA_TESTS_KIV_ENV_H
#define ULKA_TESTS_KIV_ENV_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kiv/internal/kiv_link.h"

#include "link/linker.h"
#include "sim/aircraft.h"
#include "sim/pipeline_router.h"
#include "support/sim_bench.h"

namespace kiv_test {

using Bytes = std::vector<uint8_t>;

// Console at level 4, the Linux serial and OS tables, and the bulk table of SetBulkRouter.
void RegisterHost();
// The USB bulk table talks to this router (null: every read times out, writes are dropped).
void SetBulkRouter(KRO::ULKA::sim::PipelineRouter *router);

std::vector<std::string> LogLines();
void ClearLog();
int CountLog(const std::string &needle);
bool WaitFor(const std::function<bool()> &pred, int waitMs);

// A packet header with the given fields; payload bytes follow, zero unless given.
Bytes MakePacket(uint16_t version, uint8_t srcType, uint8_t srcIndex, uint8_t dstType, uint8_t dstIndex,
                 uint16_t type, const Bytes &payload = {}, bool stampCrc = true);

// Faults the wire applies to each transfer, drawn from a seeded generator.
struct WireFaults {
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;          // swap with the next transfer
    double corrupt = 0;          // flip one byte of the transfer
    double rewriteLength = 0;    // give the first packet's payload_len a random value
    std::chrono::milliseconds delay{0};
};

// One direction of the wire: batches like the bulk node (4096-byte steps, at most 61,440 bytes a
// transfer, flush sends what is held) and hands transfers to the far end's reader.
class Wire {
public:
    explicit Wire(uint32_t seed = 1);
    void setFaults(const WireFaults &faults);
    // Link node operations for one end: that end sends on `out` and receives from `in`.
    static void FillOps(kiv_link_ops *ops);
    struct End {
        Wire *out = nullptr;
        Wire *in = nullptr;
    };
    void push(const uint8_t *data, uint16_t length, uint8_t flush);
    int32_t pull(uint8_t *buffer, uint16_t length);
    void pushTransfer(const Bytes &transfer);  // a whole transfer as given, no faults
    size_t transfers() const;
    std::vector<Bytes> sent() const;  // transfers as they left the sender, before faults

private:
    void deliverLocked(Bytes transfer);

    mutable std::mutex m_mutex;
    std::mt19937 m_rng;
    WireFaults m_faults;
    Bytes m_held;
    std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> m_queue;
    Bytes m_current;
    size_t m_offset = 0;
    bool m_haveCurrent = false;
    std::vector<Bytes> m_sent;
    size_t m_transfers = 0;
};

// A KX09 aircraft on pseudo-terminals with its pipeline router, and a link core whose USB ACM
// channel and USB bulk live-view channel (with its receive task) reach them; no Vehicle.
class SimKx09 : public ulka_test::SimBench {
public:
    SimKx09();
    ~SimKx09() override;
    // Starts the aircraft and opens the channels; false with the reason.
    bool start(std::string *error);
    KRO::ULKA::sim::PipelineRouter router;
    // Ready notices {0x49, 0x30} the aircraft received.
    size_t readyNotices() const;

protected:
    void aircraftStarted() override;
    void linkStopping() override;
    void linkStopped() override;
};

}  // namespace kiv_test

#endif  // ULKA_TESTS_KIV_ENV_H
