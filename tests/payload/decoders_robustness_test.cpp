// The payload decoders fed the lengths that matter and a stream of pseudo-random frames; the
// sanitizers judge every read.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "payload/decoders_fuzz.h"

namespace {

// Builds one input for the harness: byte 0 picks the decoder, byte 1 the selector, and bytes 2 and
// 3 hold the claimed length, low byte first, so 0x0410 is stored as 10 04. The payload size is
// separate, so the claim may disagree with it.
std::vector<uint8_t> frame(uint8_t which, uint8_t selector, uint16_t claimed, size_t payload, uint8_t fill) {
    std::vector<uint8_t> f{which, selector, static_cast<uint8_t>(claimed), static_cast<uint8_t>(claimed >> 8)};
    f.resize(4 + payload, fill);
    return f;
}

}  // namespace

TEST(PayloadDecoders, EdgeLengthsOfEveryDecoder) {
    for (uint8_t which = 0; which < 5; ++which) {
        for (uint8_t selector : {0x00, 0x01, 0x05, 0x09, 0x0A, 0x41, 0x81, 0x02, 0x45, 0xC3}) {
            for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 50, 51, 52, 182, 183, 300, 301, 1024}) {
                // Claims nothing, a fixed 16, 16 more than the payload, and the 16-bit maximum;
                // for n = 1024 the third is 1040.
                for (uint16_t claimed : {uint16_t(0), uint16_t(16), uint16_t(n + 16), uint16_t(0xFFFF)}) {
                    auto f = frame(which, selector, claimed, n, 0x1E);
                    payload_test::feed(f.data(), f.size());
                }
            }
        }
    }
}

TEST(PayloadDecoders, PseudoRandomFrames) {
    std::mt19937 rng(20261226);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> len(0, 400);
    for (int i = 0; i < 20000; ++i) {
        // Four header bytes are present even when the random length is 0.
        std::vector<uint8_t> f(4 + len(rng));
        for (auto &b : f) b = static_cast<uint8_t>(byte(rng));
        payload_test::feed(f.data(), f.size());
    }
}
