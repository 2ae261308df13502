/*
 * Four checksum functions are held to fixed results for nine digits, for empty input and for
 * reference header bytes. Where zlib is built in, the 32-bit one is also compared with that
 * independent implementation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "sim/crc.h"

#ifdef ULKA_SIM_HAVE_ZLIB
#include <zlib.h>
#endif

using namespace KRO::ULKA::sim;

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

}  // namespace

TEST(SimCrc, CheckValuesOfTheNineDigits) {
    EXPECT_EQ(crc8V1Header(kCheck, 9), 0xFB);
    EXPECT_EQ(crc16V1Frame(kCheck, 9), 0x7109);
    EXPECT_EQ(crc16SdkHeader(kCheck, 9), 0x2752);
    EXPECT_EQ(crc32SdkFrame(kCheck, 9), 0xE4D9DC14u);
}

TEST(SimCrc, NoBytesGiveTheInitialValue) {
    EXPECT_EQ(crc8V1Header(kCheck, 0), 0x77);
    // With no input the starting register comes back unchanged, so this also pins that no final
    // inversion is applied.
    EXPECT_EQ(crc16V1Frame(kCheck, 0), 0x3692);
    EXPECT_EQ(crc16SdkHeader(kCheck, 0), 0x3AA3);
    EXPECT_EQ(crc32SdkFrame(kCheck, 0), 0x00003AA3u);
}

TEST(SimCrc, ReferenceHeaderChecks) {
    // SDK request header of the reference request: CRC16 0xEE01; V1 header: CRC8 0x66.
    const uint8_t sdk[] = {0xaa, 0x13, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(crc16SdkHeader(sdk, sizeof sdk), 0xEE01);
    const uint8_t v1[] = {0x55, 0x0e, 0x04};
    EXPECT_EQ(crc8V1Header(v1, sizeof v1), 0x66);
}

#ifdef ULKA_SIM_HAVE_ZLIB
TEST(SimCrc, Crc32AgreesWithZlibFromTheSameRegister) {
    // The fixed seed repeats the same bytes on every run.
    std::mt19937 rng(7);
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 1019u}) {
        std::vector<uint8_t> buf(len + 1);  // zlib answers 0 for a null buffer
        for (auto &b : buf) {
            b = static_cast<uint8_t>(rng());
        }
        // zlib inverts the register on entry and on return. Inverting 0x3AA3 beforehand makes it
        // start from 0x3AA3, and the outer XOR undoes the closing inversion.
        const uLong z = crc32(0x3AA3u ^ 0xFFFFFFFFu, buf.data(), static_cast<uInt>(len)) ^ 0xFFFFFFFFu;
        EXPECT_EQ(crc32SdkFrame(buf.data(), len), static_cast<uint32_t>(z)) << "length " << len;
    }
}
#endif
