/*
 * Checks an AES-256 block cipher against a published vector, against OpenSSL where that is built
 * in, between its hardware and computed paths, and, for the byte substitution, against a table
 * worked out from field arithmetic. aes256_init fills a context from a 32-byte key, and blocks are
 * then transformed in place, so the tests copy their input first and compare the same buffer
 * afterwards. The switch behind aes256_allow_hardware belongs to no context and outlives a test,
 * so tests that turn it off turn it on again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "link/internal/aes256.h"
#ifdef ULKA_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// FIPS-197 appendix C.3.
const uint8_t kKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                          0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                          0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kCipher[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                             0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};

}  // namespace

TEST(Aes256, EncryptsTheStandardVector) {
    aes256_context ctx;
    aes256_init(&ctx, kKey);
    uint8_t block[16];
    std::memcpy(block, kPlain, 16);
    aes256_encrypt_ecb(&ctx, block);
    EXPECT_EQ(0, std::memcmp(block, kCipher, 16));
    aes256_decrypt_ecb(&ctx, block);
    EXPECT_EQ(0, std::memcmp(block, kPlain, 16));
}

// The context keeps the whole schedule, the key first, so blocks can be processed in any order
// with one context.
TEST(Aes256, OneContextServesManyBlocksBothWays) {
    aes256_context ctx;
    aes256_init(&ctx, kKey);
    uint8_t block[16];
    // The first pass decrypts straight after aes256_init, so decryption must not rely on an
    // earlier encryption having prepared the context.
    for (int round = 0; round < 3; ++round) {
        std::memcpy(block, kCipher, 16);
        aes256_decrypt_ecb(&ctx, block);
        EXPECT_EQ(0, std::memcmp(block, kPlain, 16));
        aes256_encrypt_ecb(&ctx, block);
        EXPECT_EQ(0, std::memcmp(block, kCipher, 16));
    }
    EXPECT_EQ(0, std::memcmp(ctx.enckey, kKey, 32));
}

TEST(Aes256, DoneWipesTheWholeContext) {
    aes256_context ctx;
    aes256_init(&ctx, kKey);
    uint8_t block[16] = {};
    aes256_encrypt_ecb(&ctx, block);
    aes256_done(&ctx);
    // As large as the context, so the comparison covers the whole object, not just the key
    // schedule.
    const uint8_t zeros[sizeof(ctx)] = {};
    EXPECT_EQ(0, std::memcmp(&ctx, zeros, sizeof(ctx)));
}

TEST(Aes256, AgreesWithOpenSslOnRandomKeysAndBlocks) {
#ifdef ULKA_HAVE_OPENSSL
    // The fixed seed gives the same 200 cases on each run, so the case number in a failure message
    // is enough to find the key and block again.
    std::mt19937 rng(1234);
    for (int n = 0; n < 200; ++n) {
        uint8_t key[32], plain[16], ours[16], theirs[32];
        for (auto &b : key) b = static_cast<uint8_t>(rng());
        for (auto &b : plain) b = static_cast<uint8_t>(rng());
        aes256_context ctx;
        aes256_init(&ctx, key);
        std::memcpy(ours, plain, 16);
        aes256_encrypt_ecb(&ctx, ours);

        EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
        ASSERT_NE(evp, nullptr);
        ASSERT_EQ(1, EVP_EncryptInit_ex(evp, EVP_aes_256_ecb(), nullptr, key, nullptr));
        // Padding matters in the final step, which is not called here: one whole 16-byte block
        // comes out of the update itself, as outLen confirms.
        EVP_CIPHER_CTX_set_padding(evp, 0);
        int outLen = 0;
        ASSERT_EQ(1, EVP_EncryptUpdate(evp, theirs, &outLen, plain, 16));
        EVP_CIPHER_CTX_free(evp);
        ASSERT_EQ(outLen, 16);
        EXPECT_EQ(0, std::memcmp(ours, theirs, 16)) << "case " << n;

        aes256_decrypt_ecb(&ctx, ours);
        EXPECT_EQ(0, std::memcmp(ours, plain, 16)) << "case " << n;
        aes256_done(&ctx);
    }
#else
    GTEST_SKIP() << "OpenSSL development files not installed";
#endif
}

namespace {

std::vector<uint8_t> Random(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace

// The CPU's instructions (where present) and the computed path give the same blocks, one at a
// time and in runs of every length around the computed path's four-block pass.
TEST(Aes256, BothPathsAgreeOnSingleBlocksAndRuns) {
    // The result tells whether the hardware path is in use. Without the CPU's instructions it is
    // false, and both sides of the comparison then run the computed path.
    const bool hardware = aes256_allow_hardware(true);
    std::mt19937 rng(97);
    for (int n = 0; n < 40; ++n) {
        const std::vector<uint8_t> key = Random(rng, 32);
        aes256_context ctx;
        aes256_init(&ctx, key.data());
        // 1 to 3 stay below one four-block pass, 4 and 8 fill passes exactly, 5, 7 and 9 leave a
        // remainder, and 63 is fifteen passes and three blocks over.
        for (uint32_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 63u}) {
            const std::vector<uint8_t> plain = Random(rng, 16 * blocks);
            std::vector<uint8_t> one = plain, run = plain, computed = plain;
            for (uint32_t b = 0; b < blocks; ++b) aes256_encrypt_ecb(&ctx, one.data() + 16 * b);
            aes256_encrypt_ecb_blocks(&ctx, run.data(), blocks);
            // The context was set up with hardware allowed, so this also shows that one key
            // schedule serves both paths.
            EXPECT_FALSE(aes256_allow_hardware(false));
            aes256_encrypt_ecb_blocks(&ctx, computed.data(), blocks);
            EXPECT_EQ(aes256_allow_hardware(true), hardware);
            ASSERT_EQ(one, run) << n << "/" << blocks;
            ASSERT_EQ(one, computed) << n << "/" << blocks;

            aes256_decrypt_ecb_blocks(&ctx, run.data(), blocks);
            aes256_allow_hardware(false);
            aes256_decrypt_ecb_blocks(&ctx, computed.data(), blocks);
            for (uint32_t b = 0; b < blocks; ++b) aes256_decrypt_ecb(&ctx, one.data() + 16 * b);
            // Hardware is allowed again before the ASSERTs, because a failing ASSERT leaves the
            // function and would leave the switch off for later tests.
            aes256_allow_hardware(true);
            ASSERT_EQ(run, plain) << n << "/" << blocks;
            ASSERT_EQ(computed, plain) << n << "/" << blocks;
            ASSERT_EQ(one, plain) << n << "/" << blocks;
        }
        aes256_done(&ctx);
    }
}

// Hardware is off before aes256_init, so the key schedule is made in that state too. The checks
// are EXPECTs so that a failure still reaches the last line, which restores the switch.
TEST(Aes256, ComputedPathEncryptsTheStandardVector) {
    aes256_allow_hardware(false);
    aes256_context ctx;
    aes256_init(&ctx, kKey);
    uint8_t block[16];
    std::memcpy(block, kPlain, 16);
    aes256_encrypt_ecb(&ctx, block);
    EXPECT_EQ(0, std::memcmp(block, kCipher, 16));
    aes256_decrypt_ecb(&ctx, block);
    EXPECT_EQ(0, std::memcmp(block, kPlain, 16));
    aes256_done(&ctx);
    aes256_allow_hardware(true);
}

// The S-box from its definition: the inverse in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (found by
// search, 0 for 0), then the affine map b_i + b_i+4 + b_i+5 + b_i+6 + b_i+7 + c_i with c = 0x63.
TEST(Aes256, SubstitutionCircuitMatchesTheSboxDefinitionForEveryByte) {
    // Shift-and-add multiplication: a is doubled per bit of b and reduced as soon as it reaches
    // nine bits, so it stays below 0x100. For mul(2, 0x80), seven doublings turn 2 into 0x100,
    // reduced to 0x1B, which the last set bit adds to r.
    auto mul = [](unsigned a, unsigned b) {
        unsigned r = 0;
        for (; b != 0; b >>= 1) {
            if (b & 1u) r ^= a;
            a <<= 1;
            if (a & 0x100u) a ^= 0x11Bu;
        }
        return r;
    };
    uint8_t sbox[256];
    for (unsigned x = 0; x < 256; ++x) {
        unsigned inv = 0;
        for (unsigned y = 1; y < 256 && x != 0; ++y) {
            if (mul(x, y) == 1) inv = y;
        }
        unsigned s = 0x63;
        for (unsigned i = 0; i < 8; ++i) {
            // Shifts leave higher bits in place, so only the lowest bit of the sum is used. For x
            // = 1 the inverse is 1, bits 0 to 4 come out set (0x1F), and 0x63 ^ 0x1F gives the
            // 0x7c checked below.
            const unsigned bit = (inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^
                                 (inv >> ((i + 6) % 8)) ^ (inv >> ((i + 7) % 8));
            s ^= (bit & 1u) << i;
        }
        sbox[x] = static_cast<uint8_t>(s);
    }
    // spot values everyone knows, so a wrong definition above cannot pass on its own
    EXPECT_EQ(sbox[0x00], 0x63);
    EXPECT_EQ(sbox[0x01], 0x7c);
    EXPECT_EQ(sbox[0x53], 0xed);
    EXPECT_EQ(sbox[0xff], 0x16);

    // all 256 inputs in one call (four full passes) and again in odd-sized calls
    for (uint32_t run : {256u, 1u, 7u, 63u, 65u}) {
        for (uint32_t start = 0; start < 256; start += run) {
            // The last call takes what is left: with runs of 7, 36 calls cover 252 bytes and the
            // last one gets 4.
            const uint32_t n = 256 - start < run ? 256 - start : run;
            uint8_t fwd[256], back[256];
            for (uint32_t k = 0; k < n; ++k) fwd[k] = static_cast<uint8_t>(start + k);
            aes256_substitute_computed(fwd, n, false);
            std::memcpy(back, fwd, n);
            aes256_substitute_computed(back, n, true);
            for (uint32_t k = 0; k < n; ++k) {
                ASSERT_EQ(fwd[k], sbox[start + k]) << "S(" << start + k << ") run " << run;
                ASSERT_EQ(back[k], start + k) << "S^-1(S(" << start + k << ")) run " << run;
            }
        }
    }
    // the inverse on every output value too
    uint8_t all[256];
    for (unsigned y = 0; y < 256; ++y) all[y] = static_cast<uint8_t>(y);
    aes256_substitute_computed(all, 256, true);
    for (unsigned y = 0; y < 256; ++y) ASSERT_EQ(sbox[all[y]], y) << "S^-1(" << y << ")";
}

