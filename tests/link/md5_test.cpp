/*
 * Checks the MD5 code against fixed digests, against itself with the input cut into pieces and,
 * where OpenSSL is available, against EVP_Digest. Digest makes the calls in the order init,
 * updates, final and returns lower-case hex, the form of the literals. The random inputs come from
 * generators with fixed seeds, so each run tests the same bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "link/internal/md5.h"
#ifdef ULKA_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

std::string Hex(const uint8_t *d, size_t n) {
    std::string s;
    // Two digits and the terminating zero that snprintf adds.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

// Feeds msg in pieces of chunk bytes, the last one perhaps shorter: 300 bytes by 65 make four
// pieces of 65 and one of 40. chunk must not be 0, or the loop would not advance. An empty msg
// leads to no update at all.
std::string Digest(const std::string &msg, size_t chunk) {
    MD5_CTX ctx;
    UlkaMd5_Init(&ctx);
    const auto *p = reinterpret_cast<const uint8_t *>(msg.data());
    for (size_t off = 0; off < msg.size(); off += chunk) {
        size_t n = std::min(chunk, msg.size() - off);
        UlkaMd5_Update(&ctx, p + off, static_cast<uint32_t>(n));
    }
    uint8_t out[ULKA_MD5_DIGEST_SIZE];
    UlkaMd5_Final(&ctx, out);
    return Hex(out, sizeof(out));
}

}  // namespace

TEST(Md5, TestSuiteDigests) {
    struct Case { std::string msg, digest; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        // 1000 is longer than each message here, so a single update takes it whole.
        EXPECT_EQ(Digest(c.msg, 1000), c.digest) << '"' << c.msg << '"';
    }
}

// 55 bytes leave room for the bit count in the last block; 56 and 64 need one more block.
TEST(Md5, PaddingAroundTheBlockEnd) {
    // The padding takes at least 9 bytes, one marker and eight for the count: 55 + 9 = 64 just
    // fills a block, 56 + 9 = 65 does not fit.
    struct Case { size_t len; const char *digest; };
    const Case cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
        {128, "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Digest(std::string(c.len, 'a'), 1000), c.digest) << c.len;
    }
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigest) {
    std::string msg(300, '\0');
    std::mt19937 rng(9);
    for (auto &ch : msg) ch = static_cast<char>(rng());
    const std::string whole = Digest(msg, msg.size());
    // Around the block size of 64, pieces of 63 leave a gap of one byte, 64 end on the border and
    // 65 carry one byte over.
    for (size_t chunk : {1u, 3u, 63u, 64u, 65u}) {
        EXPECT_EQ(Digest(msg, chunk), whole) << chunk;
    }
}

TEST(Md5, AgreesWithOpenSslForLengthsUpTo200) {
#ifdef ULKA_HAVE_OPENSSL
    std::mt19937 rng(5);
    for (size_t len = 0; len <= 200; ++len) {
        std::string msg(len, '\0');
        for (auto &ch : msg) ch = static_cast<char>(rng());
        uint8_t theirs[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ASSERT_EQ(1, EVP_Digest(msg.data(), msg.size(), theirs, &n, EVP_md5(), nullptr));
        ASSERT_EQ(n, 16u);
        // 7 does not divide 64, so in longer messages a piece lies across the block border.
        EXPECT_EQ(Digest(msg, 7), Hex(theirs, n)) << len;
    }
#else
    GTEST_SKIP() << "OpenSSL development files not installed";
#endif
}
