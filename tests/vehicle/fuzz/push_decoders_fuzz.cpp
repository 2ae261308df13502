// libFuzzer target of the push decoders; see push_decoders_fuzz.h for the input layout. After
// every input the decoders' bindings must still be sound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vehicle/push_decoders_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vehicle_test::feedPushDecoders(data, size);
    const std::string broken = vehicle_test::checkInvariants();
    if (!broken.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
        __builtin_trap();
    }
    return 0;
}
