#include "aes256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ULKA_AES_X86 1
#endif

namespace {

// State as bit planes: plane j holds bit j of every byte; byte k (row k % 4, column k / 4) of
// block b sits at bit 16 * b + k, so one pass works on four blocks.
typedef uint64_t Planes[8];

constexpr uint64_t Rep(uint64_t lane) { return lane * 0x0001000100010001ull; }

// GF(2^8) product modulo x^8 + x^4 + x^3 + x + 1, plane-wise, written out so that the planes
// stay in registers.
void Mul(const Planes a, const Planes b, Planes out) {
    const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5], a6 = a[6], a7 = a[7];
    const uint64_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3], b4 = b[4], b5 = b[5], b6 = b[6], b7 = b[7];
    uint64_t c0 = (a0 & b0);
    uint64_t c1 = (a0 & b1) ^ (a1 & b0);
    uint64_t c2 = (a0 & b2) ^ (a1 & b1) ^ (a2 & b0);
    uint64_t c3 = (a0 & b3) ^ (a1 & b2) ^ (a2 & b1) ^ (a3 & b0);
    uint64_t c4 = (a0 & b4) ^ (a1 & b3) ^ (a2 & b2) ^ (a3 & b1) ^ (a4 & b0);
    uint64_t c5 = (a0 & b5) ^ (a1 & b4) ^ (a2 & b3) ^ (a3 & b2) ^ (a4 & b1) ^ (a5 & b0);
    uint64_t c6 = (a0 & b6) ^ (a1 & b5) ^ (a2 & b4) ^ (a3 & b3) ^ (a4 & b2) ^ (a5 & b1) ^ (a6 & b0);
    uint64_t c7 = (a0 & b7) ^ (a1 & b6) ^ (a2 & b5) ^ (a3 & b4) ^ (a4 & b3) ^ (a5 & b2) ^ (a6 & b1) ^ (a7 & b0);
    uint64_t c8 = (a1 & b7) ^ (a2 & b6) ^ (a3 & b5) ^ (a4 & b4) ^ (a5 & b3) ^ (a6 & b2) ^ (a7 & b1);
    uint64_t c9 = (a2 & b7) ^ (a3 & b6) ^ (a4 & b5) ^ (a5 & b4) ^ (a6 & b3) ^ (a7 & b2);
    uint64_t c10 = (a3 & b7) ^ (a4 & b6) ^ (a5 & b5) ^ (a6 & b4) ^ (a7 & b3);
    uint64_t c11 = (a4 & b7) ^ (a5 & b6) ^ (a6 & b5) ^ (a7 & b4);
    uint64_t c12 = (a5 & b7) ^ (a6 & b6) ^ (a7 & b5);
    uint64_t c13 = (a6 & b7) ^ (a7 & b6);
    uint64_t c14 = (a7 & b7);
    c6 ^= c14;
    c7 ^= c14;
    c9 ^= c14;
    c10 ^= c14;
    c5 ^= c13;
    c6 ^= c13;
    c8 ^= c13;
    c9 ^= c13;
    c4 ^= c12;
    c5 ^= c12;
    c7 ^= c12;
    c8 ^= c12;
    c3 ^= c11;
    c4 ^= c11;
    c6 ^= c11;
    c7 ^= c11;
    c2 ^= c10;
    c3 ^= c10;
    c5 ^= c10;
    c6 ^= c10;
    c1 ^= c9;
    c2 ^= c9;
    c4 ^= c9;
    c5 ^= c9;
    c0 ^= c8;
    c1 ^= c8;
    c3 ^= c8;
    c4 ^= c8;
    out[0] = c0;
    out[1] = c1;
    out[2] = c2;
    out[3] = c3;
    out[4] = c4;
    out[5] = c5;
    out[6] = c6;
    out[7] = c7;
}

void Square(const Planes a, Planes out) {
    uint64_t c0 = a[0], c1 = 0, c2 = a[1], c3 = 0, c4 = a[2], c5 = 0, c6 = a[3], c7 = 0, c8 = a[4], c9 = 0, c10 = a[5], c11 = 0, c12 = a[6], c13 = 0, c14 = a[7];
    c6 ^= c14;
    c7 ^= c14;
    c9 ^= c14;
    c10 ^= c14;
    c5 ^= c13;
    c6 ^= c13;
    c8 ^= c13;
    c9 ^= c13;
    c4 ^= c12;
    c5 ^= c12;
    c7 ^= c12;
    c8 ^= c12;
    c3 ^= c11;
    c4 ^= c11;
    c6 ^= c11;
    c7 ^= c11;
    c2 ^= c10;
    c3 ^= c10;
    c5 ^= c10;
    c6 ^= c10;
    c1 ^= c9;
    c2 ^= c9;
    c4 ^= c9;
    c5 ^= c9;
    c0 ^= c8;
    c1 ^= c8;
    c3 ^= c8;
    c4 ^= c8;
    out[0] = c0;
    out[1] = c1;
    out[2] = c2;
    out[3] = c3;
    out[4] = c4;
    out[5] = c5;
    out[6] = c6;
    out[7] = c7;
}

