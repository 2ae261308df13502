// Random and damaged input for every assembler and unpack, with buffers of exactly their
// capacity on the heap so that AddressSanitizer catches any access past them. Seeds are fixed.
#include <gtest/gtest.h>

#include <random>

#include "link/frame_fixture.h"
#include "link/internal/protocol_sdk.h"
#include "link/internal/protocol_usbmc.h"
#include "link/internal/protocol_v1.h"
#include "link/internal/ulka_le.h"

using link_test::Assembler;
using link_test::Bytes;

namespace {

const char *const kKeyText = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// One seeded generator feeds every choice, so a run repeats exactly. Adding or removing a single
// draw shifts all later ones and with them the frame counts the tests check.
struct Mutator {
    explicit Mutator(uint32_t seed) : rng(seed) {}

    // Gives 0 to n - 1. Zero is answered without a draw, which keeps the modulo from dividing by
    // zero when a frame is empty.
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng() % n); }

    Bytes Random(size_t n) {
        Bytes b(n);
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        return b;
    }

    // One of: flipped bits, a cut, random bytes spliced in, a random length field.
    Bytes Damage(Bytes f, uint32_t lenOffset, uint32_t lenBytes) {
        switch (Below(5)) {
            case 0:
                // Flips one to three bits. The same bit can be drawn twice, which restores it, so
                // even this case may leave the frame whole.
                for (uint32_t n = 1 + Below(3); n > 0 && !f.empty(); --n) f[Below(f.size())] ^= 1u << Below(8);
                break;
            case 1:
                // The new size is below the old one, so a frame that is not empty loses at least
                // its last byte and may vanish entirely.
                f.resize(Below(f.size()));
                break;
            case 2: {
                Bytes extra = Random(1 + Below(8));
                // The + 1 lets the one to eight extra bytes also land behind the last byte.
                f.insert(f.begin() + Below(f.size() + 1), extra.begin(), extra.end());
                break;
            }
            case 3:
                // With offset 1 and two bytes this overwrites f[1] and f[2]. The size check
                // matters for frames shorter than the field.
                for (uint32_t i = 0; i < lenBytes && lenOffset + i < f.size(); ++i) f[lenOffset + i] = static_cast<uint8_t>(rng());
                break;
            default:
                break;  // left whole
        }
        return f;
    }

    std::mt19937 rng;
};

// Totals over all rounds of a test. They show that frames really were completed and unpacked,
// since a run that rejected everything would pass the other checks.
struct Outcome {
    size_t frames = 0;
    size_t unpacked = 0;
};

// Feeds the stream; every completed frame must lie inside the buffer and unpack safely.
void FeedAndUnpack(Assembler &a, void *handle, const Bytes &stream, uint32_t dataCapacity, Outcome *out) {
    // Sized to the promised capacity and no more, so an Unpack that writes too much leaves the
    // heap block.
    Bytes data(dataCapacity);
    for (uint8_t b : stream) {
        const E_UlkaStat st = a.FeedByte(b);
        ASSERT_TRUE(st == ULKA_STAT_OK || st == ULKA_STAT_NOT_READY || st == ULKA_STAT_ERR) << st;
        // Checked after rejected and unfinished bytes too, as the index must stay in range in
        // those states as well.
        ASSERT_LE(a.parse.parseIndex, a.parse.parseBuffLen);
        if (st != ULKA_STAT_OK) continue;
        ++out->frames;
        ASSERT_EQ(a.frame, a.storage.data());
        ASSERT_LE(a.frameLen, a.parse.parseBuffLen);
        uint32_t len = 0;
        // The length read back from the header must agree with the one Parse reported, because
        // Unpack is given no length of its own.
        ASSERT_EQ(a.ops.GetFrameLen(a.frame, &len), ULKA_STAT_OK);
        ASSERT_EQ(len, a.frameLen);
        T_CmdInfo info{};
        // A refusal by Unpack is no failure here; only the counter shows it. Tests that expect
        // every frame to unpack compare the two totals afterwards.
        if (a.ops.Unpack(handle, a.frame, &info, data.data()) == ULKA_STAT_OK) {
            ++out->unpacked;
            ASSERT_LE(info.dataLen, dataCapacity);
        }
    }
}

// Draws packetType and encType from 0 to 1 and needAck from 0 to 2, while addresses, command and
// sequence number take any value. The data length is left to the caller, who must supply that many
// bytes to Pack.
T_CmdInfo RandomInfo(Mutator &m, uint32_t dataLen) {
    T_CmdInfo info{};
    info.packetType = static_cast<uint8_t>(m.Below(2));
    info.needAck = static_cast<uint8_t>(m.Below(3));
    info.encType = static_cast<uint8_t>(m.Below(2));
    info.sender = static_cast<uint8_t>(m.rng());
    info.receiver = static_cast<uint8_t>(m.rng());
    info.cmdSet = static_cast<uint8_t>(m.rng());
    info.cmdId = static_cast<uint8_t>(m.rng());
    info.seqNum = static_cast<uint16_t>(m.rng());
    info.dataLen = dataLen;
    return info;
}

