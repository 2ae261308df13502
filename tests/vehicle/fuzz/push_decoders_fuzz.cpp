// libFuzzer target of the push decoders; see push_decoders_fuzz.h for the input layout.
#include <cstddef>
#include <cstdint>

#include "push_decoders_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    services_fuzz::feedPushDecoders(data, size);
    return 0;
}
