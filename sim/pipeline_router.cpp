/*
 * Stands between the host's bulk byte stream and the pipeline packets inside it. hostWrite cuts
 * the stream into frames, handleBulk decodes their packets, and each one is either handled by the
 * router itself or passed to the device handler. Answers travel back through sendToHost, which
 * packs them into framed batches for hostRead to collect. One mutex guards the buffers, the
 * settled version and the records kept for inspection, and it is released before the device
 * handler runs.
 */
#include "sim/pipeline_router.h"

#include <algorithm>

namespace KRO {
namespace ULKA {
namespace sim {

namespace kiv {

// Works through each byte from its lowest bit. Empty input returns the start value 0x3692.
uint16_t crc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0x3692;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

Bytes encode(const Packet &p, bool stampCrc) {
    // The zero fill matters: the checksum field at 18 must still be zero when the checksum is
    // computed, since decode clears it as well.
    Bytes b(kHeaderLen + p.payload.size(), 0);
    putLe16(&b[0], p.version);
    putLe16(&b[2], 0x00FF);
    b[4] = p.srcType;
    b[5] = p.srcIndex;
    putLe16(&b[6], 0x00FF);
    b[8] = p.dstType;
    b[9] = p.dstIndex;
    putLe16(&b[10], p.srcChannel);
    putLe16(&b[12], p.dstChannel);
    putLe16(&b[14], p.type);
    putLe16(&b[16], p.seq);
    putLe32(&b[20], static_cast<uint32_t>(p.payload.size()));
    std::copy(p.payload.begin(), p.payload.end(), b.begin() + kHeaderLen);
    uint16_t crc = p.crc;
    // With stampCrc off, the packet's own crc goes out unchanged, so a wrong one can be sent on
    // purpose.
    if (stampCrc) {
        crc = p.version == kCurrent ? crc16(b.data(), b.size()) : 0;
    }
    putLe16(&b[18], crc);
    return b;
}

std::optional<Packet> decode(const uint8_t *bytes, size_t len, size_t *total) {
    if (len < kHeaderLen) {
        return std::nullopt;
    }
    Packet p;
    p.version = getLe16(bytes);
    uint32_t payload = getLe32(bytes + 20);
    size_t max = p.version == kCurrent ? 57344 : 4096;
    // The length limit is tested before the sum with the header, so a huge length field is
    // rejected first. The limit covers header and payload together.
    if ((p.version != kCurrent && p.version != kLegacy && p.version != kUnsettled) || payload > max - kHeaderLen ||
        payload + kHeaderLen > len) {
        return std::nullopt;
    }
    size_t n = payload + kHeaderLen;
    p.crc = getLe16(bytes + 18);
    if (p.version == kCurrent) {
        // The checksum covers exactly n bytes, so padding after the packet does not affect it.
        Bytes copy(bytes, bytes + n);
        copy[18] = copy[19] = 0;
        if (crc16(copy.data(), n) != p.crc) {
            return std::nullopt;
        }
    } else if (p.crc != 0) {
        // Versions other than kCurrent are accepted only with a zero checksum field.
        return std::nullopt;
    }
    p.srcType = bytes[4];
    p.srcIndex = bytes[5];
    p.dstType = bytes[8];
    p.dstIndex = bytes[9];
    p.srcChannel = getLe16(bytes + 10);
    p.dstChannel = getLe16(bytes + 12);
    p.type = getLe16(bytes + 14);
    p.seq = getLe16(bytes + 16);
    p.payload.assign(bytes + kHeaderLen, bytes + n);
    if (total != nullptr) {
        *total = n;
    }
    return p;
}

Bytes usbmcFrame(uint16_t seq, const Bytes &data) {
    Bytes f(20 + data.size(), 0);
    f[0] = 0x55;
    f[1] = 0x50;
    f[2] = 0x05;
    f[3] = 0x55;
    putLe32(&f[4], kUsbmcPipelineChannel);
    putLe32(&f[8], 20);
    putLe32(&f[12], static_cast<uint32_t>(data.size()));
    putLe16(&f[16], seq);
    std::copy(data.begin(), data.end(), f.begin() + 20);
    return f;
}

}  // namespace kiv

PipelineRouter::PipelineRouter(Aircraft &aircraft) : PipelineRouter(aircraft, Options()) {}

PipelineRouter::PipelineRouter(Aircraft &aircraft, Options options) : m_aircraft(aircraft), m_options(options) {
    if (m_options.acknowledgeReady) {
        m_aircraft.setAnswer({Link::Acm, 0x49, 0x30}, [](const Frame &) -> Answer { return Bytes{0x00}; });
    }
}

PipelineRouter::~PipelineRouter() {
    // Removed only if the constructor set it, so an answer installed by someone else is left
    // alone.
    if (m_options.acknowledgeReady) {
        m_aircraft.removeAnswer({Link::Acm, 0x49, 0x30});
    }
}

// Chunks may split frames anywhere; incomplete data stays in m_inBuf for the next call. Whole
// commands are handled after the lock is released, because handleBulk takes the same mutex.
void PipelineRouter::hostWrite(const uint8_t *data, size_t len) {
    std::vector<Bytes> commands;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_inBuf.insert(m_inBuf.end(), data, data + len);
        for (;;) {
            // Resynchronise on the magic; anything before it is noise.
            size_t start = 0;
            // Without a match the scan leaves the last three bytes, which may be the start of a
            // magic that is still arriving.
            while (start + 4 <= m_inBuf.size() && !(m_inBuf[start] == 0x55 && m_inBuf[start + 1] == 0x50 &&
                                                    m_inBuf[start + 2] == 0x05 && m_inBuf[start + 3] == 0x55)) {
                ++start;
            }
            m_inBuf.erase(m_inBuf.begin(), m_inBuf.begin() + static_cast<long>(start));
            if (m_inBuf.size() < 20) {
                break;
            }
            uint32_t channel = getLe32(&m_inBuf[4]);
            uint32_t headerLen = getLe32(&m_inBuf[8]);
            uint32_t dataLen = getLe32(&m_inBuf[12]);
            if (headerLen < 20 || headerLen > 64 || dataLen > 0x80000) {
                // Dropping one byte makes the scan go on behind this false magic, so a real frame
                // that begins inside it is still found.
                m_inBuf.erase(m_inBuf.begin());
                continue;
            }
            if (m_inBuf.size() < headerLen + dataLen) {
                break;
            }
            // Frames for other channels are removed from the buffer without being handled.
            if (channel == kiv::kUsbmcPipelineChannel) {
                commands.emplace_back(m_inBuf.begin() + headerLen, m_inBuf.begin() + headerLen + dataLen);
            }
            m_inBuf.erase(m_inBuf.begin(), m_inBuf.begin() + headerLen + dataLen);
        }
    }
    for (const Bytes &c : commands) {
        handleBulk(c);
    }
}

void PipelineRouter::handleBulk(const Bytes &data) {
    std::vector<kiv::Packet> out;
    std::vector<kiv::Packet> forDevice;
    DeviceHandler device;
    uint16_t settled = kiv::kCurrent;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        // Copied for the resets built after the lock is released. It is read before the packets,
        // so a heartbeat in this same command does not change it.
        settled = m_settled.value_or(kiv::kCurrent);
        ++m_bulkCommands;
        m_bulkSizes.push_back(data.size());
        size_t pos = 0;
        while (pos + kiv::kHeaderLen <= data.size()) {
            size_t total = 0;
            std::optional<kiv::Packet> p = kiv::decode(&data[pos], data.size() - pos, &total);
            if (!p) {
                ++m_rejected;
                pos += kiv::kStep;  // the next packet starts on the next step at the earliest
                continue;
            }
            // Recorded before the silent check, so a silent router still shows what reached it.
            m_received.push_back(*p);
            if (!m_silent) {
                if (p->dstType == 0 && p->dstIndex == m_options.index) {
                    handlePacket(*p, out);
                } else {
                    forDevice.push_back(*p);
                }
            }
            // A packet shorter than kStep occupies a full step, while a longer one is followed
            // directly by the next. sendToHost lays batches out in the same way.
            pos += std::max(total, kiv::kStep);
        }
        device = m_device;
        m_changed.notify_all();
    }
    for (const kiv::Packet &p : forDevice) {
        // Called without the lock, since a handler may answer through sendToHost, which takes it.
        // With no handler, packets with bit 0x8000 or 0x0080 and resets are dropped; answering a
        // reset with a reset could go on endlessly.
        if (device) {
            device(p);
        } else if ((p.type & 0x8000) == 0 && (p.type & 0x0080) == 0 && p.type != kiv::kReset) {
            kiv::Packet rst;
            rst.version = settled;
            rst.srcType = p.dstType;
            rst.srcIndex = p.dstIndex;
            rst.dstType = p.srcType;
            rst.dstIndex = p.srcIndex;
            rst.srcChannel = 0xFFFF;
            rst.dstChannel = p.srcChannel;
            rst.type = kiv::kReset;
            out.push_back(rst);
        }
    }
    if (!out.empty()) {
        sendToHost(out);
    }
}

// Caller holds the lock.
void PipelineRouter::handlePacket(const kiv::Packet &p, std::vector<kiv::Packet> &out) {
    if (p.type == kiv::kHeartbeat) {
        m_heartbeats.push_back(std::chrono::steady_clock::now());
        if (!m_settled) {
            // The first heartbeat fixes the version and later ones keep it until unsettle is
            // called. An unsettled version or a non-zero checksum selects kCurrent, anything else
            // kLegacy.
            m_settled = (p.version == kiv::kUnsettled || p.crc != 0) ? kiv::kCurrent : kiv::kLegacy;
        }
        kiv::Packet a;
        a.version = *m_settled;
        a.srcType = p.dstType;
        a.srcIndex = p.dstIndex;
        a.dstType = p.srcType;
        a.dstIndex = p.srcIndex;
        // Addresses are swapped for the answer, but the channels and the number are echoed as they
        // came.
        a.srcChannel = p.srcChannel;
        a.dstChannel = p.dstChannel;
        a.type = kiv::kHeartbeatAck;
        a.seq = p.seq;
        out.push_back(a);
    }
}

void PipelineRouter::queueBulkLocked(const Bytes &data) {
    m_sentBulk.push_back(data);
    m_toHost.push_back(kiv::usbmcFrame(m_seq++, data));
    // hostRead and waitFor sleep on the same condition variable with different conditions, so
    // waking just one waiter could pick the wrong one.
    m_changed.notify_all();
}

void PipelineRouter::sendToHost(const std::vector<kiv::Packet> &packets) {
    std::lock_guard<std::mutex> lk(m_mutex);
    Bytes batch;
    for (const kiv::Packet &p : packets) {
        Bytes b = kiv::encode(p);
        size_t step = std::max(b.size(), kiv::kStep);
        // Flushes before the padded packet would push the batch past kBulkMax, so a packet is
        // never split between two frames.
        if (batch.size() + step > kiv::kBulkMax) {
            queueBulkLocked(batch);
            batch.clear();
        }
        b.resize(step, 0);
        batch.insert(batch.end(), b.begin(), b.end());
    }
    if (!batch.empty()) {
        queueBulkLocked(batch);
    }
}

// Adds the frame but no packet encoding or padding, so the content reaches the host exactly as
// given.
void PipelineRouter::sendRawBulk(const Bytes &data) {
    std::lock_guard<std::mutex> lk(m_mutex);
    queueBulkLocked(data);
}

std::optional<Bytes> PipelineRouter::hostRead(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_changed.wait_for(lk, wait, [this] { return !m_toHost.empty(); })) {
        return std::nullopt;
    }
    Bytes b = std::move(m_toHost.front());
    m_toHost.pop_front();
    return b;
}

void PipelineRouter::setSilent(bool silent) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_silent = silent;
}

// An empty handler detaches the device. handleBulk works on its own copy, so a command already
// past that point still uses the old one.
void PipelineRouter::setDeviceHandler(DeviceHandler handler) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_device = std::move(handler);
}

void PipelineRouter::unsettle() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_settled.reset();
}

std::vector<kiv::Packet> PipelineRouter::received() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_received;
}

std::vector<std::chrono::steady_clock::time_point> PipelineRouter::heartbeatTimes() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_heartbeats;
}

std::optional<uint16_t> PipelineRouter::settledVersion() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_settled;
}

size_t PipelineRouter::bulkCommands() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_bulkCommands;
}

size_t PipelineRouter::rejected() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_rejected;
}

bool PipelineRouter::waitFor(const std::function<bool(const std::vector<kiv::Packet> &)> &pred,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mutex);
    // The predicate runs with the mutex held and must not call methods of this router that lock
    // it. It sees all packets received so far, not just new ones.
    return m_changed.wait_for(lk, timeout, [&] { return pred(m_received); });
}

std::vector<size_t> PipelineRouter::bulkSizes() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_bulkSizes;
}

std::vector<Bytes> PipelineRouter::sentBulk() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_sentBulk;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