// a^254, the multiplicative inverse (0 stays 0).
void Invert(const Planes a, Planes out) {
    Planes a2, a3, a6, a12, a14, a15, t;
    Square(a, a2);
    Mul(a2, a, a3);
    Square(a3, a6);
    Square(a6, a12);
    Mul(a12, a2, a14);
    Mul(a12, a3, a15);
    Square(a15, t);  // 30
    Square(t, a6);   // 60
    Square(a6, t);   // 120
    Square(t, a6);   // 240
    Mul(a6, a14, out);
}

void SubBytes(Planes s) {
    Planes b;
    Invert(s, b);
    for (int i = 0; i < 8; ++i) {
        s[i] = b[i] ^ b[(i + 4) & 7] ^ b[(i + 5) & 7] ^ b[(i + 6) & 7] ^ b[(i + 7) & 7];
    }
    // the constant 0x63
    s[0] = ~s[0];
    s[1] = ~s[1];
    s[5] = ~s[5];
    s[6] = ~s[6];
}

void SubBytesInv(Planes s) {
    Planes b;
    for (int i = 0; i < 8; ++i) b[i] = s[(i + 2) & 7] ^ s[(i + 5) & 7] ^ s[(i + 7) & 7];
    b[0] = ~b[0];  // the constant 0x05
    b[2] = ~b[2];
    Invert(b, s);
}

// Row r of each column moves by r columns: bits 4c + r of each 16-bit lane rotate by 4r.
uint64_t RotateLanes(uint64_t v, int s) {
    return ((v >> s) & Rep(0xFFFFu >> s)) | ((v << (16 - s)) & Rep((0xFFFFu << (16 - s)) & 0xFFFFu));
}

void ShiftRows(Planes s, bool inverse) {
    for (int i = 0; i < 8; ++i) {
        const uint64_t x = s[i];
        uint64_t y = x & Rep(0x1111);
        for (int r = 1; r < 4; ++r) {
            const int by = inverse ? 16 - 4 * r : 4 * r;
            y |= RotateLanes(x & Rep(0x1111u << r), by);
        }
        s[i] = y;
    }
}

// Row r + n of the same column brought to row r.
uint64_t Rot1(uint64_t x) { return ((x >> 1) & Rep(0x7777)) | ((x << 3) & Rep(0x8888)); }
uint64_t Rot2(uint64_t x) { return ((x >> 2) & Rep(0x3333)) | ((x << 2) & Rep(0xCCCC)); }

void Xtime(const Planes t, Planes out) {
    out[0] = t[7];
    out[1] = t[0] ^ t[7];
    out[2] = t[1];
    out[3] = t[2] ^ t[7];
    out[4] = t[3] ^ t[7];
    out[5] = t[4];
    out[6] = t[5];
    out[7] = t[6];
}

// b_r = 2 a_r + 3 a_r+1 + a_r+2 + a_r+3 = xtime(a_r + a_r+1) + a_r+1 + (a_r+2 + a_r+3).
void MixColumns(Planes a) {
    Planes t, x;
    uint64_t r1[8];
    for (int i = 0; i < 8; ++i) {
        r1[i] = Rot1(a[i]);
        t[i] = a[i] ^ r1[i];
    }
    Xtime(t, x);
    for (int i = 0; i < 8; ++i) a[i] = x[i] ^ r1[i] ^ Rot2(t[i]);
}

// The inverse matrix is the forward one times (5, 0, 4, 0).
void MixColumnsInv(Planes a) {
    Planes t, x, y;
    for (int i = 0; i < 8; ++i) t[i] = a[i] ^ Rot2(a[i]);
    Xtime(t, x);
    Xtime(x, y);
    for (int i = 0; i < 8; ++i) a[i] ^= y[i];
    MixColumns(a);
}

void AddRoundKey(Planes s, const uint64_t (&k)[8]) {
    for (int i = 0; i < 8; ++i) s[i] ^= k[i];
}

// Up to four blocks into planes and back, eight bytes at a time; missing blocks are zeros and are
// not written back. Bit i of each byte of a word is gathered into one byte by a multiply whose
// partial products never meet, and spread back by shifts.
constexpr uint64_t kLowBits = 0x0101010101010101ull;

