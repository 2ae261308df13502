// CPU time of a Vehicle's start-up against the simulated aircraft, with and without the
// advanced-sensing row of the module table: what the facade costs a program that never
// subscribes anything (the configuration tool's start-up is this one). Every run lasts the same
// wall time (start-up, then idle), so the waits the facade's construction makes do not count as
// its cost through the time the rest of the program runs meanwhile.
// Each run is a child process, as the link core's state is process-wide; the figure is the
// child's user and system time, the aircraft's thread included (the same in both variants).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "link/linker.h"
#include "link/platform_tables.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/internal/hal_usb_bulk_linux.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "sim/aircraft.h"
#include "sim/firewall_peer.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle.h"

namespace {

using namespace KRO::ULKA;

void registerTables() {
    T_UlkaLinuxTables tables = UlkaLinux_Tables();
    tables.console = nullptr;
    UlkaLinux_RegisterTables(&tables, nullptr);
}

constexpr auto kRunTime = std::chrono::seconds(7);

// The child: start-up, idle until the run's end, exit without tearing down (as the tool does).
[[noreturn]] void startUp(bool kx09, bool facade) {
    const auto end = std::chrono::steady_clock::now() + kRunTime;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
    registerTables();
    sim::Aircraft::Options o;
    o.model = kx09 ? sim::Model::kx09() : sim::Model::kx07v2();
    static sim::Aircraft aircraft(o);
    if (!aircraft.start()) _exit(2);
    static std::unique_ptr<sim::FirewallPeer> firewall;
    if (kx09) firewall = std::make_unique<sim::FirewallPeer>(aircraft, sim::FirewallPeer::Options{});
    static VehicleModuleTable table = vehicleModuleTable();
    if (!facade) table.advancedSensing = {nullptr, nullptr};
    Vehicle::setModuleTable(&table);
    static Linker linker(42);
    if (!linker.init() || !linker.addUartChannel(aircraft.serialPath().c_str(), 921600, FC_UART_CHANNEL_ID) ||
        !linker.addUartChannel(aircraft.acmPath().c_str(), 921600, USB_ACM_CHANNEL_ID))
        _exit(2);
    static Vehicle *vehicle = new Vehicle(&linker);
    if (vehicle->functionalSetUp() != 0) _exit(1);
    if (facade != (vehicle->advancedSensing != nullptr)) _exit(4);
    std::this_thread::sleep_until(end);
    std::fflush(stdout);
    _exit(0);
}

double childCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void BM_StartUpCpu(benchmark::State &state) {
    const bool kx09 = state.range(0) != 0;
    const bool facade = state.range(1) != 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = childCpuMs();
        pid_t pid = fork();
        if (pid == 0) startUp(kx09, facade);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("start-up failed");
            break;
        }
        cpu += childCpuMs() - before;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_StartUpCpu)
    ->ArgNames({"kx09", "facade"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
