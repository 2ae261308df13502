/*
 * Builds the byte records with which a simulated aircraft identifies itself, and converts
 * simulation requests between bytes and a struct. A named preset fills a Model, whose plain fields
 * a caller may change before the reply builders read them. The firmware field does double duty: it
 * is printed in the version text and also selects the layout of that reply. Nothing here is cached
 * or shared, so each reply reflects the fields at the time of the call.
 */
#include "sim/model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

constexpr double kPi = 3.141592653589793;

Model base(const char *hardware, bool extensionBoard) {
    Model m;
    m.hardware = hardware;
    m.serial = "SIMSN00000000042";
    m.firmware = {3, 4, 1, 20};
    m.extensionBoard = extensionBoard;
    m.cameras[0] = CameraInfo{"ulka-sim-cam", {1, 0, 0, 0}};
    return m;
}

// Goes through an integer and memcpy because p may be unaligned; the fields start at offsets such
// as 4 and 12.
double getDouble(const uint8_t *p) {
    const uint64_t bits = getLe64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void putDouble(uint8_t *p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putLe64(p, bits);
}

}  // namespace

Model Model::kx07v2() { return base("RQ252", true); }
Model Model::kx09() { return base("RQ253", false); }
Model Model::kx07() { return base("RQ251", true); }

std::optional<Model> Model::byName(const std::string &name) {
    std::string n;
    for (char c : name) {
        // The cast to unsigned char matters: std::tolower is undefined for negative values other
        // than EOF, which a plain char above 0x7F can give.
        n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (n == "kx07v2" || n == "rq252") {
        return kx07v2();
    }
    if (n == "kx09" || n == "rq253") {
        return kx09();
    }
    if (n == "kx07" || n == "rq251") {
        return kx07();
    }
    return std::nullopt;
}

uint32_t Model::packedFirmware() const {
    return static_cast<uint32_t>(firmware[0]) << 24 | static_cast<uint32_t>(firmware[1]) << 16 |
           static_cast<uint32_t>(firmware[2]) << 8 | firmware[3];
}

Bytes Model::versionReply() const {
    // The serial starts at byte 2, or at byte 6 when the checksum precedes it. A short serial is
    // not padded, so the zero byte after it is what marks where the text begins.
    Bytes out(2);
    putLe16(out.data(), versionAck);
    // Older firmware puts a checksum in front of a shorter serial number.
    if (packedFirmware() < 0x03020000u) {
        uint8_t crc[4];
        putLe32(crc, versionCrc);
        out.insert(out.end(), crc, crc + 4);
        out.insert(out.end(), serial.begin(), serial.begin() + std::min<size_t>(serial.size(), 12));
    } else {
        out.insert(out.end(), serial.begin(), serial.begin() + std::min<size_t>(serial.size(), 16));
    }
    out.push_back(0);
    char fw[32];
    std::snprintf(fw, sizeof fw, "%02u.%02u.%02u.%02u", firmware[0], firmware[1], firmware[2], firmware[3]);
    const std::string text = words + " " + hardware + "-" + fw;
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

Bytes Model::cameraVersionReply(unsigned position) const {
    if (position >= cameras.size() || !cameras[position]) {
        return {};
    }
    const CameraInfo &cam = *cameras[position];
    Bytes out(26, 0);
    // The name may fill bytes 2 to 20. Byte 21 then stays zero from the initial fill and ends the
    // text before the firmware at 22.
    const size_t n = std::min<size_t>(cam.model.size(), 19);
    std::memcpy(&out[2], cam.model.data(), n);
    // Byte 25 holds the most significant part.
    out[25] = cam.firmware[0];
    out[24] = cam.firmware[1];
    out[23] = cam.firmware[2];
    out[22] = cam.firmware[3];
    return out;
}

bool parseFirmware(const std::string &text, std::array<uint8_t, 4> &out) {
    unsigned v[4];
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        // The parts are copied as they are checked, so out is meaningful only when the result is
        // true.
        if (v[i] > 255) {
            return false;
        }
        out[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

std::optional<SimulationRequest> parseSimulationRequest(const Bytes &d) {
    // The length must match exactly: four single bytes, three doubles from offset 4 to 27, four
    // bytes from 28 and a 32-bit value at 32. buildSimulationRequest writes the same offsets, so
    // change both together.
    if (d.size() != 36) {
        return std::nullopt;
    }
    SimulationRequest r;
    r.cmd = d[0];
    r.flags = d[1];
    r.freq = d[2];
    r.gps = d[3];
    r.longitudeRad = getDouble(&d[4]);
    r.latitudeRad = getDouble(&d[12]);
    r.height = getDouble(&d[20]);
    for (int i = 0; i < 4; ++i) {
        r.bits[i] = d[28 + i];
    }
    r.reserve = getLe32(&d[32]);
    return r;
}

Bytes buildSimulationRequest(const SimulationRequest &r) {
    Bytes d(36, 0);
    d[0] = r.cmd;
    d[1] = r.flags;
    d[2] = r.freq;
    d[3] = r.gps;
    putDouble(&d[4], r.longitudeRad);
    putDouble(&d[12], r.latitudeRad);
    putDouble(&d[20], r.height);
    for (int i = 0; i < 4; ++i) {
        d[28 + i] = r.bits[i];
    }
    putLe32(&d[32], r.reserve);
    return d;
}

double radToDeg(double rad) { return rad * 180.0 / kPi; }

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
