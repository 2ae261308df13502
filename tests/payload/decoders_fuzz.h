// Feeds bytes from outside to the payload decoders: the camera read completions, the lens push
// handler, the payload-device answer and push decoders. Shared by the libFuzzer target and the
// robustness test; any read past a buffer is AddressSanitizer's to find.
#ifndef ULKA_TESTS_PAYLOAD_DECODERS_FUZZ_H
#define ULKA_TESTS_PAYLOAD_DECODERS_FUZZ_H

#include <cstddef>
#include <cstdint>

namespace payload_test {

// data[0] picks the decoder, data[1] the command or sender, data[2..3] the length the frame
// claims; the rest is the payload, in a heap block of exactly its size.
void feed(const uint8_t *data, size_t size);

}  // namespace payload_test

#endif  // ULKA_TESTS_PAYLOAD_DECODERS_FUZZ_H
