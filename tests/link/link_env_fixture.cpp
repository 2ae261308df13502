#include "link_env.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "link/platform_tables.h"

namespace ulka_test {
namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;

E_UlkaStat KeepLine(const uint8_t *data, uint16_t len) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(reinterpret_cast<const char *>(data), len);
    return ULKA_STAT_OK;
}

// Stand-in host tables over POSIX, until the Linux tables join the build.
E_UlkaStat TaskCreate(T_UlkaTaskHandle *task, T_UlkaTaskFunc func, uint32_t, void *arg) {
    auto *tid = new pthread_t;
    if (pthread_create(tid, nullptr, func, arg) != 0) {
        delete tid;
        return ULKA_STAT_ERR;
    }
    *task = tid;
    return ULKA_STAT_OK;
}
E_UlkaStat TaskDestroy(T_UlkaTaskHandle task) {
    auto *tid = static_cast<pthread_t *>(task);
    pthread_join(*tid, nullptr);
    delete tid;
    return ULKA_STAT_OK;
}
E_UlkaStat TaskSleepMs(uint32_t ms) {
    usleep(ms * 1000);
    return ULKA_STAT_OK;
}
E_UlkaStat MutexCreate(T_UlkaMutexHandle *m) {
    auto *mx = new pthread_mutex_t;
    pthread_mutex_init(mx, nullptr);
    *m = mx;
    return ULKA_STAT_OK;
}
E_UlkaStat MutexDestroy(T_UlkaMutexHandle m) {
    int rc = pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m));
    delete static_cast<pthread_mutex_t *>(m);
    return rc == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
E_UlkaStat MutexLock(T_UlkaMutexHandle m) {
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(m)) == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
E_UlkaStat MutexUnlock(T_UlkaMutexHandle m) {
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m)) == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
E_UlkaStat SemCreate(T_UlkaSemHandle *s, uint32_t init) {
    auto *sem = new sem_t;
    sem_init(sem, 0, init);
    *s = sem;
    return ULKA_STAT_OK;
}
E_UlkaStat SemDestroy(T_UlkaSemHandle s) {
    sem_destroy(static_cast<sem_t *>(s));
    delete static_cast<sem_t *>(s);
    return ULKA_STAT_OK;
}
E_UlkaStat SemWait(T_UlkaSemHandle s) {
    int rc;
    while ((rc = sem_wait(static_cast<sem_t *>(s))) != 0 && errno == EINTR) {
    }
    return rc == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
E_UlkaStat SemTimedWait(T_UlkaSemHandle s, uint32_t ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    int rc;
    while ((rc = sem_clockwait(static_cast<sem_t *>(s), CLOCK_MONOTONIC, &ts)) != 0 && errno == EINTR) {
    }
    return rc == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
E_UlkaStat SemPost(T_UlkaSemHandle s) {
    return sem_post(static_cast<sem_t *>(s)) == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
E_UlkaStat GetTimeMs(uint32_t *ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *ms = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    return ULKA_STAT_OK;
}
void *Malloc(uint32_t size) { return std::malloc(size); }
void Free(void *p) { std::free(p); }

E_UlkaStat UartInit(const char *port, const int32_t baud, T_HalObj *obj) {
    if (port == nullptr) return ULKA_STAT_ERR_PARAM;
    int fd = open(port, O_RDWR | O_NOCTTY);
    obj->uartObject.fd = fd;
    if (fd < 0) return ULKA_STAT_ERR;
    termios tio;
    if (tcgetattr(fd, &tio) != 0 || baud <= 0) {
        close(fd);
        return ULKA_STAT_ERR;
    }
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetspeed(&tio, B115200);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}
E_UlkaStat UartWrite(const T_HalObj *obj, const uint8_t *buf, uint32_t len) {
    if (obj == nullptr || obj->uartObject.fd < 0) return ULKA_STAT_ERR;
    return write(obj->uartObject.fd, buf, len) == static_cast<ssize_t>(len) ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
E_UlkaStat UartRead(const T_HalObj *obj, uint8_t *buf, uint32_t *len) {
    if (obj == nullptr || obj->uartObject.fd < 0) return ULKA_STAT_ERR;
    ssize_t n = read(obj->uartObject.fd, buf, 1024);
    *len = n > 0 ? static_cast<uint32_t>(n) : 0;
    return ULKA_STAT_OK;
}
E_UlkaStat UartClose(T_HalObj *obj) {
    if (obj == nullptr || obj->uartObject.fd < 0) return ULKA_STAT_ERR;
    close(obj->uartObject.fd);
    return ULKA_STAT_OK;
}

E_UlkaStat NoUsbInit(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, T_HalObj *) { return ULKA_STAT_ERR; }
E_UlkaStat NoUsbWrite(const T_HalObj *, const uint8_t *, uint32_t) { return ULKA_STAT_ERR; }
E_UlkaStat NoUsbRead(const T_HalObj *, uint8_t *, uint32_t *) { return ULKA_STAT_ERR; }
E_UlkaStat NoUsbClose(T_HalObj *) { return ULKA_STAT_ERR; }

}  // namespace

void RegisterHostTables() {
    static const T_UlkaLoggerConsole console = {ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG, KeepLine};
    static const T_UlkaHalUartHandler uart = {UartInit, UartWrite, UartRead, UartClose};
    static const T_UlkaHalUSBBulkHandler usb = {NoUsbInit, NoUsbWrite, NoUsbRead, NoUsbClose};
    static const T_UlkaOsalHandler osal = {TaskCreate, TaskDestroy, TaskSleepMs, MutexCreate, MutexDestroy,
                                           MutexLock, MutexUnlock, SemCreate, SemDestroy, SemWait,
                                           SemTimedWait, SemPost, GetTimeMs, Malloc, Free};
    static bool done = false;
    if (done) return;
    done = true;
    if (UlkaLogger_AddConsole(&console) != ULKA_STAT_OK || UlkaPlatform_RegHalUartHandler(&uart) != ULKA_STAT_OK ||
        UlkaPlatform_RegHalUSBBulkHandler(&usb) != ULKA_STAT_OK || UlkaPlatform_RegOsalHandler(&osal) != ULKA_STAT_OK) {
        throw std::runtime_error("host tables refused");
    }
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
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

Pty::Pty() {
    masterFd = posix_openpt(O_RDWR | O_NOCTTY);
    if (masterFd < 0 || grantpt(masterFd) != 0 || unlockpt(masterFd) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(masterFd, name, sizeof(name)) != 0) {
        throw std::runtime_error("no pseudo-terminal name");
    }
    slavePath = name;
    termios tio;
    tcgetattr(masterFd, &tio);
    cfmakeraw(&tio);
    tcsetattr(masterFd, TCSANOW, &tio);
}

Pty::~Pty() {
    if (masterFd >= 0) close(masterFd);
}

void Pty::Write(const std::vector<uint8_t> &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(masterFd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::runtime_error("pty write failed");
        }
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> Pty::Read(int waitMs) const {
    std::vector<uint8_t> got;
    int64_t end = NowMs() + waitMs;
    for (;;) {
        int64_t left = end - NowMs();
        if (left < 0) break;
        pollfd p = {masterFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        uint8_t buf[4096];
        ssize_t n = read(masterFd, buf, sizeof(buf));
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool WaitFor(const std::function<bool()> &pred, int waitMs) {
    int64_t end = NowMs() + waitMs;
    while (!pred()) {
        if (NowMs() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ulka_test
