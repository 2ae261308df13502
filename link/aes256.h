// AES-256 on single 16-byte blocks (electronic code book), in place. The round keys are never
// stored: each block operation expands the schedule as it goes, so a context is three 32-byte
// areas and nothing is allocated.
#ifndef ULKA_AES256_H
#define ULKA_AES256_H

#include <cstdint>

#define AES256_KEY_SIZE 32
#define AES256_BLOCK_SIZE 16

typedef struct {
    uint8_t key[AES256_KEY_SIZE];     // working round-key area
    uint8_t enckey[AES256_KEY_SIZE];  // the key: first two round keys
    uint8_t deckey[AES256_KEY_SIZE];  // the key expanded to the last two round keys
} aes256_context;
static_assert(sizeof(aes256_context) == 3 * AES256_KEY_SIZE, "context is the three key areas only");

void aes256_init(aes256_context *ctx, const uint8_t *key);
void aes256_done(aes256_context *ctx);
void aes256_encrypt_ecb(aes256_context *ctx, uint8_t *buf);
void aes256_decrypt_ecb(aes256_context *ctx, uint8_t *buf);

#endif  // ULKA_AES256_H
