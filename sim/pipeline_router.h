// The aircraft's side of the pipeline transport: it acknowledges the ready notice {0x49, 0x30}
// on the USB ACM line and plays the router (device type 0, index 1) behind the USB bulk link:
// it takes the bulk command {0x66, 0x01} apart into packets, answers heartbeats, settles the
// protocol version, routes packets by device and lays its own packets into bulk commands, each
// packet on a 4096-byte step. Its codecs (multi-channel frame, packet header, CRC16) are its own.
#ifndef ULKA_SIM_PIPELINE_ROUTER_H
#define ULKA_SIM_PIPELINE_ROUTER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace kiv {
constexpr size_t kHeaderLen = 24;
constexpr size_t kStep = 4096;
constexpr size_t kBulkMax = 61440;
constexpr uint16_t kCurrent = 0x1002;
constexpr uint16_t kLegacy = 0x1001;
constexpr uint16_t kUnsettled = 0x66DD;
constexpr uint16_t kHeartbeat = 0x0080;
constexpr uint16_t kHeartbeatAck = 0x0081;
constexpr uint16_t kReset = 0x0040;
constexpr uint32_t kUsbmcPipelineChannel = 0x101;

struct Packet {
    uint16_t version = kCurrent;
    uint8_t srcType = 0;
    uint8_t srcIndex = 0;
    uint8_t dstType = 0;
    uint8_t dstIndex = 0;
    uint16_t srcChannel = 0;
    uint16_t dstChannel = 0;
    uint16_t type = 0;
    uint16_t seq = 0;
    uint16_t crc = 0;
    Bytes payload;
};

uint16_t crc16(const uint8_t *data, size_t len);  // initial value 0x3692, reflected 0x1021
// Header and payload; on the current version the CRC is computed over both with the field zero.
Bytes encode(const Packet &p, bool stampCrc = true);
// Checks version, lengths and check value before taking anything.
std::optional<Packet> decode(const uint8_t *bytes, size_t len, size_t *total = nullptr);
// A USB multi-channel frame of the pipeline channel around the data.
Bytes usbmcFrame(uint16_t seq, const Bytes &data);
}  // namespace kiv

class PipelineRouter {
public:
    struct Options {
        uint8_t index = 1;  // the router's device index
        bool acknowledgeReady = true;
    };
    // Called with each packet for another device than the router, on the caller of hostWrite.
    using DeviceHandler = std::function<void(const kiv::Packet &)>;

    PipelineRouter(Aircraft &aircraft, Options options);
    explicit PipelineRouter(Aircraft &aircraft);
    ~PipelineRouter();
    PipelineRouter(const PipelineRouter &) = delete;
    PipelineRouter &operator=(const PipelineRouter &) = delete;

    // The bulk link as the companion computer's USB table sees it: bytes it writes, and the
    // next transfer to read (waits up to `wait`; nothing when none came).
    void hostWrite(const uint8_t *data, size_t len);
    std::optional<Bytes> hostRead(std::chrono::milliseconds wait);

    // Packets the router sends to the companion computer, batched into bulk commands.
    void sendToHost(const std::vector<kiv::Packet> &packets);
    void sendRawBulk(const Bytes &data);  // one bulk command of exactly these bytes

    void setSilent(bool silent);       // neither answers nor forwards anything
    void setDeviceHandler(DeviceHandler handler);
    void unsettle();                   // forget the settled version, as after a reconnection

    std::vector<kiv::Packet> received() const;  // every packet that came in, in order
    std::vector<std::chrono::steady_clock::time_point> heartbeatTimes() const;
    std::optional<uint16_t> settledVersion() const;
    size_t bulkCommands() const;  // bulk commands received
    std::vector<size_t> bulkSizes() const;  // their data lengths, in order
    size_t rejected() const;      // packets refused for their lengths or check value
    // Waits until pred holds on the received packets.
    bool waitFor(const std::function<bool(const std::vector<kiv::Packet> &)> &pred,
                 std::chrono::milliseconds timeout) const;
    // The bulk commands the router sent, as their data.
    std::vector<Bytes> sentBulk() const;

private:
    void handleBulk(const Bytes &data);
    void handlePacket(const kiv::Packet &p, std::vector<kiv::Packet> &out);
    void queueBulkLocked(const Bytes &data);

    Aircraft &m_aircraft;
    Options m_options;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Bytes m_inBuf;  // bytes of a multi-channel frame not yet whole
    std::deque<Bytes> m_toHost;
    std::vector<Bytes> m_sentBulk;
    std::vector<kiv::Packet> m_received;
    std::vector<std::chrono::steady_clock::time_point> m_heartbeats;
    std::optional<uint16_t> m_settled;
    bool m_silent = false;
    DeviceHandler m_device;
    size_t m_bulkCommands = 0;
    std::vector<size_t> m_bulkSizes;
    size_t m_rejected = 0;
    uint16_t m_seq = 0;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif
