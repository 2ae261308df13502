#include "payload_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "log_line.h"
#include "platform/linux/hal_uart_linux.h"
#include "platform/linux/osal_linux.h"

namespace payload_test {

void registerLinuxTables() {
    static const bool done = [] {
        static const T_UlkaOsalHandler osal = {
            UlkaLinux_TaskCreate,      UlkaLinux_TaskDestroy,     UlkaLinux_TaskSleepMs,
            UlkaLinux_MutexCreate,     UlkaLinux_MutexDestroy,    UlkaLinux_MutexLock,
            UlkaLinux_MutexUnlock,     UlkaLinux_SemaphoreCreate, UlkaLinux_SemaphoreDestroy,
            UlkaLinux_SemaphoreWait,   UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
            UlkaLinux_GetTimeMs,       UlkaLinux_Malloc,          UlkaLinux_Free,
        };
        static const T_UlkaHalUartHandler uart = {
            UlkaLinux_UartInit, UlkaLinux_UartSendData, UlkaLinux_UartReadData, UlkaLinux_UartClose};
        bool ok = UlkaPlatform_RegOsalHandler(&osal) == ULKA_STAT_OK;
        ok = UlkaPlatform_RegHalUartHandler(&uart) == ULKA_STAT_OK && ok;
        if (!ok) std::abort();
        return ok;
    }();
    (void)done;
}

sim::Model withCameras(sim::Model model) {
    model.cameras[0] = sim::CameraInfo{"ulka-sim-cam", {1, 2, 3, 4}};
    model.cameras[1] = sim::CameraInfo{"vk355-sim", {2, 0, 10, 255}};
    model.cameras[2].reset();
    return model;
}

namespace {
sim::Aircraft::Options optionsFor(const sim::Model &model) {
    sim::Aircraft::Options o;
    o.model = withCameras(model);
    return o;
}
}  // namespace

Bench::Bench(sim::Model model) : aircraft(optionsFor(model)) {
    cameras = std::make_unique<sim::CameraService>(aircraft);
    gimbals = std::make_unique<sim::GimbalService>(aircraft);
    device = std::make_unique<sim::PayloadDeviceService>(aircraft);
}

Bench::~Bench() {
    vehicle.reset();
    linker.deinit();
    aircraft.stop();
}

bool Bench::start() {
    registerLinuxTables();
    std::string error;
    if (!aircraft.start(&error)) {
        ADD_FAILURE() << "aircraft: " << error;
        return false;
    }
    if (!linker.init()) {
        ADD_FAILURE() << "link core did not start";
        return false;
    }
    if (!linker.addUartChannel(aircraft.serialPath().c_str(), 921600, FC_UART_CHANNEL_ID)) {
        ADD_FAILURE() << "serial channel did not open";
        return false;
    }
    if (!linker.addUartChannel(aircraft.acmPath().c_str(), 921600, USB_ACM_CHANNEL_ID)) {
        ADD_FAILURE() << "USB ACM channel did not open";
        return false;
    }
    vehicle.reset(new KRO::ULKA::Vehicle(&linker));
    return true;
}

void Bench::addLegacyLinker() { vehicle->initLegacyLinker(); }

std::vector<sim::Frame> Bench::copies(const sim::CommandKey &key) const {
    std::vector<sim::Frame> out;
    for (const sim::Frame &f : aircraft.received())
        if (f.isRequest(key.link, key.cmdSet, key.cmdId)) out.push_back(f);
    return out;
}

std::vector<sim::Frame> Bench::requests(const sim::CommandKey &key) const {
    std::vector<sim::Frame> out;
    std::set<std::pair<uint16_t, uint8_t>> seen;
    for (const sim::Frame &f : copies(key))
        if (seen.insert({f.seq, f.receiver}).second) out.push_back(f);
    return out;
}

std::vector<sim::Frame> Bench::waitRequests(const sim::CommandKey &key, size_t n,
                                            std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto r = requests(key);
        if (r.size() >= n || std::chrono::steady_clock::now() > deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

size_t Bench::cameraCommands() const {
    size_t n = 0;
    for (const sim::Frame &f : aircraft.received())
        if (!f.ack && f.link == sim::Link::Acm && f.cmdSet == 0x02) ++n;
    return n;
}

sim::CommandKey cameraKey(uint8_t cmdId) { return sim::CommandKey{sim::Link::Acm, 0x02, cmdId}; }
sim::CommandKey gimbalKey(uint8_t cmdId) { return sim::CommandKey{sim::Link::Acm, 0x04, cmdId}; }

LiveStdout::LiveStdout() {
    std::fflush(stdout);
    char path[] = "/tmp/ulka-payload-stdout-XXXXXX";
    fileFd_ = mkstemp(path);
    if (fileFd_ < 0) std::abort();
    unlink(path);
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fileFd_, STDOUT_FILENO);
}

LiveStdout::~LiveStdout() {
    std::fflush(stdout);
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    close(fileFd_);
}

std::string LiveStdout::text() const {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fileFd_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

size_t LiveStdout::count(const std::string &message) const {
    const std::string out = text();
    size_t n = 0, start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) break;
        logline::Head head;
        std::string line = out.substr(start, end - start);
        if (logline::parse(line, head) && head.message == message) ++n;
        start = end + 1;
    }
    return n;
}

bool LiveStdout::waitFor(const std::string &message, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(message) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace payload_test
