/*
 * Hands out message buffers from one fixed memory area and provides a byte ring over storage that
 * its caller supplies. The pool is attached to the current stack by kiv_init_buffer, and requests
 * are served under its mutex either from a whole block or from a sub-block of a split one. A
 * returned buffer is traced back to its block by address alone, so callers pass back exactly the
 * pointer they got. The ring functions are separate from the pool and take no lock, so callers
 * must serialize access to a ring.
 */
#include "kiv/internal/kiv_pool.h"

#include <cstring>
#include <new>

#include "kiv/internal/kiv_stack.h"

#define TAG "KIV_BUFFER:"

namespace {

// Null before kiv_init_buffer and after kiv_deinit_buffer. The acquire load pairs with the release
// store at the end of the setup, so a thread that sees the pointer also sees the filled block
// tables.
kiv_buffer_pool *CurrentPool() { return kiv_stack_current()->pool.load(std::memory_order_acquire); }

// Caller holds the pool mutex.
uint8_t *TakeSmall(kiv_buffer_pool *pool) {
    // Searches from the last block down while TakeLarge searches from the first up, which tends to
    // keep split blocks at one end and whole ones free at the other. A free block met on the way
    // is split before any lower, already split block is tried.
    for (int b = static_cast<int>(KIV_POOL_BLOCK_COUNT) - 1; b >= 0; --b) {
        kiv_pool_block &blk = pool->blocks[b];
        if (!blk.in_use) {
            // Splits the block. The other sub-blocks are already marked free, because a split
            // block becomes free only after its last sub-block has come back.
            blk.in_use = 1;
            blk.whole = 0;
            blk.sub[0].in_use = 1;
            return blk.sub[0].address;
        }
        // A block given out whole has no meaningful sub-block flags, so they must not be searched.
        if (blk.whole) {
            continue;
        }
        for (uint32_t s = 0; s < KIV_POOL_SUB_BLOCK_COUNT; ++s) {
            if (!blk.sub[s].in_use) {
                blk.sub[s].in_use = 1;
                return blk.sub[s].address;
            }
        }
    }
    return nullptr;
}

// The caller holds the pool mutex here too. Only a completely free block will do: one sub-block in
// use is enough to rule its block out.
uint8_t *TakeLarge(kiv_buffer_pool *pool) {
    for (uint32_t b = 0; b < KIV_POOL_BLOCK_COUNT; ++b) {
        kiv_pool_block &blk = pool->blocks[b];
        if (!blk.in_use) {
            blk.in_use = 1;
            blk.whole = 1;
            return blk.address;
        }
    }
    return nullptr;
}

}  // namespace

// Builds the pool completely before publishing it. Each failure frees what was obtained so far,
// and the stack then keeps the pool pointer it had.
int32_t kiv_init_buffer(void) {
    kiv_stack *stack = kiv_stack_current();
    void *rec = kiv_osal_malloc(sizeof(kiv_buffer_pool));
    if (rec == nullptr) {
        KIV_LOG_E(TAG, "virt pool struct malloc fail");
        return KIV_RET_FAILED;
    }
    // The allocator returns raw memory, and the atomic counters inside need constructing. For the
    // same reason the cleanup paths call the destructor by hand before freeing.
    kiv_buffer_pool *pool = new (rec) kiv_buffer_pool();
    pool->base = static_cast<uint8_t *>(kiv_osal_malloc(KIV_POOL_TOTAL_SIZE));
    if (pool->base == nullptr) {
        KIV_LOG_E(TAG, "virt pool buffer malloc fail");
        pool->~kiv_buffer_pool();
        kiv_osal_free(rec);
        return KIV_RET_FAILED;
    }
    memset(pool->base, 0, KIV_POOL_TOTAL_SIZE);
    if (kiv_osal_mutex_create(&pool->mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "virt pool mutex create fail");
        kiv_osal_free(pool->base);
        pool->~kiv_buffer_pool();
        kiv_osal_free(rec);
        return KIV_RET_FAILED;
    }
    pool->total_size = KIV_POOL_TOTAL_SIZE;
    // Must stay 0 as the code stands: the offset is added when a buffer goes out, but
    // kiv_put_buffer_to_pool compares the returned pointer directly with the block addresses.
    pool->address_offset = 0;
    pool->sub_block_size = KIV_POOL_SUB_BLOCK_SIZE;
    pool->block_size = KIV_POOL_BLOCK_SIZE;
    for (uint32_t b = 0; b < KIV_POOL_BLOCK_COUNT; ++b) {
        kiv_pool_block &blk = pool->blocks[b];
        blk.index = b;
        blk.in_use = 0;
        blk.whole = 1;
        blk.address = pool->base + b * KIV_POOL_BLOCK_SIZE;
        for (uint32_t s = 0; s < KIV_POOL_SUB_BLOCK_COUNT; ++s) {
            blk.sub[s].index = s;
            blk.sub[s].in_use = 0;
            // Sub-block 3 of block 2 thus starts at base + 2 * KIV_POOL_BLOCK_SIZE + 3 *
            // KIV_POOL_SUB_BLOCK_SIZE. These addresses never change afterwards, and returning a
            // buffer relies on that.
            blk.sub[s].address = blk.address + s * KIV_POOL_SUB_BLOCK_SIZE;
        }
    }
    pool->whole_in_use = 0;
    pool->sub_in_use = 0;
    // Has to come last, since other threads can use the pool as soon as the pointer is visible.
    stack->pool.store(pool, std::memory_order_release);
    return KIV_RET_SUCCESS;
}

