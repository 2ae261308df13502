/*
 * Tests the USBMC framing through the operations table that the fixture fetches before each test,
 * covering packing, byte-by-byte assembly, unpacking and argument checks. A frame is a
 * little-endian header of at least 20 bytes followed by the data, and its channel number takes the
 * place of the command set and id. Info describes a command for packing, while Header writes raw
 * header bytes with freely chosen values for the assembler and Unpack. Pack and Unpack get a null
 * handle here, so they need no Init first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "link/frame_fixture.h"
#include "link/internal/protocol_usbmc.h"
#include "link/internal/ulka_le.h"

using link_test::Assembler;
using link_test::Bytes;
using link_test::CountLines;
using link_test::FromHex;
using link_test::ToHex;

namespace {

// Left to right: four start bytes, channel 0x101, header length 0x14 (20), data length 4, sequence
// number 7, two zero bytes, then the four data bytes.
const char *const kWorked = "55 50 05 55 01 01 00 00 14 00 00 00 04 00 00 00 07 00 00 00 01 02 03 04";

// Builds the fixed 20 bytes alone; a caller that wants data or a longer header appends the rest.
// Neither length is checked, which lets the rejection tests declare impossible ones.
Bytes Header(uint32_t chn, uint32_t headerLen, uint32_t dataLen, uint16_t seq) {
    Bytes h = {0x55, 0x50, 0x05, 0x55};
    h.resize(20, 0);
    UlkaLe_Put32(&h[4], chn);
    UlkaLe_Put32(&h[8], headerLen);
    UlkaLe_Put32(&h[12], dataLen);
    UlkaLe_Put16(&h[16], seq);
    return h;
}

T_CmdInfo Info(uint8_t cmdSet, uint8_t cmdId, uint16_t seq, uint32_t dataLen) {
    T_CmdInfo info{};
    info.cmdSet = cmdSet;
    info.cmdId = cmdId;
    info.seqNum = seq;
    info.dataLen = dataLen;
    return info;
}

class UsbmcFrame : public ::testing::Test {
protected:
    void SetUp() override {
        link_test::RegisterPlatform();
        ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_USBMC, &ops), ULKA_STAT_OK);
    }

    // Fills the buffer with 0xCD and trims it to the frame length on success only, so after a
    // refusal the caller still has the full buffer and can tell whether Pack wrote to it.
    E_UlkaStat Pack(const T_CmdInfo &info, const Bytes &data, Bytes *frame, uint32_t bufSize = 4096) {
        frame->assign(bufSize, 0xCD);
        uint32_t len = 0;
        // An empty vector may return a null data pointer, which Pack refuses even when the length
        // is 0, so an empty payload points at a dummy byte instead.
        const uint8_t none = 0;
        E_UlkaStat stat = ops.Pack(nullptr, frame->data(), bufSize, &len, &info, data.empty() ? &none : data.data());
        if (stat == ULKA_STAT_OK) frame->resize(len);
        return stat;
    }

    T_ProtocolOps ops{};
};

}  // namespace

TEST_F(UsbmcFrame, PacksAssemblesAndUnpacksTheWorkedExample) {
    Bytes frame;
    T_CmdInfo send = Info(0x66, 0x01, 7, 4);
    // These three have no place in the USBMC header: the packed bytes don't show them, and Unpack
    // below reports sender 0x01, the low byte of channel 0x101, rather than 42.
    send.sender = 42;
    send.needAck = 2;
    send.encType = 1;
    ASSERT_EQ(Pack(send, {1, 2, 3, 4}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kWorked);

    Assembler a(ops, 4096);
    std::vector<E_UlkaStat> st = a.Feed(frame);
    for (size_t i = 0; i < 23; ++i) EXPECT_EQ(st[i], ULKA_STAT_NOT_READY) << i;
    EXPECT_EQ(st[23], ULKA_STAT_OK);
    ASSERT_EQ(a.frameLen, 24u);

    T_CmdInfo info{};
    uint8_t data[64] = {};
    ASSERT_EQ(ops.Unpack(nullptr, a.frame, &info, data), ULKA_STAT_OK);
    EXPECT_EQ(info.cmdSet, 0x66);
    EXPECT_EQ(info.cmdId, 0x01);
    EXPECT_EQ(info.sender, 0x01);
    EXPECT_EQ(info.receiver, 0);
    EXPECT_EQ(info.seqNum, 7);
    EXPECT_EQ(info.dataLen, 4u);
    EXPECT_EQ(info.protoType, PROTOCOL_USBMC);
    EXPECT_EQ(ToHex(data, 4), "01 02 03 04");
}

TEST_F(UsbmcFrame, ChannelMapWorksBothWays) {
    struct Row { uint32_t chn; uint8_t cmdSet, cmdId; };
    const Row rows[] = {{0x01, 0x24, 0x13}, {0x51, 0x65, 0x54}, {0x52, 0x65, 0x55}, {0x55, 0x65, 0x56},
                        {0x5A, 0x65, 0x57}, {0x142, 0x00, 0x27}, {0x101, 0x66, 0x01}};
    for (const Row &r : rows) {
        Bytes frame;
        ASSERT_EQ(Pack(Info(r.cmdSet, r.cmdId, 1, 0), {}, &frame), ULKA_STAT_OK);
        EXPECT_EQ(UlkaLe_Get32(&frame[4]), r.chn);

        T_CmdInfo info{};
        uint8_t data[8];
        Bytes in = Header(r.chn, 20, 0, 3);
        ASSERT_EQ(ops.Unpack(nullptr, in.data(), &info, data), ULKA_STAT_OK);
        EXPECT_EQ(info.cmdSet, r.cmdSet);
        EXPECT_EQ(info.cmdId, r.cmdId);
        EXPECT_EQ(info.sender, static_cast<uint8_t>(r.chn & 0xFF));
    }
}

TEST_F(UsbmcFrame, CommandsAndChannelsOutsideTheMapAreRefused) {
    Bytes frame;
    EXPECT_EQ(Pack(Info(0x01, 0x02, 1, 0), {}, &frame), ULKA_STAT_ERR);
    EXPECT_EQ(frame, Bytes(4096, 0xCD));
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_usbmcPack:", "UlkaProtocol_usbmcPack failed: unknown cmd set 1, cmd id 2"),
              1u);

    Bytes in = Header(0x102, 20, 0, 1);
    T_CmdInfo info{};
    uint8_t data[8];
    EXPECT_EQ(ops.Unpack(nullptr, in.data(), &info, data), ULKA_STAT_ERR);
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_usbmcUnpack:", "UlkaProtocol_usbmcUnpack failed: unknown channel id 258"),
              1u);
}

TEST_F(UsbmcFrame, LongerHeaderMovesTheData) {
    // The header declares 24 bytes, so the four 0xEE bytes count as header and the data starts at
    // offset 24. The frame is 24 + 3 = 27 bytes; a data offset fixed at 20 would hand out 0xEE as
    // data.
    Bytes frame = Header(0x52, 24, 3, 9);
    frame.insert(frame.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0x0A, 0x0B, 0x0C});
    Assembler a(ops, 4096);
    std::vector<Bytes> frames = a.FeedAll(frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 27u);
    uint32_t len = 0;
    EXPECT_EQ(ops.GetFrameLen(frames[0].data(), &len), ULKA_STAT_OK);
    EXPECT_EQ(len, 27u);
    T_CmdInfo info{};
    uint8_t data[8];
    ASSERT_EQ(ops.Unpack(nullptr, frames[0].data(), &info, data), ULKA_STAT_OK);
    EXPECT_EQ(info.cmdSet, 0x65);
    EXPECT_EQ(info.cmdId, 0x55);
    EXPECT_EQ(ToHex(data, 3), "0a 0b 0c");
}

TEST_F(UsbmcFrame, StrayStartByteBeforeAFrameIsAbsorbed) {
    // The second 0x55 arrives where 0x50 is expected. It has to be kept as a possible new start,
    // because dropping both bytes would lose the frame that begins there.
    Bytes stream = {0x55};
    const Bytes good = FromHex(kWorked);
    stream.insert(stream.end(), good.begin(), good.end());
    Assembler a(ops, 4096);
    std::vector<Bytes> frames = a.FeedAll(stream);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], good);
}

TEST_F(UsbmcFrame, FrameWithoutDataCompletesOnItsTwentiethByte) {
    Assembler a(ops, 4096);
    std::vector<E_UlkaStat> st = a.Feed(Header(0x101, 20, 0, 1));
    EXPECT_EQ(st[19], ULKA_STAT_OK);
    EXPECT_EQ(a.frameLen, 20u);
}

// Each bad header is followed at once by a good frame, so the assembler must give up by the
// header's last byte or it would swallow part of the good one. Unlike a rejected V1 frame, this
// gives neither an error status nor a log line.
TEST_F(UsbmcFrame, BadHeadersAreDroppedSilentlyAndTheSearchStartsAgain) {
    struct Case { const char *name; Bytes header; };
    Bytes badMagic = Header(0x101, 20, 4, 1);
    badMagic[3] = 0x56;
    // 19 is one below the smallest header, and 20 + 4077 = 4097 is one above the 4096-byte buffer.
    // In the last case 0xFFFFFFF0 + 0x20 comes to 16 in 32 bits, which would pass a plain
    // comparison of the sum with the buffer size.
    const Case cases[] = {
        {"magic", badMagic},
        {"header length 0", Header(0x101, 0, 4, 1)},
        {"header length 19", Header(0x101, 19, 4, 1)},
        {"longer than the buffer", Header(0x101, 20, 4096 - 19, 1)},
        {"header length beyond the buffer", Header(0x101, 0x7FFFFFFF, 0, 1)},
        {"sum wraps in 32 bits", Header(0x101, 0xFFFFFFF0u, 0x20, 1)},
    };
    const Bytes good = FromHex(kWorked);
    for (const Case &c : cases) {
        Assembler a(ops, 4096);
        link_test::ClearLines();
        Bytes stream = c.header;
        stream.insert(stream.end(), good.begin(), good.end());
        std::vector<E_UlkaStat> st = a.Feed(stream);
        EXPECT_EQ(std::count(st.begin(), st.end(), ULKA_STAT_ERR), 0) << c.name;
        EXPECT_EQ(std::count(st.begin(), st.end(), ULKA_STAT_OK), 1) << c.name;
        EXPECT_EQ(st.back(), ULKA_STAT_OK) << c.name;
        EXPECT_EQ(a.frameLen, 24u) << c.name;
        EXPECT_TRUE(link_test::Lines().empty()) << c.name;
    }
}

TEST_F(UsbmcFrame, FrameFillingTheBufferExactlyIsAccepted) {
    Assembler a(ops, 64);
    Bytes frame = Header(0x101, 20, 44, 1);
    frame.resize(64, 0x33);
    std::vector<Bytes> frames = a.FeedAll(frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 64u);
}

TEST_F(UsbmcFrame, PackRefusesMoreDataThanTheBufferHolds) {
    Bytes frame;
    ASSERT_EQ(Pack(Info(0x66, 0x01, 1, 76), Bytes(76, 1), &frame, 96), ULKA_STAT_OK);
    EXPECT_EQ(frame.size(), 96u);
    struct Case { uint32_t dataLen, bufSize; };
    // 77 + 20 is one byte too many, and 19 bytes can't hold even an empty frame. 0xFFFFFFFF + 20
    // wraps to 19 in 32 bits, which would seem to fit in 96, so the size check must not rely on
    // that sum.
    for (const Case &c : {Case{77, 96}, Case{0, 19}, Case{0xFFFFFFFFu, 96}}) {
        Bytes data(128, 1);
        T_CmdInfo info = Info(0x66, 0x01, 1, c.dataLen);
        // One byte more than Pack is told about, so a write just past the stated size shows up in
        // the comparison too.
        frame.assign(c.bufSize + 1, 0xCD);
        uint32_t len = 0;
        EXPECT_EQ(ops.Pack(nullptr, frame.data(), c.bufSize, &len, &info, data.data()), ULKA_STAT_ERR_OUT_OF_RANGE);
        EXPECT_EQ(frame, Bytes(c.bufSize + 1, 0xCD));
    }
}

TEST_F(UsbmcFrame, InitGivesAZeroedReadAheadBuffer) {
    void *handle = nullptr;
    ASSERT_EQ(ops.Init(&handle), ULKA_STAT_OK);
    auto *h = static_cast<T_UsbmcProtocolHandle *>(handle);
    ASSERT_NE(h->recvBuff, nullptr);
    EXPECT_EQ(h->recvLen, 0u);
    EXPECT_EQ(h->readPos, 0u);
    EXPECT_TRUE(std::all_of(h->recvBuff, h->recvBuff + ULKA_USBMC_RECV_BUFF_SIZE, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(ops.Deinit(handle), ULKA_STAT_OK);
}

TEST_F(UsbmcFrame, OperationsCheckTheirArguments) {
    EXPECT_EQ(ops.Init(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Deinit(nullptr), ULKA_STAT_ERR_PARAM);
    // Deinit reports with Init's text.
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_usbmcInit:", "UlkaProtocol_usbmcInit param check failed"), 1u);
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_usbmcDeinit:", "UlkaProtocol_usbmcInit param check failed"), 1u);

    uint8_t buf[64] = {};
    uint32_t len = 0;
    uint8_t *frame = nullptr;
    T_CmdParse parse{buf, 0, 64};
    // One pointer is null in each call while the others are valid, so a missing check can't hide
    // behind another.
    EXPECT_EQ(ops.Parse(nullptr, 0x55, &frame, &len), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Parse(&parse, 0x55, nullptr, &len), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Parse(&parse, 0x55, &frame, nullptr), ULKA_STAT_ERR_PARAM);
    // The assembler reports with the V1 text under its own name.
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_usbmcParse:", "UlkaProtocol_v1Parse param check failed"), 3u);

    T_CmdInfo info = Info(0x66, 0x01, 1, 0);
    EXPECT_EQ(ops.Pack(nullptr, nullptr, 64, &len, &info, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Pack(nullptr, buf, 64, &len, &info, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Unpack(nullptr, nullptr, &info, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Unpack(nullptr, buf, nullptr, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Unpack(nullptr, buf, &info, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("UlkaProtocol_usbmcUnpack param check failed"), 3u);
}