class FrameRobustness : public ::testing::Test {
protected:
    // No console: the rejections' warnings would only slow the run down.
    void SetUp() override { link_test::RegisterPlatform(0); }
};

}  // namespace

TEST_F(FrameRobustness, SdkAssemblerAndUnpackSurviveDamagedFrames) {
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    T_ProtocolOps ops{};
    ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_SDK, &ops), ULKA_STAT_OK);
    void *handle = nullptr;
    ASSERT_EQ(ops.Init(&handle), ULKA_STAT_OK);
    Mutator m(0x5D4);
    // Lives through all rounds, so a frame cut at the end of one stream runs on into the next, and
    // the assembler has to find its way back.
    Assembler a(ops, 1024);
    Outcome out;
    for (int round = 0; round < 3000; ++round) {
        Bytes stream;
        for (int k = 0; k < 4; ++k) {
            // About one frame in four may be up to 1007 bytes long; the others stay below 64,
            // which keeps the run short.
            const uint32_t dataLen = m.Below(4) == 0 ? m.Below(1008) : m.Below(64);
            T_CmdInfo info = RandomInfo(m, dataLen);
            // The extra byte gives Pack a real pointer even when dataLen is 0.
            Bytes data = m.Random(dataLen + 1);
            Bytes frame(1024);
            uint32_t len = 0;
            // Pack may refuse here; that turn then adds only noise to the stream.
            if (ops.Pack(handle, frame.data(), 1024, &len, &info, data.data()) == ULKA_STAT_OK) {
                frame.resize(len);
                Bytes hurt = m.Damage(frame, 1, 2);
                stream.insert(stream.end(), hurt.begin(), hurt.end());
            }
            // Up to 15 stray bytes between frames, so the next frame start has to be found among
            // them.
            Bytes noise = m.Random(m.Below(16));
            stream.insert(stream.end(), noise.begin(), noise.end());
        }
        // A fatal assertion in the helper only leaves the helper; this wrapper ends the test as
        // well.
        ASSERT_NO_FATAL_FAILURE(FeedAndUnpack(a, handle, stream, 1024, &out));
        // Keep sessions flowing: lost acknowledgements would fill the table.
        if (round % 16 == 0) {
            ops.Deinit(handle);
            // The handle is replaced but the assembler is not, so a partly received frame carries
            // over the restart.
            ASSERT_EQ(ops.Init(&handle), ULKA_STAT_OK);
        }
    }
    // At most 12000 frames are packed (3000 rounds of four). The floors sit well below that but
    // catch a run in which damage or a parser fault stops nearly everything.
    EXPECT_GT(out.frames, 1000u);
    EXPECT_GT(out.unpacked, 500u);
    ops.Deinit(handle);
}

TEST_F(FrameRobustness, SdkUnpackOfArbitraryHeadersStaysInsideTheFrame) {
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    T_ProtocolOps ops{};
    ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_SDK, &ops), ULKA_STAT_OK);
    void *handle = nullptr;
    ASSERT_EQ(ops.Init(&handle), ULKA_STAT_OK);
    Mutator m(77);
    Bytes data(1024);
    // The 10-bit length never reaches past 1023 bytes: a 1024-byte frame covers any header.
    for (int i = 0; i < 5000; ++i) {
        Bytes frame = m.Random(1024);
        // Only the first byte is fixed; the length and the rest of the header stay random. The
        // frame goes straight to Unpack, without the filtering an assembler would do.
        frame[0] = 0xAA;
        T_CmdInfo info{};
        if (ops.Unpack(handle, frame.data(), &info, data.data()) == ULKA_STAT_OK) {
            ASSERT_LE(info.dataLen, 1007u);
        }
    }
    ops.Deinit(handle);
}

TEST_F(FrameRobustness, V1AssemblerAndUnpackSurviveDamagedFrames) {
    T_ProtocolOps ops{};
    ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_V1, &ops), ULKA_STAT_OK);
    Mutator m(0x51);
    Assembler a(ops, 1024);
    Outcome out;
    for (int round = 0; round < 3000; ++round) {
        Bytes stream;
        for (int k = 0; k < 4; ++k) {
            // The long draw ends at 1010, the same size as the data buffer given to FeedAndUnpack
            // below.
            const uint32_t dataLen = m.Below(4) == 0 ? m.Below(1011) : m.Below(64);
            T_CmdInfo info = RandomInfo(m, dataLen);
            Bytes data = m.Random(dataLen + 1);
            Bytes frame(1024);
            uint32_t len = 0;
            // Every length drawn here has to fit a 1024-byte frame, so a refusal fails the test
            // instead of being skipped.
            ASSERT_EQ(ops.Pack(nullptr, frame.data(), 1024, &len, &info, data.data()), ULKA_STAT_OK);
            frame.resize(len);
            Bytes hurt = m.Damage(frame, 1, 2);
            stream.insert(stream.end(), hurt.begin(), hurt.end());
            Bytes noise = m.Random(m.Below(16));
            stream.insert(stream.end(), noise.begin(), noise.end());
        }
        ASSERT_NO_FATAL_FAILURE(FeedAndUnpack(a, nullptr, stream, 1010, &out));
    }
    EXPECT_GT(out.frames, 1000u);
    // Equality, not a floor: once the V1 assembler completes a frame, Unpack must accept it.
    EXPECT_EQ(out.unpacked, out.frames);
}