uint64_t Spread(uint64_t v) {
    v = (v | (v << 28)) & 0x0000000F0000000Full;
    v = (v | (v << 14)) & 0x0003000300030003ull;
    return (v | (v << 7)) & kLowBits;
}

void Pack(const uint8_t *bytes, uint32_t blocks, Planes s) {
    for (int i = 0; i < 8; ++i) s[i] = 0;
    for (uint32_t t = 0; t < 2 * blocks; ++t) {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j) w |= static_cast<uint64_t>(bytes[8 * t + j]) << (8 * j);
        for (int i = 0; i < 8; ++i) s[i] |= ((((w >> i) & kLowBits) * 0x0102040810204080ull) >> 56) << (8 * t);
    }
}

void Unpack(const Planes s, uint32_t blocks, uint8_t *bytes) {
    for (uint32_t t = 0; t < 2 * blocks; ++t) {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w |= Spread((s[i] >> (8 * t)) & 0xFFu) << i;
        for (int j = 0; j < 8; ++j) bytes[8 * t + j] = static_cast<uint8_t>(w >> (8 * j));
    }
}

// One round key, repeated in all four lanes.
void KeyPlanes(const uint8_t *rk, uint64_t (&out)[8]) {
    Planes p;
    Pack(rk, 1, p);
    for (int i = 0; i < 8; ++i) out[i] = Rep(p[i] & 0xFFFFu);
}

void EncryptComputed(const aes256_context *ctx, uint8_t *buf, uint32_t blocks) {
    Planes s;
    Pack(buf, blocks, s);
    AddRoundKey(s, ctx->encplanes[0]);
    for (int r = 1; r < AES256_ROUNDS; ++r) {
        SubBytes(s);
        ShiftRows(s, false);
        MixColumns(s);
        AddRoundKey(s, ctx->encplanes[r]);
    }
    SubBytes(s);
    ShiftRows(s, false);
    AddRoundKey(s, ctx->encplanes[AES256_ROUNDS]);
    Unpack(s, blocks, buf);
}

// The equivalent inverse cipher, whose inner round keys went through InvMixColumns.
void DecryptComputed(const aes256_context *ctx, uint8_t *buf, uint32_t blocks) {
    Planes s;
    Pack(buf, blocks, s);
    AddRoundKey(s, ctx->decplanes[0]);
    for (int r = 1; r < AES256_ROUNDS; ++r) {
        SubBytesInv(s);
        ShiftRows(s, true);
        MixColumnsInv(s);
        AddRoundKey(s, ctx->decplanes[r]);
    }
    SubBytesInv(s);
    ShiftRows(s, true);
    AddRoundKey(s, ctx->decplanes[AES256_ROUNDS]);
    Unpack(s, blocks, buf);
}

// Byte-wise helpers of the key schedule, without branches on key bytes.
uint8_t XtimeByte(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ (0x1B & (0u - (x >> 7)))); }

void SubWord(uint8_t *w) {
    Planes p;
    Pack(w, 0, p);
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 8; ++i) p[i] |= static_cast<uint64_t>((w[k] >> i) & 1u) << k;
    }
    SubBytes(p);
    for (int k = 0; k < 4; ++k) {
        uint8_t b = 0;
        for (int i = 0; i < 8; ++i) b = static_cast<uint8_t>(b | (((p[i] >> k) & 1u) << i));
        w[k] = b;
    }
}

void InvMixColumn(uint8_t *c) {
    const uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
    const uint8_t u = XtimeByte(XtimeByte(a0 ^ a2));
    const uint8_t v = XtimeByte(XtimeByte(a1 ^ a3));
    const uint8_t b[4] = {static_cast<uint8_t>(a0 ^ u), static_cast<uint8_t>(a1 ^ v), static_cast<uint8_t>(a2 ^ u),
                          static_cast<uint8_t>(a3 ^ v)};
    for (int r = 0; r < 4; ++r) {
        const uint8_t x = b[r], y = b[(r + 1) & 3];
        c[r] = static_cast<uint8_t>(XtimeByte(x ^ y) ^ y ^ b[(r + 2) & 3] ^ b[(r + 3) & 3]);
    }
}

#ifdef ULKA_AES_X86
bool CpuHasAes() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0;
}

