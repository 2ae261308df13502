/*
 * Checks four CRC calculations, one of 8 bits, two of 16 and one of 32, against literal results, a
 * bit-by-bit model and, where the build has it, zlib. The byte-wise update carries the argument:
 * its table entries are proved against the model, and it then serves as the reference for the
 * block calculations, which must reach the same register. Random data comes from fixed seeds, so a
 * failure repeats. The carry-less multiply switches outlive the test that sets them, so that test
 * ends by turning them back on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "link/internal/crc.h"
#ifdef ULKA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Keeps the low byte of each draw. The generator is taken by reference, so successive calls
// continue one sequence instead of repeating the same bytes. With n of 0 the vector is empty and
// its data() may be null.
std::vector<uint8_t> RandomBytes(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace

TEST(Crc, CheckValuesOfTheNineDigits) {
    EXPECT_EQ(UlkaCrc_crc8Calc(kCheck, 9), 0xFB);
    EXPECT_EQ(UlkaCrc_ccittCrc16Calc(kCheck, 9), 0x7109);
    EXPECT_EQ(UlkaCrc_ibmCrc16Calc(kCheck, 9), 0x2752);
    EXPECT_EQ(UlkaCrc_crc32Calc(kCheck, 9), 0xE4D9DC14u);
}

TEST(Crc, EmptyInputGivesTheInitialValue) {
    // Literals rather than the ULKA_*_INIT macros, so a changed seed fails here. With no bytes to
    // fold the seed comes back as it is, which also shows that no final complement is applied.
    EXPECT_EQ(UlkaCrc_crc8Calc(kCheck, 0), 0x77);
    EXPECT_EQ(UlkaCrc_ccittCrc16Calc(kCheck, 0), 0x3692);
    EXPECT_EQ(UlkaCrc_ibmCrc16Calc(kCheck, 0), 0x3AA3);
    EXPECT_EQ(UlkaCrc_crc32Calc(kCheck, 0), 0x00003AA3u);
}

// Entry i of each table is the register after one update of 0 with byte i; sampled entries are
// those of the reflected polynomials 0x8C, 0x8408, 0xA001 and 0xEDB88320.
TEST(Crc, TablesHoldTheReflectedPolynomials) {
    struct Case { uint8_t index; uint32_t crc8, ccitt, ibm, crc32; };
    // Index 0x80 yields the polynomial itself: seven shifts bring its single bit down to bit 0,
    // and the eighth shifts it out and XORs the polynomial into a zero register.
    const Case cases[] = {
        {0x00, 0x00, 0x0000, 0x0000, 0x00000000u},
        {0x01, 0x5E, 0x1189, 0xC0C1, 0x77073096u},
        {0x80, 0x8C, 0x8408, 0xA001, 0xEDB88320u},
        {0xFF, 0x35, 0x0F78, 0x4040, 0x2D02EF8Du},
    };
    for (const Case &c : cases) {
        // The index is cast because a uint8_t would be streamed as a character.
        EXPECT_EQ(UlkaCrc_crc8Update(0, c.index), c.crc8) << int(c.index);
        EXPECT_EQ(UlkaCrc_ccittCrc16Update(0, c.index), c.ccitt) << int(c.index);
        EXPECT_EQ(UlkaCrc_ibmCrc16Update(0, c.index), c.ibm) << int(c.index);
        EXPECT_EQ(UlkaCrc_crc32Update(0, c.index), c.crc32) << int(c.index);
    }
}

// Every entry, against the register computed one bit at a time from the reflected polynomial.
TEST(Crc, EveryTableEntryIsEightReflectedShiftSteps) {
    const auto steps = [](uint32_t r, uint32_t poly) {
        // The bit shifted out decides whether the polynomial is XORed in. For byte 0x01 and 0x8C
        // the register runs 8C, 46, 23, 9D, C2, 61, BC, 5E, and 0x5E is the entry sampled above.
        for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ poly : r >> 1;
        return r;
    };
    for (uint32_t i = 0; i < 256; ++i) {
        const auto b = static_cast<uint8_t>(i);
        ASSERT_EQ(UlkaCrc_crc8Update(0, b), steps(i, 0x8C)) << i;
        ASSERT_EQ(UlkaCrc_ccittCrc16Update(0, b), steps(i, 0x8408)) << i;
        ASSERT_EQ(UlkaCrc_ibmCrc16Update(0, b), steps(i, 0xA001)) << i;
        ASSERT_EQ(UlkaCrc_crc32Update(0, b), steps(i, 0xEDB88320u)) << i;
    }
}

TEST(Crc, UpdatingInTwoPartsEqualsOneCalculation) {
    std::mt19937 rng(7);
    for (size_t len : {1u, 2u, 17u, 255u, 1023u}) {
        std::vector<uint8_t> data = RandomBytes(rng, len);
        // A length of 17 splits into 8 and 9 bytes; at 0 or len one of the loops below does
        // nothing. size_t{0} keeps the list to one element type, which its deduction requires.
        for (size_t split : {size_t{0}, len / 2, len}) {
            uint8_t c8 = ULKA_CRC8_INIT;
            uint16_t cc = ULKA_CCITT_CRC16_INIT;
            uint16_t ib = ULKA_IBM_CRC16_INIT;
            uint32_t c32 = ULKA_CRC32_INIT;
            for (size_t i = 0; i < split; ++i) {
                c8 = UlkaCrc_crc8Update(c8, data[i]);
                cc = UlkaCrc_ccittCrc16Update(cc, data[i]);
                ib = UlkaCrc_ibmCrc16Update(ib, data[i]);
                c32 = UlkaCrc_crc32Update(c32, data[i]);
            }
            // Continues from the registers as the first loop left them; they are the whole state
            // carried between parts.
            for (size_t i = split; i < len; ++i) {
                c8 = UlkaCrc_crc8Update(c8, data[i]);
                cc = UlkaCrc_ccittCrc16Update(cc, data[i]);
                ib = UlkaCrc_ibmCrc16Update(ib, data[i]);
                c32 = UlkaCrc_crc32Update(c32, data[i]);
            }
            const auto n = static_cast<uint32_t>(len);
            EXPECT_EQ(c8, UlkaCrc_crc8Calc(data.data(), n)) << len << "/" << split;
            EXPECT_EQ(cc, UlkaCrc_ccittCrc16Calc(data.data(), n)) << len << "/" << split;
            EXPECT_EQ(ib, UlkaCrc_ibmCrc16Calc(data.data(), n)) << len << "/" << split;
            EXPECT_EQ(c32, UlkaCrc_crc32Calc(data.data(), n)) << len << "/" << split;
        }
    }
}

// The 32-bit calculation folds eight bytes at a time; it must agree with the byte-wise update at
// every length and alignment.
TEST(Crc, Crc32CalcAgreesWithByteUpdatesAtEveryLengthAndOffset) {
    std::mt19937 rng(8);
    std::vector<uint8_t> data = RandomBytes(rng, 200);
    for (uint32_t off = 0; off < 8; ++off) {
        uint32_t crc = ULKA_CRC32_INIT;
        for (uint32_t len = 0; len <= 100; ++len) {
            // Compared before the next byte is folded in, so crc covers exactly len bytes: the
            // seed at 0, data[off] alone at 1. The reference thus grows by one update per length
            // instead of being recomputed.
            ASSERT_EQ(UlkaCrc_crc32Calc(data.data() + off, len), crc) << off << "/" << len;
            crc = UlkaCrc_crc32Update(crc, data[off + len]);
        }
    }
}

// The wide variants fold many bytes a step (and may take a carry-less multiply path on long
// runs); each must agree with its byte-wise update at every length and alignment.
TEST(Crc, WideCalcsAgreeWithByteUpdatesAtEveryLengthAndOffset) {
    struct Case {
        const char *name;
        uint32_t init;
        // Plain function pointers with 32-bit registers let one loop drive all three variants. The
        // 16-bit ones need captureless lambdas to adapt their types; narrowing the register back
        // loses nothing, since it was widened from 16 bits.
        uint32_t (*calc)(const uint8_t *, uint32_t);
        uint32_t (*update)(uint32_t, uint8_t);
    };
    const Case cases[] = {
        {"ccitt16", ULKA_CCITT_CRC16_INIT, [](const uint8_t *d, uint32_t n) -> uint32_t { return UlkaCrc_ccittCrc16Calc(d, n); },
         [](uint32_t c, uint8_t b) -> uint32_t { return UlkaCrc_ccittCrc16Update(static_cast<uint16_t>(c), b); }},
        {"ibm16", ULKA_IBM_CRC16_INIT, [](const uint8_t *d, uint32_t n) -> uint32_t { return UlkaCrc_ibmCrc16Calc(d, n); },
         [](uint32_t c, uint8_t b) -> uint32_t { return UlkaCrc_ibmCrc16Update(static_cast<uint16_t>(c), b); }},
        {"crc32", ULKA_CRC32_INIT, UlkaCrc_crc32Calc, UlkaCrc_crc32Update},
    };
    std::mt19937 rng(31);
    const std::vector<uint8_t> data = RandomBytes(rng, 2100);
    // The 512-bit fold where the CPU has it, the 128-bit one, the tables.
    struct Path {
        bool clmul;
        bool wide;
        const char *name;
    };
    const Path paths[] = {{true, true, " wide fold"}, {true, false, " fold"}, {false, false, " tables"}};
    for (const Path &path : paths) {
        UlkaCrc_allowCarrylessMultiply(path.clmul);
        UlkaCrc_allowWideCarrylessMultiply(path.wide);
        for (const Case &c : cases) {
            for (uint32_t off = 0; off < 16; ++off) {
                uint32_t crc = c.init;
                for (uint32_t len = 0; len <= 2048; ++len) {
                    // The highest index touched is 15 + 2048 = 2063, inside the 2100 bytes. ASSERT
                    // stops at the first mismatch, which names the variant, offset, length and
                    // path.
                    ASSERT_EQ(c.calc(data.data() + off, len), crc) << c.name << " " << off << "/" << len << path.name;
                    crc = c.update(crc, data[off + len]);
                }
            }
        }
    }
    UlkaCrc_allowCarrylessMultiply(true);
    UlkaCrc_allowWideCarrylessMultiply(true);
}

TEST(Crc, FrameChecksOfTheWorkedExamples) {
    const uint8_t sdkHeader[] = {0xaa, 0x13, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(UlkaCrc_ibmCrc16Calc(sdkHeader, sizeof(sdkHeader)), 0xEE01);
    // Bytes 10 and 11 hold the header's CRC 0xEE01, low byte first, so the 32-bit check runs over
    // the 16-bit one as well.
    const uint8_t sdkFrame[] = {0xaa, 0x13, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                                0x01, 0x00, 0x01, 0xee, 0x01, 0x00, 0x01};
    EXPECT_EQ(UlkaCrc_crc32Calc(sdkFrame, sizeof(sdkFrame)), 0x220940C6u);
    const uint8_t v1Frame[] = {0x55, 0x0e, 0x04, 0x66, 0x2a, 0x01, 0x01, 0x00, 0x40, 0x01, 0x00, 0x01};
    // The CRC-8 of the first three bytes is the fourth byte, 0x66, and the 16-bit check then
    // covers it too.
    EXPECT_EQ(UlkaCrc_crc8Calc(v1Frame, 3), 0x66);
    EXPECT_EQ(UlkaCrc_ccittCrc16Calc(v1Frame, sizeof(v1Frame)), 0x07BB);
}

// zlib computes the same polynomial with a complemented start and end.
TEST(Crc, Crc32AgreesWithZlib) {
#ifdef ULKA_HAVE_ZLIB
    std::mt19937 rng(42);
    for (size_t len : {0u, 1u, 19u, 1023u, 65536u}) {
        std::vector<uint8_t> data = RandomBytes(rng, len);
        data.reserve(1);  // zlib answers 0 for a null buffer, whatever the start value
        // zlib complements the start value on entry and the result on return, so both are
        // complemented here to cancel that. The seed 0x00003AA3 goes in as 0xFFFFC55C, and an
        // empty input gives 0x00003AA3 back.
        uLong z = crc32(ULKA_CRC32_INIT ^ 0xFFFFFFFFu, data.data(), static_cast<uInt>(len)) ^ 0xFFFFFFFFu;
        EXPECT_EQ(UlkaCrc_crc32Calc(data.data(), static_cast<uint32_t>(len)), static_cast<uint32_t>(z)) << len;
    }
#else
    GTEST_SKIP() << "zlib development files not installed";
#endif
}
