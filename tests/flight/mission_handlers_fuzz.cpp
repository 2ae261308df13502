// libFuzzer target of the mission and flight reply and push handlers; see mission_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "flight/mission_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flight_test::feedMissionHandlers(data, size);
    return 0;
}
