// The stack's buffer pool (180 blocks of 57,344 bytes, each handed out whole or as 14
// sub-blocks of 4,096) and the byte ring buffer that the flow controller queues in.
#ifndef KIV_POOL_H
#define KIV_POOL_H

#include <atomic>
#include <cstdint>

#include "kiv/kiv_sys.h"

#define KIV_POOL_BLOCK_COUNT 180u
#define KIV_POOL_BLOCK_SIZE 57344u
#define KIV_POOL_SUB_BLOCK_SIZE 4096u
#define KIV_POOL_SUB_BLOCK_COUNT 14u
#define KIV_POOL_TOTAL_SIZE (KIV_POOL_BLOCK_COUNT * KIV_POOL_BLOCK_SIZE)
static_assert(KIV_POOL_TOTAL_SIZE == 10321920u, "pool size");
static_assert(KIV_POOL_SUB_BLOCK_SIZE * KIV_POOL_SUB_BLOCK_COUNT == KIV_POOL_BLOCK_SIZE, "sub-blocks fill a block");

typedef struct {
    uint32_t index;
    uint8_t in_use;
    uint8_t *address;
} kiv_pool_sub_block;

typedef struct {
    uint32_t index;
    uint8_t in_use;  // whole, or any of its sub-blocks
    uint8_t whole;   // 1 while not split
    uint8_t *address;
    kiv_pool_sub_block sub[KIV_POOL_SUB_BLOCK_COUNT];
} kiv_pool_block;

typedef struct {
    uint8_t *base;
    uint32_t total_size;
    uint32_t address_offset;
    uint32_t sub_block_size;
    uint32_t block_size;
    kiv_mutex_t mutex;  // guards the in-use flags and the counts
    kiv_pool_block blocks[KIV_POOL_BLOCK_COUNT];
    // Buffers handed out and not given back, by kind; tests check they return to baseline.
    std::atomic<uint32_t> whole_in_use;
    std::atomic<uint32_t> sub_in_use;
} kiv_buffer_pool;

// Selector of kiv_get_buffer that names the pool that is never built.
#define KIV_POOL_SELECT_PHYS 1u

int32_t kiv_init_buffer(void);
int32_t kiv_deinit_buffer(void);
// Null for length 0, a length above a block, an exhausted pool or selector 1.
uint8_t *kiv_get_buffer(uint16_t length, uint32_t selector);
int32_t kiv_get_buffer_from_pool(kiv_buffer_pool *pool, uint16_t length, uint8_t **out);
// Only the exact address handed out, and only once: anything else is refused.
int32_t kiv_put_buffer(uint8_t *buffer);
int32_t kiv_get_pool_from_buffer(const uint8_t *buffer, kiv_buffer_pool **pool);
int32_t kiv_put_buffer_to_pool(kiv_buffer_pool *pool, uint8_t *buffer);
// Buffers of each kind in use now; 0 and 0 without a pool.
void kiv_pool_get_in_use(uint32_t *whole, uint32_t *sub);

// No lock: its owner serialises every call. Indexes run freely and wrap at 2^32.
typedef struct {
    uint8_t *buffer;
    uint32_t size;  // a power of two
    uint32_t read_index;
    uint32_t write_index;
} kiv_ringbuffer;

int32_t kiv_ringbuffer_init(kiv_ringbuffer *ring, uint8_t *storage, uint32_t size);
int32_t kiv_ringbuffer_deinit(kiv_ringbuffer *ring);
int32_t kiv_ringbuffer_put_to_back(kiv_ringbuffer *ring, const uint8_t *data, uint32_t length, uint32_t *put);
// The last bytes of data are placed just before the read position, so a get takes them first.
int32_t kiv_ringbuffer_put_to_front(kiv_ringbuffer *ring, const uint8_t *data, uint32_t length, uint32_t *put);
int32_t kiv_ringbuffer_get_from_front(kiv_ringbuffer *ring, uint8_t *dest, uint32_t length, uint32_t *taken);
int32_t kiv_ringbuffer_get_unused_size(const kiv_ringbuffer *ring, uint32_t *unused);
// The largest power of two not above size; 1 for 0.
int32_t BremBuffer_CutBufferSizeToPowerOfTwo(uint32_t size, uint32_t *out);

#endif  // KIV_POOL_H
