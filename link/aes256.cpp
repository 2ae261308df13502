#include "link/internal/aes256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ULKA_AES_X86 1
#endif

namespace {

// State as bit planes: plane j holds bit j of every byte; byte (row r, column c) of block b sits
// at bit 16 * r + 4 * c + b, so one pass works on four blocks, a row is one 16-bit field (ShiftRows
// rotates fields) and a column step is a rotation of the whole word (MixColumns).
typedef uint64_t Planes[8];

// The S-box as one straight-line circuit of 128 gates (34 AND, 94 XOR/XNOR): inversion in
// GF(2^8) done through the tower GF(((2^2)^2)^2), with the basis changes and the affine map
// merged into the linear layers on either side. Every plane goes through the same gates, so
// time and memory accesses do not depend on the data. Inputs U0..U7 and outputs are taken
// most significant bit first.
template <typename W>
void SubBytes(W *s) {
    const W U0 = s[7];
    const W U1 = s[6];
    const W U2 = s[5];
    const W U3 = s[4];
    const W U4 = s[3];
    const W U5 = s[2];
    const W U6 = s[1];
    const W U7 = s[0];
    const W T1 = U0 ^ U3;
    const W T2 = U0 ^ U5;
    const W T3 = U0 ^ U6;
    const W T4 = U3 ^ U5;
    const W T5 = U4 ^ U6;
    const W T6 = T1 ^ T5;
    const W T7 = U1 ^ U2;
    const W T8 = U7 ^ T6;
    const W T9 = U7 ^ T7;
    const W T10 = T6 ^ T7;
    const W T11 = U1 ^ U5;
    const W T12 = U2 ^ U5;
    const W T13 = T3 ^ T4;
    const W T14 = T6 ^ T11;
    const W T15 = T5 ^ T11;
    const W T16 = T5 ^ T12;
    const W T17 = T9 ^ T16;
    const W T18 = U3 ^ U7;
    const W T19 = T7 ^ T18;
    const W T20 = T1 ^ T19;
    const W T21 = U6 ^ U7;
    const W T22 = T7 ^ T21;
    const W T23 = T2 ^ T22;
    const W T24 = T2 ^ T10;
    const W T25 = T20 ^ T17;
    const W T26 = T3 ^ T16;
    const W T27 = T1 ^ T12;
    const W M1 = T13 & T6;
    const W M2 = T23 & T8;
    const W M3 = T14 ^ M1;
    const W M4 = T19 & U7;
    const W M5 = M4 ^ M1;
    const W M6 = T3 & T16;
    const W M7 = T22 & T9;
    const W M8 = T26 ^ M6;
    const W M9 = T20 & T17;
    const W M10 = M9 ^ M6;
    const W M11 = T1 & T15;
    const W M12 = T4 & T27;
    const W M13 = M12 ^ M11;
    const W M14 = T2 & T10;
    const W M15 = M14 ^ M11;
    const W M16 = M3 ^ M2;
    const W M17 = M5 ^ T24;
    const W M18 = M8 ^ M7;
    const W M19 = M10 ^ M15;
    const W M20 = M16 ^ M13;
    const W M21 = M17 ^ M15;
    const W M22 = M18 ^ M13;
    const W M23 = M19 ^ T25;
    const W M24 = M22 ^ M23;
    const W M25 = M22 & M20;
    const W M26 = M21 ^ M25;
    const W M27 = M20 ^ M21;
    const W M28 = M23 ^ M25;
    const W M29 = M28 & M27;
    const W M30 = M26 & M24;
    const W M31 = M20 & M23;
    const W M32 = M27 & M31;
    const W M33 = M27 ^ M25;
    const W M34 = M21 & M22;
    const W M35 = M24 & M34;
    const W M36 = M24 ^ M25;
    const W M37 = M21 ^ M29;
    const W M38 = M32 ^ M33;
    const W M39 = M23 ^ M30;
    const W M40 = M35 ^ M36;
    const W M41 = M38 ^ M40;
    const W M42 = M37 ^ M39;
    const W M43 = M37 ^ M38;
    const W M44 = M39 ^ M40;
    const W M45 = M42 ^ M41;
    const W M46 = M44 & T6;
    const W M47 = M40 & T8;
    const W M48 = M39 & U7;
    const W M49 = M43 & T16;
    const W M50 = M38 & T9;
    const W M51 = M37 & T17;
    const W M52 = M42 & T15;
    const W M53 = M45 & T27;
    const W M54 = M41 & T10;
    const W M55 = M44 & T13;
    const W M56 = M40 & T23;
    const W M57 = M39 & T19;
    const W M58 = M43 & T3;
    const W M59 = M38 & T22;
    const W M60 = M37 & T20;
    const W M61 = M42 & T1;
    const W M62 = M45 & T4;
    const W M63 = M41 & T2;
    const W L0 = M61 ^ M62;
    const W L1 = M50 ^ M56;
    const W L2 = M46 ^ M48;
    const W L3 = M47 ^ M55;
    const W L4 = M54 ^ M58;
    const W L5 = M49 ^ M61;
    const W L6 = M62 ^ L5;
    const W L7 = M46 ^ L3;
    const W L8 = M51 ^ M59;
    const W L9 = M52 ^ M53;
    const W L10 = M53 ^ L4;
    const W L11 = M60 ^ L2;
    const W L12 = M48 ^ M51;
    const W L13 = M50 ^ L0;
    const W L14 = M52 ^ M61;
    const W L15 = M55 ^ L1;
    const W L16 = M56 ^ L0;
    const W L17 = M57 ^ L1;
    const W L18 = M58 ^ L8;
    const W L19 = M63 ^ L4;
    const W L20 = L0 ^ L1;
    const W L21 = L1 ^ L7;
    const W L22 = L3 ^ L12;
    const W L23 = L18 ^ L2;
    const W L24 = L15 ^ L9;
    const W L25 = L6 ^ L10;
    const W L26 = L7 ^ L9;
    const W L27 = L8 ^ L10;
    const W L28 = L11 ^ L14;
    const W L29 = L11 ^ L17;
    s[7] = L6 ^ L24;
    s[6] = ~(L16 ^ L26);
    s[5] = ~(L19 ^ L28);
    s[4] = L6 ^ L21;
    s[3] = L20 ^ L22;
    s[2] = L25 ^ L29;
    s[1] = ~(L13 ^ L27);
    s[0] = ~(L6 ^ L23);
}

// x -> A^-1 (x + 0x63): the inverse of the affine map, plane-wise.
template <typename W>
void AffineInv(W *s) {
    W b[8];
    for (int i = 0; i < 8; ++i) b[i] = s[(i + 2) & 7] ^ s[(i + 5) & 7] ^ s[(i + 7) & 7];
    for (int i = 0; i < 8; ++i) s[i] = b[i];
    s[0] = ~s[0];  // the constant 0x05
    s[2] = ~s[2];
}

// With S(x) = A(x^-1) + 0x63, the inverse S-box is y -> AffineInv(S(AffineInv(y))), so the
// forward circuit serves both directions.
template <typename W>
void SubBytesInv(W *s) {
    AffineInv(s);
    SubBytes(s);
    AffineInv(s);
}

// Row r moves left by r columns: its field rotates by 4 r bits.
template <typename W>
void ShiftRows(W *s) {
    for (int i = 0; i < 8; ++i) {
        const W x = s[i];
        s[i] = (x & 0x000000000000FFFFull) | ((x & 0x00000000FFF00000ull) >> 4) | ((x & 0x00000000000F0000ull) << 12) |
               ((x & 0x0000FF0000000000ull) >> 8) | ((x & 0x000000FF00000000ull) << 8) |
               ((x & 0xF000000000000000ull) >> 12) | ((x & 0x0FFF000000000000ull) << 4);
    }
}

template <typename W>
void ShiftRowsInv(W *s) {
    for (int i = 0; i < 8; ++i) {
        const W x = s[i];
        s[i] = (x & 0x000000000000FFFFull) | ((x & 0x000000000FFF0000ull) << 4) | ((x & 0x00000000F0000000ull) >> 12) |
               ((x & 0x0000FF0000000000ull) >> 8) | ((x & 0x000000FF00000000ull) << 8) |
               ((x & 0xFFF0000000000000ull) >> 4) | ((x & 0x000F000000000000ull) << 12);
    }
}

// Row r + n of the same column brought to row r.
template <typename W>
W Rot1(W x) { return (x >> 16) | (x << 48); }
template <typename W>
W Rot2(W x) { return (x >> 32) | (x << 32); }

template <typename W>
void Xtime(const W *t, W *out) {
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
template <typename W>
void MixColumns(W *a) {
    W t[8], x[8], r1[8];
    for (int i = 0; i < 8; ++i) {
        r1[i] = Rot1(a[i]);
        t[i] = a[i] ^ r1[i];
    }
    Xtime(t, x);
    for (int i = 0; i < 8; ++i) a[i] = x[i] ^ r1[i] ^ Rot2(t[i]);
}

// The inverse matrix is the forward one times (5, 0, 4, 0).
template <typename W>
void MixColumnsInv(W *a) {
    W t[8], x[8], y[8];
    for (int i = 0; i < 8; ++i) t[i] = a[i] ^ Rot2(a[i]);
    Xtime(t, x);
    Xtime(x, y);
    for (int i = 0; i < 8; ++i) a[i] ^= y[i];
    MixColumns(a);
}

template <typename W>
void AddRoundKey(W *s, const uint64_t (&k)[8]) {
    for (int i = 0; i < 8; ++i) s[i] ^= k[i];
}

// Up to four blocks into planes and back, eight bytes at a time; missing blocks are zeros and are
// not written back. Eight bytes are an 8x8 bit matrix; its transpose holds bit i of every byte in
// byte i.
uint64_t Transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    return x ^ t ^ (t << 28);
}

// Byte k of block b is gathered at bit 16 * b + k; swapping index bits 0-1 (row) with 4-5 (block)
// gives the plane layout, and the swap is its own inverse.
uint64_t SwapRowAndBlock(uint64_t x) {
    uint64_t t = ((x >> 15) ^ x) & 0x0000AAAA0000AAAAull;
    x ^= t ^ (t << 15);
    t = ((x >> 30) ^ x) & 0x00000000CCCCCCCCull;
    return x ^ t ^ (t << 30);
}

void Pack(const uint8_t *bytes, uint32_t blocks, Planes s) {
    for (int i = 0; i < 8; ++i) s[i] = 0;
    for (uint32_t t = 0; t < 2 * blocks; ++t) {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j) w |= static_cast<uint64_t>(bytes[8 * t + j]) << (8 * j);
        w = Transpose8(w);
        for (int i = 0; i < 8; ++i) s[i] |= ((w >> (8 * i)) & 0xFFu) << (8 * t);
    }
    for (int i = 0; i < 8; ++i) s[i] = SwapRowAndBlock(s[i]);
}

