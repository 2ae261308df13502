/*
 * Builds camera file lists byte by byte and checks what the parser makes of them. Entries are
 * packed into messages, the messages are copied into heap blocks as the download queue would hand
 * them over, and the parsed package comes back by value. The tests vary the name rule, the entry
 * type, the attribute word and the places where a message is cut. The last test checks the helper
 * that walks through a chunk in bounded steps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "payload/internal/file_mgr_impl.h"

using namespace KRO::ULKA;

namespace {

using Bytes = std::vector<uint8_t>;

// Shifting writes the low byte first on whatever host runs the test: 1000 becomes E8 03 00 00.
void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Packs a DOS timestamp: two-second steps in bits 0 to 4, minutes from bit 5, hours from 11, day
// from 16, month from 21 and years since 1980 from 25. The fields are not checked, so a step count
// of 31 stands for 62 seconds.
uint32_t dos(int y, int mo, int d, int h, int mi, int s2) {
    return static_cast<uint32_t>(s2) | mi << 5 | h << 11 | d << 16 | mo << 21 | static_cast<uint32_t>(y - 1980) << 25;
}

// An entry is 18 bytes plus its extension: four 32-bit words, the type and the extension's length.
// That length is one byte, so an extension must stay below 256 bytes.
Bytes entry(uint32_t time, uint32_t size, uint32_t index, uint32_t attribute, uint8_t type, Bytes ext = {}) {
    Bytes e;
    put32(e, time);
    put32(e, size);
    put32(e, index);
    put32(e, attribute);
    e.push_back(type);
    e.push_back(static_cast<uint8_t>(ext.size()));
    e.insert(e.end(), ext.begin(), ext.end());
    return e;
}

// A message has a 10-byte header with the sequence number at offset 6. The first message of a list
// also carries the entry count and the size of the entries, reckoned at 18 bytes each and so
// without extensions.
Bytes message(uint32_t seq, const Bytes &body, bool withListHeader, uint32_t amount = 1) {
    Bytes m = {0x4A, 0x01, 0, 0, 0xE7, 0x03};
    put32(m, seq);
    if (withListHeader) {
        put32(m, amount);
        put32(m, amount * 18);
    }
    m.insert(m.end(), body.begin(), body.end());
    // The length covers the header too, so it can be filled in only once the body is appended. One
    // plain entry with a list header gives 10 + 8 + 18 = 36.
    m[2] = static_cast<uint8_t>(m.size());
    m[3] = static_cast<uint8_t>(m.size() >> 8);
    return m;
}

std::list<KRODataPointer> blocks(const std::vector<Bytes> &messages) {
    std::list<KRODataPointer> out;
    for (const Bytes &m : messages) {
        // malloc matches the free in parse, which releases the blocks.
        void *copy = std::malloc(m.size());
        std::memcpy(copy, m.data(), m.size());
        out.push_back({copy, static_cast<int>(m.size())});
    }
    return out;
}


FilePackage parse(FileMgrImpl::FileNameRule rule, const std::vector<Bytes> &messages) {
    FileMgrImpl mgr(nullptr);
    mgr.setNameRule(rule);
    std::list<KRODataPointer> list = blocks(messages);
    FilePackage p = mgr.parseFileList(list);
    // The parser leaves the blocks to its caller. They are freed before the package is looked at,
    // so the package must hold its own copies of names and values.
    for (KRODataPointer &b : list) std::free(b.data);
    return p;
}

const uint32_t k20210304 = dos(2021, 3, 4, 5, 6, 4);  // 4 two-second steps: 08 s

TEST(FileListParser, OneJpegEntry) {
    const FilePackage p = parse(FileMgrImpl::ORIGIN_RULE, {message(0, entry(k20210304, 1000, 123, 0, 0), true)});
    EXPECT_EQ(p.type, FileType::MEDIA);
    ASSERT_EQ(p.media.size(), 1u);
    const MediaFile &f = p.media[0];
    EXPECT_TRUE(f.valid);
    EXPECT_EQ(f.fileIndex, 123);
    EXPECT_EQ(f.fileSize, 1000);
    EXPECT_EQ(f.fileType, MediaFileType::JPEG);
    EXPECT_EQ(f.date.year, 2021);
    EXPECT_EQ(f.date.month, 3);
    EXPECT_EQ(f.date.day, 4);
    EXPECT_EQ(f.date.hour, 5);
    EXPECT_EQ(f.date.minute, 6);
    EXPECT_EQ(f.date.second, 8);
    EXPECT_EQ(f.fileName, "KRO_123.jpg");
}

TEST(FileListParser, NamesAndListingByRule) {
    // Under the R11 rule the index gives number and camera: 0x1232 splits into 0x123, which is
    // 291, and a final 2 for ZOOM; 0x0011 gives 1 and THRM. An unknown camera or extension drops
    // the entry there, while the origin rule still lists the unknown extension. The last row shows
    // that 62 seconds are printed as they stand.
    struct Case {
        FileMgrImpl::FileNameRule rule;
        uint32_t index;
        uint8_t type;
        uint32_t size;
        uint32_t time;
        const char *name;  // null: not listed
    } cases[] = {
        {FileMgrImpl::R11_RULE, 0x1232, 0, 1000, k20210304, "KRO_20210304050608_0291_ZOOM.jpg"},
        {FileMgrImpl::R11_RULE, 0x1230, 0, 1000, k20210304, nullptr},   // camera type "???"
        {FileMgrImpl::R11_RULE, 0x1232, 4, 1000, k20210304, nullptr},   // PANORAMA: ".???"
        {FileMgrImpl::ORIGIN_RULE, 77, 4, 1000, k20210304, "KRO_77.???"},
        {FileMgrImpl::ORIGIN_RULE, 100000, 3, 1000, k20210304, "KRO_100.mp4"},
        {FileMgrImpl::UNKNOWN_RULE, 5, 1, 10, k20210304, "KRO_5.dng"},
        {FileMgrImpl::ORIGIN_RULE, 5, 2, 0, k20210304, nullptr},         // size 0
        {FileMgrImpl::R11_RULE, 0x0011, 2, 10, dos(2020, 1, 2, 3, 4, 31), "KRO_20200102030462_0001_THRM.mov"},
    };
    for (const Case &c : cases) {
        const FilePackage p = parse(c.rule, {message(0, entry(c.time, c.size, c.index, 0, c.type), true)});
        if (c.name == nullptr) {
            EXPECT_TRUE(p.media.empty()) << c.index;
        } else {
            ASSERT_EQ(p.media.size(), 1u) << c.name;
            EXPECT_EQ(p.media[0].fileName, c.name);
        }
    }
}

TEST(FileListParser, AttributesByType) {
    // A video's attribute word holds the resolution from bit 24, the orientation in bits 22 and
    // 23, the frame rate from bit 16 and the duration in the low 16 bits, here 95.
    const uint32_t video = 0x10u << 24 | 2u << 22 | 6u << 16 | 95u;
    // A photo uses the top byte for its ratio. The 22 low bits are all set to show that they do
    // not turn into a duration.
    const uint32_t photo = 1u << 24 | 3u << 22 | 0x3FFFFF;
    const FilePackage p = parse(FileMgrImpl::ORIGIN_RULE,
                                {message(0, [&] {
                                     Bytes b = entry(k20210304, 5, 1, video, 3);
                                     Bytes j = entry(k20210304, 5, 2, photo, 0);
                                     // Type 10 carries the same word as the video, but the results
                                     // must keep their defaults.
                                     Bytes other = entry(k20210304, 5, 3, video, 10);
                                     b.insert(b.end(), j.begin(), j.end());
                                     b.insert(b.end(), other.begin(), other.end());
                                     return b;
                                 }(), true, 3)});
    ASSERT_EQ(p.media.size(), 3u);
    EXPECT_EQ(p.media[0].duration, 95);
    EXPECT_EQ(p.media[0].frameRate, VideoFrameRate::RATE_60FPS);
    EXPECT_EQ(p.media[0].orientation, CameraOrientation::CW180);
    EXPECT_EQ(p.media[0].resolution, VideoResolution::RESOLUTION_3840X2160P);
    EXPECT_EQ(p.media[1].orientation, CameraOrientation::CW270);
    EXPECT_EQ(p.media[1].photoRatio, PhotoRatio::RATIO_16COLON9);
    EXPECT_EQ(p.media[1].duration, 0);
    EXPECT_EQ(p.media[2].duration, 0);
    EXPECT_EQ(p.media[2].orientation, CameraOrientation::DEFAULT);
}

TEST(FileListParser, ExtensionsCutEntriesAndEmptyLists) {
    // An entry with extension bytes, then one cut 5 bytes in; the next message starts afresh.
    Bytes body = entry(k20210304, 10, 1, 0, 0, {7, 7, 7});
    const Bytes second = entry(k20210304, 10, 2, 0, 0);
    body.insert(body.end(), second.begin(), second.begin() + 5);
    const FilePackage p = parse(FileMgrImpl::ORIGIN_RULE,
                                {message(0, body, true, 2), message(1, entry(k20210304, 10, 3, 0, 0), false)});
    // Entry 2 is lost with the cut; entries 1 and 3 survive on either side of it.
    ASSERT_EQ(p.media.size(), 2u);
    EXPECT_EQ(p.media[0].fileIndex, 1);
    EXPECT_EQ(p.media[1].fileIndex, 3);

    const FilePackage empty = parse(FileMgrImpl::ORIGIN_RULE, {message(0, {}, true, 0), Bytes{0x4A, 0x01}});
    EXPECT_EQ(empty.type, FileType::UNKNOWN);
    EXPECT_TRUE(empty.media.empty());
    // Extension bytes that run past the message end it.
    const FilePackage ext = parse(FileMgrImpl::ORIGIN_RULE, {message(0, entry(k20210304, 10, 4, 0, 0, Bytes(2, 1)), true)});
    EXPECT_EQ(ext.media.size(), 1u);
}

TEST(FileListParser, ConsumeChunkIsBounded) {
    FileMgrImpl mgr(nullptr);
    Bytes data(1500, 0x5A);
    KRODataPointer chunk{data.data(), static_cast<int>(data.size())};
    uint32_t offset = 0;
    // The index field returns the number of bytes taken. One call takes at most 1024, even when
    // asked for 2000, and moves the offset on by as much.
    EXPECT_EQ(mgr.ConsumeChunk(chunk, offset, 2000).index, 1024);
    EXPECT_EQ(offset, 1024u);
    // Only 1500 - 1024 = 476 bytes are left, fewer than the 1000 asked for. The next call finds
    // none, returns 0 and leaves the offset at the end.
    EXPECT_EQ(mgr.ConsumeChunk(chunk, offset, 1000).index, 476);
    EXPECT_EQ(mgr.ConsumeChunk(chunk, offset, 10).index, 0);
    EXPECT_EQ(offset, 1500u);
}

}  // namespace
