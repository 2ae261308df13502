/*
 * Checks where the buffer pool places its buffers and what it refuses, then checks the ring buffer
 * on its own. The pool tests compare returned addresses with the pool's base, so they pin the
 * exact layout: 180 blocks of 57344 bytes, each able to split into 14 sub-blocks of 4096. The
 * fixture builds a fresh pool for each test and drops it afterwards. The ring tests need no pool,
 * since each ring works on storage that the test itself owns.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_env.h"

using namespace kiv_test;

namespace {

class KivPool : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHost();
        ASSERT_EQ(kiv_init_buffer(), KIV_RET_SUCCESS);
        // The pool belongs to the current stack and exists only after kiv_init_buffer, so its base
        // is read here and not earlier.
        base = kiv_stack_current()->pool.load()->base;
    }
    void TearDown() override { kiv_deinit_buffer(); }
    // Adds whole blocks and sub-blocks into one figure. A split block does not count as a whole
    // one: one large and two small buffers give 3.
    static uint32_t InUse() {
        uint32_t whole = 0, sub = 0;
        kiv_pool_get_in_use(&whole, &sub);
        return whole + sub;
    }
    uint8_t *base = nullptr;
};

}  // namespace

// Up to 4096 bytes comes from a split block, starting with the last one, number 179. One byte more
// needs a whole block, and those are taken from number 0 upwards, so the two kinds meet only when
// the pool runs low.
TEST_F(KivPool, SmallBuffersFromTheTopLargeFromTheBottom) {
    EXPECT_EQ(kiv_get_buffer(24, 0), base + 179 * 57344);
    EXPECT_EQ(kiv_get_buffer(24, 0), base + 179 * 57344 + 4096);
    EXPECT_EQ(kiv_get_buffer(4097, 0), base);
    EXPECT_EQ(kiv_get_buffer(57344, 0), base + 57344);
}

// 14 * 4096 = 57344, so fourteen small buffers fill block 179 exactly and the fifteenth has to
// split block 178.
TEST_F(KivPool, FifteenthSmallBufferComesFromTheNextBlock) {
    std::vector<uint8_t *> got;
    for (int i = 0; i < 15; ++i) got.push_back(kiv_get_buffer(4096, 0));
    for (int i = 0; i < 14; ++i) EXPECT_EQ(got[i], base + 179 * 57344 + i * 4096) << i;
    EXPECT_EQ(got[14], base + 178 * 57344);
}

TEST_F(KivPool, TheHundredAndEightyFirstLargeBufferIsRefused) {
    for (int i = 0; i < 180; ++i) ASSERT_NE(kiv_get_buffer(57344, 0), nullptr) << i;
    // Clearing the log here makes the counts below cover the one refused request only.
    ClearLog();
    EXPECT_EQ(kiv_get_buffer(57344, 0), nullptr);
    EXPECT_EQ(CountLog("KIV_BUFFER:no enough memory"), 1);
    EXPECT_EQ(CountLog("KIV_BUFFER:get buffer from pool fail"), 1);
}

TEST_F(KivPool, OneSmallBufferLeavesRoomFor179Large) {
    uint8_t *small = kiv_get_buffer(24, 0);
    ASSERT_NE(small, nullptr);
    int large = 0;
    std::vector<uint8_t *> held;
    // The loop ends on the first null. The single small buffer keeps its entire block from large
    // requests, so 180 - 1 = 179 succeed.
    while (uint8_t *b = kiv_get_buffer(5000, 0)) {
        held.push_back(b);
        ++large;
    }
    EXPECT_EQ(large, 179);
    // Its last sub-block back: the block is whole again and a large request takes it.
    EXPECT_EQ(kiv_put_buffer(small), KIV_RET_SUCCESS);
    // Blocks 0 to 178 are still held, so the only address this can return is that of the rejoined
    // block 179.
    EXPECT_EQ(kiv_get_buffer(5000, 0), base + 179 * 57344);
}

// Length 0 is refused without a log line, while 57345, one byte more than a block, is refused with
// one. The last check shows that a refused request leaves nothing marked as in use.
TEST_F(KivPool, RefusedLengthsAndPools) {
    ClearLog();
    EXPECT_EQ(kiv_get_buffer(0, 0), nullptr);
    EXPECT_EQ(CountLog("KIV_BUFFER:"), 0);
    EXPECT_EQ(kiv_get_buffer(57345, 0), nullptr);
    EXPECT_EQ(CountLog("buffer size is too large"), 1);
    EXPECT_EQ(kiv_get_buffer(24, KIV_POOL_SELECT_PHYS), nullptr);
    EXPECT_EQ(InUse(), 0u);
}

TEST_F(KivPool, OnlyHandedOutAddressesGoBackAndOnlyOnce) {
    uint8_t *large = kiv_get_buffer(5000, 0);
    uint8_t *small = kiv_get_buffer(24, 0);
    uint8_t *small2 = kiv_get_buffer(24, 0);
    ASSERT_EQ(large, base);
    ASSERT_EQ(InUse(), 3u);
    ClearLog();
    // Each address here must be refused while three buffers are out: a whole block at base and the
    // first two sub-blocks of block 179.
    struct Case {
        const char *name;
        uint8_t *address;
        int32_t result;
    };
    uint8_t outside = 0;
    const Case cases[] = {
        {"inside a whole block", base + 100, KIV_RET_PARAM_ERR},
        {"inside a sub-block", small + 100, KIV_RET_PARAM_ERR},
        {"free sub-block of a split block", small2 + 4096, KIV_RET_PARAM_ERR},
        {"free whole block", base + 57344, KIV_RET_PARAM_ERR},
        {"outside the pool", &outside, KIV_RET_FAILED},
        {"past the end", base + KIV_POOL_TOTAL_SIZE, KIV_RET_FAILED},
        {"null", nullptr, KIV_RET_PARAM_ERR},
    };
    for (const Case &c : cases) {
        int32_t r = kiv_put_buffer(c.address);
        // Where KIV_RET_PARAM_ERR is listed, KIV_RET_FAILED passes as well. The two addresses
        // outside the pool must give exactly KIV_RET_FAILED.
        EXPECT_TRUE(r == c.result || (c.result == KIV_RET_PARAM_ERR && r == KIV_RET_FAILED)) << c.name << " " << r;
        EXPECT_NE(r, KIV_RET_SUCCESS) << c.name;
    }
    EXPECT_GE(CountLog("put addr error: invalid buffer address"), 4);
    // A refused return must not disturb the bookkeeping, so the same three buffers still count as
    // out.
    EXPECT_EQ(InUse(), 3u);
    EXPECT_EQ(kiv_put_buffer(large), KIV_RET_SUCCESS);
    EXPECT_EQ(kiv_put_buffer(small), KIV_RET_SUCCESS);
    // Twice is refused, and the flags stay right for the buffer still out.
    EXPECT_NE(kiv_put_buffer(large), KIV_RET_SUCCESS);
    EXPECT_NE(kiv_put_buffer(small), KIV_RET_SUCCESS);
    EXPECT_EQ(InUse(), 1u);
    EXPECT_EQ(kiv_put_buffer(small2), KIV_RET_SUCCESS);
    EXPECT_EQ(InUse(), 0u);
    // With everything returned, block 0 is again the first choice for a large request.
    EXPECT_EQ(kiv_get_buffer(5000, 0), base);
}

TEST(KivRing, PutAndGetFromBothEnds) {
    RegisterHost();
    std::vector<uint8_t> storage(1048576);
    kiv_ringbuffer ring;
    ASSERT_EQ(kiv_ringbuffer_init(&ring, storage.data(), storage.size()), KIV_RET_SUCCESS);
    uint32_t unused = 0;
    ASSERT_EQ(kiv_ringbuffer_get_unused_size(&ring, &unused), KIV_RET_SUCCESS);
    // An empty ring offers its full size, with no byte set aside to tell full from empty.
    EXPECT_EQ(unused, 1048576u);
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint8_t four[4] = {10, 11, 12, 13};
    uint32_t n = 0;
    ASSERT_EQ(kiv_ringbuffer_put_to_back(&ring, ten, 10, &n), KIV_RET_SUCCESS);
    EXPECT_EQ(n, 10u);
    // The front put lands before the ten bytes already stored and keeps its own order, so reading
    // starts with 10, 11, 12, 13 and goes on with 0.
    ASSERT_EQ(kiv_ringbuffer_put_to_front(&ring, four, 4, &n), KIV_RET_SUCCESS);
    EXPECT_EQ(n, 4u);
    uint8_t out[14] = {};
    ASSERT_EQ(kiv_ringbuffer_get_from_front(&ring, out, 14, &n), KIV_RET_SUCCESS);
    ASSERT_EQ(n, 14u);
    const uint8_t expected[14] = {10, 11, 12, 13, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(memcmp(out, expected, 14), 0);
}

TEST(KivRing, ShortRoomTakesWhatFitsFromTheRightEnd) {
    RegisterHost();
    std::vector<uint8_t> storage(32);
    uint8_t data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i);
    // Both passes leave 32 - 20 = 12 free bytes and offer 20. The put still succeeds and reports
    // 12, so callers must look at the count and not only at the result.
    for (int front = 0; front < 2; ++front) {
        kiv_ringbuffer ring;
        ASSERT_EQ(kiv_ringbuffer_init(&ring, storage.data(), 32), KIV_RET_SUCCESS);
        uint8_t fill[20] = {};
        uint32_t n = 0;
        ASSERT_EQ(kiv_ringbuffer_put_to_back(&ring, fill, 20, &n), KIV_RET_SUCCESS);  // 12 left
        ASSERT_EQ(front ? kiv_ringbuffer_put_to_front(&ring, data, 20, &n)
                        : kiv_ringbuffer_put_to_back(&ring, data, 20, &n),
                  KIV_RET_SUCCESS);
        EXPECT_EQ(n, 12u);
        uint8_t out[32];
        ASSERT_EQ(kiv_ringbuffer_get_from_front(&ring, out, 32, &n), KIV_RET_SUCCESS);
        ASSERT_EQ(n, 32u);
        // After a front put the new bytes are the first 12 read; after a back put they follow the
        // 20 fill bytes.
        const uint8_t *part = front ? out : out + 20;
        const uint8_t *want = front ? data + 8 : data;  // the last 12 to the front, the first 12 to the back
        EXPECT_EQ(memcmp(part, want, 12), 0) << front;
    }
}

TEST(KivRing, WrapsAcrossTheEndAndTheIndexRange) {
    RegisterHost();
    std::vector<uint8_t> storage(16);
    kiv_ringbuffer ring;
    ASSERT_EQ(kiv_ringbuffer_init(&ring, storage.data(), 16), KIV_RET_SUCCESS);
    // Equal indexes mean an empty ring, whatever their value. 0xFFFFFFF8 modulo 16 is 8, so 12
    // bytes fill the last 8 of the storage and the first 4, while the write index passes zero and
    // ends at 4.
    ring.read_index = ring.write_index = 0xFFFFFFF8u;  // 8 bytes before the indexes wrap
    uint8_t data[12];
    for (int i = 0; i < 12; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    uint32_t n = 0;
    ASSERT_EQ(kiv_ringbuffer_put_to_back(&ring, data, 12, &n), KIV_RET_SUCCESS);
    uint32_t unused = 0;
    kiv_ringbuffer_get_unused_size(&ring, &unused);
    EXPECT_EQ(unused, 4u);
    uint8_t out[12];
    ASSERT_EQ(kiv_ringbuffer_get_from_front(&ring, out, 12, &n), KIV_RET_SUCCESS);
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(memcmp(out, data, 12), 0);
}

TEST(KivRing, CutToPowerOfTwo) {
    RegisterHost();
    // Pairs of input and expected output. The result is the largest power of two not above the
    // input, as in 4095 to 2048, except that 0 gives 1.
    const uint32_t cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4095, 2048}, {4096, 4096}, {1048576, 1048576},
                                 {0x7FFFFFFF, 0x40000000}};
    for (const auto &c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(BremBuffer_CutBufferSizeToPowerOfTwo(c[0], &out), KIV_RET_SUCCESS);
        EXPECT_EQ(out, c[1]) << c[0];
    }
    EXPECT_EQ(BremBuffer_CutBufferSizeToPowerOfTwo(5, nullptr), KIV_RET_PARAM_ERR);
}
