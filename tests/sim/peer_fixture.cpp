/*
 * Gives the tests the far end of the simulated aircraft's lines. The rig starts the aircraft and
 * then opens a peer on each path it offers; a peer writes raw requests and reads back whole
 * frames, counted bytes or a hang-up. Waits run against a deadline fixed at entry, so arriving
 * data does not extend them. Frame reads keep partial and surplus frames in the peer, so raw reads
 * on the same line do not see bytes already taken that way.
 */
#include "sim/peer_fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace sim_test {

using namespace KRO::ULKA::sim;

Peer::Peer(Link link, const std::string &path) : m_link(link), m_asm(link) {
    // O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_NONBLOCK leaves
    // the waiting to poll with its deadline.
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        return;
    }
    termios t;
    if (tcgetattr(m_fd, &t) != 0) {
        ::close(m_fd);
        // Marks the peer as not open, so the destructor does not close the descriptor a second
        // time.
        m_fd = -1;
        return;
    }
    // Without raw mode the terminal would echo input, translate line ends and act on control
    // characters, which would change binary frames.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B921600);
    cfsetospeed(&t, B921600);
    if (tcsetattr(m_fd, TCSANOW, &t) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

Peer::~Peer() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool Peer::write(const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from where it stopped. A
        // full line or a signal is tried again; other errors end in false.
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int Peer::waitReadable(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{m_fd, POLLIN, 0};
    // A negative time-out would make poll wait without end, so a passed deadline becomes 0, which
    // still reports data already there.
    const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    return r > 0 ? p.revents : 0;
}

std::optional<Bytes> Peer::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // One read can complete several frames; the surplus is kept and handed out first, in order
        // of arrival, by later calls.
        if (!m_ready.empty()) {
            Bytes f = m_ready.front();
            m_ready.erase(m_ready.begin());
            return f;
        }
        const int ev = waitReadable(deadline);
        // Both a time-out and a hang-up with no data left end here with no frame.
        if ((ev & POLLIN) == 0) {
            return std::nullopt;
        }
        uint8_t buf[2048];
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n <= 0) {
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            continue;
        }
        std::vector<Assembler::Event> events;
        // The assembler belongs to the peer, so a frame cut off by the time-out can be completed
        // by the next call.
        m_asm.feed(buf, static_cast<size_t>(n), events);
        for (auto &e : events) {
            if (e.complete) {
                m_ready.push_back(e.bytes);
            }
        }
    }
}

Bytes Peer::readBytes(size_t n, std::chrono::milliseconds timeout, std::vector<Clock::time_point> *times) {
    const auto deadline = Clock::now() + timeout;
    Bytes out;
    while (out.size() < n) {
        const int ev = waitReadable(deadline);
        if ((ev & POLLIN) == 0) {
            break;
        }
        uint8_t buf[2048];
        // Capping the read at what is still missing leaves later bytes in the line for the next
        // call.
        const ssize_t r = ::read(m_fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) {
            break;
        }
        // Bytes taken in one read share a time stamp. On a time-out the result is shorter than n,
        // so callers check its size.
        const auto at = Clock::now();
        for (ssize_t i = 0; i < r; ++i) {
            out.push_back(buf[i]);
            if (times) {
                times->push_back(at);
            }
        }
    }
    return out;
}

Bytes Peer::drain(std::chrono::milliseconds window) {
    const auto deadline = Clock::now() + window;
    Bytes out;
    for (;;) {
        const int ev = waitReadable(deadline);
        if ((ev & POLLIN) == 0) {
            return out;
        }
        uint8_t buf[2048];
        const ssize_t r = ::read(m_fd, buf, sizeof buf);
        if (r <= 0) {
            return out;
        }
        out.insert(out.end(), buf, buf + r);
    }
}

bool Peer::sawHangUp(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const int ev = waitReadable(deadline);
        if (ev & (POLLHUP | POLLERR)) {
            return true;
        }
        // Waiting input is read and thrown away, so data sent before the hang-up cannot hide it. A
        // read that gives 0 or EIO counts as a hang-up as well, since a pseudo-terminal may report
        // its closed other end that way.
        if (ev & POLLIN) {
            uint8_t buf[256];
            const ssize_t r = ::read(m_fd, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno == EIO)) {
                return true;
            }
        }
    }
    return false;
}

Rig::Rig(Aircraft::Options options) : aircraft(std::move(options)) {
    // If the start fails, both peers stay empty, so a test that goes on has no line to use.
    if (!aircraft.start()) {
        return;
    }
    serial.emplace(Link::Serial, aircraft.serialPath());
    if (!aircraft.acmPath().empty()) {
        acm.emplace(Link::Acm, aircraft.acmPath());
    }
}

// Returns the next complete frame, whether or not it answers this request, so it suits lines
// without pushes. The peer for the chosen link must exist.
std::optional<Bytes> Rig::exchange(Link link, const Bytes &request, std::chrono::milliseconds timeout) {
    Peer &p = link == Link::Serial ? *serial : *acm;
    if (!p.write(request)) {
        return std::nullopt;
    }
    return p.readFrame(timeout);
}

Bytes sdkRequest(uint8_t cmdSet, uint8_t cmdId, const Bytes &data, uint16_t seq, uint8_t session) {
    SdkFields f;
    f.session = session;
    f.seq = seq;
    f.cmdSet = cmdSet;
    f.cmdId = cmdId;
    // The encoder gives no value beyond 1005 data bytes, so callers must stay within that; for
    // v1Request the limit is 1010.
    return *encodeSdk(f, data);
}

Bytes v1Request(uint8_t sender, uint8_t receiver, uint8_t cmdSet, uint8_t cmdId, const Bytes &data, uint16_t seq,
                uint8_t needAck) {
    V1Fields f;
    f.sender = sender;
    f.receiver = receiver;
    f.seq = seq;
    f.needAck = needAck;
    f.cmdSet = cmdSet;
    f.cmdId = cmdId;
    return *encodeV1(f, data);
}

}  // namespace sim_test