void Unpack(const Planes planes, uint32_t blocks, uint8_t *bytes) {
    Planes s;
    for (int i = 0; i < 8; ++i) s[i] = SwapRowAndBlock(planes[i]);
    for (uint32_t t = 0; t < 2 * blocks; ++t) {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w |= ((s[i] >> (8 * t)) & 0xFFu) << (8 * i);
        w = Transpose8(w);
        for (int j = 0; j < 8; ++j) bytes[8 * t + j] = static_cast<uint8_t>(w >> (8 * j));
    }
}

// One round key, repeated in all four lanes.
void KeyPlanes(const uint8_t *rk, uint64_t (&out)[8]) {
    uint8_t four[4 * AES256_BLOCK_SIZE];
    for (int b = 0; b < 4; ++b) std::memcpy(four + b * AES256_BLOCK_SIZE, rk, AES256_BLOCK_SIZE);
    Planes p;
    Pack(four, 4, p);
    for (int i = 0; i < 8; ++i) out[i] = p[i];
}

template <typename W>
void EncryptPlanes(const aes256_context *ctx, W *s) {
    AddRoundKey(s, ctx->encplanes[0]);
    for (int r = 1; r < AES256_ROUNDS; ++r) {
        SubBytes(s);
        ShiftRows(s);
        MixColumns(s);
        AddRoundKey(s, ctx->encplanes[r]);
    }
    SubBytes(s);
    ShiftRows(s);
    AddRoundKey(s, ctx->encplanes[AES256_ROUNDS]);
}