// Buffers still handed out point into freed memory afterwards, so their users must have finished
// before this call.
int32_t kiv_deinit_buffer(void) {
    kiv_stack *stack = kiv_stack_current();
    // The exchange gives the pool to one caller only; a repeated call finds null and succeeds
    // without doing anything.
    kiv_buffer_pool *pool = stack->pool.exchange(nullptr, std::memory_order_acq_rel);
    if (pool == nullptr) {
        return KIV_RET_SUCCESS;
    }
    if (pool->mutex != 0) {
        kiv_osal_mutex_destroy(pool->mutex);
    }
    if (pool->base != nullptr) {
        kiv_osal_free(pool->base);
    }
    pool->~kiv_buffer_pool();
    kiv_osal_free(pool);
    return KIV_RET_SUCCESS;
}

uint8_t *kiv_get_buffer(uint16_t length, uint32_t selector) {
    if (length == 0) {
        return nullptr;
    }
    // Only the virtual pool is served here: a request for the physical one goes on with a null
    // pool and so ends as a failure with a null result.
    kiv_buffer_pool *pool = selector == KIV_POOL_SELECT_PHYS ? nullptr : CurrentPool();
    uint8_t *out = nullptr;
    if (kiv_get_buffer_from_pool(pool, length, &out) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "get buffer from pool fail");
        return nullptr;
    }
    return out;
}

// Writes *out only on success. A large request can fail while sub-blocks are still free, because
// it needs an entirely unused block.
int32_t kiv_get_buffer_from_pool(kiv_buffer_pool *pool, uint16_t length, uint8_t **out) {
    if (pool == nullptr || out == nullptr) {
        KIV_LOG_E(TAG, "invalid buffer param");
        return KIV_RET_PARAM_ERR;
    }
    if (length > KIV_POOL_BLOCK_SIZE) {
        KIV_LOG_E(TAG, "buffer size is too large");
        return KIV_RET_PARAM_ERR;
    }
    if (kiv_osal_mutex_lock(pool->mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "lock pool mutex fail");
        return KIV_RET_FAILED;
    }
    // A length of exactly KIV_POOL_SUB_BLOCK_SIZE still takes a sub-block; one byte more takes a
    // whole block.
    bool small = length <= KIV_POOL_SUB_BLOCK_SIZE;
    uint8_t *found = small ? TakeSmall(pool) : TakeLarge(pool);
    if (found != nullptr) {
        (small ? pool->sub_in_use : pool->whole_in_use).fetch_add(1);
    }
    if (kiv_osal_mutex_unlock(pool->mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "unlock pool mutex fail");
        return KIV_RET_FAILED;
    }
    if (found == nullptr) {
        KIV_LOG_E(TAG, "no enough memory");
        return KIV_RET_NO_MEMORY;
    }
    *out = found + pool->address_offset;
    return KIV_RET_SUCCESS;
}

int32_t kiv_get_pool_from_buffer(const uint8_t *buffer, kiv_buffer_pool **pool) {
    kiv_buffer_pool *p = CurrentPool();
    // The end is exclusive: base + total_size is the first address outside the pool. This checks
    // the range only, not whether a buffer starts at the address.
    if (p == nullptr || pool == nullptr || buffer < p->base || buffer >= p->base + p->total_size) {
        KIV_LOG_E(TAG, "invalid buffer address");
        return KIV_RET_FAILED;
    }
    *pool = p;
    return KIV_RET_SUCCESS;
}

// Finds the pool from the address, so the holder of a buffer need not remember where it came from
// or how long it was.
int32_t kiv_put_buffer(uint8_t *buffer) {
    if (buffer == nullptr) {
        KIV_LOG_E(TAG, "invalid buffer param");
        return KIV_RET_PARAM_ERR;
    }
    kiv_buffer_pool *pool = nullptr;
    if (kiv_get_pool_from_buffer(buffer, &pool) != KIV_RET_SUCCESS) {
        return KIV_RET_FAILED;
    }
    if (kiv_put_buffer_to_pool(pool, buffer) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "put buffer to pool fail");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_put_buffer_to_pool(kiv_buffer_pool *pool, uint8_t *buffer) {
    if (pool == nullptr || buffer == nullptr) {
        KIV_LOG_E(TAG, "invalid buffer param");
        return KIV_RET_PARAM_ERR;
    }
    if (kiv_osal_mutex_lock(pool->mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "lock pool mutex fail");
        return KIV_RET_FAILED;
    }
    int32_t result = KIV_RET_PARAM_ERR;
    // Unsigned arithmetic turns an address below base into a very large number, so the one
    // comparison with the block count refuses addresses on both sides of the pool.
    uintptr_t rel = reinterpret_cast<uintptr_t>(buffer) - reinterpret_cast<uintptr_t>(pool->base) -
                    pool->address_offset;
    uintptr_t b = rel / KIV_POOL_BLOCK_SIZE;
    if (b < KIV_POOL_BLOCK_COUNT) {
        kiv_pool_block &blk = pool->blocks[b];
        // A buffer goes back once, and only to where it was handed out from.
        if (!blk.in_use) {
        } else if (blk.whole) {
            // A pointer into the middle of a whole block is refused, so the block stays in use.
            if (buffer == blk.address) {
                blk.in_use = 0;
                pool->whole_in_use.fetch_sub(1);
                result = KIV_RET_SUCCESS;
            }
        } else {
            // An address two sub-blocks into the block gives s = 2 and equals sub[2].address. One
            // byte further also gives s = 2 but fails the address comparison, so a shifted pointer
            // frees nothing.
            uintptr_t s = static_cast<uintptr_t>(buffer - blk.address) / KIV_POOL_SUB_BLOCK_SIZE;
            if (s < KIV_POOL_SUB_BLOCK_COUNT && buffer == blk.sub[s].address && blk.sub[s].in_use) {
                blk.sub[s].in_use = 0;
                pool->sub_in_use.fetch_sub(1);
                result = KIV_RET_SUCCESS;
                bool any = false;
                for (const kiv_pool_sub_block &sub : blk.sub) {
                    any = any || sub.in_use;
                }
                // With its last sub-block back the block is free again and can serve either size;
                // until then it is closed to large requests.
                if (!any) {
                    blk.in_use = 0;
                    blk.whole = 1;
                }
            }
        }
    }
    if (result != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "put addr error: invalid buffer address");
    }
    if (kiv_osal_mutex_unlock(pool->mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "unlock pool mutex fail");
        return KIV_RET_FAILED;
    }
    return result;
}

// Reads the counters without the mutex, so the two numbers may belong to slightly different
// moments. Either pointer may be null, and without a pool both counts are 0.
void kiv_pool_get_in_use(uint32_t *whole, uint32_t *sub) {
    kiv_buffer_pool *pool = CurrentPool();
    if (whole != nullptr) {
        *whole = pool != nullptr ? pool->whole_in_use.load() : 0;
    }
    if (sub != nullptr) {
        *sub = pool != nullptr ? pool->sub_in_use.load() : 0;
    }
}

int32_t BremBuffer_CutBufferSizeToPowerOfTwo(uint32_t size, uint32_t *out) {
    if (out == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    uint32_t p = 1;
    // Finds the largest power of two not above size: for 100 p doubles up to 64 and stops because
    // 64 > 50. Sizes 0 and 1 both give 1. Comparing with size / 2 keeps p from overflowing at the
    // top of the range.
    while (p <= size / 2) {
        p <<= 1;
    }
    *out = p;
    return KIV_RET_SUCCESS;
}

// The ring uses the storage without owning it, so the storage must outlive the ring. Only the part
// up to a power of two is used, 64 of 100 bytes for instance, because positions are found by
// masking with size - 1.
int32_t kiv_ringbuffer_init(kiv_ringbuffer *ring, uint8_t *storage, uint32_t size) {
    if (ring == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    if (storage == nullptr) {
        KIV_LOG_E(TAG, "input pointer space is null.");
        return KIV_RET_PARAM_ERR;
    }
    uint32_t cut = 0;
    int32_t ret = BremBuffer_CutBufferSizeToPowerOfTwo(size, &cut);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "cut size for buffer error: %lld.", static_cast<long long>(ret));
        return KIV_RET_FAILED;
    }
    ring->buffer = storage;
    ring->size = cut;
    // Both indices run on without being reduced to the size. Equal indices mean an empty ring, and
    // their difference is the number of bytes held.
    ring->read_index = 0;
    ring->write_index = 0;
    return KIV_RET_SUCCESS;
}

