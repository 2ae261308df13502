/*
 * Exercises the SDK frame protocol in both directions: packing a descriptor and data into wire
 * bytes, assembling a byte stream back into frames, and unpacking a frame into a descriptor and
 * data. SdkFrame opens a handle for each test, and the session table behind it joins the two
 * directions: packing a request that wants an answer takes a session, and unpacking the matching
 * acknowledgement frees it. The order of packs and unpacks within a test therefore decides the
 * session numbers it expects. Inputs come from the packer, from fixed hex frames, or from RawFrame
 * for headers the packer would not produce.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "link/internal/crc.h"
#include "link/frame_fixture.h"
#include "link/internal/protocol_sdk.h"
#include "link/internal/ulka_le.h"
#include "link/request.h"
#ifdef ULKA_HAVE_OPENSSL
#include <openssl/evp.h>
#endif
#ifdef ULKA_HAVE_ZLIB
#include <zlib.h>
#endif

using link_test::Assembler;
using link_test::Bytes;
using link_test::CountLines;
using link_test::FromHex;
using link_test::ToHex;

namespace {

// Fields are little-endian: start byte aa, length 0x0013 = 19, session 2, encryption byte, three
// zero bytes, sequence 1 at offset 8, CRC16 at offset 10, then command set, command id, one data
// byte and the CRC32.
const char *const kWorkedRequest = "aa 13 00 02 00 00 00 00 01 00 01 ee 01 00 01 c6 40 09 22";
// Byte 3 is 0x22, the acknowledgement bit 0x20 over session 2. An acknowledgement has no command
// set or id, so its data 02 00 starts at offset 12.
const char *const kWorkedAck = "aa 12 00 22 00 00 00 00 01 00 2d bc 02 00 7e 90 ad fe";
// The request of kWorkedRequest encrypted under kKeyText. Byte 4 is 0x2f: type 1 in the top three
// bits, 15 bytes of padding in the low five. Command, data and padding make 2 + 1 + 15 = 18 bytes,
// of which 16 are ciphertext and the last two are zeros in the clear.
const char *const kEncryptedRequest =
    "aa 22 00 02 2f 00 00 00 01 00 5f e0 55 c8 8b 20 88 55 0f 02 e2 56 bb 58 64 38 63 15 00 00 99 30 18 55";
// Length 0x20 = 32 is made of 12 header bytes, 2 command bytes, 14 data bytes and 4 of CRC32.
const char *const kHeartbeat =
    "aa 20 00 02 00 00 00 00 05 00 43 df 00 fc 81 01 00 00 00 00 00 00 00 00 00 00 00 00 be 55 ce 5e";
const char *const kKeyText = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// needAck defaults to 2, which makes the packer take a session; tests that must not use up the
// table pass 0. encType and seqNum are set afterwards because UlkaRequest_Make is not given them.
T_CmdInfo Request(uint8_t cmdSet, uint8_t cmdId, uint16_t seq, uint32_t dataLen, uint8_t needAck = 2,
                  uint8_t encType = 0) {
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_FC_UART, ULKA_COMMAND_PC_DEVICE_ID, ULKA_COMMAND_FC_DEVICE_ID, cmdSet,
                                      cmdId, dataLen, static_cast<E_UlkaCommandNeedAckType>(needAck));
    info.encType = encType;
    info.seqNum = seq;
    return info;
}

// The command passed here does not travel, since an acknowledgement frame has no place for one;
// the receiver finds it through the session. The default needAck of 0 puts session 0 on the wire.
T_CmdInfo Ack(uint16_t seq, uint32_t dataLen, uint8_t needAck = 0, uint8_t encType = 0) {
    T_CmdInfo info = Request(0x01, 0x00, seq, dataLen, needAck, encType);
    info.packetType = ULKA_COMMAND_PACKET_TYPE_ACK;
    return info;
}

// A frame built field by field, with correct checks, for inputs the packer never makes.
Bytes RawFrame(uint16_t lenField, uint8_t sessionByte, uint8_t encByte, uint16_t seq, const Bytes &body) {
    Bytes f(12);
    f[0] = 0xAA;
    UlkaLe_Put16(&f[1], lenField);
    f[3] = sessionByte;
    f[4] = encByte;
    UlkaLe_Put16(&f[8], seq);
    // The CRC16 covers the ten bytes before it, so it has to follow the length, session,
    // encryption and sequence fields.
    UlkaLe_Put16(&f[10], UlkaCrc_ibmCrc16Calc(f.data(), 10));
    f.insert(f.end(), body.begin(), body.end());
    // The low ten bits size the frame, while the version bits above them are written but not
    // counted. The resize fits the body to that size: length 22 leaves 18 bytes before the CRC32,
    // cutting a longer body and zero-filling a shorter one. A length below 4 would wrap in the
    // subtraction.
    const uint32_t len = lenField & 0x3FF;
    f.resize(len - 4, 0);
    uint8_t crc[4];
    // Computed last because it runs over the header, its CRC16 included, and the body.
    UlkaLe_Put32(crc, UlkaCrc_crc32Calc(f.data(), static_cast<uint32_t>(f.size())));
    f.insert(f.end(), crc, crc + 4);
    return f;
}

// Each test gets its own handle, so session numbers start at 2 again and requests left outstanding
// by one test do not reach the next.
class SdkFrame : public ::testing::Test {
protected:
    void SetUp() override {
        link_test::RegisterPlatform();
        ASSERT_EQ(UlkaProtocol_getProtocolOps(PROTOCOL_SDK, &ops), ULKA_STAT_OK);
        ASSERT_EQ(ops.Init(&handle), ULKA_STAT_OK);
        ASSERT_NE(handle, nullptr);
    }
    // Tests may end with sessions still outstanding, and Deinit must succeed all the same.
    void TearDown() override { EXPECT_EQ(ops.Deinit(handle), ULKA_STAT_OK); }

    // The 0xCD fill lets a test see which bytes were written. The frame is cut to the reported
    // length on success and keeps bufSize bytes on failure. Empty data is sent as a pointer to a
    // dummy byte, because an empty vector's data() may be null and Pack refuses a null pointer
    // even when dataLen is 0.
    E_UlkaStat Pack(const T_CmdInfo &info, const Bytes &data, Bytes *frame, uint32_t bufSize = 1024) {
        frame->assign(bufSize, 0xCD);
        uint32_t len = 0;
        const uint8_t none = 0;
        E_UlkaStat stat = ops.Pack(handle, frame->data(), bufSize, &len, &info, data.empty() ? &none : data.data());
        if (stat == ULKA_STAT_OK) frame->resize(len);
        return stat;
    }

    // Session id of a packed frame.
    uint8_t PackSession(const T_CmdInfo &info) {
        Bytes frame;
        EXPECT_EQ(Pack(info, {0x01}, &frame), ULKA_STAT_OK);
        // The session sits in the low five bits of byte 3; the mask drops the acknowledgement bit
        // 0x20.
        return frame.empty() ? 0xFF : (frame[3] & 0x1F);
    }

    // The frame is taken by value because ops.Unpack gets a writable pointer; the caller's bytes
    // stay as they were and can be unpacked again. No size is passed down, so the buffer must hold
    // as many bytes as the header's length field states.
    E_UlkaStat Unpack(Bytes frame, T_CmdInfo *info, Bytes *data) {
        data->assign(1024, 0);
        *info = T_CmdInfo{};
        return ops.Unpack(handle, frame.data(), info, data->data());
    }

    T_ProtocolOps ops{};
    void *handle = nullptr;
};

}  // namespace

TEST_F(SdkFrame, PacksTheWorkedRequest) {
    Bytes frame;
    ASSERT_EQ(Pack(Request(0x01, 0x00, 1, 1), {0x01}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kWorkedRequest);
    EXPECT_EQ(CountLines("[Debug]-[UlkaProtocol_sdkPack:",
                         "Pack - sender:0x2A receiver:0x03 cmdset:0x01 cmdid:0x00"),
              1u);
}

TEST_F(SdkFrame, WorkedRequestAssemblesOnItsLastByteAndUnpacks) {
    Assembler a(ops);
    std::vector<E_UlkaStat> st = a.Feed(FromHex(kWorkedRequest));
    ASSERT_EQ(st.size(), 19u);
    for (size_t i = 0; i < 18; ++i) EXPECT_EQ(st[i], ULKA_STAT_NOT_READY) << i;
    EXPECT_EQ(st[18], ULKA_STAT_OK);
    ASSERT_EQ(a.frameLen, 19u);
    // The frame is handed out as a pointer into the assembler's storage, not as a copy. parseIndex
    // is already back at 0, so the next bytes fed would overwrite it; take what is needed first.
    EXPECT_EQ(a.frame, a.storage.data());
    EXPECT_EQ(a.parse.parseIndex, 0u);

    T_CmdInfo info;
    Bytes data;
    ASSERT_EQ(Unpack(Bytes(a.frame, a.frame + a.frameLen), &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.packetType, ULKA_COMMAND_PACKET_TYPE_REQUEST);
    EXPECT_EQ(info.cmdSet, 0x01);
    EXPECT_EQ(info.cmdId, 0x00);
    EXPECT_EQ(info.sessionId, 2);
    EXPECT_EQ(info.seqNum, 1);
    EXPECT_EQ(info.protoType, PROTOCOL_SDK);
    // Sender, receiver and the need for an answer do not travel in the frame, so they read 0 here
    // although the request was packed with other values.
    EXPECT_EQ(info.sender, 0);
    EXPECT_EQ(info.receiver, 0);
    EXPECT_EQ(info.needAck, 0);
    // A request's length counts the first two CRC32 bytes as data; pushes rely on it.
    ASSERT_EQ(info.dataLen, 3u);
    // dataLen is the frame length less 16: 19 - 16 = 3, which is the one real byte followed by c6
    // 40 from the CRC32.
    EXPECT_EQ(ToHex(data.data(), 3), "01 c6 40");
    EXPECT_EQ(CountLines("Unpack - sender:0x00 receiver:0x00 cmdset:0x01 cmdid:0x00"), 1u);
}

// An acknowledgement packed with a session taken (needAck set) is the flight controller's own
// frame byte for byte.
TEST_F(SdkFrame, AcknowledgementLayoutMatchesTheWorkedAnswer) {
    Bytes frame;
    ASSERT_EQ(Pack(Ack(1, 2, 1), {0x02, 0x00}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kWorkedAck);
}

TEST_F(SdkFrame, AcknowledgementTakesItsCommandFromTheSessionOnce) {
    // The worked answer carries session 2 and sequence 1, so a request holding both must be
    // outstanding before it can be accepted.
    EXPECT_EQ(PackSession(Request(0x01, 0x00, 1, 1)), 2);
    Assembler a(ops);
    std::vector<Bytes> frames = a.FeedAll(FromHex(kWorkedAck));
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 18u);

    T_CmdInfo info;
    Bytes data;
    ASSERT_EQ(Unpack(frames[0], &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.packetType, ULKA_COMMAND_PACKET_TYPE_ACK);
    EXPECT_EQ(info.cmdSet, 0x01);
    EXPECT_EQ(info.cmdId, 0x00);
    EXPECT_EQ(info.sessionId, 2);
    EXPECT_EQ(info.seqNum, 1);
    ASSERT_EQ(info.dataLen, 2u);
    EXPECT_EQ(ToHex(data.data(), 2), "02 00");

    // The first answer freed the session: a duplicate is refused.
    EXPECT_EQ(Unpack(frames[0], &info, &data), ULKA_STAT_ERR);
    EXPECT_EQ(CountLines("[Warn]-[UlkaProtocol_sdkUnpack:", "Unpack error:unknown ack session id"), 1u);
}

// The session number alone is not enough: here it is held, and the differing sequence is what gets
// the answer refused.
TEST_F(SdkFrame, AcknowledgementOfAnUnknownSessionOrSequenceIsRefused) {
    EXPECT_EQ(PackSession(Request(0x01, 0x00, 9, 1)), 2);
    T_CmdInfo info;
    Bytes data;
    // Session 2 but sequence 1, not 9.
    EXPECT_EQ(Unpack(FromHex(kWorkedAck), &info, &data), ULKA_STAT_ERR);
    EXPECT_EQ(CountLines("Unpack error:unknown ack session id"), 1u);
}

TEST_F(SdkFrame, OwnAcknowledgementCarriesSessionZeroAndNoCommand) {
    Bytes frame;
    // With needAck 0 no session is taken, so byte 3 is the acknowledgement bit alone.
    ASSERT_EQ(Pack(Ack(7, 2), {0x02, 0x00}, &frame), ULKA_STAT_OK);
    ASSERT_EQ(frame.size(), 18u);
    EXPECT_EQ(frame[3], 0x20);
    EXPECT_EQ(frame[12], 0x02);
    EXPECT_EQ(frame[13], 0x00);

    // An acknowledgement without data has no CRC32 either: it ends with the CRC16 at offset 10, 12
    // bytes in all.
    ASSERT_EQ(Pack(Ack(8, 0), {}, &frame), ULKA_STAT_OK);
    ASSERT_EQ(frame.size(), 12u);
    EXPECT_EQ(UlkaLe_Get16(&frame[10]), UlkaCrc_ibmCrc16Calc(frame.data(), 10));

    // Such a 12-byte frame is below the assembler's minimum and goes on its third byte.
    Assembler a(ops);
    std::vector<E_UlkaStat> st = a.Feed(frame);
    EXPECT_EQ(st[2], ULKA_STAT_ERR);
    EXPECT_EQ(CountLines("[Warn]-[UlkaProtocol_sdkParse:", "protocol frame length error"), 1u);
}

TEST_F(SdkFrame, DescriptorSessionIdAndProtocolTypeAreIgnored) {
    T_CmdInfo info = Request(0x01, 0x00, 1, 1, 0);
    // If the packer copied this value, byte 3 would read 0x11; with needAck 0 it must read 0.
    info.sessionId = 17;
    info.protoType = static_cast<E_ProtocolType>(0);
    Bytes frame;
    ASSERT_EQ(Pack(info, {0x01}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(frame[3], 0x00);
}

TEST_F(SdkFrame, FrameLengthFollowsKindPaddingAndEncryption) {
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    struct Case { bool ack; uint8_t encType; uint32_t dataLen; uint32_t frameLen; uint8_t encByte; };
    // A request takes 18 bytes besides data and padding, an acknowledgement 16, or 12 when it has
    // no data. Encrypted data is padded to the next multiple of 16, and a full block gets another
    // 16: 1 byte gives 18 + 16 = 34, 16 bytes give 18 + 32 = 50. No data means no padding. encByte
    // is the type shifted left by five plus the padding, so type 7 with 16 is 0xE0 + 0x10 = 0xF0.
    const Case cases[] = {
        {false, 0, 0, 18, 0x00},  {false, 0, 1, 19, 0x00},   {false, 1, 0, 18, 0x20},
        {false, 1, 1, 34, 0x2F},  {false, 1, 15, 34, 0x21},  {false, 1, 16, 50, 0x30},
        {false, 1, 17, 50, 0x2F}, {false, 7, 32, 66, 0xF0},  {true, 0, 0, 12, 0x00},
        {true, 0, 2, 18, 0x00},   {true, 1, 0, 12, 0x20},    {true, 1, 16, 48, 0x30},
        // Only the low three bits travel; 8 is sent plain and so unpadded.
        {false, 8, 5, 23, 0x00},  {false, 9, 5, 34, 0x2B},
    };
    for (const Case &c : cases) {
        T_CmdInfo info = c.ack ? Ack(3, c.dataLen) : Request(0x02, 0x05, 3, c.dataLen, 0);
        info.encType = c.encType;
        Bytes frame;
        ASSERT_EQ(Pack(info, Bytes(c.dataLen, 0x5A), &frame), ULKA_STAT_OK) << c.dataLen;
        EXPECT_EQ(frame.size(), c.frameLen) << "ack " << c.ack << " enc " << int(c.encType) << " len " << c.dataLen;
        EXPECT_EQ(UlkaLe_Get16(&frame[1]), c.frameLen);
        EXPECT_EQ(frame[4], c.encByte) << "ack " << c.ack << " enc " << int(c.encType) << " len " << c.dataLen;
    }
}

// The length field has ten bits, which sets the limit: 1005 data bytes plus 18 for a request, 1007
// plus 16 for an acknowledgement.
TEST_F(SdkFrame, LongestFrameIs1023Bytes) {
    Bytes frame;
    ASSERT_EQ(Pack(Request(0x02, 0x05, 1, 1005, 0), Bytes(1005, 1), &frame), ULKA_STAT_OK);
    EXPECT_EQ(frame.size(), 1023u);
    ASSERT_EQ(Pack(Ack(1, 1007), Bytes(1007, 1), &frame), ULKA_STAT_OK);
    EXPECT_EQ(frame.size(), 1023u);

    // With a key in force the encrypted case below can fail on its length and not for want of a
    // key.
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    struct Case { T_CmdInfo info; uint32_t bufSize; };
    // The first two are one byte over the limit for their kind. The third fits until it is padded:
    // 1000 gets 8 more, and 1008 + 18 = 1026. In the fourth, 0xFFFFFFF0 + 18 wraps to 2 in 32
    // bits, so a check on the 32-bit sum alone would let it through.
    const Case cases[] = {
        {Request(0x02, 0x05, 1, 1006, 0), 1024},
        {Ack(1, 1008), 1024},
        {Request(0x02, 0x05, 1, 1000, 0, 1), 1024},  // padded to 1026
        {Request(0x02, 0x05, 1, 0xFFFFFFF0u, 0), 1024},
        {Request(0x02, 0x05, 1, 100, 0), 117},       // larger than the buffer given
    };
    for (const Case &c : cases) {
        // Capped so that the wrapping case does not allocate 4 GB. This works because Pack must
        // refuse the length before it reads the data.
        Bytes big(std::min<uint32_t>(c.info.dataLen, 2048), 1);
        frame.assign(c.bufSize, 0xCD);
        uint32_t len = 0;
        link_test::ClearLines();
        EXPECT_EQ(ops.Pack(handle, frame.data(), c.bufSize, &len, &c.info, big.data()), ULKA_STAT_ERR);
        EXPECT_EQ(frame, Bytes(c.bufSize, 0xCD)) << "nothing written";
        EXPECT_EQ(CountLines("[Warn]-[UlkaProtocol_sdkPack:", "frame length error"), 1u);
    }
}

TEST_F(SdkFrame, PackNeedsEveryArgument) {
    T_CmdInfo info = Request(0x01, 0x00, 1, 0);
    uint8_t buf[64] = {};
    uint32_t len = 0;
    uint8_t data = 0;
    EXPECT_EQ(ops.Pack(nullptr, buf, 64, &len, &info, &data), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Pack(handle, nullptr, 64, &len, &info, &data), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Pack(handle, buf, 64, nullptr, &info, &data), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Pack(handle, buf, 64, &len, nullptr, &data), ULKA_STAT_ERR_PARAM);
    // The descriptor asks for no data, yet a null data pointer is still a parameter error.
    EXPECT_EQ(ops.Pack(handle, buf, 64, &len, &info, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_sdkPack:", "UlkaProtocol_sdkPack param check failed"), 5u);

    uint8_t *frame = nullptr;
    T_CmdParse parse{buf, 0, 64};
    EXPECT_EQ(ops.Parse(nullptr, 0xAA, &frame, &len), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Parse(&parse, 0xAA, nullptr, &len), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Parse(&parse, 0xAA, &frame, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("UlkaProtocol_sdkParse param check failed"), 3u);

    EXPECT_EQ(ops.Unpack(nullptr, buf, &info, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Unpack(handle, nullptr, &info, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Unpack(handle, buf, nullptr, buf), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.Unpack(handle, buf, &info, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("UlkaProtocol_sdkUnpack param check failed"), 4u);
}

TEST_F(SdkFrame, PacksTheHeartbeat) {
    const Bytes record = FromHex("81 01 00 00 00 00 00 00 00 00 00 00 00 00");
    Bytes frame;
    // needAck 1 takes a session just as the default 2 does, hence the 02 in byte 3 of kHeartbeat.
    ASSERT_EQ(Pack(Request(0x00, 0xFC, 5, 14, 1), record, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kHeartbeat);
}

TEST_F(SdkFrame, EncryptedRequestMatchesTheVector) {
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    Bytes frame;
    ASSERT_EQ(Pack(Request(0x01, 0x00, 1, 1, 2, 1), {0x01}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kEncryptedRequest);
}

TEST_F(SdkFrame, EncryptedRequestRoundTripsThroughAssemblerAndUnpack) {
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    const Bytes payload = FromHex("10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23");
    Bytes frame;
    ASSERT_EQ(Pack(Request(0x03, 0x1B, 77, 20, 0, 1), payload, &frame), ULKA_STAT_OK);
    ASSERT_EQ(frame.size(), 50u);  // 20 bytes padded by 12
    EXPECT_EQ(frame[4], 0x2C);

    Assembler a(ops);
    std::vector<Bytes> frames = a.FeedAll(frame);
    ASSERT_EQ(frames.size(), 1u);
    T_CmdInfo info;
    Bytes data;
    ASSERT_EQ(Unpack(frames[0], &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.encType, 1);
    EXPECT_EQ(info.cmdSet, 0x03);
    EXPECT_EQ(info.cmdId, 0x1B);
    EXPECT_EQ(info.seqNum, 77);
    // Lowered by the padding, and still two more than the data.
    ASSERT_EQ(info.dataLen, 22u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 20), payload);
    // 50 - 12 of padding - 16 leaves 22. The two extra bytes are the first of the padding and so
    // zero, where a plain request yields CRC32 bytes.
    EXPECT_EQ(data[20], 0);
    EXPECT_EQ(data[21], 0);
}

TEST_F(SdkFrame, EncryptedAcknowledgementRoundTrips) {
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    // The acknowledgement carries no command, so 0x0B and 0x02 can come back only through this
    // session.
    EXPECT_EQ(PackSession(Request(0x0B, 0x02, 40, 1)), 2);
    Bytes frame;
    ASSERT_EQ(Pack(Ack(40, 16, 0, 1), Bytes(16, 0x77), &frame), ULKA_STAT_OK);
    ASSERT_EQ(frame.size(), 48u);
    // Shows that the body really was encrypted; without this the round trip below could pass on
    // plain text.
    EXPECT_NE(Bytes(frame.begin() + 12, frame.begin() + 28), Bytes(16, 0x77));
    T_CmdInfo info;
    Bytes data;
    // The flight controller echoes the request's session where this side would put 0.
    frame[3] = 0x22;
    // The CRC16 covers byte 3 and has to be redone. The CRC32 stays as packed: the frame goes
    // straight to Unpack, and checking the CRC32 is the work of Parse.
    UlkaLe_Put16(&frame[10], UlkaCrc_ibmCrc16Calc(frame.data(), 10));
    ASSERT_EQ(Unpack(frame, &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.cmdSet, 0x0B);
    EXPECT_EQ(info.cmdId, 0x02);
    ASSERT_EQ(info.dataLen, 16u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), Bytes(16, 0x77));
}

// Decrypts with a separate implementation, so a mistake made alike in packing and unpacking, which
// a round trip would miss, shows up here.
TEST_F(SdkFrame, EncryptedBlocksDecryptWithOpenSsl) {
#ifdef ULKA_HAVE_OPENSSL
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    const Bytes payload = FromHex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a");
    Bytes frame;
    // 26 bytes get 6 of padding: 2 + 26 + 6 = 34, of which 32 are encrypted as two blocks and the
    // last two stay in the clear at offsets 44 and 45.
    ASSERT_EQ(Pack(Request(0x44, 0x55, 3, 26, 0, 1), payload, &frame), ULKA_STAT_OK);
    ASSERT_EQ(frame.size(), 50u);
    const Bytes key = FromHex(kKeyText);
    EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
    ASSERT_NE(evp, nullptr);
    ASSERT_EQ(1, EVP_DecryptInit_ex(evp, EVP_aes_256_ecb(), nullptr, key.data(), nullptr));
    // The frame pads with zeros, not in the style OpenSSL expects. With OpenSSL's padding left on,
    // EVP_DecryptUpdate would also hold back the last block and n would be 16.
    EVP_CIPHER_CTX_set_padding(evp, 0);
    uint8_t plain[32];
    int n = 0;
    ASSERT_EQ(1, EVP_DecryptUpdate(evp, plain, &n, &frame[12], 32));
    EVP_CIPHER_CTX_free(evp);
    ASSERT_EQ(n, 32);
    // Command set and id, the data, then the padding but for its last two bytes.
    Bytes expected = {0x44, 0x55};
    expected.insert(expected.end(), payload.begin(), payload.end());
    // 28 bytes are in place so far; the resize adds the four padding zeros that fall inside the
    // second block.
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(plain, plain + 32), expected);
    EXPECT_EQ(frame[44], 0x00);
    EXPECT_EQ(frame[45], 0x00);
#else
    GTEST_SKIP() << "OpenSSL development files not installed";
#endif
}

// The key is set without a handle, so this test depends on none being in force when it starts.
// Both directions must report an error and not fall back to plain text.
TEST_F(SdkFrame, EncryptionWithoutAKeyIsRefusedBothWays) {
    Bytes frame;
    ASSERT_EQ(Pack(Request(0x01, 0x00, 1, 1, 2, 1), {0x01}, &frame), ULKA_STAT_ERR);
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_sdkPack:", "app key not set"), 1u);
    // The session the failed pack took was given back.
    EXPECT_EQ(PackSession(Request(0x01, 0x00, 2, 1)), 2);

    // The assembler needs no key: both CRCs are taken over the bytes as sent, so the frame comes
    // through whole and the refusal falls to Unpack.
    Assembler a(ops);
    std::vector<Bytes> frames = a.FeedAll(FromHex(kEncryptedRequest));
    ASSERT_EQ(frames.size(), 1u);
    T_CmdInfo info;
    Bytes data;
    EXPECT_EQ(Unpack(frames[0], &info, &data), ULKA_STAT_ERR);
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_sdkUnpack:", "app key not set"), 1u);
}

TEST_F(SdkFrame, KeyTextMustBeSixtyFourHexCharacters) {
    const std::string good = kKeyText;
    // 65 and 63 characters sit on either side of the required length. The texts with the letter g
    // and the trailing space have the right length, so the check of each character has to catch
    // them.
    std::string bad65 = good + "0";
    std::string badChar = good;
    badChar[10] = 'g';
    std::string badSpace = good;
    badSpace[63] = ' ';
    const std::string short63 = good.substr(0, 63);
    const char *cases[] = {nullptr, "", "00", short63.c_str(), bad65.c_str(), badChar.c_str(),
                           badSpace.c_str()};
    for (const char *text : cases) {
        EXPECT_EQ(UlkaProtocol_setSdkKey(text), ULKA_STAT_ERR_PARAM) << (text ? text : "(null)");
    }
    Bytes frame;
    // Still refused for want of a key, which shows that none of the rejected texts was put in
    // force.
    EXPECT_EQ(Pack(Request(0x01, 0x00, 1, 1, 0, 1), {0x01}, &frame), ULKA_STAT_ERR);

    // Upper-case digits must give the same key, which the identical ciphertext proves.
    std::string upper = good;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(UlkaProtocol_setSdkKey(upper.c_str()), ULKA_STAT_OK);
    ASSERT_EQ(Pack(Request(0x01, 0x00, 1, 1, 2, 1), {0x01}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kEncryptedRequest);

    // A refused text leaves the key in force.
    EXPECT_EQ(UlkaProtocol_setSdkKey(badChar.c_str()), ULKA_STAT_ERR_PARAM);
    // This equals the request packed just before, so it gets session 2 again and the whole frame
    // can be compared.
    ASSERT_EQ(Pack(Request(0x01, 0x00, 1, 1, 2, 1), {0x01}, &frame), ULKA_STAT_OK);
    EXPECT_EQ(ToHex(frame), kEncryptedRequest);

    // The first 16 characters of the key text, in either case, must not turn up in the log,
    // whether the text was accepted or refused.
    for (const std::string &line : link_test::Lines()) {
        EXPECT_EQ(line.find(good.substr(0, 16)), std::string::npos) << line;
        EXPECT_EQ(line.find(upper.substr(0, 16)), std::string::npos) << line;
    }
}

TEST_F(SdkFrame, ResendReusesSession) {
    // A resend is recognised by sequence and command together, so changing either one takes a new
    // session.
    const T_CmdInfo req = Request(0x01, 0x00, 1, 1);
    EXPECT_EQ(PackSession(req), 2);
    EXPECT_EQ(PackSession(req), 2);
    EXPECT_EQ(PackSession(Request(0x01, 0x00, 2, 1)), 3);
    EXPECT_EQ(PackSession(Request(0x01, 0x01, 1, 1)), 4);  // same sequence, other command
    EXPECT_EQ(PackSession(req), 2);
}

TEST_F(SdkFrame, ThirtyOutstandingSessionsThenTheNextIsRefused) {
    for (uint16_t i = 0; i < 30; ++i) {
        // Sessions run from 2 to 31, the highest a five-bit field can hold. Sequence 100 + i gets
        // session i + 2, so sequence 110 holds session 12.
        EXPECT_EQ(PackSession(Request(0x02, 0x05, static_cast<uint16_t>(100 + i), 1)), i + 2);
    }
    Bytes frame;
    EXPECT_EQ(Pack(Request(0x02, 0x05, 200, 1), {0x01}, &frame), ULKA_STAT_ERR);
    EXPECT_EQ(CountLines("[Error]-[UlkaProtocol_sdkPack:", "get session id error"), 1u);
    // A frame that needs no acknowledgement still goes.
    EXPECT_EQ(Pack(Request(0x02, 0x05, 201, 1, 0), {0x01}, &frame), ULKA_STAT_OK);
    // A resend of an outstanding request keeps its session.
    EXPECT_EQ(PackSession(Request(0x02, 0x05, 110, 1)), 12);
}

TEST_F(SdkFrame, ReleasedSessionIsReused) {
    for (uint16_t i = 0; i < 30; ++i) {
        PackSession(Request(0x02, 0x05, static_cast<uint16_t>(100 + i), 1));
    }
    // Sequence 107 holds session 107 - 100 + 2 = 9. With the table otherwise full, 9 is the one
    // number the next request can get after the release.
    T_CmdInfo lost = Request(0x02, 0x05, 107, 1);
    lost.channelId = FC_UART_CHANNEL_ID;
    ASSERT_NE(ops.ReleaseSession, nullptr);
    EXPECT_EQ(ops.ReleaseSession(handle, &lost), ULKA_STAT_OK);
    EXPECT_EQ(ops.ReleaseSession(handle, &lost), ULKA_STAT_ERR);  // nothing held any more
    EXPECT_EQ(PackSession(Request(0x02, 0x05, 300, 1)), 9);

    // A late answer to the released request finds no session.
    Bytes late = RawFrame(18, 0x20 | 9, 0, 107, {0x00, 0x00});
    T_CmdInfo info;
    Bytes data;
    // Session 9 is in use again by sequence 300, so the number alone would match; sequence 107 is
    // what gives the late answer away.
    EXPECT_EQ(Unpack(late, &info, &data), ULKA_STAT_ERR);
    EXPECT_EQ(ops.ReleaseSession(nullptr, &lost), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(ops.ReleaseSession(handle, nullptr), ULKA_STAT_ERR_PARAM);
}

TEST_F(SdkFrame, AnsweredSessionIsFreedForTheNextRequest) {
    for (uint16_t i = 0; i < 30; ++i) {
        PackSession(Request(0x02, 0x05, static_cast<uint16_t>(100 + i), 1));
    }
    T_CmdInfo info;
    Bytes data;
    // Session 5 belongs to sequence 103, since 103 - 100 + 2 = 5. Freeing it leaves 5 as the one
    // free number in a full table.
    ASSERT_EQ(Unpack(RawFrame(18, 0x20 | 5, 0, 103, {0x00, 0x00}), &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.cmdSet, 0x02);
    EXPECT_EQ(info.cmdId, 0x05);
    EXPECT_EQ(PackSession(Request(0x02, 0x05, 301, 1)), 5);
}

TEST_F(SdkFrame, AssemblerRejections) {
    const Bytes good = FromHex(kWorkedRequest);
    struct Case { const char *name; size_t byteIndex; uint8_t xorMask; uint16_t lenField; size_t failAt;
                  const char *line; };
    // failAt is the index of the byte where the error must show: 2 once the length is in, 11 at
    // the end of the CRC16, 18 at the end of the CRC32. The version sits above the ten length
    // bits, so 0x04 in byte 2 means version 1 and 0xFC means 63. The length 0 case is written as
    // 0x400 because a lenField of 0 selects the xor mask.
    const Case cases[] = {
        {"version 1", 2, 0x04, 0, 2, "protocol frame length error"},
        {"version 63", 2, 0xFC, 0, 2, "protocol frame length error"},
        {"length 12", 0, 0, 12, 2, "protocol frame length error"},
        {"length 15", 0, 0, 15, 2, "protocol frame length error"},
        {"length 0", 0, 0, 0x400, 2, "protocol frame length error"},
        {"crc16", 10, 0x01, 0, 11, "protocol frame crc16 error"},
        {"header bit", 8, 0x80, 0, 11, "protocol frame crc16 error"},
        {"crc32", 18, 0x80, 0, 18, "protocol frame crc32 error"},
        {"data bit", 14, 0x01, 0, 18, "protocol frame crc32 error"},
    };
    for (const Case &c : cases) {
        Bytes bad = good;
        if (c.lenField != 0) {
            UlkaLe_Put16(&bad[1], c.lenField);
        } else {
            bad[c.byteIndex] ^= c.xorMask;
        }
        Assembler a(ops);
        link_test::ClearLines();
        // Feeding stops at the failing byte, so parseIndex below shows the reset made by the
        // rejection and not the effect of later bytes.
        std::vector<E_UlkaStat> st = a.Feed(Bytes(bad.begin(), bad.begin() + c.failAt + 1));
        EXPECT_EQ(st.back(), ULKA_STAT_ERR) << c.name;
        for (size_t i = 0; i < c.failAt; ++i) EXPECT_EQ(st[i], ULKA_STAT_NOT_READY) << c.name << " " << i;
        EXPECT_EQ(CountLines("[Warn]-[UlkaProtocol_sdkParse:", c.line), 1u) << c.name;
        EXPECT_EQ(a.parse.parseIndex, 0u) << c.name;
        // Starts afresh with the next frame.
        EXPECT_EQ(a.FeedAll(good).size(), 1u) << c.name;
    }
}

TEST_F(SdkFrame, StartByteInsideARejectedFrameIsNotRescanned) {
    Bytes bad = FromHex(kWorkedRequest);
    bad.resize(12);
    bad[5] = 0xAA;  // a would-be start inside the header, whose CRC16 now fails
    bad[6] = 0x13;
    // A parser that went back to offset 5 would read aa 13 00 as the head of a 19-byte frame and
    // swallow the start of the good one.
    Bytes stream = bad;
    const Bytes good = FromHex(kWorkedRequest);
    stream.insert(stream.end(), good.begin(), good.end());
    Assembler a(ops);
    std::vector<E_UlkaStat> st = a.Feed(stream);
    EXPECT_EQ(st[11], ULKA_STAT_ERR);
    EXPECT_EQ(std::count(st.begin(), st.end(), ULKA_STAT_OK), 1);
    EXPECT_EQ(st.back(), ULKA_STAT_OK);
    EXPECT_EQ(a.frameLen, 19u);
}

TEST_F(SdkFrame, NoiseBetweenFramesIsDroppedSilently) {
    // The fixed seed makes each run send the same stream.
    std::mt19937 rng(3);
    Bytes stream;
    std::vector<Bytes> sent;
    for (uint16_t i = 0; i < 40; ++i) {
        for (int n = static_cast<int>(rng() % 20); n > 0; --n) {
            uint8_t b = static_cast<uint8_t>(rng());
            // 0xAA in the noise would open a false frame that could eat into the real one after
            // it.
            stream.push_back(b == 0xAA ? 0x00 : b);
        }
        Bytes frame;
        Bytes data(rng() % 60, static_cast<uint8_t>(i));
        // needAck is 0 because 40 unanswered requests would overrun the 30 sessions. Data lengths
        // run from 0 to 59, so frames without data can occur too.
        ASSERT_EQ(Pack(Request(0x02, static_cast<uint8_t>(i), i, static_cast<uint32_t>(data.size()), 0), data,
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

TEST_F(SdkFrame, FrameLongerThanTheAssemblerBufferIsDropped) {
    Bytes frame;
    ASSERT_EQ(Pack(Request(0x02, 0x05, 1, 100, 0), Bytes(100, 7), &frame), ULKA_STAT_OK);
    // The frame is 118 bytes long. It is refused at its third byte, as soon as the length is
    // known, so the 64-byte buffer is not overrun; a buffer of exactly 118 is enough.
    Assembler small(ops, 64);
    std::vector<E_UlkaStat> st = small.Feed(frame);
    EXPECT_EQ(st[2], ULKA_STAT_ERR);
    EXPECT_EQ(std::count(st.begin(), st.end(), ULKA_STAT_OK), 0);
    Assembler fits(ops, 118);
    EXPECT_EQ(fits.FeedAll(frame).size(), 1u);
}

TEST_F(SdkFrame, UnpackRefusesWireLengthsThatDoNotHoldAHeader) {
    ASSERT_EQ(UlkaProtocol_setSdkKey(kKeyText), ULKA_STAT_OK);
    // Takes session 2 with sequence 1, which the acknowledgements below name in their headers.
    PackSession(Request(0x01, 0x00, 1, 1));
    struct Case { const char *name; uint16_t lenField; uint8_t sessionByte; uint8_t encByte; const char *line; };
    // Padding above 16 is refused by itself. Otherwise it comes off the length before the minimum
    // is checked, 18 for a request and 16 for an acknowledgement: 18 - 1 = 17 and 33 - 16 = 17
    // fail as requests, 16 - 1 = 15 fails as an acknowledgement.
    const Case cases[] = {
        {"padding 17", 50, 0x00, 0x31, "Unpack error:padding length error"},
        {"padding 31", 50, 0x00, 0x3F, "Unpack error:padding length error"},
        {"request lowered below 18", 18, 0x00, 0x21, "Unpack error:frame length error"},
        {"request padded past its data", 33, 0x00, 0x30, "Unpack error:frame length error"},
        {"ack lowered below 16", 16, 0x22, 0x21, "Unpack error:frame length error"},
        {"plain request of 16", 16, 0x00, 0x00, "Unpack error:frame length error"},
        {"plain ack of 12", 12, 0x22, 0x00, "Unpack error:frame length error"},
    };
    for (const Case &c : cases) {
        // At length 12 RawFrame cuts into the header and the CRC32 lands on the sequence field, so
        // the length has to be refused before the session is looked up.
        Bytes frame = RawFrame(c.lenField, c.sessionByte, c.encByte, 1, {0x01, 0x00});
        frame.resize(1024, 0);  // room for whatever a wrong length would reach
        T_CmdInfo info;
        Bytes data;
        link_test::ClearLines();
        EXPECT_EQ(Unpack(frame, &info, &data), ULKA_STAT_ERR) << c.name;
        EXPECT_EQ(CountLines("[Warn]-[UlkaProtocol_sdkUnpack:", c.line), 1u) << c.name;
    }
    // The smallest valid ones pass: padding 16 over one block of an acknowledgement.
    Bytes ok = RawFrame(32, 0x22, 0x30, 1, {});
    T_CmdInfo info;
    Bytes data;
    // 32 - 16 leaves 16, the bare minimum, and so no data. Session 2 must still be held at this
    // point, which shows that the refused acknowledgements did not free it.
    EXPECT_EQ(Unpack(ok, &info, &data), ULKA_STAT_OK);
    EXPECT_EQ(info.dataLen, 0u);
}

// Padding is only taken off a frame that was decrypted; a plain frame keeps its whole length.
TEST_F(SdkFrame, PaddingBitsOfAPlainFrameAreIgnored) {
    T_CmdInfo info;
    Bytes data;
    // The low bits of 0x05 state 5 bytes of padding. Taking them off would give 17, below a
    // request's minimum; ignored, they leave 22 - 16 = 6, four data bytes and two of the CRC32.
    ASSERT_EQ(Unpack(RawFrame(22, 0x00, 0x05, 4, {0x02, 0x05, 0x10, 0x11, 0x12, 0x13}), &info, &data),
              ULKA_STAT_OK);
    EXPECT_EQ(info.encType, 0);
    EXPECT_EQ(info.cmdSet, 0x02);
    EXPECT_EQ(info.cmdId, 0x05);
    ASSERT_EQ(info.dataLen, 6u);
    EXPECT_EQ(ToHex(data.data(), 4), "10 11 12 13");
}

TEST_F(SdkFrame, GetLenReadsTheTenLengthBits) {
    struct Case { const char *head; uint32_t len; };
    // The length is little-endian with the version above it: aa 12 fc gives 0xFC12 & 0x3FF = 18. A
    // length of 0 is still reported with OK, so range checks are up to the caller.
    const Case cases[] = {{"aa 13 00", 19}, {"aa ff ff", 1023}, {"aa 00 04", 0}, {"aa 12 fc", 18}};
    for (const Case &c : cases) {
        // Starts at a value no case expects, so the zero-length case shows that len was really
        // written.
        uint32_t len = 12345;
        EXPECT_EQ(ops.GetFrameLen(FromHex(c.head).data(), &len), ULKA_STAT_OK);
        EXPECT_EQ(len, c.len) << c.head;
    }
}

TEST_F(SdkFrame, Crc32OfTheFrameAgreesWithZlib) {
#ifdef ULKA_HAVE_ZLIB
    const Bytes f = FromHex(kHeartbeat);
    // zlib inverts the register on entry and again on return. Inverting the seed and the result
    // cancels both, which leaves a plain CRC32 that starts from 0x3AA3.
    const uLong z = crc32(0x3AA3 ^ 0xFFFFFFFFu, f.data(), static_cast<uInt>(f.size() - 4)) ^ 0xFFFFFFFFu;
    EXPECT_EQ(UlkaLe_Get32(&f[f.size() - 4]), static_cast<uint32_t>(z));
#else
    GTEST_SKIP() << "zlib development files not installed";
#endif
}

// Sends (under a channel's send lock) and the root task's unpacking share one table.
TEST_F(SdkFrame, SessionTableStaysConsistentAcrossThreads) {
    // Each thread holds at most one session at a time, so four of the 30 are in use at most and a
    // failed pack means that sessions were lost.
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Sequences are unique across the threads: t * 500 + r runs from 0 to 1999.
                const uint16_t seq = static_cast<uint16_t>(t * kRounds + r);
                const T_CmdInfo req = Request(0x10, static_cast<uint8_t>(t), seq, 1);
                Bytes frame(64);
                uint32_t len = 0;
                const uint8_t data = 1;
                if (ops.Pack(handle, frame.data(), 64, &len, &req, &data) != ULKA_STAT_OK) {
                    ++failures;
                    continue;
                }
                Bytes ack = RawFrame(18, static_cast<uint8_t>(0x20 | (frame[3] & 0x1F)), 0, seq, {0, 0});
                T_CmdInfo info{};
                uint8_t out[1024];
                // The command id is the thread's number, so an answer resolved through another
                // thread's session shows up here.
                if (ops.Unpack(handle, ack.data(), &info, out) != ULKA_STAT_OK || info.cmdId != t) {
                    ++failures;
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every session came back.
    for (uint16_t i = 0; i < 30; ++i) {
        // A session left behind would shift these numbers or exhaust the table early. Sequences
        // from 60000 up cannot be taken for resends of those used above.
        EXPECT_EQ(PackSession(Request(0x20, 0x00, static_cast<uint16_t>(60000 + i), 1)), i + 2);
    }
}

// Runs without the fixture because null arguments must be refused with no handle open.
TEST(SdkProtocol, InitAndDeinitCheckTheirArguments) {
    link_test::RegisterPlatform();
    EXPECT_EQ(UlkaProtocol_sdkInit(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaProtocol_sdkDeinit(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLines("UlkaProtocol_sdkInit param check failed"), 1u);
    EXPECT_EQ(CountLines("UlkaProtocol_sdkDeinit param check failed"), 1u);
}
