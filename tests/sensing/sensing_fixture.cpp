#include "sensing_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "link/platform_tables.h"
#include "link/usb_fake.h"
#include "platform/linux/hal_uart_linux.h"
#include "platform/linux/hal_usb_bulk_linux.h"
#include "platform/linux/osal_linux.h"

namespace sensing_test {

void registerHostTables(bool realUsb) {
    static const bool done = [realUsb] {
        static const T_UlkaOsalHandler osal = {
            UlkaLinux_TaskCreate,      UlkaLinux_TaskDestroy,        UlkaLinux_TaskSleepMs,
            UlkaLinux_MutexCreate,     UlkaLinux_MutexDestroy,       UlkaLinux_MutexLock,
            UlkaLinux_MutexUnlock,     UlkaLinux_SemaphoreCreate,    UlkaLinux_SemaphoreDestroy,
            UlkaLinux_SemaphoreWait,   UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
            UlkaLinux_GetTimeMs,       UlkaLinux_Malloc,             UlkaLinux_Free,
        };
        static const T_UlkaHalUartHandler uart = {UlkaLinux_UartInit, UlkaLinux_UartSendData,
                                                  UlkaLinux_UartReadData, UlkaLinux_UartClose};
        bool ok = UlkaPlatform_RegOsalHandler(&osal) == ULKA_STAT_OK;
        ok = UlkaPlatform_RegHalUartHandler(&uart) == ULKA_STAT_OK && ok;
        if (!ok) std::abort();
        if (realUsb) {
            static const T_UlkaHalUSBBulkHandler usb = {UlkaLinux_USBBulkInit, UlkaLinux_USBBulkSendData,
                                                        UlkaLinux_USBBulkReadData, UlkaLinux_USBBulkClose};
            if (UlkaPlatform_RegHalUSBBulkHandler(&usb) != ULKA_STAT_OK) std::abort();
        } else {
            ulka_test::InstallFakeUsb();
        }
        return ok;
    }();
    (void)done;
}

Stdout::Stdout() {
    std::fflush(stdout);
    char path[] = "/tmp/ulka-sensing-stdout-XXXXXX";
    fileFd_ = mkstemp(path);
    if (fileFd_ < 0) std::abort();
    unlink(path);
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fileFd_, STDOUT_FILENO);
}

Stdout::~Stdout() {
    const std::string captured = text();
    dup2(savedFd_, STDOUT_FILENO);
    // What was captured goes on, test failures among it.
    std::fwrite(captured.data(), 1, captured.size(), stdout);
    std::fflush(stdout);
    close(savedFd_);
    close(fileFd_);
}

std::string Stdout::text() const {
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

size_t Stdout::count(const std::string &needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
}

bool Stdout::waitFor(const std::string &needle, std::chrono::milliseconds timeout, size_t times) const {
    return waitUntil([&] { return count(needle) >= times; }, timeout);
}

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {
sim::Aircraft::Options aircraftOptions(const BenchOptions &o) {
    sim::Aircraft::Options a;
    a.model = o.model;
    return a;
}
}  // namespace

SensingBench::SensingBench(BenchOptions o) : options(o), aircraft(aircraftOptions(o)) {}

SensingBench::~SensingBench() {
    vehicle.reset();
    linker.destroyLiveViewTask();
    linker.destroyAdvancedSensingTask();
    linker.deinit();
    peer.reset();
    firewall.reset();
    aircraft.stop();
}

bool SensingBench::start() {
    registerHostTables(options.realUsb);
    std::string error;
    if (!aircraft.start(&error)) {
        ADD_FAILURE() << "aircraft: " << error;
        return false;
    }
    if (options.firewall) firewall = std::make_unique<sim::FirewallPeer>(aircraft, sim::FirewallPeer::Options{});
    peer = std::make_unique<sim::SensingPeer>(aircraft, options.peer, [](uint16_t ep, const sim::Bytes &chunk) {
        ulka_test::FakeUsbPush(ep, chunk);
    });
    if (!linker.init()) {
        ADD_FAILURE() << "link core did not start";
        return false;
    }
    if (!linker.addUartChannel(aircraft.serialPath().c_str(), 921600, FC_UART_CHANNEL_ID) ||
        !linker.addUartChannel(aircraft.acmPath().c_str(), 921600, USB_ACM_CHANNEL_ID)) {
        ADD_FAILURE() << "serial channels did not open";
        return false;
    }
    if (options.bulk) {
        if (!linker.addUSBBulkChannel(0x001F, 0x2CA3, 3, sim::kLiveViewEpIn, sim::kLiveViewEpOut,
                                      USB_BULK_LIVEVIEW_CHANNEL_ID) ||
            !linker.createLiveViewTask() ||
            !linker.addUSBBulkChannel(0x001F, 0x2CA3, 6, sim::kSensingEpIn, sim::kSensingEpOut,
                                      USB_BULK_ADVANCED_SENSING_CHANNEL_ID) ||
            !linker.createAdvancedSensingTask()) {
            ADD_FAILURE() << "bulk channels did not open";
            return false;
        }
    }
    vehicle.reset(new KRO::ULKA::Vehicle(&linker));
    if (!vehicle->initVersion()) {
        ADD_FAILURE() << "no version handshake";
        return false;
    }
    return true;
}

std::vector<sim::Frame> SensingBench::requests(const sim::CommandKey &key) const {
    std::vector<sim::Frame> out;
    for (const sim::Frame &f : aircraft.received())
        if (f.isRequest(key.link, key.cmdSet, key.cmdId)) out.push_back(f);
    return out;
}

}  // namespace sensing_test
