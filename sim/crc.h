// The four check values of the aircraft's framing, computed bit by bit. The link core uses
// constant tables; this side shifts one bit at a time on purpose, so the two cannot share a
// mistaken table.
#ifndef ULKA_SIM_CRC_H
#define ULKA_SIM_CRC_H

#include <cstddef>
#include <cstdint>

namespace KRO {
namespace ULKA {
namespace sim {

// All four are reflected, start from their own initial value and have no final exclusive-or.
uint8_t crc8V1Header(const uint8_t *data, size_t len);       // poly 0x31, init 0x77
uint16_t crc16V1Frame(const uint8_t *data, size_t len);      // poly 0x1021, init 0x3692
uint16_t crc16SdkHeader(const uint8_t *data, size_t len);    // poly 0x8005, init 0x3AA3
uint32_t crc32SdkFrame(const uint8_t *data, size_t len);     // poly 0x04C11DB7, init 0x3AA3

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif
