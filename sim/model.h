// What the simulated aircraft is: its hardware text, firmware, serial number and cameras, and
// the records it builds from them.
#ifndef ULKA_SIM_MODEL_H
#define ULKA_SIM_MODEL_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/frames.h"

namespace KRO {
namespace ULKA {
namespace sim {

struct CameraInfo {
    std::string model;                  // at most 19 characters
    std::array<uint8_t, 4> firmware{};  // a.b.c.d
};

struct Model {
    std::string hardware;               // at most 11 characters, e.g. "RQ252"
    std::string serial;                 // identity text: 16 characters from firmware 3.2.0.0 on, else 12
    std::array<uint8_t, 4> firmware{};  // a.b.c.d
    std::string words = "ulka sim";     // the two words the version text starts with
    uint32_t versionCrc = 0x53494D31;   // goes before the serial below firmware 3.2.0.0
    uint16_t versionAck = 0;            // reply code of the version request
    bool extensionBoard = false;        // the KX07 families carry one
    std::array<std::optional<CameraInfo>, 3> cameras;  // by payload position

    static Model kx07v2();  // "RQ252"
    static Model kx09();    // "RQ253"
    static Model kx07();    // "RQ251", the first generation the tool refuses
    // "kx07v2", "kx09", "kx07" (any case) or the hardware texts "RQ252", "RQ253", "RQ251".
    static std::optional<Model> byName(const std::string &name);

    uint32_t packedFirmware() const;  // a << 24 | b << 16 | c << 8 | d
    // Payload of the acknowledgement to the version request {0x00, 0x00}.
    Bytes versionReply() const;
    // Payload of a camera's acknowledgement to {0x00, 0x01}; empty without a camera there.
    Bytes cameraVersionReply(unsigned position) const;
};

bool parseFirmware(const std::string &text, std::array<uint8_t, 4> &out);  // "a.b.c.d"

// The 36-byte simulation request of {0x0B, 0x04}.
struct SimulationRequest {
    uint8_t cmd = 0;        // 0 start, 2 stop
    uint8_t flags = 0;
    uint8_t freq = 0;
    uint8_t gps = 0;
    double longitudeRad = 0;
    double latitudeRad = 0;
    double height = 0;
    std::array<uint8_t, 4> bits{};
    uint32_t reserve = 0;
};
std::optional<SimulationRequest> parseSimulationRequest(const Bytes &data);
Bytes buildSimulationRequest(const SimulationRequest &req);
double radToDeg(double rad);

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif
