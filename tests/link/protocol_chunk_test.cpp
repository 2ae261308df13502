// The chunk assemblers against the byte assemblers: over every fuzz seed of the tree, frames
// packed here, their corruptions and junk between them, each cut into runs of many sizes, both
// must give the same frames at the same byte, the same status at the end of every run, the same
// rejections in the same order and the same assembler state at the end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "link/chunk_compare.h"
#include "link/internal/crc.h"
#include "link/frame_fixture.h"
#include "link/internal/protocol_sdk.h"
#include "link/internal/protocol_usbmc.h"
#include "link/internal/protocol_v1.h"
#include "link/internal/ulka_le.h"
#include "link/request.h"

using link_test::Bytes;

namespace {

const link_test::LogTap kTap{link_test::ClearLines, link_test::Lines};

void CollectSeeds(const std::string &dir, bool inSeeds, std::vector<Bytes> *out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            CollectSeeds(path, inSeeds || name == "fuzz_seeds", out);
        } else if (inSeeds && S_ISREG(st.st_mode)) {
            std::ifstream f(path, std::ios::binary);
            out->emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    closedir(d);
}

T_ProtocolOps Ops(E_ProtocolType type) {
    T_ProtocolOps ops{};
    EXPECT_EQ(UlkaProtocol_getProtocolOps(type, &ops), ULKA_STAT_OK);
    return ops;
}

Bytes Packed(const T_ProtocolOps &ops, void *handle, uint8_t cmdSet, uint8_t cmdId, size_t dataLen, uint16_t seq) {
    Bytes data(dataLen + 1);  // never empty: Pack wants a data pointer even for no data
    for (size_t i = 0; i < dataLen; ++i) data[i] = static_cast<uint8_t>(i * 7 + seq);
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, 42, 3, cmdSet, cmdId, static_cast<uint32_t>(dataLen),
                                      ULKA_COMMAND_NEED_ACK_NO_NEED);
    info.seqNum = seq;
    Bytes buf(dataLen + 64);
    uint32_t len = 0;
    EXPECT_EQ(ops.Pack(handle, buf.data(), static_cast<uint32_t>(buf.size()), &len, &info, data.data()), ULKA_STAT_OK);
    buf.resize(len);
    return buf;
}

// Seeds, then frames of each protocol at the lengths that matter, then their damage: every byte
// of a header flipped in turn, bodies cut short, junk and stray start bytes in between.
std::vector<Bytes> Inputs() {
    std::vector<Bytes> seeds;
    // The frame protocols' own corpora; the other folders' seeds are payloads, not frames.
    const std::string dir = std::string(ULKA_TESTS_DIR) + "/link/fuzz_seeds";
    CollectSeeds(dir, true, &seeds);
    EXPECT_GE(seeds.size(), 10u) << "no fuzz seeds under " << dir;

    std::vector<Bytes> packed;
    for (E_ProtocolType type : {PROTOCOL_SDK, PROTOCOL_V1, PROTOCOL_USBMC}) {
        const T_ProtocolOps ops = Ops(type);
        void *handle = nullptr;
        EXPECT_EQ(ops.Init(&handle), ULKA_STAT_OK);
        const uint8_t cmdSet = type == PROTOCOL_USBMC ? 0x66 : 0x02;
        const uint8_t cmdId = type == PROTOCOL_USBMC ? 0x01 : 0x05;
        for (size_t n : {0u, 1u, 2u, 15u, 16u, 64u, 1000u, 1005u}) {
            if (type != PROTOCOL_USBMC && n > 1000) continue;
            packed.push_back(Packed(ops, handle, cmdSet, cmdId, n, static_cast<uint16_t>(n)));
        }
        ops.Deinit(handle);
    }

    std::vector<Bytes> out = seeds;
    Bytes all;
    for (const Bytes &s : seeds) all.insert(all.end(), s.begin(), s.end());
    out.push_back(all);
    std::mt19937 rng(31);
    for (const Bytes &f : packed) {
        out.push_back(f);
        Bytes three;
        for (int i = 0; i < 3; ++i) three.insert(three.end(), f.begin(), f.end());
        out.push_back(three);
        for (size_t at = 0; at < std::min<size_t>(f.size(), 24); ++at) {
            Bytes bad = f;
            bad[at] ^= static_cast<uint8_t>(1u << (at % 8));
            bad.insert(bad.end(), f.begin(), f.end());
            out.push_back(bad);
        }
        Bytes tail = f;
        tail[f.size() - 1] ^= 0x80;
        tail.insert(tail.end(), f.begin(), f.end());
        out.push_back(tail);
        Bytes cut(f.begin(), f.begin() + f.size() / 2);
        cut.insert(cut.end(), f.begin(), f.end());
        out.push_back(cut);
        Bytes junk;
        for (int k = 0; k < 40; ++k) {
            const uint8_t stray[] = {0xAA, 0x55, 0x50, 0x00, 0x05};
            junk.push_back(stray[rng() % 5]);
            if (rng() % 4 == 0) junk.push_back(static_cast<uint8_t>(rng()));
        }
        junk.insert(junk.end(), f.begin(), f.end());
        junk.insert(junk.end(), {0x55, 0x55});
        junk.insert(junk.end(), f.begin(), f.end());
        out.push_back(junk);
    }
    for (const Bytes &s : seeds) {
        // Fewer damaged copies of the long ones keep the run short under ThreadSanitizer.
        const int copies = s.size() <= 1024 ? 8 : 2;
        for (int k = 0; k < copies && !s.empty(); ++k) {
            Bytes m = s;
            m[rng() % m.size()] = static_cast<uint8_t>(rng());
            m.insert(m.end(), s.begin(), s.end());
            out.push_back(m);
        }
    }
    return out;
}

}  // namespace

