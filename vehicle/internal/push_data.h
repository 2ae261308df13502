// How much of a received frame a RecvContainer actually holds.
#ifndef ULKA_VEHICLE_PUSH_DATA_H
#define ULKA_VEHICLE_PUSH_DATA_H

#include <cstddef>

#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

// The payload bytes present in the container: the entry length counts 16 more than the payload,
// and a container keeps at most its first 300 bytes. Every decoder reads no further than this.
inline size_t receivedDataLength(const RecvContainer &frame) {
    if (frame.recvInfo.len <= ACK::ENTRY_LENGTH_BASE) {
        return 0;
    }
    const size_t n = static_cast<size_t>(frame.recvInfo.len - ACK::ENTRY_LENGTH_BASE);
    return n < ACK::MAX_RECV_DATA_SIZE ? n : ACK::MAX_RECV_DATA_SIZE;
}

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_PUSH_DATA_H
