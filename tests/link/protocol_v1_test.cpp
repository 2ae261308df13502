/*
 * Tests the V1 framing through its operations table: packing, assembly with its rejections,
 * unpacking and walking a run of frames. A frame is 13 bytes of overhead plus the data: a start
 * byte, a little-endian word with the length in its low ten bits and the version above, a CRC8
 * over those three bytes, then addresses, sequence number, flags, command and data, closed by a
 * CRC16. Packed frames are compared with known bytes or fed to the assembler, which gives a status
 * per byte, and finished frames go on to Unpack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "link/internal/crc.h"
#include "link/frame_fixture.h"
#include "link/internal/protocol_v1.h"
#include "link/internal/ulka_le.h"

using link_test::Assembler;
using link_test::Bytes;
using link_test::CountLines;
using link_test::FromHex;
using link_test::ToHex;

namespace {

// The word 0x040e is version 1 with length 14, and 0x66 is the CRC8. Then come sender 0x2a,
// receiver 0x01, sequence number 1, flags 0x40 (need-ack 2 in bits 5 and 6), command set 0x01,
// command id 0x00, one data byte and the CRC16, low byte first.
const char *const kWorked = "55 0e 04 66 2a 01 01 00 40 01 00 01 bb 07";
const char *const kFlightRequest = "55 10 04 56 2a 03 01 00 40 03 1b 01 81 01 bb 59";
const char *const kFlightAck = "55 0e 04 66 03 2a 01 00 80 03 1b 00 98 e6";

T_CmdInfo Info(uint8_t packetType, uint8_t needAck, uint8_t sender, uint8_t receiver, uint16_t seq, uint8_t cmdSet,
               uint8_t cmdId, uint32_t dataLen) {
    T_CmdInfo info{};
    info.packetType = packetType;
    info.needAck = needAck;
    info.sender = sender;
    info.receiver = receiver;
    info.seqNum = seq;
    info.cmdSet = cmdSet;
    info.cmdId = cmdId;
    info.dataLen = dataLen;
    return info;
}

// A V1 frame with correct checks around any header and body.
Bytes RawFrame(uint16_t lenField, const Bytes &afterCrc8) {
    // The order matters: the CRC8 needs the length word in place, and the CRC16 covers everything
    // before it, the CRC8 included. A short body is padded with zeros and a long one is cut to the
    // declared length. The low ten bits of lenField must be at least 2, or len - 2 wraps to a huge
    // size.
    Bytes f = {0x55, 0, 0, 0};
    UlkaLe_Put16(&f[1], lenField);
    f[3] = UlkaCrc_crc8Calc(f.data(), 3);
    f.insert(f.end(), afterCrc8.begin(), afterCrc8.end());
    const uint32_t len = lenField & 0x3FF;
    f.resize(len - 2, 0);
    uint8_t crc[2];
    UlkaLe_Put16(crc, UlkaCrc_ccittCrc16Calc(f.data(), static_cast<uint32_t>(f.size())));
    f.insert(f.end(), crc, crc + 2);
    return f;
}

class V1Frame : public ::testing::Test {
protected:
    void SetUp() override {
        link_test::RegisterPlatform();
        ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_V1, &ops), ULKA_STAT_OK);
        // A non-null start value proves that Init itself writes null. V1 has no handle, which is
        // why these tests pass null to the other operations.
        void *h = reinterpret_cast<void *>(1);
        ASSERT_EQ(ops.Init(&h), ULKA_STAT_OK);
        EXPECT_EQ(h, nullptr);
    }

    E_UlkaStat Pack(const T_CmdInfo &info, const Bytes &data, Bytes *frame, uint32_t bufSize = 1024) {
        frame->assign(bufSize, 0xCD);
        uint32_t len = 0;
        // Pack refuses a null data pointer even when the length is 0, and an empty vector may
        // return one.
        const uint8_t none = 0;
        E_UlkaStat stat = ops.Pack(nullptr, frame->data(), bufSize, &len, &info, data.empty() ? &none : data.data());
        if (stat == ULKA_STAT_OK) frame->resize(len);
        return stat;
    }

    // Clears the outputs first, so values left by an earlier call can't satisfy a test. The 1024
    // bytes hold the longest V1 payload, 1010. Unpack is given no size, so the frame must hold as
    // many bytes as its length field declares.
    E_UlkaStat Unpack(Bytes frame, T_CmdInfo *info, Bytes *data) {
        data->assign(1024, 0);
        *info = T_CmdInfo{};
        return ops.Unpack(nullptr, frame.data(), info, data->data());
    }

    T_ProtocolOps ops{};
};

}  // namespace

TEST_F(V1Frame, PacksAssemblesAndUnpacksTheWorkedExample) {
    Bytes frame;
    ASSERT_EQ(Pack(Info(0, 2, 42, 1, 1, 0x01, 0x00, 1), {0x01}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kWorked);
    EXPECT_EQ(CountLines("[Debug]-[UlkaProtocol_v1Pack:", "PACK - sender:0x2A receiver:0x01 cmdset:0x01 cmdid:0x00"),
              1u);

    Assembler a(ops);
    std::vector<E_UlkaStat> st = a.Feed(frame);
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(st[i], ULKA_STAT_NOT_READY) << i;
    EXPECT_EQ(st[13], ULKA_STAT_OK);
    ASSERT_EQ(a.frameLen, 14u);

    T_CmdInfo info;
    Bytes data;
    ASSERT_EQ(Unpack(Bytes(a.frame, a.frame + a.frameLen), &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.sender, 42);
    EXPECT_EQ(info.receiver, 1);
    EXPECT_EQ(info.needAck, 2);
    EXPECT_EQ(info.packetType, 0);
    EXPECT_EQ(info.cmdSet, 0x01);
    EXPECT_EQ(info.cmdId, 0x00);
    EXPECT_EQ(info.seqNum, 1);
    EXPECT_EQ(info.dataLen, 1u);
    EXPECT_EQ(info.sessionId, 255);
    EXPECT_EQ(info.protoType, PROTOCOL_V1);
    EXPECT_EQ(data[0], 0x01);
    EXPECT_EQ(CountLines("Unpack - sender:0x2A receiver:0x01 cmdset:0x01 cmdid:0x00"), 1u);
}

TEST_F(V1Frame, PacksTheUsbConnectedFlightRequestAndItsAnswer) {
    Bytes frame;
    ASSERT_EQ(Pack(Info(0, 2, 42, 3, 1, 0x03, 0x1B, 3), {0x01, 0x81, 0x01}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kFlightRequest);
    // For the answer, sender and receiver swap places, packet type 1 sets the top flag bit (0x80),
    // and sequence number 1 is repeated from the request.
    ASSERT_EQ(Pack(Info(1, 0, 3, 42, 1, 0x03, 0x1B, 1), {0x00}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kFlightAck);

    // An acknowledgement carries its command like a request.
    T_CmdInfo info;
    Bytes data;
    ASSERT_EQ(Unpack(frame, &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.packetType, 1);
    EXPECT_EQ(info.cmdSet, 0x03);
    EXPECT_EQ(info.cmdId, 0x1B);
    EXPECT_EQ(info.sender, 3);
    EXPECT_EQ(info.receiver, 42);
}

TEST_F(V1Frame, FrameWithoutDataIsThirteenBytes) {
    Bytes frame;
    ASSERT_EQ(Pack(Info(0, 0, 42, 1, 9, 0x02, 0x05, 0), {}, &frame), ULKA_STAT_OK);
    ASSERT_EQ(frame.size(), 13u);
    Assembler a(ops);
    std::vector<Bytes> frames = a.FeedAll(frame);
    ASSERT_EQ(frames.size(), 1u);
    T_CmdInfo info;
    Bytes data;
    ASSERT_EQ(Unpack(frames[0], &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.dataLen, 0u);
}

TEST_F(V1Frame, FlagsByteSplitsIntoTypeNeedAckAndEncryption) {
    // With the flags at 0xFF, the type takes bit 7, need-ack bits 5 and 6, and encryption the low
    // four bits, so bit 4 shows up in none of them.
    Bytes frame = RawFrame(0x400 | 13, {42, 1, 0, 0, 0xFF, 0x01, 0x00});
    T_CmdInfo info;
    Bytes data;
    ASSERT_EQ(Unpack(frame, &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.packetType, 1);
    EXPECT_EQ(info.needAck, 3);
    EXPECT_EQ(info.encType, 15);

    // The encryption type is carried, never applied.
    T_CmdInfo enc = Info(0, 1, 42, 1, 2, 0x01, 0x00, 2);
    enc.encType = 0x15;
    ASSERT_EQ(Pack(enc, {0xAB, 0xCD}, &frame), ULKA_STAT_OK);
    // Need-ack 1 gives 0x20, and of 0x15 the low four bits remain: 0x20 | 0x05 = 0x25.
    EXPECT_EQ(frame[8], 0x25);
    EXPECT_EQ(frame[11], 0xAB);
    EXPECT_EQ(frame[12], 0xCD);
}

TEST_F(V1Frame, LongestFrameCarries1010Bytes) {
    Bytes frame;
    ASSERT_EQ(Pack(Info(0, 0, 42, 1, 1, 0x00, 0x27, 1010), Bytes(1010, 3), &frame), ULKA_STAT_OK);
    EXPECT_EQ(frame.size(), 1023u);
    Assembler a(ops);
    EXPECT_EQ(a.FeedAll(frame).size(), 1u);

    struct Case { uint32_t dataLen; uint32_t bufSize; };
    // 1011 + 13 = 1024 fits the buffer but not the ten-bit length field. 0xFFFFFFFF + 13 wraps to
    // 12 in 32 bits and must not pass as small, and 100 + 13 = 113 is one byte over 112.
    for (const Case &c : {Case{1011, 1024}, Case{0xFFFFFFFFu, 1024}, Case{100, 112}}) {
        // Capped so that the huge length doesn't allocate 4 GiB; Pack has to refuse before it
        // reads the data.
        Bytes data(std::min<uint32_t>(c.dataLen, 2048), 3);
        T_CmdInfo info = Info(0, 0, 42, 1, 1, 0x00, 0x27, c.dataLen);
        frame.assign(c.bufSize, 0xCD);
        uint32_t len = 0;
        EXPECT_EQ(ops.Pack(nullptr, frame.data(), c.bufSize, &len, &info, data.data()), ULKA_STAT_ERR_OUT_OF_RANGE)
            << c.dataLen;
        EXPECT_EQ(frame, Bytes(c.bufSize, 0xCD)) << "nothing written";
    }
}

TEST_F(V1Frame, AssemblerRejections) {
    const Bytes good = FromHex(kFlightRequest);
    struct Case { const char *name; uint16_t lenField; size_t byteIndex; uint8_t xorMask; size_t failAt;
                  const char *line; };
    // failAt is the index of the byte that brings the rejection: the length word is judged once
    // complete at 2, the CRC8 at 3, and the CRC16 at 15, the last byte of this 16-byte frame. A
    // changed data byte at 12 is therefore noticed only at 15. A lenField of 0 means that one byte
    // is flipped instead.
    const Case cases[] = {
        {"length 12", 0x400 | 12, 0, 0, 2, "protocol frame length error"},
        {"length 0", 0x400, 0, 0, 2, "protocol frame length error"},
        {"version 0", 16, 0, 0, 2, "protocol frame length error"},
        {"version 2", 0x800 | 16, 0, 0, 2, "protocol frame length error"},
        {"crc8", 0, 3, 0x01, 3, "protocol frame crc8 error"},
        {"crc16", 0, 15, 0x10, 15, "protocol frame crc16 error"},
        {"data bit", 0, 12, 0x01, 15, "protocol frame crc16 error"},
    };
    for (const Case &c : cases) {
        Bytes bad = good;
        if (c.lenField != 0) {
            // The CRC8 is made to match the new word, so the length or version is the one thing
            // wrong.
            UlkaLe_Put16(&bad[1], c.lenField);
            bad[3] = UlkaCrc_crc8Calc(bad.data(), 3);
        } else {
            bad[c.byteIndex] ^= c.xorMask;
        }
        Assembler a(ops);
        link_test::ClearLines();
        std::vector<E_UlkaStat> st = a.Feed(Bytes(bad.begin(), bad.begin() + c.failAt + 1));
        EXPECT_EQ(st.back(), ULKA_STAT_ERR) << c.name;
        for (size_t i = 0; i < c.failAt; ++i) EXPECT_EQ(st[i], ULKA_STAT_NOT_READY) << c.name << " " << i;
        EXPECT_EQ(CountLines("[Warn]-[UlkaProtocol_v1Parse:", c.line), 1u) << c.name;
        // The same assembler must take a good frame straight away, so a rejection has to reset its
        // position.
        EXPECT_EQ(a.FeedAll(good).size(), 1u) << c.name;
    }
}

TEST_F(V1Frame, StartByteInsideARejectedFrameIsNotRescanned) {
    // A broken frame start whose CRC8 position falls on the real frame's start byte: the real
    // frame is lost with it, because rejected bytes are not searched again.
    Bytes stream = FromHex("55 0e 04");
    const Bytes good = FromHex(kFlightRequest);
    stream.insert(stream.end(), good.begin(), good.end());
    Assembler a(ops);
    // The CRC8 of 55 0e 04 is 0x66, but the good frame's 0x55 arrives in its place at index 3. The
    // bytes after it hold no other 0x55, so they are passed over as noise.
    std::vector<E_UlkaStat> st = a.Feed(stream);
    EXPECT_EQ(st[3], ULKA_STAT_ERR);
    EXPECT_EQ(CountLines("protocol frame crc8 error"), 1u);
    EXPECT_EQ(std::count(st.begin(), st.end(), ULKA_STAT_OK), 0);
    EXPECT_EQ(a.FeedAll(good).size(), 1u);
}

TEST_F(V1Frame, NoiseBetweenFramesIsDroppedSilently) {
    // A fixed seed keeps the run repeatable. Noise bytes of 0x55 become 0x00, since a false start
    // could take the following frame down with it, as in the test above.
    std::mt19937 rng(11);
    Bytes stream;
    std::vector<Bytes> sent;
    for (uint16_t i = 0; i < 40; ++i) {
        for (int n = static_cast<int>(rng() % 20); n > 0; --n) {
            uint8_t b = static_cast<uint8_t>(rng());
            stream.push_back(b == 0x55 ? 0x00 : b);
        }
        Bytes frame;
        Bytes data(rng() % 60, static_cast<uint8_t>(i));
        ASSERT_EQ(Pack(Info(0, 1, 42, 1, i, 0x02, static_cast<uint8_t>(i), static_cast<uint32_t>(data.size())), data,
                       &frame),
                  ULKA_STAT_OK);
        sent.push_back(frame);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    link_test::ClearLines();
    Assembler a(ops);
    EXPECT_EQ(a.FeedAll(stream), sent);
    EXPECT_EQ(CountLines("[Warn]"), 0u);
}

TEST_F(V1Frame, FramesBackToBackAreWalkedByLength) {
    Bytes run;
    Bytes frame;
    ASSERT_EQ(Pack(Info(0, 0, 1, 42, 1, 0x00, 0x27, 7), Bytes(7, 0x11), &frame), ULKA_STAT_OK);
    run.insert(run.end(), frame.begin(), frame.end());
    ASSERT_EQ(Pack(Info(0, 0, 1, 42, 2, 0x00, 0x27, 3), Bytes(3, 0x22), &frame), ULKA_STAT_OK);
    run.insert(run.end(), frame.begin(), frame.end());
    ASSERT_EQ(run.size(), 36u);

    struct Step { uint32_t offset, len, dataLen; uint16_t seq; };
    // The second offset is the first frame's length, 13 + 7 = 20, and 13 + 3 = 16 more bytes end
    // the run at 36. Unpack has to keep to its own frame although more bytes follow.
    for (const Step &s : {Step{0, 20, 7, 1}, Step{20, 16, 3, 2}}) {
        uint32_t len = 0;
        ASSERT_EQ(ops.GetFrameLen(run.data() + s.offset, &len), ULKA_STAT_OK);
        EXPECT_EQ(len, s.len);
        T_CmdInfo info{};
        uint8_t data[1024];
        ASSERT_EQ(ops.Unpack(nullptr, run.data() + s.offset, &info, data), ULKA_STAT_OK);
        EXPECT_EQ(info.dataLen, s.dataLen);
        EXPECT_EQ(info.seqNum, s.seq);
    }
}

TEST_F(V1Frame, UnpackRefusesALengthBelowTheFrameOverhead) {
    // Taking the 13 bytes of overhead from such a length would wrap the unsigned data length to
    // nearly 4 GiB, so the length has to be checked before any data is copied.
    for (uint16_t lenField : {0x400, 0x400 | 12, 5}) {
        Bytes frame(1024, 0);
        frame[0] = 0x55;
        UlkaLe_Put16(&frame[1], lenField);
        T_CmdInfo info;
        Bytes data;
        link_test::ClearLines();
        EXPECT_EQ(Unpack(frame, &info, &data), ULKA_STAT_ERR) << lenField;
        EXPECT_EQ(CountLines("[Warn]-[UlkaProtocol_v1Unpack:", "Unpack error:frame length error"), 1u);
    }
}

TEST_F(V1Frame, OperationsCheckTheirArguments) {
    T_CmdInfo info = Info(0, 0, 42, 1, 1, 1, 0, 0);
    uint8_t buf[64] = {};
    uint32_t len = 0;
    uint8_t *frame = nullptr;
    EXPECT_EQ(ops.Pack(nullptr, nullptr, 64, &len, &info, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Pack(nullptr, buf, 64, nullptr, &info, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Pack(nullptr, buf, 64, &len, nullptr, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Pack(nullptr, buf, 64, &len, &info, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_v1Pack:", "UlkaProtocol_v1Pack param check failed"), 4u);
    T_CmdParse parse{buf, 0, 64};
    EXPECT_EQ(ops.Parse(nullptr, 0x55, &frame, &len), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Parse(&parse, 0x55, nullptr, &len), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Parse(&parse, 0x55, &frame, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("UlkaProtocol_v1Parse param check failed"), 3u);
    EXPECT_EQ(ops.Unpack(nullptr, nullptr, &info, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Unpack(nullptr, buf, nullptr, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Unpack(nullptr, buf, &info, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("UlkaProtocol_v1Unpack param check failed"), 3u);
    // Init hands out a null handle for V1, so Deinit has to accept it, unlike the USBMC one.
    EXPECT_EQ(ops.Deinit(nullptr), ULKA_STAT_OK);
}
