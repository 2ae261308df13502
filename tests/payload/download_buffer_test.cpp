/*
 * Checks the three stores a download rests on: a queue of indexed blocks, a tracker of missing
 * sequence numbers and a file written through a mapping. The queue takes blocks in a window that
 * slides as blocks are dequeued, and hands over the memory of what it returns. The tracker is
 * checked through the runs it still lacks, step by step. The file tests read the result back from
 * disk after the mapping is closed, and check that a refused path leaves what was there untouched.
 */
#include "payload/internal/download_buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace KRO::ULKA;

namespace {

// mkdtemp fills in the template in place and returns a pointer into it, so the name is copied into
// the string before the array goes. EXPECT is used because ASSERT needs a function that returns
// void.
std::string scratchDir() {
    char tmpl[] = "/tmp/ulka-dl-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "/tmp";
}

const uint8_t kBlock[4] = {1, 2, 3, 4};

TEST(DownloadBufferQueue, WindowEdges) {
    DownloadBufferQueue q;
    ASSERT_TRUE(q.InitBufferQueue(5000, 0));
    // The rows run in order on one queue and depend on each other: index 7 is first free, then
    // taken, then replaced.
    struct Case {
        int index;
        bool replace;
        DownloadBufferQueue::InsertRetType expected;
    } cases[] = {
        {4999, false, DownloadBufferQueue::INSERT_SUCCESS_FULL},
        {5000, false, DownloadBufferQueue::INSERT_FAIL_OUT_OF_RANGE},
        {-1, false, DownloadBufferQueue::INSERT_FAIL_OUT_OF_RANGE},
        {7, false, DownloadBufferQueue::INSERT_SUCCESS},
        {7, false, DownloadBufferQueue::INSERT_FAIL_MEMORY_USED},
        {7, true, DownloadBufferQueue::INSERT_SUCCESS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(q.InsertBlock(kBlock, sizeof kBlock, c.index, c.replace), c.expected) << c.index;
    }
    // Index 3 is free and in range, so the refusal can come from the zero length alone.
    EXPECT_EQ(q.InsertBlock(kBlock, 0, 3, false), DownloadBufferQueue::INSERT_FAIL_INVALID_PARAM);
    // The highest index stays at 4999, so the refused 5000 left no trace in it.
    EXPECT_EQ(q.GetBufMaxSeq(), 4999);
    q.Clear();
}

TEST(DownloadBufferQueue, ReplacedBlockIsTheNewOne) {
    DownloadBufferQueue q;
    ASSERT_TRUE(q.InitBufferQueue(8, 0));
    // Length and bytes both differ from kBlock, so a leftover of the old block would show in
    // either check.
    const uint8_t other[2] = {9, 9};
    ASSERT_EQ(q.InsertBlock(kBlock, sizeof kBlock, 0, false), DownloadBufferQueue::INSERT_SUCCESS);
    ASSERT_EQ(q.InsertBlock(other, sizeof other, 0, true), DownloadBufferQueue::INSERT_SUCCESS);
    KRODataPointer b = q.DequeueBuffer();
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.length, 2);
    EXPECT_EQ(std::memcmp(b.data, other, 2), 0);
    // A dequeued block belongs to the caller, who releases it with free.
    std::free(b.data);
}

TEST(DownloadBufferQueue, DequeueAllStopsAtTheFirstGap) {
    DownloadBufferQueue q;
    ASSERT_TRUE(q.InitBufferQueue(5000, 0));
    for (int i : {0, 1, 3}) ASSERT_EQ(q.InsertBlock(kBlock, sizeof kBlock, i, false), DownloadBufferQueue::INSERT_SUCCESS);
    std::list<KRODataPointer> blocks = q.DequeueAllBuffer();
    EXPECT_EQ(blocks.size(), 2u);
    for (KRODataPointer &b : blocks) std::free(b.data);
    // The confirmed number is the last index handed out, here 1; block 3 stays queued behind the
    // gap at 2.
    EXPECT_EQ(q.GetConfirmSeq(), 1);
    EXPECT_TRUE(q.FindBlockByIndex(3));
    EXPECT_FALSE(q.FindBlockByIndex(2));
    // The window moved on: 5001 fits now, 5002 does not.
    EXPECT_EQ(q.InsertBlock(kBlock, sizeof kBlock, 5001, false), DownloadBufferQueue::INSERT_SUCCESS_FULL);
    // With 0 and 1 gone, the 5000 slots cover indexes 2 to 5001.
    EXPECT_EQ(q.InsertBlock(kBlock, sizeof kBlock, 5002, false), DownloadBufferQueue::INSERT_FAIL_OUT_OF_RANGE);
}

// Flattens the missing runs to pairs of first number and count, in the tracker's own order, so the
// tests check that order too.
std::vector<std::pair<uint32_t, uint32_t>> ranges(CommonDataRangeHandler &t) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Range &r : t.GetNoAckRanges()) out.emplace_back(r.seq_num, r.length);
    return out;
}

