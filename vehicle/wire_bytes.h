// Little-endian reads and writes of wire fields, independent of the host's byte order.
#ifndef ULKA_WIRE_BYTES_H
#define ULKA_WIRE_BYTES_H

#include <cstdint>
#include <cstring>

namespace KRO {
namespace ULKA {
namespace le {

// The bytes 34 12 in hexadecimal give 0x1234. No length is passed to these helpers, so the caller
// must ensure enough bytes.
inline uint16_t read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Widens before shifting, as a top byte of 0x80 or more would not fit a signed int after a shift
// by 24.
inline uint32_t read32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t read64(const uint8_t *p) {
    return static_cast<uint64_t>(read32(p)) | (static_cast<uint64_t>(read32(p + 4)) << 32);
}

inline float readF32(const uint8_t *p) {
    uint32_t bits = read32(p);
    float v;
    // Copying the bits avoids the aliasing and alignment trouble of a pointer cast.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline void write16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// 0x12345678 is stored as 78 56 34 12.
inline void write32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void write64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Expects a 64-bit double.
inline void writeF64(uint8_t *p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    write64(p, bits);
}

}  // namespace le
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_WIRE_BYTES_H