// Only clears the record; releasing the storage is left to whoever supplied it.
int32_t kiv_ringbuffer_deinit(kiv_ringbuffer *ring) {
    if (ring == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    memset(ring, 0, sizeof(*ring));
    return KIV_RET_SUCCESS;
}

// With size 64, read index 10 and write index 50 this gives 24. Unsigned wraparound keeps it right
// when the write index has passed 2^32: read 0xFFFFFFFC and write 4 hold 8 bytes and leave 56.
int32_t kiv_ringbuffer_get_unused_size(const kiv_ringbuffer *ring, uint32_t *unused) {
    if (ring == nullptr || unused == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    *unused = ring->size + ring->read_index - ring->write_index;
    return KIV_RET_SUCCESS;
}

int32_t kiv_ringbuffer_put_to_back(kiv_ringbuffer *ring, const uint8_t *data, uint32_t length, uint32_t *put) {
    if (ring == nullptr || put == nullptr || (data == nullptr && length != 0)) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    uint32_t unused = 0;
    int32_t ret = kiv_ringbuffer_get_unused_size(ring, &unused);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "get unused size of buffer error: %lld.", static_cast<long long>(ret));
        return KIV_RET_FAILED;
    }
    // Data that doesn't fit is cut off at its end and is no error, so the caller must compare *put
    // with length.
    uint32_t n = length < unused ? length : unused;
    uint32_t pos = ring->write_index & (ring->size - 1);
    // With size 64 and write index 60, ten bytes go as 4 at the end and 6 at the start. Without a
    // wrap the second copy has length 0.
    uint32_t first = n < ring->size - pos ? n : ring->size - pos;
    memcpy(ring->buffer + pos, data, first);
    memcpy(ring->buffer, data + first, n - first);
    ring->write_index += n;
    *put = n;
    return KIV_RET_SUCCESS;
}

// Puts data ahead of what the ring already holds, in its own order, so the next read returns it
// first.
int32_t kiv_ringbuffer_put_to_front(kiv_ringbuffer *ring, const uint8_t *data, uint32_t length, uint32_t *put) {
    if (ring == nullptr || put == nullptr || (data == nullptr && length != 0)) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    uint32_t unused = 0;
    int32_t ret = kiv_ringbuffer_get_unused_size(ring, &unused);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "get unused size of buffer error: %lld.", static_cast<long long>(ret));
        return KIV_RET_FAILED;
    }
    uint32_t n = length < unused ? length : unused;
    // If space is short the last n bytes are kept, not the first, so that what is stored joins up
    // with the data already waiting.
    const uint8_t *src = data + (length - n);
    uint32_t pos = ring->read_index & (ring->size - 1);
    // The last bytes go directly below the read position, the ones before them at the end.
    uint32_t low = n < pos ? n : pos;
    memcpy(ring->buffer + pos - low, src + (n - low), low);
    memcpy(ring->buffer + ring->size - (n - low), src, n - low);
    // With size 64, read index 4 and n = 10, four bytes land at 0 to 3 and six at 58 to 63. The
    // index wraps to 0xFFFFFFFA, whose masked position is 58, the first byte stored.
    ring->read_index -= n;
    *put = n;
    return KIV_RET_SUCCESS;
}

// Removes the oldest bytes first. Asking for more than is held is no error: *taken tells how many
// came, 0 for an empty ring.
int32_t kiv_ringbuffer_get_from_front(kiv_ringbuffer *ring, uint8_t *dest, uint32_t length, uint32_t *taken) {
    if (ring == nullptr || taken == nullptr || (dest == nullptr && length != 0)) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    uint32_t held = ring->write_index - ring->read_index;
    uint32_t n = length < held ? length : held;
    uint32_t pos = ring->read_index & (ring->size - 1);
    // The mirror of the split in kiv_ringbuffer_put_to_back: from position 60 of 64, ten bytes are
    // read as 4 and then 6 from the start.
    uint32_t first = n < ring->size - pos ? n : ring->size - pos;
    memcpy(dest, ring->buffer + pos, first);
    memcpy(dest + first, ring->buffer, n - first);
    ring->read_index += n;
    *taken = n;
    return KIV_RET_SUCCESS;
}
