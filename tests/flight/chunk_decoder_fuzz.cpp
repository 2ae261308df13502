// libFuzzer target of the waypoint-v2 chunk decoder.
#include <cstddef>
#include <cstdint>

#include "flight/mission_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flight_test::feedChunkDecoder(data, size);
    return 0;
}
