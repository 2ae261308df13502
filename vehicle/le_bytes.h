// Little-endian reads and writes of wire fields, byte by byte, whatever the host's byte order.
#ifndef ULKA_VEHICLE_LE_BYTES_H
#define ULKA_VEHICLE_LE_BYTES_H

#include <cstddef>
#include <cstdint>

namespace KRO {
namespace ULKA {
namespace LeBytes {

inline void put8(uint8_t *out, uint8_t v) { out[0] = v; }

inline void put16(uint8_t *out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(uint8_t *out, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint16_t get16(const uint8_t *in) {
    return static_cast<uint16_t>(in[0] | (static_cast<uint16_t>(in[1]) << 8));
}

inline uint32_t get32(const uint8_t *in) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        v |= static_cast<uint32_t>(in[i]) << (8 * i);
    }
    return v;
}

}  // namespace LeBytes
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_LE_BYTES_H