TEST(CommonDataRangeHandler, TracksMissingRuns) {
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    // One arrival, the runs missing after it, and one more than the highest number seen. After 0
    // and 3 that last value is 4, although 1 and 2 are still missing.
    struct Step {
        uint32_t seq;
        R after;
        uint32_t next;
    };
    // In the split case, 20 after 9 leaves the run {10, 10}, which is 10 to 19. Taking 15 out of
    // it gives {16, 4} and {10, 5}, with the higher piece in front. Taking 19 and then 10 trims
    // one end of a run without a new split.
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"in order", {{0, {}, 1}, {1, {}, 2}, {2, {}, 3}}},
        {"gap filled", {{0, {}, 1}, {3, {{1, 2}}, 4}, {1, {{2, 1}}, 4}, {2, {}, 4}}},
        {"split puts the higher part first",
         {{9, {{0, 9}}, 10}, {20, {{0, 9}, {10, 10}}, 21}, {0, {{1, 8}, {10, 10}}, 21},
          {15, {{1, 8}, {16, 4}, {10, 5}}, 21}, {19, {{1, 8}, {16, 3}, {10, 5}}, 21},
          {10, {{1, 8}, {16, 3}, {11, 4}}, 21}}},
        {"repeat changes nothing", {{0, {}, 1}, {0, {}, 1}}},
    };
    for (const Case &c : cases) {
        CommonDataRangeHandler t;
        for (const Step &s : c.steps) {
            t.AddSeqIndex(s.seq, 0, 0xFFFFFFFF);
            EXPECT_EQ(ranges(t), s.after) << c.name << " at " << s.seq;
            EXPECT_EQ(t.GetLastNotReceiveSeq(), s.next) << c.name << " at " << s.seq;
        }
    }
}

TEST(CommonDataRangeHandler, ListWindowLimit) {
    CommonDataRangeHandler t;
    t.AddSeqIndex(4999, 0xFFFFFFFF, 5000);
    EXPECT_EQ(t.GetLastNotReceiveSeq(), 5000u);
    // Number 5000 falls outside the limit of 5000 and is ignored: the next number and the missing
    // run 0 to 4998 stay as 4999 left them.
    t.AddSeqIndex(5000, 0xFFFFFFFF, 5000);
    EXPECT_EQ(t.GetLastNotReceiveSeq(), 5000u);
    EXPECT_EQ(ranges(t), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 4999}}));
}

TEST(CommonDataRangeHandler, IsReceivedKnowsRepeats) {
    CommonDataRangeHandler t;
    for (uint32_t s : {0u, 1u, 4u}) t.AddSeqIndex(s, 0, 0xFFFFFFFF);
    EXPECT_TRUE(t.IsReceived(0));
    EXPECT_TRUE(t.IsReceived(4));
    EXPECT_FALSE(t.IsReceived(2));
    // Number 5 lies above the highest arrival, so no missing run holds it, yet it must not count
    // as received.
    EXPECT_FALSE(t.IsReceived(5));
    t.DeInit();
    EXPECT_FALSE(t.IsReceived(0));
    EXPECT_EQ(t.GetLastNotReceiveSeq(), 0u);
}

TEST(MmapFileBuffer, WritesInsideTheMappingOnly) {
    const std::string dir = scratchDir();
    const std::string path = dir + "/out.bin";
    MmapFileBuffer f;
    ASSERT_TRUE(f.init(path, 1000));
    std::vector<uint8_t> bytes(100, 0xAB);
    // 950 + 100 ends at 1050, past the 1000 mapped bytes, so the block is refused; at 900 it ends
    // exactly on the edge.
    EXPECT_FALSE(f.InsertBlock(bytes.data(), 100, 950));
    EXPECT_TRUE(f.InsertBlock(bytes.data(), 100, 900));
    EXPECT_FALSE(f.InsertBlock(bytes.data(), 0, 0));
    EXPECT_TRUE(f.deInit());
    std::ifstream in(path, std::ios::binary);
    std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), 1000u);
    // Byte 899 lies just below the block and was not written, so it reads as zero in a file that
    // has its full size from the start.
    EXPECT_EQ(static_cast<uint8_t>(got[899]), 0);
    EXPECT_EQ(static_cast<uint8_t>(got[900]), 0xAB);
    EXPECT_EQ(static_cast<uint8_t>(got[999]), 0xAB);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(MmapFileBuffer, RefusesMissingDirectoriesExistingFilesAndLinks) {
    const std::string dir = scratchDir();
    MmapFileBuffer f;
    EXPECT_FALSE(f.init(dir + "/no/such/dir/file", 10));
    const uint8_t b = 1;
    // After a failed init there is no mapping, and an insert has to report that.
    EXPECT_FALSE(f.InsertBlock(&b, 1, 0));

    const std::string existing = dir + "/existing";
    { std::ofstream(existing) << "keep"; }
    EXPECT_FALSE(f.init(existing, 10));
    struct stat st{};
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);

    const std::string victim = dir + "/victim";
    { std::ofstream(victim) << "mine"; }
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_FALSE(f.init(link, 10));
    // stat follows the link, so this measures the target: its four bytes must not have become ten.
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    f.deInit();
    for (const std::string &p : {existing, victim, link}) unlink(p.c_str());
    rmdir(dir.c_str());
}

}  // namespace
