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

// GF(2^8) product modulo x^8 + x^4 + x^3 + x + 1, plane-wise.
void Reduce(uint64_t (&c)[15], Planes out) {
    for (int k = 14; k >= 8; --k) {
        c[k - 8] ^= c[k];
        c[k - 7] ^= c[k];
        c[k - 5] ^= c[k];
        c[k - 4] ^= c[k];
    }
    for (int i = 0; i < 8; ++i) out[i] = c[i];
}

void Mul(const Planes a, const Planes b, Planes out) {
    uint64_t c[15] = {};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) c[i + j] ^= a[i] & b[j];
    }
    Reduce(c, out);
}

void Square(const Planes a, Planes out) {
    uint64_t c[15] = {};
    for (int i = 0; i < 8; ++i) c[2 * i] = a[i];
    Reduce(c, out);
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

// Up to four blocks into planes and back; missing blocks are zeros and are not written back.
void Pack(const uint8_t *bytes, uint32_t blocks, Planes s) {
    for (int i = 0; i < 8; ++i) s[i] = 0;
    for (uint32_t k = 0; k < blocks * AES256_BLOCK_SIZE; ++k) {
        const uint64_t b = bytes[k];
        for (int i = 0; i < 8; ++i) s[i] |= ((b >> i) & 1u) << k;
    }
}

void Unpack(const Planes s, uint32_t blocks, uint8_t *bytes) {
    for (uint32_t k = 0; k < blocks * AES256_BLOCK_SIZE; ++k) {
        uint8_t b = 0;
        for (int i = 0; i < 8; ++i) b = static_cast<uint8_t>(b | (((s[i] >> k) & 1u) << i));
        bytes[k] = b;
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
