// MD5 message digest, incremental; the whole state lives in the caller's context.
#ifndef ULKA_MD5_H
#define ULKA_MD5_H

#include <cstdint>

#define ULKA_MD5_BLOCK_SIZE 64
#define ULKA_MD5_DIGEST_SIZE 16

typedef struct {
    uint8_t data[ULKA_MD5_BLOCK_SIZE];  // the block being filled
    uint32_t datalen;                   // bytes in data
    uint64_t bitlen;                    // message bits of the blocks already processed
    uint32_t state[4];                  // A, B, C, D
} MD5_CTX;

void UlkaMd5_Init(MD5_CTX *ctx);
void UlkaMd5_Update(MD5_CTX *ctx, const uint8_t *data, uint32_t len);
// The context must be initialised again before it is reused.
void UlkaMd5_Final(MD5_CTX *ctx, uint8_t digest[ULKA_MD5_DIGEST_SIZE]);
void UlkaMd5_Transform(MD5_CTX *ctx, const uint8_t data[ULKA_MD5_BLOCK_SIZE]);

#endif  // ULKA_MD5_H
