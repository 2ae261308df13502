// The aircraft's side of the two serial framings: SDK frames (0xAA) on the flight-controller
// line and V1 frames (0x55) on the USB ACM port. Encoders build what the aircraft sends; the
// assembler and decoders take apart what the companion computer sends.
#ifndef ULKA_SIM_FRAMES_H
#define ULKA_SIM_FRAMES_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace KRO {
namespace ULKA {
namespace sim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum class Link : uint8_t { Serial = 0, Acm = 1 };
const char *linkName(Link link);

constexpr uint8_t kSdkStart = 0xAA;
constexpr uint8_t kV1Start = 0x55;
constexpr size_t kSdkHeaderLen = 12;
constexpr size_t kSdkMaxFrame = 1023;  // the 10-bit length field
constexpr size_t kV1HeaderLen = 11;
constexpr size_t kV1Overhead = 13;
constexpr size_t kV1MaxFrame = 1023;

inline void putLe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void putLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline uint16_t getLe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getLe32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}
inline uint64_t getLe64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Header fields of an SDK frame that the aircraft builds. Only plain frames are built.
struct SdkFields {
    bool ack = false;
    uint8_t session = 0;  // 0: no acknowledgement wanted; 2 to 31 otherwise
    uint16_t seq = 0;
    uint8_t cmdSet = 0;   // requests only: an acknowledgement names its command by the session
    uint8_t cmdId = 0;
};

// Header fields of a V1 frame.
struct V1Fields {
    uint8_t sender = 0;
    uint8_t receiver = 0;
    uint16_t seq = 0;
    bool ack = false;
    uint8_t needAck = 0;  // 0, 1 or 2
    uint8_t encType = 0;  // carried only
    uint8_t cmdSet = 0;
    uint8_t cmdId = 0;
};

// A request is 18 + n bytes, an acknowledgement 16 + n: this side always appends the CRC32, also
// to an acknowledgement without data. Empty when the frame would not fit the length field.
std::optional<Bytes> encodeSdk(const SdkFields &fields, const Bytes &data);
// 13 + n bytes; empty when n is above 1010.
std::optional<Bytes> encodeV1(const V1Fields &fields, const Bytes &data);

// One frame as it arrived (or as it was sent), with its header taken apart.
struct Frame {
    Link link = Link::Serial;
    Clock::time_point at{};
    Clock::time_point firstByteAt{};  // sent frames: when the frame's first byte was written
    Bytes bytes;        // the whole frame, exactly as on the wire
    bool ack = false;
    uint16_t seq = 0;
    uint8_t cmdSet = 0;
    uint8_t cmdId = 0;
    bool cmdKnown = true;  // false for an SDK acknowledgement this side cannot place
    uint8_t session = 0;   // SDK
    uint8_t encType = 0;
    uint8_t padding = 0;   // SDK
    uint8_t needAck = 0;   // V1
    uint8_t sender = 0;    // V1
    uint8_t receiver = 0;  // V1
    Bytes data;            // the payload without padding; still encrypted when encType is not 0

    bool wantsAck() const { return !ack && (link == Link::Serial ? session != 0 : needAck != 0); }
    bool encrypted() const { return encType != 0; }
    bool is(Link l, uint8_t set, uint8_t id) const { return link == l && cmdSet == set && cmdId == id; }
    bool isRequest(Link l, uint8_t set, uint8_t id) const { return !ack && is(l, set, id); }
};

// Checks start byte, length, version and both check values before anything is read.
std::optional<Frame> decodeSdk(const uint8_t *bytes, size_t len);
std::optional<Frame> decodeV1(const uint8_t *bytes, size_t len);
std::optional<Frame> decode(Link link, const Bytes &bytes);

// Splits a byte stream into checked frames. Unlike the link core's assemblers, a rejected frame
// is searched again from its second byte, so a stray start byte costs nothing.
class Assembler {
public:
    struct Event {
        bool complete = false;  // false: rejected
        Bytes bytes;
        std::string reason;     // why a frame was rejected
    };

    explicit Assembler(Link link) : m_link(link) {}
    void feed(const uint8_t *data, size_t len, std::vector<Event> &out);
    void reset();
    size_t skipped() const { return m_skipped; }

private:
    void step(uint8_t byte, std::vector<Event> &out);
    void reject(const char *reason, std::vector<Event> &out);
    void stepSdk(std::vector<Event> &out);
    void stepV1(std::vector<Event> &out);

    Link m_link;
    Bytes m_buf;
    std::deque<uint8_t> m_pending;
    size_t m_expected = 0;
    size_t m_skipped = 0;
};

std::string hex(const Bytes &bytes);
Bytes fromHex(const std::string &text);  // blanks ignored; stops at the first non-hex pair

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif
