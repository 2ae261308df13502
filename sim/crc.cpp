/*
 * Computes four check values with one bitwise loop; each public function only chooses the width,
 * the start value and the bit-reversed polynomial. An empty input returns the start value.
 */
#include "sim/crc.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

// Reflected shift register: the bit-reversed polynomial is folded in whenever a one drops out.
template <typename T>
T reflectedCrc(T init, T reversedPoly, const uint8_t *data, size_t len) {
    T reg = init;
    for (size_t i = 0; i < len; ++i) {
        // The byte enters at the low end because the register shifts right, so the lowest bit is
        // handled first.
        reg = static_cast<T>(reg ^ data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            const bool low = (reg & 1u) != 0;
            reg = static_cast<T>(reg >> 1);
            if (low) {
                reg = static_cast<T>(reg ^ reversedPoly);
            }
        }
    }
    return reg;
}

}  // namespace

uint8_t crc8V1Header(const uint8_t *data, size_t len) {
    // 0x8C is 0x31 with its bits reversed: 00110001 becomes 10001100.
    return reflectedCrc<uint8_t>(0x77, 0x8C, data, len);
}

uint16_t crc16V1Frame(const uint8_t *data, size_t len) {
    return reflectedCrc<uint16_t>(0x3692, 0x8408, data, len);
}

uint16_t crc16SdkHeader(const uint8_t *data, size_t len) {
    return reflectedCrc<uint16_t>(0x3AA3, 0xA001, data, len);
}

uint32_t crc32SdkFrame(const uint8_t *data, size_t len) {
    return reflectedCrc<uint32_t>(0x00003AA3u, 0xEDB88320u, data, len);
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
