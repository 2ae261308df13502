// Firmware numbers, the version record that the handshake fills, and the heartbeat record.
#ifndef ULKA_VEHICLE_VERSION_H
#define ULKA_VEHICLE_VERSION_H

#include <cstddef>
#include <cstdint>

namespace KRO {
namespace ULKA {

// a.b.c.d packed one byte a part, so versions compare as plain numbers.
typedef uint32_t FirmWare;

class Version {
public:
    static constexpr FirmWare FW(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        return (static_cast<FirmWare>(a) << 24) | (static_cast<FirmWare>(b) << 16) |
               (static_cast<FirmWare>(c) << 8) | static_cast<FirmWare>(d);
    }

    static constexpr const char KX04[] = "KX04";
    static constexpr const char Q8[] = "Q8";
    static constexpr const char Q5[] = "Q5";
    static constexpr const char KX07[] = "RQ251";  // first KX07 generation
    static constexpr const char KX07V2[] = "RQ252";
    static constexpr const char KX09[] = "RQ253";
    static constexpr const char KX02[] = "RQ781";

    struct VersionData {
        uint16_t version_ack;
        uint32_t version_crc;       // reported by firmware below 3.2.0.0 only
        char hw_serial_num[16];     // not necessarily terminated
        char hwVersion[12];
        FirmWare fwVersion;         // 0 after a failed handshake
        char version_name[32];      // raw head of the reply's version text
    };
};
static_assert(sizeof(Version::VersionData) == 72, "version record as replies embed it");

// Every unit that includes this header has its own copies.
static const FirmWare mandatoryVersionBase = Version::FW(3, 1, 10, 0);
static const FirmWare extendedVersionBase = Version::FW(3, 2, 36, 6);
static const FirmWare versionBase33 = Version::FW(3, 3, 0, 0);

#pragma pack(push, 1)
struct HeartBeatPack {
    uint8_t deviceID;
    uint8_t linkID;
    uint32_t seqNumber;
    uint8_t data[8];
};
#pragma pack(pop)
static_assert(sizeof(HeartBeatPack) == 14, "heartbeat wire record");

constexpr size_t kHeartBeatPackSize = sizeof(HeartBeatPack);

// The record as it goes on the wire, and back; decoding refuses fewer than 14 bytes.
void encodeHeartBeatPack(const HeartBeatPack &pack, uint8_t (&out)[kHeartBeatPackSize]);
bool decodeHeartBeatPack(const uint8_t *data, size_t len, HeartBeatPack &pack);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_VERSION_H
