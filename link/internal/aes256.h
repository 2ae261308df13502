// AES-256 on 16-byte blocks (electronic code book), in place. The round keys are expanded once,
// by aes256_init; nothing is allocated. No step looks a table up by key or data: the byte
// substitution is computed (as a circuit over bit planes, or by the CPU's AES instructions
// where it has them, chosen at run time), so the time taken does not depend on the secrets.
#ifndef ULKA_AES256_H
#define ULKA_AES256_H

#include <cstdint>

#define AES256_KEY_SIZE 32
#define AES256_BLOCK_SIZE 16
#define AES256_ROUNDS 14
#define AES256_ROUND_KEYS_SIZE ((AES256_ROUNDS + 1) * AES256_BLOCK_SIZE)

typedef struct {
    uint8_t enckey[AES256_ROUND_KEYS_SIZE];  // the key schedule; its first 32 bytes are the key
    uint8_t deckey[AES256_ROUND_KEYS_SIZE];  // the same in reverse, inner ones through InvMixColumns
    uint64_t encplanes[AES256_ROUNDS + 1][8];  // enckey as bit planes, for the computed path
    uint64_t decplanes[AES256_ROUNDS + 1][8];
} aes256_context;

void aes256_init(aes256_context *ctx, const uint8_t *key);
void aes256_done(aes256_context *ctx);
void aes256_encrypt_ecb(aes256_context *ctx, uint8_t *buf);
void aes256_decrypt_ecb(aes256_context *ctx, uint8_t *buf);
// count consecutive blocks; the computed path takes four at a time.
void aes256_encrypt_ecb_blocks(aes256_context *ctx, uint8_t *buf, uint32_t count);
void aes256_decrypt_ecb_blocks(aes256_context *ctx, uint8_t *buf, uint32_t count);

// Whether the CPU's AES instructions may be used (the default, where the CPU has them); the
// tests and benchmarks turn them off to exercise the computed path. Returns whether they are
// in use afterwards.
bool aes256_allow_hardware(bool allowed);

// The computed path's byte substitution (inverse = the decryption one) on count bytes, for the
// tests that hold the circuit against the S-box's definition.
void aes256_substitute_computed(uint8_t *bytes, uint32_t count, bool inverse);

#endif  // ULKA_AES256_H
