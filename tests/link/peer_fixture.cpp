/*
 * Builds and parses frames of two wire formats and plays the far end of a serial link. A thread
 * started by the constructor reads the descriptor, gathers bytes in buf_ until a whole frame is
 * there, checks it, stores it and may answer through the responder. Tests wait on the stored
 * frames from their own thread, so mu_ guards frames_ and responder_, while buf_ belongs to the
 * reading thread alone. Writes take a separate lock, because tests and the responder can both
 * send.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "link/peer.h"

namespace ulka_test {
namespace {

// Bit by bit on purpose: a second implementation beside the link core's tables.
uint32_t Reflected(const uint8_t *p, size_t n, uint32_t poly, uint32_t init, int width) {
    // Shifting a 32-bit one by 32 is undefined, so the full width gets its mask as a constant;
    // width 16 gives 0xFFFF.
    uint32_t mask = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
    uint32_t r = init;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int b = 0; b < 8; ++b) {
            r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
        }
        r &= mask;
    }
    return r;
}

void Put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

uint16_t Get16(const std::vector<uint8_t> &v, size_t at) { return static_cast<uint16_t>(v[at] | (v[at + 1] << 8)); }

}  // namespace

uint16_t PeerCrc16Sdk(const uint8_t *p, size_t n) { return static_cast<uint16_t>(Reflected(p, n, 0xA001, 0x3AA3, 16)); }
// Starts from 0x3AA3 and skips the final inversion, so results differ from the common CRC-32
// despite the shared polynomial.
uint32_t PeerCrc32Sdk(const uint8_t *p, size_t n) { return Reflected(p, n, 0xEDB88320u, 0x3AA3, 32); }
uint8_t PeerCrc8V1(const uint8_t *p, size_t n) { return static_cast<uint8_t>(Reflected(p, n, 0x8C, 0x77, 8)); }
uint16_t PeerCrc16V1(const uint8_t *p, size_t n) { return static_cast<uint16_t>(Reflected(p, n, 0x8408, 0x3692, 16)); }

static std::vector<uint8_t> SdkFrame(bool ack, uint8_t session, uint16_t seq, const std::vector<uint8_t> &body) {
    // The trailing checksum exists only when there is a body: an empty acknowledgement takes 12
    // bytes, one with 3 data bytes 12 + 3 + 4 = 19.
    size_t len = 12 + body.size() + (body.empty() ? 0 : 4);
    std::vector<uint8_t> f(len, 0);
    f[0] = 0xAA;
    Put16(f, 1, static_cast<uint16_t>(len & 0x3FF));
    f[3] = static_cast<uint8_t>((session & 0x1F) | (ack ? 0x20 : 0));
    Put16(f, 8, seq);
    // Covers the ten bytes before it, so length, session and sequence must already be in place.
    Put16(f, 10, PeerCrc16Sdk(f.data(), 10));
    std::copy(body.begin(), body.end(), f.begin() + 12);
    if (!body.empty()) {
        uint32_t crc = PeerCrc32Sdk(f.data(), len - 4);
        for (int i = 0; i < 4; ++i) f[len - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return f;
}

std::vector<uint8_t> SdkRequest(uint8_t session, uint16_t seq, uint8_t cmdSet, uint8_t cmdId,
                                const std::vector<uint8_t> &data) {
    std::vector<uint8_t> body = {cmdSet, cmdId};
    body.insert(body.end(), data.begin(), data.end());
    return SdkFrame(false, session, seq, body);
}

std::vector<uint8_t> SdkAck(uint8_t session, uint16_t seq, const std::vector<uint8_t> &data) {
    return SdkFrame(true, session, seq, data);
}

std::vector<uint8_t> V1Frame(bool ack, uint8_t needAck, uint8_t sender, uint8_t receiver, uint16_t seq, uint8_t cmdSet,
                             uint8_t cmdId, const std::vector<uint8_t> &data) {
    size_t len = 13 + data.size();
    std::vector<uint8_t> f(len, 0);
    f[0] = 0x55;
    // The length fills the low ten bits and bit 10 is set above it: a frame without data is 13
    // long and stores 0x040D, low byte first. Feed masks that bit off again.
    Put16(f, 1, static_cast<uint16_t>((len & 0x3FF) | (1u << 10)));
    f[3] = PeerCrc8V1(f.data(), 3);
    f[4] = sender;
    f[5] = receiver;
    Put16(f, 6, seq);
    f[8] = static_cast<uint8_t>((ack ? 0x80 : 0) | ((needAck & 3) << 5));
    f[9] = cmdSet;
    f[10] = cmdId;
    std::copy(data.begin(), data.end(), f.begin() + 11);
    Put16(f, len - 2, PeerCrc16V1(f.data(), len - 2));
    return f;
}

Peer::Peer(Wire wire, const Pty &pty) : wire_(wire), fd_(pty.masterFd) {
    // The thread starts in the body, once the other members are constructed. The descriptor is
    // borrowed and not closed here, so the pty must outlive the peer.
    thread_ = std::thread([this] { Run(); });
}

Peer::~Peer() {
    // Run looks at the flag between polls of at most 5 ms, so an idle thread ends soon; joining
    // first keeps it off members about to be destroyed.
    stop_ = true;
    thread_.join();
}

void Peer::SetResponder(Responder r) {
    std::lock_guard<std::mutex> lock(mu_);
    responder_ = std::move(r);
}

std::vector<PeerFrame> Peer::Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
}

size_t Peer::Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
}

bool Peer::WaitCount(size_t n, int waitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns at once if enough frames are already stored, so a frame that arrives before the call
    // is not missed; false means the time ran out.
    return cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return frames_.size() >= n; });
}

void Peer::WriteRaw(const std::vector<uint8_t> &bytes) {
    // Held for the whole buffer, since write may take only part of it and a second sender could
    // otherwise land inside a frame.
    std::lock_guard<std::mutex> lock(writeMu_);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void Peer::Answer(const PeerFrame &req, const std::vector<uint8_t> &data) {
    if (wire_ == Wire::Sdk) {
        WriteRaw(SdkAck(req.session, req.seq, data));
    } else {
        // Sender and receiver swap places because the answer travels back; the SDK form above
        // needs only session and sequence to be matched.
        WriteRaw(V1Frame(true, 0, req.receiver, req.sender, req.seq, req.cmdSet, req.cmdId, data));
    }
}

void Peer::Run() {
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) continue;
        uint8_t chunk[2048];
        ssize_t n = read(fd_, chunk, sizeof(chunk));
        for (ssize_t i = 0; i < n; ++i) Feed(chunk[i]);
    }
}

void Peer::Feed(uint8_t b) {
    const uint8_t start = wire_ == Wire::Sdk ? 0xAA : 0x55;
    if (buf_.empty() && b != start) return;
    buf_.push_back(b);
    if (buf_.size() < 3) return;
    size_t len = Get16(buf_, 1) & 0x3FF;
    size_t minLen = wire_ == Wire::Sdk ? 12 : 13;
    // A length below the header size drops the bytes gathered so far, and the search for a start
    // byte resumes with the next one.
    if (len < minLen) {
        buf_.clear();
        return;
    }
    if (buf_.size() < len) return;
    PeerFrame f;
    f.atMs = NowMs();
    f.seq = wire_ == Wire::Sdk ? Get16(buf_, 8) : Get16(buf_, 6);
    bool good = true;
    if (wire_ == Wire::Sdk) {
        good = PeerCrc16Sdk(buf_.data(), 10) == Get16(buf_, 10);
        f.ack = (buf_[3] & 0x20) != 0;
        f.session = buf_[3] & 0x1F;
        if (len > 12) {
            uint32_t crc = 0;
            for (int i = 0; i < 4; ++i) crc |= static_cast<uint32_t>(buf_[len - 4 + i]) << (8 * i);
            good = good && PeerCrc32Sdk(buf_.data(), len - 4) == crc;
            size_t at = 12;
            if (!f.ack) {
                f.cmdSet = buf_[12];
                f.cmdId = buf_[13];
                at = 14;
            }
            f.data.assign(buf_.begin() + at, buf_.begin() + (len - 4));
        }
    } else {
        good = PeerCrc8V1(buf_.data(), 3) == buf_[3] && PeerCrc16V1(buf_.data(), len - 2) == Get16(buf_, len - 2);
        f.sender = buf_[4];
        f.receiver = buf_[5];
        f.ack = (buf_[8] & 0x80) != 0;
        f.needAck = (buf_[8] >> 5) & 3;
        f.cmdSet = buf_[9];
        f.cmdId = buf_[10];
        f.data.assign(buf_.begin() + 11, buf_.begin() + (len - 2));
    }
    // Emptied for good and bad frames alike: a frame that fails its checks is dropped whole,
    // without searching its bytes for another start.
    buf_.clear();
    if (good) Got(std::move(f));
}

void Peer::Got(PeerFrame f) {
    Responder r;
    {
        std::lock_guard<std::mutex> lock(mu_);
        frames_.push_back(f);
        // Copied so that the call below runs without mu_; a responder may then use Count or
        // SetResponder without deadlocking. It still runs on the reading thread, so a slow one
        // delays later frames.
        r = responder_;
        cv_.notify_all();
    }
    // Acknowledgements are stored but never answered.
    if (r && !f.ack) {
        std::optional<std::vector<uint8_t>> answer = r(f);
        if (answer) Answer(f, *answer);
    }
}

}  // namespace ulka_test
