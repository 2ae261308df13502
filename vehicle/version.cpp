/*
 * Converts the heartbeat record to and from its 14 wire bytes: two ids, the sequence number low
 * byte first, then the data from byte 6.
 */
#include "vehicle/version.h"

#include <cstring>

namespace KRO {
namespace ULKA {

void encodeHeartBeatPack(const HeartBeatPack &pack, uint8_t (&out)[kHeartBeatPackSize]) {
    out[0] = pack.deviceID;
    out[1] = pack.linkID;
    const uint32_t seq = pack.seqNumber;
    for (int i = 0; i < 4; ++i) {
        out[2 + i] = static_cast<uint8_t>(seq >> (8 * i));
    }
    std::memcpy(out + 6, pack.data, sizeof(pack.data));
}

bool decodeHeartBeatPack(const uint8_t *data, size_t len, HeartBeatPack &pack) {
    // Refuses before the first write, so pack is unchanged on false; bytes after the fourteenth
    // are ignored.
    if (data == nullptr || len < kHeartBeatPackSize) {
        return false;
    }
    pack.deviceID = data[0];
    pack.linkID = data[1];
    uint32_t seq = 0;
    for (int i = 0; i < 4; ++i) {
        seq |= static_cast<uint32_t>(data[2 + i]) << (8 * i);
    }
    pack.seqNumber = seq;
    std::memcpy(pack.data, data + 6, sizeof(pack.data));
    return true;
}

}  // namespace ULKA
}  // namespace KRO