struct ChunkCase {
    const char *name;
    E_ProtocolType type;
    uint32_t capacity;
    bool rejects;  // the multi-channel frames carry no check that could refuse one
};

void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

class ProtocolChunkTable : public ::testing::TestWithParam<ChunkCase> {};

// One process per protocol and capacity: each is a long table of its own, and they run side by
// side.
TEST_P(ProtocolChunkTable, GivesWhatTheByteAssemblerGives) {
    const ChunkCase &c = GetParam();
    link_test::RegisterPlatform(4);
    ASSERT_EQ(UlkaProtocol_setSdkKey("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
              ULKA_STAT_OK);
    const std::vector<Bytes> inputs = Inputs();
    const size_t steps[] = {1, 2, 3, 5, 12, 13, 20, 64, 1u << 20};
    size_t framesSeen = 0;
    size_t rejectionsSeen = 0;
    const T_ProtocolOps ops = Ops(c.type);
    ASSERT_NE(ops.ParseChunk, nullptr);
    for (size_t n = 0; n < inputs.size(); ++n) {
        const Bytes &in = inputs[n];
        const link_test::Outcome ref = link_test::ByBytes(ops, in.data(), in.size(), c.capacity, kTap);
        framesSeen += ref.frames.size();
        rejectionsSeen += link_test::CountRejections(ref.lines);
        for (size_t step : steps) {
            const link_test::Outcome got = link_test::ByChunks(ops, in.data(), in.size(), c.capacity, {step}, ref, kTap);
            const std::string where = "protocol " + std::to_string(c.type) + " capacity " +
                                      std::to_string(c.capacity) + " input " + std::to_string(n) + " runs of " +
                                      std::to_string(step) + ": " + link_test::ToHex(in.data(), std::min<size_t>(in.size(), 48));
            ASSERT_EQ(got.fault, "") << where;
            ASSERT_TRUE(got.frames == ref.frames) << where;
            ASSERT_EQ(got.lines, ref.lines) << where;
            ASSERT_EQ(got.parseIndex, ref.parseIndex) << where;
            ASSERT_EQ(got.stored, ref.stored) << where;
        }
    }
    // The inputs reach both sides of every check.
    EXPECT_GT(framesSeen, 100u);
    if (c.rejects) {
        EXPECT_GT(rejectionsSeen, 100u);
    }
}

// Small capacities make frames longer than the buffer, which the byte path gives up; the odd
// ones are exactly as long as one of the frames packed above (a request with 16 data bytes, a
// multi-channel frame with 1005), where a length check that is off by one parts the paths.
INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolChunkTable,
                         ::testing::Values(ChunkCase{"Sdk1024", PROTOCOL_SDK, 1024, true},
                                           ChunkCase{"Sdk40", PROTOCOL_SDK, 40, true},
                                           ChunkCase{"Sdk34", PROTOCOL_SDK, 34, true},
                                           ChunkCase{"V1_1024", PROTOCOL_V1, 1024, true},
                                           ChunkCase{"V1_40", PROTOCOL_V1, 40, true},
                                           ChunkCase{"V1_29", PROTOCOL_V1, 29, true},
                                           ChunkCase{"Usbmc1024", PROTOCOL_USBMC, 1024, false},
                                           ChunkCase{"Usbmc4096", PROTOCOL_USBMC, 4096, false},
                                           ChunkCase{"Usbmc1025", PROTOCOL_USBMC, 1025, false},
                                           ChunkCase{"Usbmc30", PROTOCOL_USBMC, 30, false}),
                         [](const ::testing::TestParamInfo<ChunkCase> &i) { return std::string(i.param.name); });

TEST(ProtocolChunk, EmptyRunConsumesNothing) {
    link_test::RegisterPlatform(0);
    for (E_ProtocolType type : {PROTOCOL_SDK, PROTOCOL_V1, PROTOCOL_USBMC}) {
        const T_ProtocolOps ops = Ops(type);
        Bytes storage(1024);
        T_CmdParse parse{storage.data(), 0, 1024};
        uint8_t *frame = nullptr;
        uint32_t len = 0;
        uint32_t used = 7;
        const uint8_t none = 0;
        EXPECT_EQ(ops.ParseChunk(&parse, &none, 0, &used, &frame, &len), ULKA_STAT_NOT_READY);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(parse.parseIndex, 0u);
        EXPECT_EQ(ops.ParseChunk(nullptr, &none, 1, &used, &frame, &len), ULKA_STAT_ERR_PARAM);
    }
}

// The comparison keeps module, level and text of a line and drops what differs between the
// paths: the time stamp and the function and line that logged it.
TEST(ProtocolChunk, ComparedLinesKeepModuleLevelAndText) {
    link_test::RegisterPlatform(4);
    const T_ProtocolOps ops = Ops(PROTOCOL_SDK);
    link_test::Assembler a(ops);
    link_test::ClearLines();
    a.Feed(link_test::FromHex("aa 01 00"));
    const std::vector<std::string> lines = link_test::Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(link_test::LineText(lines[0]), "module_protocol Warn protocol frame length error") << lines[0];
    EXPECT_EQ(link_test::CountRejections({link_test::LineText(lines[0])}), 1u);
}
