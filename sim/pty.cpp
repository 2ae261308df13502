/*
 * Opens a pseudo-terminal pair, keeps a descriptor on each side and makes the line raw before
 * anyone else uses the slave path. open() first drops an earlier pair; a step that fails stores
 * its errno text and closes what was opened. writeAsPeer() sends through the kept slave
 * descriptor, so its bytes reach the master's reader like those of a program that opened the path.
 */
#include "sim/pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

speed_t speedFor(unsigned baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    // An unlisted speed falls back to 921600 instead of failing the set-up.
    default: return B921600;
    }
}

}  // namespace

bool makeRaw(int fd, unsigned baud) {
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // A blocking read returns as soon as one byte is there, with no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speedFor(baud));
    cfsetospeed(&t, speedFor(baud));
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

PtyPair::~PtyPair() { close(); }

bool PtyPair::open() {
    close();
    m_error.clear();
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0) {
        m_error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    char name[64];
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ptsname_r(m_master, name, sizeof name) != 0) {
        // The text is built before close(), which may overwrite errno.
        m_error = std::string("pty set-up: ") + std::strerror(errno);
        close();
        return false;
    }
    m_path = name;
    m_slaveKeep = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_slaveKeep < 0) {
        m_error = std::string("open ") + name + ": " + std::strerror(errno);
        close();
        return false;
    }
    // Raw before the peer opens it, or echo and newline mapping would mangle the first frames.
    if (!makeRaw(m_slaveKeep, 921600)) {
        m_error = std::string("termios: ") + std::strerror(errno);
        close();
        return false;
    }
    // Adds O_NONBLOCK to the flags already set instead of replacing them.
    const int flags = fcntl(m_master, F_GETFL);
    if (flags < 0 || fcntl(m_master, F_SETFL, flags | O_NONBLOCK) != 0) {
        m_error = std::string("fcntl: ") + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

bool PtyPair::writeAsPeer(const uint8_t *data, size_t len) {
    size_t done = 0;
    // Only rounds that write nothing count as idle, and progress does not reset the count. Each
    // waits up to 10 ms, so a full line is given up after about 10 s, possibly with part of the
    // data written.
    for (int idle = 0; done < len && idle < 1000;) {
        const ssize_t n = ::write(m_slaveKeep, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        ++idle;
        pollfd p{m_slaveKeep, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return done == len;
}

void PtyPair::close() {
    if (m_slaveKeep >= 0) {
        ::close(m_slaveKeep);
        // The -1 makes a repeated close() harmless, as when the destructor follows a failed
        // open().
        m_slaveKeep = -1;
    }
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
