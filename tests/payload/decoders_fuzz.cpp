// libFuzzer target of the payload decoders (see decoders_fuzz.h).
#include <cstddef>
#include <cstdint>

#include "payload/decoders_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    payload_test::feed(data, size);
    return 0;
}
