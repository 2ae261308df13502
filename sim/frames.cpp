/*
 * Builds and checks the two frame formats and cuts a raw byte stream into frames. The encoders
 * fill the header first and the check values after the bytes they cover; the decoders repeat those
 * checks on one whole frame and split it into fields. Assembler works byte by byte: feed() queues
 * input, step() collects a candidate, and stepSdk() or stepV1() rejects it as early as its header
 * allows or emits it. A rejected candidate goes back into the queue minus its first byte, so a
 * frame hidden inside it is still found.
 */
#include "sim/frames.h"

#include <cstdio>

#include "sim/crc.h"

namespace KRO {
namespace ULKA {
namespace sim {

const char *linkName(Link link) { return link == Link::Serial ? "serial" : "acm"; }

std::optional<Bytes> encodeSdk(const SdkFields &fields, const Bytes &data) {
    // A request carries two command bytes after the header and an acknowledgement does not. With 3
    // data bytes that makes 21 and 19 bytes in all.
    const size_t head = fields.ack ? kSdkHeaderLen : kSdkHeaderLen + 2;
    const size_t len = head + data.size() + 4;
    // A longer frame or a higher session would be cut by the 10-bit and 5-bit fields, so it is
    // refused instead.
    if (len > kSdkMaxFrame || fields.session > 31) {
        return std::nullopt;
    }
    Bytes f(len, 0);
    f[0] = kSdkStart;
    putLe16(&f[1], static_cast<uint16_t>(len & 0x3FF));  // version bits 0
    f[3] = static_cast<uint8_t>((fields.session & 0x1F) | (fields.ack ? 0x20 : 0x00));
    f[4] = 0;  // plain: no padding, encryption type 0
    putLe16(&f[8], fields.seq);
    // Covers bytes 0 to 9, so it has to follow every write to them. Bytes 5 to 7 keep the zeros
    // from the fill.
    putLe16(&f[10], crc16SdkHeader(f.data(), 10));
    if (!fields.ack) {
        f[12] = fields.cmdSet;
        f[13] = fields.cmdId;
    }
    for (size_t i = 0; i < data.size(); ++i) {
        f[head + i] = data[i];
    }
    // Last of all, since it covers everything before it, including the header's CRC16.
    putLe32(&f[len - 4], crc32SdkFrame(f.data(), len - 4));
    return f;
}

std::optional<Bytes> encodeV1(const V1Fields &fields, const Bytes &data) {
    const size_t len = data.size() + kV1Overhead;
    if (len > kV1MaxFrame || fields.needAck > 3) {
        return std::nullopt;
    }
    Bytes f(len, 0);
    f[0] = kV1Start;
    // The low 10 bits hold the length and the bits above them version 1. An empty frame of 13
    // bytes gives 0x040D, sent as 0D 04.
    putLe16(&f[1], static_cast<uint16_t>((len & 0x3FF) | (1u << 10)));
    f[3] = crc8V1Header(f.data(), 3);
    f[4] = fields.sender;
    f[5] = fields.receiver;
    putLe16(&f[6], fields.seq);
    // Bit 7 marks an acknowledgement, bits 5 and 6 hold needAck and the low four bits encType. A
    // request with needAck 2 and no encryption gives 0x40.
    f[8] = static_cast<uint8_t>((fields.ack ? 0x80 : 0x00) | ((fields.needAck & 0x03) << 5) | (fields.encType & 0x0F));
    f[9] = fields.cmdSet;
    f[10] = fields.cmdId;
    for (size_t i = 0; i < data.size(); ++i) {
        f[kV1HeaderLen + i] = data[i];
    }
    putLe16(&f[len - 2], crc16V1Frame(f.data(), len - 2));
    return f;
}

std::optional<Frame> decodeSdk(const uint8_t *b, size_t len) {
    if (len < kSdkHeaderLen || b[0] != kSdkStart) {
        return std::nullopt;
    }
    const uint16_t word = getLe16(&b[1]);
    // The length must match exactly, so the caller passes one whole frame with nothing after it.
    if ((word >> 10) != 0 || (word & 0x3FF) != len) {
        return std::nullopt;
    }
    if (getLe16(&b[10]) != crc16SdkHeader(b, 10)) {
        return std::nullopt;
    }
    Frame f;
    f.link = Link::Serial;
    f.bytes.assign(b, b + len);
    f.session = b[3] & 0x1F;
    f.ack = (b[3] & 0x20) != 0;
    f.padding = b[4] & 0x1F;
    f.encType = static_cast<uint8_t>(b[4] >> 5);
    f.seq = getLe16(&b[8]);
    if (len == kSdkHeaderLen) {
        // An acknowledgement without data carries no CRC32.
        if (!f.ack) {
            return std::nullopt;
        }
        f.cmdKnown = false;
        return f;
    }
    // 16 is the header plus the CRC32. Testing it first rules out lengths 13 to 15, where the
    // CRC32 would overlap the header.
    if (len < 16 || getLe32(&b[len - 4]) != crc32SdkFrame(b, len - 4)) {
        return std::nullopt;
    }
    size_t start = kSdkHeaderLen;
    if (!f.ack) {
        if (len < 18) {
            return std::nullopt;
        }
        f.cmdSet = b[12];
        f.cmdId = b[13];
        start += 2;
    } else {
        f.cmdKnown = false;
    }
    if (f.encType != 0) {
        f.cmdKnown = false;  // the command bytes of a request are inside the first cipher block
    }
    // For an encrypted frame the fill stays in the data, with its count in f.padding.
    size_t end = len - 4;
    if (f.encType == 0) {
        // Plain frames carry no fill; a padding count there is not trusted past the data.
        const size_t pad = f.padding <= end - start ? f.padding : end - start;
        end -= pad;
    }
    f.data.assign(b + start, b + end);
    return f;
}

std::optional<Frame> decodeV1(const uint8_t *b, size_t len) {
    // The length test comes first because the lines below read up to byte 10 and the last two
    // bytes.
    if (len < kV1Overhead || b[0] != kV1Start) {
        return std::nullopt;
    }
    const uint16_t word = getLe16(&b[1]);
    if ((word >> 10) != 1 || (word & 0x3FF) != len) {
        return std::nullopt;
    }
    if (b[3] != crc8V1Header(b, 3) || getLe16(&b[len - 2]) != crc16V1Frame(b, len - 2)) {
        return std::nullopt;
    }
    Frame f;
    f.link = Link::Acm;
    f.bytes.assign(b, b + len);
    f.sender = b[4];
    f.receiver = b[5];
    f.seq = getLe16(&b[6]);
    f.ack = (b[8] & 0x80) != 0;
    f.needAck = (b[8] >> 5) & 0x03;
    f.encType = b[8] & 0x0F;
    f.cmdSet = b[9];
    f.cmdId = b[10];
    f.data.assign(b + kV1HeaderLen, b + len - 2);
    return f;
}

std::optional<Frame> decode(Link link, const Bytes &bytes) {
    // An empty vector is fine here: both decoders test the length before they read a byte.
    return link == Link::Serial ? decodeSdk(bytes.data(), bytes.size()) : decodeV1(bytes.data(), bytes.size());
}

// Drops a half-collected frame and the queue, but the skipped count carries on.
void Assembler::reset() {
    m_buf.clear();
    m_pending.clear();
    m_expected = 0;
}

void Assembler::feed(const uint8_t *data, size_t len, std::vector<Event> &out) {
    for (size_t i = 0; i < len; ++i) {
        m_pending.push_back(data[i]);
        // Drains the queue before taking the next input byte, since a rejection puts bytes back.
        // Each rejection drops one byte for good, so the loop ends.
        while (!m_pending.empty()) {
            const uint8_t b = m_pending.front();
            m_pending.pop_front();
            step(b, out);
        }
    }
}

void Assembler::reject(const char *reason, std::vector<Event> &out) {
    Event ev;
    ev.bytes = m_buf;
    ev.reason = reason;
    out.push_back(std::move(ev));
    // Search the dropped bytes again, from the one after the false start.
    m_pending.insert(m_pending.begin(), m_buf.begin() + 1, m_buf.end());
    m_buf.clear();
    m_expected = 0;
}

void Assembler::step(uint8_t byte, std::vector<Event> &out) {
    const uint8_t start = m_link == Link::Serial ? kSdkStart : kV1Start;
    if (m_buf.empty() && byte != start) {
        // Counts only bytes that arrive between candidates; the first byte of a rejected one is
        // not included.
        ++m_skipped;
        return;
    }
    m_buf.push_back(byte);
    if (m_link == Link::Serial) {
        stepSdk(out);
    } else {
        stepV1(out);
    }
}

void Assembler::stepSdk(std::vector<Event> &out) {
    const size_t n = m_buf.size();
    if (n == 3) {
        const uint16_t word = getLe16(&m_buf[1]);
        // Known from the third byte on. Refusing an impossible length here avoids collecting bytes
        // for a frame that cannot be completed.
        m_expected = word & 0x3FF;
        if ((word >> 10) != 0 || m_expected < kSdkHeaderLen) {
            reject("length", out);
        }
        return;
    }
    if (n == 4) {
        const bool ack = (m_buf[3] & 0x20) != 0;
        // The flag in byte 3 settles the smallest length: 18 for a request, and for an
        // acknowledgement either exactly 12 or at least 16.
        if ((!ack && m_expected < 18) || (ack && m_expected > kSdkHeaderLen && m_expected < 16)) {
            reject("length", out);
        }
        return;
    }
    // Checking the header now keeps a false start with a large length from swallowing up to 1023
    // bytes. There is no return on success, because a 12-byte acknowledgement is complete at this
    // same byte.
    if (n == kSdkHeaderLen) {
        if (getLe16(&m_buf[10]) != crc16SdkHeader(m_buf.data(), 10)) {
            reject("crc16", out);
            return;
        }
    }
    if (n >= kSdkHeaderLen && n == m_expected) {
        if (n > kSdkHeaderLen && getLe32(&m_buf[n - 4]) != crc32SdkFrame(m_buf.data(), n - 4)) {
            reject("crc32", out);
            return;
        }
        Event ev;
        ev.complete = true;
        // The swap hands over the bytes without copying and leaves the buffer empty for the next
        // frame.
        ev.bytes.swap(m_buf);
        out.push_back(std::move(ev));
        m_buf.clear();
        m_expected = 0;
    }
}

void Assembler::stepV1(std::vector<Event> &out) {
    const size_t n = m_buf.size();
    if (n == 3) {
        const uint16_t word = getLe16(&m_buf[1]);
        m_expected = word & 0x3FF;
        if ((word >> 10) != 1 || m_expected < kV1Overhead) {
            reject("length", out);
        }
        return;
    }
    if (n == 4) {
        // The CRC8 covers the length bytes, so a wrong length is caught at byte 4, before the rest
        // is awaited.
        if (m_buf[3] != crc8V1Header(m_buf.data(), 3)) {
            reject("crc8", out);
        }
        return;
    }
    if (n > 4 && n == m_expected) {
        if (getLe16(&m_buf[n - 2]) != crc16V1Frame(m_buf.data(), n - 2)) {
            reject("crc16", out);
            return;
        }
        Event ev;
        ev.complete = true;
        ev.bytes.swap(m_buf);
        out.push_back(std::move(ev));
        m_buf.clear();
        m_expected = 0;
    }
}

std::string hex(const Bytes &bytes) {
    std::string s;
    // Room for a blank, two digits and the terminating zero.
    char tmp[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(tmp, sizeof tmp, i == 0 ? "%02x" : " %02x", bytes[i]);
        s += tmp;
    }
    return s;
}

Bytes fromHex(const std::string &text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. It survives blanks, so "a b" gives
    // 0xAB, while a lone last digit is dropped: "aa b" gives one byte.
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == '\n' || c == '\t') {
            continue;
        } else {
            break;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
