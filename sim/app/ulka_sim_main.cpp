// ulka-sim: one simulated aircraft on two pseudo-terminals, serving until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <memory>

#include "sim/aircraft.h"
#include "sim/camera_service.h"
#include "sim/firewall_peer.h"
#include "sim/flight_services.h"
#include "sim/flying_model.h"
#include "sim/gimbal_service.h"
#include "sim/health_service.h"
#include "sim/mission_store.h"
#include "sim/payload_device_service.h"
#include "sim/sensing_peer.h"
#include "ulka/ulka_version.h"

using namespace KRO::ULKA::sim;

namespace {

void usage(const char *prog) {
    std::fprintf(stderr,
                 "Usage: %s [options]\n"
                 "  --model <kx07v2|kx09|kx07>  aircraft to simulate (default kx07v2, \"RQ252\"; kx09 is \"RQ253\";\n"
                 "                              kx07 is the first generation \"RQ251\" the tool refuses)\n"
                 "  --config-dir <dir>          where to write UserConfig.txt (default: the current directory)\n"
                 "  --serial <text>             serial number (default SIMSN00000000042)\n"
                 "  --firmware <a.b.c.d>        firmware version (default 3.4.1.20)\n"
                 "  --baudrate <n>              baud rate written for the serial line (default 921600)\n"
                 "  --no-acm                    no USB ACM line\n"
                 "  --no-firewall               a kx09's firewall stays silent on the USB ACM line\n"
                 "  --gate-firmware <a.b.c.d>   firmware in the answers to every version request after the first\n"
                 "  --verbose                   log every frame on standard output\n"
                 "  --version                   the version of the SDK it was built with\n"
                 "  --help                      this text\n",
                 prog);
}

}  // namespace

int main(int argc, char **argv) {
    Aircraft::Options opts;
    std::string configDir = ".";
    bool verbose = false;
    bool firewall = true;
    SensingPeer::Options sensing;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") {
            usage(argv[0]);
            return 0;
        }
        if (arg == "--version") {
            std::printf("ulka-sim %s\n", ULKA_VERSION_STRING);
            return 0;
        }
        if (arg == "--no-acm") {
            opts.acm = false;
        } else if (arg == "--no-firewall") {
            firewall = false;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--model" && hasValue) {
            std::optional<Model> m = Model::byName(argv[++i]);
            if (!m) {
                std::fprintf(stderr, "ulka-sim: unknown model %s\n", argv[i]);
                return 1;
            }
            // Keep what earlier options set on the model.
            m->serial = opts.model.serial;
            m->firmware = opts.model.firmware;
            opts.model = *m;
        } else if (arg == "--config-dir" && hasValue) {
            configDir = argv[++i];
        } else if (arg == "--serial" && hasValue) {
            opts.model.serial = argv[++i];
            if (opts.model.serial.empty() || opts.model.serial.size() > 16) {
                std::fprintf(stderr, "ulka-sim: the serial number holds 1 to 16 characters\n");
                return 1;
            }
        } else if (arg == "--firmware" && hasValue) {
            if (!parseFirmware(argv[++i], opts.model.firmware)) {
                std::fprintf(stderr, "ulka-sim: firmware must read a.b.c.d with parts 0 to 255\n");
                return 1;
            }
        } else if (arg == "--gate-firmware" && hasValue) {
            std::array<uint8_t, 4> fw{};
            if (!parseFirmware(argv[++i], fw)) {
                std::fprintf(stderr, "ulka-sim: firmware must read a.b.c.d with parts 0 to 255\n");
                return 1;
            }
            sensing.laterFirmware = fw;
        } else if (arg == "--baudrate" && hasValue) {
            char *end = nullptr;
            const unsigned long b = std::strtoul(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || b == 0 || b > 100000000UL) {
                std::fprintf(stderr, "ulka-sim: bad baud rate %s\n", argv[i]);
                return 1;
            }
            opts.baudrate = static_cast<unsigned>(b);
        } else {
            usage(argv[0]);
            return 1;
        }
    }
    if (verbose) {
        opts.log = [](const std::string &line) {
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        };
    }

    // Signals are taken by sigwait below; the serving thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // A second camera, an R11, so that its branches of the camera commands run.
    if (!opts.model.cameras[1]) opts.model.cameras[1] = CameraInfo{"vk355-sim", {1, 0, 0, 0}};
    Aircraft aircraft(opts);
    std::string error;
    if (!aircraft.start(&error)) {
        std::fprintf(stderr, "ulka-sim: cannot open the lines: %s\n", error.c_str());
        return 1;
    }
    // A KX09's firewall fetches the policy from the program; without it the start-up waits long.
    std::unique_ptr<FirewallPeer> firewallPeer;
    if (firewall && opts.acm && hasFirewall(opts.model)) {
        firewallPeer = std::make_unique<FirewallPeer>(aircraft, FirewallPeer::Options{});
    }
    // The payloads: cameras, gimbals and a payload-SDK device answer their commands.
    CameraService cameras(aircraft);
    GimbalService gimbals(aircraft);
    PayloadDeviceService payloadDevice(aircraft);
    // What the usage samples need: health alarms while a program listens, the flight
    // controller's services, a flying model that serves telemetry (installed after the health
    // service, whose flight-status answers it replaces with its own) and the waypoint-v2 mission
    // service, a waypoint every 6 s so that the sample's pause finds the mission still running.
    HealthService::Options healthOptions;
    healthOptions.alarmsWhileSubscribed = {{0x16080020, 3, 0}};
    healthOptions.alarmPeriod = std::chrono::milliseconds(1000);
    HealthService health(aircraft, healthOptions);
    FlightServices flight(aircraft);
    FlyingModel::Options flyingOptions;
    flyingOptions.gimbals = &gimbals;
    FlyingModel flying(aircraft, flyingOptions);
    MissionStore::Options missionOptions;
    missionOptions.tick = std::chrono::seconds(6);
    MissionStore missions(aircraft, missionOptions);
    // Answers the live-view and perception commands on the USB ACM line; with no USB device
    // here, video and images have nowhere to go.
    std::unique_ptr<SensingPeer> sensingPeer;
    if (opts.acm) sensingPeer = std::make_unique<SensingPeer>(aircraft, sensing, nullptr);
    std::string written;
    if (!aircraft.writeUserConfig(configDir, &written, &error)) {
        std::fprintf(stderr, "ulka-sim: %s\n", error.c_str());
        sensingPeer.reset();
        firewallPeer.reset();
        aircraft.stop();
        return 1;
    }
    const Model m = aircraft.model();
    std::printf("ulka-sim: %s, firmware %u.%u.%u.%u, serial %s\n", m.hardware.c_str(), m.firmware[0],
                m.firmware[1], m.firmware[2], m.firmware[3], m.serial.c_str());
    std::printf("device : %s\n", aircraft.serialPath().c_str());
    if (opts.acm) {
        std::printf("acm_port : %s\n", aircraft.acmPath().c_str());
    }
    std::printf("ulka-sim: wrote %s; serving until interrupted\n", written.c_str());
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    sensingPeer.reset();
    firewallPeer.reset();
    aircraft.stop();
    std::printf("ulka-sim: stopped by %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return 0;
}
