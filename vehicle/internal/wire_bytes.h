// Little-endian reads and writes of wire fields, independent of the host's byte order.
#ifndef ULKA_WIRE_BYTES_H
#define ULKA_WIRE_BYTES_H

#include <cstdint>
#include <cstring>

#include "link/internal/ulka_le.h"

namespace KRO {
namespace ULKA {
namespace le {

// The link core's helpers, plus the 64-bit and floating-point fields the interface layer needs.
inline uint16_t read16(const uint8_t *p) { return UlkaLe_Get16(p); }

inline uint32_t read32(const uint8_t *p) { return UlkaLe_Get32(p); }

inline uint64_t read64(const uint8_t *p) {
    return static_cast<uint64_t>(read32(p)) | (static_cast<uint64_t>(read32(p + 4)) << 32);
}

inline float readF32(const uint8_t *p) {
    uint32_t bits = read32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline void write16(uint8_t *p, uint16_t v) { UlkaLe_Put16(p, v); }

inline void write32(uint8_t *p, uint32_t v) { UlkaLe_Put32(p, v); }

inline void write64(uint8_t *p, uint64_t v) {
    write32(p, static_cast<uint32_t>(v));
    write32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline void writeF64(uint8_t *p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    write64(p, bits);
}

}  // namespace le
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_WIRE_BYTES_H
