// The chunk decoder and every mission reply and push handler, fed damaged and random input
// under the sanitizers: nothing is read or written outside its buffer.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "flight/mission_fuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

void handlers(const Bytes &b) { flight_test::feedMissionHandlers(b.data(), b.size()); }

}  // namespace

TEST(MissionRobustness, EveryHandlerTakesShortLongAndEmptyReplies) {
    for (int which = 0; which < 16; ++which) {
        for (size_t n : {0u, 1u, 2u, 5u, 6u, 7u, 13u, 14u, 17u, 18u, 52u, 53u, 54u, 66u, 68u, 69u, 91u, 107u, 108u,
                         299u, 300u, 301u, 1024u}) {
            Bytes b(2 + n, 0x5A);
            b[0] = static_cast<uint8_t>(which);
            b[1] = 0x03;
            handlers(b);
            // The same with a length that claims more than the bytes hold.
            Bytes l(4 + n, 0xA5);
            l[0] = static_cast<uint8_t>(which);
            l[1] = 0x83;
            l[2] = 0xFF;
            l[3] = 0x03;
            handlers(l);
        }
    }
}

TEST(MissionRobustness, RandomInputNeverTouchesMemoryOutsideItsBuffers) {
    std::mt19937 rng(20261226);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 400);
    for (int i = 0; i < 20000; ++i) {
        Bytes b(static_cast<size_t>(length(rng)));
        for (auto &x : b) x = static_cast<uint8_t>(byte(rng));
        if (!b.empty()) b[0] = static_cast<uint8_t>(i % 16);
        handlers(b);
        flight_test::feedChunkDecoder(b.data(), b.size());
    }
}

TEST(MissionRobustness, ChunksAnnouncingMoreWaypointsThanTheyHold) {
    for (uint16_t end : {0, 1, 9, 100, 65535}) {
        for (size_t records : {0u, 1u, 2u}) {
            Bytes b(8, 0);
            b[6] = static_cast<uint8_t>(end);
            b[7] = static_cast<uint8_t>(end >> 8);
            for (size_t r = 0; r < records; ++r) {
                Bytes rec(16, 0);
                rec[13] = 4;  // heading toward a point of interest: 12 more bytes announced
                rec[14] = 3;  // both speeds: 4 more
                b.insert(b.end(), rec.begin(), rec.end());
            }
            flight_test::feedChunkDecoder(b.data(), b.size());
        }
    }
}