// The equivalent inverse cipher, whose inner round keys went through InvMixColumns.
template <typename W>
void DecryptPlanes(const aes256_context *ctx, W *s) {
    AddRoundKey(s, ctx->decplanes[0]);
    for (int r = 1; r < AES256_ROUNDS; ++r) {
        SubBytesInv(s);
        ShiftRowsInv(s);
        MixColumnsInv(s);
        AddRoundKey(s, ctx->decplanes[r]);
    }
    SubBytesInv(s);
    ShiftRowsInv(s);
    AddRoundKey(s, ctx->decplanes[AES256_ROUNDS]);
}

// Where the CPU has 128-bit vectors, one pass works on two words of planes, eight blocks; the
// compiler's generic vectors keep the same code for both widths.
#if defined(__GNUC__) && (defined(__SSE2__) || defined(__ARM_NEON))
typedef uint64_t Wide __attribute__((vector_size(16)));
constexpr uint32_t kPassBlocks = 8;
#else
constexpr uint32_t kPassBlocks = 4;
#endif

template <bool Decrypt>
void CryptComputed(const aes256_context *ctx, uint8_t *buf, uint32_t blocks) {
    const uint32_t low = blocks < 4 ? blocks : 4;
    Planes lo;
    Pack(buf, low, lo);
#if defined(__GNUC__) && (defined(__SSE2__) || defined(__ARM_NEON))
    if (blocks > 4) {
        Planes hi;
        Pack(buf + 4 * AES256_BLOCK_SIZE, blocks - 4, hi);
        Wide s[8];
        for (int i = 0; i < 8; ++i) s[i] = Wide{lo[i], hi[i]};
        if (Decrypt) {
            DecryptPlanes(ctx, s);
        } else {
            EncryptPlanes(ctx, s);
        }
        for (int i = 0; i < 8; ++i) {
            lo[i] = s[i][0];
            hi[i] = s[i][1];
        }
        Unpack(lo, 4, buf);
        Unpack(hi, blocks - 4, buf + 4 * AES256_BLOCK_SIZE);
        return;
    }
#endif
    if (Decrypt) {
        DecryptPlanes(ctx, lo);
    } else {
        EncryptPlanes(ctx, lo);
    }
    Unpack(lo, low, buf);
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
        const uint32_t n = count < kPassBlocks ? count : kPassBlocks;
        CryptComputed<false>(ctx, buf, n);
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
        const uint32_t n = count < kPassBlocks ? count : kPassBlocks;
        CryptComputed<true>(ctx, buf, n);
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

void aes256_substitute_computed(uint8_t *bytes, uint32_t count, bool inverse) {
    for (uint32_t at = 0; at < count; at += 64) {
        const uint32_t n = count - at < 64 ? count - at : 64;
        Planes p = {};
        for (uint32_t k = 0; k < n; ++k) {
            for (int i = 0; i < 8; ++i) p[i] |= static_cast<uint64_t>((bytes[at + k] >> i) & 1u) << k;
        }
        if (inverse) {
            SubBytesInv(p);
        } else {
            SubBytes(p);
        }
        for (uint32_t k = 0; k < n; ++k) {
            uint8_t b = 0;
            for (int i = 0; i < 8; ++i) b = static_cast<uint8_t>(b | (((p[i] >> k) & 1u) << i));
            bytes[at + k] = b;
        }
    }
}
