// Malformed pushes of every kind, short, long and with wrong ids, through every decoder: under
// AddressSanitizer nothing may be read past, and the decoders' state stays sound.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vehicle/push_decoders_fuzz.h"

namespace {

typedef std::vector<uint8_t> Bytes;

void feed(const Bytes &b) { vehicle_test::feedPushDecoders(b.data(), b.size()); }

TEST(PushDecoders, RandomInputsNeverBreakTheDecoders) {
    std::mt19937 rng(20261221);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 420);
    for (int i = 0; i < 20000; ++i) {
        Bytes b(length(rng));
        for (uint8_t &x : b) {
            x = static_cast<uint8_t>(byte(rng));
        }
        feed(b);
    }
    EXPECT_EQ("", vehicle_test::checkInvariants());
}

TEST(PushDecoders, TruncatedAndStretchedWellFormedPushesNeverBreakTheDecoders) {
    // Well-formed heads for each decoder, then cut at every length and with every entry length
    // class: shorter than the bytes, equal, longer than the container.
    std::vector<Bytes> seeds;
    Bytes sub = {0, 0, 0};  // package 0: 8-byte stamp and 39 bytes of topics
    sub.resize(2 + 48, 0x11);
    seeds.push_back(sub);
    Bytes bc = {1, 0, 0xFF, 0x7F};
    bc.resize(4 + 281, 0x22);
    seeds.push_back(bc);
    Bytes kx04 = {2, 0, 0xFF, 0x0F};
    kx04.resize(4 + 122, 0x33);
    seeds.push_back(kx04);
    Bytes kx02 = {3, 0, 0xFF, 0x3F};
    kx02.resize(4 + 198, 0x44);
    seeds.push_back(kx02);
    for (uint8_t id = 1; id <= 8; ++id) {
        Bytes text = {4, id, '$', 'G', 'N', 'G', 'S', 'A', ',', '4', '*', '0', '0', 1, 2, 3, 4};
        seeds.push_back(text);
    }
    Bytes battery = {5, 0};
    battery.resize(2 + 30, 0x55);
    seeds.push_back(battery);
    Bytes challenge = {6, 0};
    challenge.resize(2 + 16, 'n');
    seeds.push_back(challenge);
    for (uint8_t type = 0; type < 4; ++type) {
        seeds.push_back(Bytes{7, 0, type, 1, 0, 0, 0xF0, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00});
    }

    const int entryLengths[] = {0, 1, 15, 16, 17, 18, 100, 316, 1040, 0xFFFF};
    for (const Bytes &seed : seeds) {
        for (size_t cut = 0; cut <= seed.size(); ++cut) {
            Bytes b(seed.begin(), seed.begin() + cut);
            feed(b);
            if (cut < 2) {
                continue;
            }
            for (int len : entryLengths) {
                Bytes e = {b[0], static_cast<uint8_t>(b[1] | 0x80), static_cast<uint8_t>(len),
                           static_cast<uint8_t>(len >> 8)};
                e.insert(e.end(), b.begin() + 2, b.end());
                feed(e);
            }
        }
    }
    EXPECT_EQ("", vehicle_test::checkInvariants());
}

}  // namespace
