// Little-endian reads and writes of wire fields at any byte offset.
#ifndef ULKA_LE_H
#define ULKA_LE_H

#include <cstdint>
#include <cstring>

// Moves 16- and 32-bit wire fields through memcpy, so p needs no alignment, and swaps the bytes
// only on a big-endian host: 34 12 reads as 0x1234 on either. No length is checked; p must have
// two or four bytes.
inline uint16_t UlkaLe_Get16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap16(v);
#endif
    return v;
}

inline uint32_t UlkaLe_Get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void UlkaLe_Put16(uint8_t *p, uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap16(v);
#endif
    std::memcpy(p, &v, sizeof(v));
}

inline void UlkaLe_Put32(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, sizeof(v));
}

#endif  // ULKA_LE_H