__attribute__((target("aes,sse2"))) void EncryptNi(const uint8_t *rk, uint8_t *buf, uint32_t count) {
    for (uint32_t n = 0; n < count; ++n, buf += AES256_BLOCK_SIZE) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf));
        s = _mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk)));
        for (int r = 1; r < AES256_ROUNDS; ++r) {
            s = _mm_aesenc_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + 16 * r)));
        }
        s = _mm_aesenclast_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + 16 * AES256_ROUNDS)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(buf), s);
    }
}

__attribute__((target("aes,sse2"))) void DecryptNi(const uint8_t *rk, uint8_t *buf, uint32_t count) {
    for (uint32_t n = 0; n < count; ++n, buf += AES256_BLOCK_SIZE) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf));
        s = _mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk)));
        for (int r = 1; r < AES256_ROUNDS; ++r) {
            s = _mm_aesdec_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + 16 * r)));
        }
        s = _mm_aesdeclast_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + 16 * AES256_ROUNDS)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(buf), s);
    }
}
#else
bool CpuHasAes() { return false; }
void EncryptNi(const uint8_t *, uint8_t *, uint32_t) {}
void DecryptNi(const uint8_t *, uint8_t *, uint32_t) {}
#endif

const bool s_cpuHasAes = CpuHasAes();
std::atomic<bool> s_hardwareAllowed{true};

bool UseHardware() { return s_cpuHasAes && s_hardwareAllowed.load(std::memory_order_relaxed); }

}  // namespace

void aes256_init(aes256_context *ctx, const uint8_t *key) {
    uint8_t *w = ctx->enckey;
    std::memcpy(w, key, AES256_KEY_SIZE);
    uint8_t rcon = 1;
    for (uint32_t i = AES256_KEY_SIZE; i < AES256_ROUND_KEYS_SIZE; i += 4) {
        uint8_t t[4] = {w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
        if (i % AES256_KEY_SIZE == 0) {
            const uint8_t first = t[0];
            t[0] = t[1];
            t[1] = t[2];
            t[2] = t[3];
            t[3] = first;
            SubWord(t);
            t[0] ^= rcon;
            rcon = XtimeByte(rcon);
        } else if (i % AES256_KEY_SIZE == 16) {
            SubWord(t);
        }
        for (int k = 0; k < 4; ++k) w[i + k] = static_cast<uint8_t>(w[i - AES256_KEY_SIZE + k] ^ t[k]);
    }
    for (int r = 0; r <= AES256_ROUNDS; ++r) {
        uint8_t *d = ctx->deckey + AES256_BLOCK_SIZE * r;
        std::memcpy(d, ctx->enckey + AES256_BLOCK_SIZE * (AES256_ROUNDS - r), AES256_BLOCK_SIZE);
        if (r != 0 && r != AES256_ROUNDS) {
            for (int c = 0; c < 4; ++c) InvMixColumn(d + 4 * c);
        }
    }
    for (int r = 0; r <= AES256_ROUNDS; ++r) {
        KeyPlanes(ctx->enckey + AES256_BLOCK_SIZE * r, ctx->encplanes[r]);
        KeyPlanes(ctx->deckey + AES256_BLOCK_SIZE * r, ctx->decplanes[r]);
    }
}

void aes256_done(aes256_context *ctx) {
    // volatile so the wipe of a key that is about to go out of scope is not optimised away
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(ctx);
    for (size_t i = 0; i < sizeof(*ctx); ++i) {
        p[i] = 0;
    }
}

void aes256_encrypt_ecb_blocks(aes256_context *ctx, uint8_t *buf, uint32_t count) {
    if (UseHardware()) {
        EncryptNi(ctx->enckey, buf, count);
        return;
    }
    while (count != 0) {
        const uint32_t n = count < 4 ? count : 4;
        EncryptComputed(ctx, buf, n);
        buf += n * AES256_BLOCK_SIZE;
        count -= n;
    }
}

void aes256_decrypt_ecb_blocks(aes256_context *ctx, uint8_t *buf, uint32_t count) {
    if (UseHardware()) {
        DecryptNi(ctx->deckey, buf, count);
        return;
    }
    while (count != 0) {
        const uint32_t n = count < 4 ? count : 4;
        DecryptComputed(ctx, buf, n);
        buf += n * AES256_BLOCK_SIZE;
        count -= n;
    }
}

void aes256_encrypt_ecb(aes256_context *ctx, uint8_t *buf) { aes256_encrypt_ecb_blocks(ctx, buf, 1); }

void aes256_decrypt_ecb(aes256_context *ctx, uint8_t *buf) { aes256_decrypt_ecb_blocks(ctx, buf, 1); }

bool aes256_allow_hardware(bool allowed) {
    s_hardwareAllowed.store(allowed, std::memory_order_relaxed);
    return UseHardware();
}