// The file manager walks V1 frames packed back to back in a bulk payload.
TEST_F(FrameRobustness, V1WalkOverArbitraryRunsStaysInsideTheRun) {
    T_ProtocolOps ops{};
    ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_V1, &ops), ULKA_STAT_OK);
    Mutator m(0x142);
    Bytes data(1010);
    size_t walked = 0;
    for (int round = 0; round < 5000; ++round) {
        Bytes run;
        for (int k = 0; k < 3; ++k) {
            const uint32_t dataLen = m.Below(200);
            T_CmdInfo info = RandomInfo(m, dataLen);
            Bytes payload = m.Random(dataLen + 1);
            Bytes frame(1024);
            uint32_t len = 0;
            ASSERT_EQ(ops.Pack(nullptr, frame.data(), 1024, &len, &info, payload.data()), ULKA_STAT_OK);
            frame.resize(len);
            Bytes hurt = m.Damage(frame, 1, 2);
            run.insert(run.end(), hurt.begin(), hurt.end());
        }
        Bytes exact(run);  // exactly sized copy, so a read past the run is caught
        size_t off = 0;
        // Three bytes cover the length field at offsets 1 and 2. The subtraction cannot wrap,
        // since off grows only by lengths that were checked against the rest of the run.
        while (exact.size() - off >= 3) {
            uint32_t len = 0;
            ASSERT_EQ(ops.GetFrameLen(exact.data() + off, &len), ULKA_STAT_OK);
            // A damaged length ends the walk. Zero would keep off in place for good, a value below
            // the overhead leaves no valid data length, and one beyond the rest would make Unpack
            // read outside the run.
            if (len < ULKA_V1_FRAME_OVERHEAD || len > exact.size() - off) break;
            T_CmdInfo info{};
            ASSERT_EQ(ops.Unpack(nullptr, exact.data() + off, &info, data.data()), ULKA_STAT_OK);
            ASSERT_EQ(info.dataLen + ULKA_V1_FRAME_OVERHEAD, len);
            off += len;
            ++walked;
        }
    }
    // Up to 15000 frames are packed, but damage to one also hides those behind it in the same run.
    EXPECT_GT(walked, 2000u);
}

TEST_F(FrameRobustness, UsbmcAssemblerAndUnpackSurviveDamagedFrames) {
    T_ProtocolOps ops{};
    ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_USBMC, &ops), ULKA_STAT_OK);
    const uint8_t cmds[][2] = {{0x24, 0x13}, {0x65, 0x54}, {0x65, 0x57}, {0x00, 0x27}, {0x66, 0x01}};
    Mutator m(0x55500555);
    constexpr uint32_t kCapacity = 2048;
    Assembler a(ops, kCapacity);
    Outcome out;
    for (int round = 0; round < 3000; ++round) {
        Bytes stream;
        for (int k = 0; k < 4; ++k) {
            // About a third of the draws go up to 2047 bytes, close to the assembler's whole
            // buffer.
            const uint32_t dataLen = m.Below(3) == 0 ? m.Below(kCapacity) : m.Below(100);
            T_CmdInfo info = RandomInfo(m, dataLen);
            const uint32_t c = m.Below(6);  // 5: a command outside the map
            info.cmdSet = c < 5 ? cmds[c][0] : 0x01;
            info.cmdId = c < 5 ? cmds[c][1] : 0x02;
            Bytes data = m.Random(dataLen + 1);
            // Pack gets 20 bytes more than the assembler has, so it may produce frames too long
            // for the assembler, which must then reject them without writing past its end.
            Bytes frame(kCapacity + 20);
            uint32_t len = 0;
            if (ops.Pack(nullptr, frame.data(), kCapacity + 20, &len, &info, data.data()) == ULKA_STAT_OK) {
                frame.resize(len);
                // Damage the header length or the data length.
                Bytes hurt = m.Damage(frame, m.Below(2) ? 8 : 12, 4);
                stream.insert(stream.end(), hurt.begin(), hurt.end());
            }
            Bytes noise = m.Random(m.Below(16));
            stream.insert(stream.end(), noise.begin(), noise.end());
        }
        ASSERT_NO_FATAL_FAILURE(FeedAndUnpack(a, nullptr, stream, kCapacity, &out));
    }
    // Floors rather than equality, because Unpack may still refuse a completed frame.
    EXPECT_GT(out.frames, 1000u);
    EXPECT_GT(out.unpacked, 500u);
}
