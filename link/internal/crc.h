// CRCs of the frame protocols, table-driven (by slices) or folded with carry-less multiplies. Every variant is reflected, starts from its own
// initial value and has no final exclusive-or, so none of them is one of the usual presets.
#ifndef ULKA_CRC_H
#define ULKA_CRC_H

#include <cstdint>

// V1 frame header: polynomial 0x31, initial value 0x77.
#define ULKA_CRC8_INIT 0x77u
// V1 frame: polynomial 0x1021, initial value 0x3692.
#define ULKA_CCITT_CRC16_INIT 0x3692u
// SDK frame header: polynomial 0x8005, initial value 0x3AA3.
#define ULKA_IBM_CRC16_INIT 0x3AA3u
// SDK frame: polynomial 0x04C11DB7, initial value 0x3AA3.
#define ULKA_CRC32_INIT 0x00003AA3u

uint8_t UlkaCrc_crc8Calc(const uint8_t *data, uint32_t len);
uint8_t UlkaCrc_crc8Update(uint8_t crc, uint8_t byte);

uint16_t UlkaCrc_ccittCrc16Calc(const uint8_t *data, uint32_t len);
uint16_t UlkaCrc_ccittCrc16Update(uint16_t crc, uint8_t byte);

uint16_t UlkaCrc_ibmCrc16Calc(const uint8_t *data, uint32_t len);
uint16_t UlkaCrc_ibmCrc16Update(uint16_t crc, uint8_t byte);

uint32_t UlkaCrc_crc32Calc(const uint8_t *data, uint32_t len);
uint32_t UlkaCrc_crc32Update(uint32_t crc, uint8_t byte);

// Whether long runs may be folded with the CPU's carry-less multiply (the default, where the CPU
// has it); the tests turn it off to exercise the table path. Returns whether it is in use.
bool UlkaCrc_allowCarrylessMultiply(bool allowed);
// The same for the 512-bit form of it (runs of 256 bytes and more), which needs the one above.
bool UlkaCrc_allowWideCarrylessMultiply(bool allowed);

#endif  // ULKA_CRC_H
