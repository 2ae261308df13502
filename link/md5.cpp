/*
 * Computes an MD5 digest over data that may arrive in pieces. Init loads the start state, Update
 * gathers bytes in the context's buffer and runs Transform on each full 64-byte block, and Final
 * pads the rest, appends the bit count and writes out the state. The context carries everything
 * between calls, so one context serves one message at a time and needs Init again after Final.
 */
#include "link/internal/md5.h"

#include <cstring>

namespace {

// floor(|sin(i + 1)| * 2^32)
const uint32_t s_md5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation for each of the 64 steps: one row per round of 16, each a pattern of four amounts
// repeated.
const uint8_t s_md5Shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// n must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit value.
// The table's amounts run from 4 to 23.
uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: bytes
// 01 02 03 04 give 0x04030201.
uint32_t LoadLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void StoreLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void UlkaMd5_Transform(MD5_CTX *ctx, const uint8_t data[ULKA_MD5_BLOCK_SIZE]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = LoadLe32(data + 4 * i);
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f;
        uint32_t g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Each later round visits all 16 words in another order. Here i = 16, 17, 18 pick
            // words 1, 6, 11.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + s_md5K[i] + m[g], s_md5Shift[i]);
        a = t;
    }
    // Adding to the old state, rather than replacing it, chains this block to the ones before it.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

void UlkaMd5_Init(MD5_CTX *ctx) {
    ctx->datalen = 0;
    ctx->bitlen = 0;
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
}

void UlkaMd5_Update(MD5_CTX *ctx, const uint8_t *data, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        ctx->data[ctx->datalen++] = data[i];
        if (ctx->datalen == ULKA_MD5_BLOCK_SIZE) {
            UlkaMd5_Transform(ctx, ctx->data);
            ctx->bitlen += 512;
            ctx->datalen = 0;
        }
    }
}

void UlkaMd5_Final(MD5_CTX *ctx, uint8_t digest[ULKA_MD5_DIGEST_SIZE]) {
    // datalen stays below 64 between calls because Update empties a full buffer at once, so the
    // 0x80 marker always has room.
    uint32_t i = ctx->datalen;
    ctx->data[i++] = 0x80;
    // The count takes bytes 56 to 63. With 55 bytes pending the marker lands on byte 55 and the
    // count still fits; with 56 a second block is needed.
    if (ctx->datalen < 56) {
        std::memset(ctx->data + i, 0, 56 - i);
    } else {
        // No room for the bit count: close this block and count in a fresh one.
        std::memset(ctx->data + i, 0, ULKA_MD5_BLOCK_SIZE - i);
        UlkaMd5_Transform(ctx, ctx->data);
        std::memset(ctx->data, 0, 56);
    }
    // datalen still holds the message bytes alone, so the padding is not counted: a 3-byte message
    // gives 24 bits.
    ctx->bitlen += static_cast<uint64_t>(ctx->datalen) * 8;
    StoreLe32(ctx->data + 56, static_cast<uint32_t>(ctx->bitlen));
    StoreLe32(ctx->data + 60, static_cast<uint32_t>(ctx->bitlen >> 32));
    UlkaMd5_Transform(ctx, ctx->data);
    for (int w = 0; w < 4; ++w) {
        StoreLe32(digest + 4 * w, ctx->state[w]);
    }
}
