/*
 * Checks the encoders, the decoders and the byte-by-byte assembler of both frame formats against
 * the same fixed hex vectors. Encoders must reproduce the vectors, decoders must read their fields
 * back, and the assembler must cut them out of a stream. Damaged copies of the vectors then show
 * how a bad frame is refused and how the search finds the next good one. The tests share only
 * constants and a feeding helper, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "sim/crc.h"
#include "sim/frames.h"

using namespace KRO::ULKA::sim;

namespace {

// Reference frames and the shared extra vectors.
const char *kSdkRequest = "aa 13 00 02 00 00 00 00 01 00 01 ee 01 00 01 c6 40 09 22";
// Byte 3 is 0x22, the acknowledgement bit 0x20 plus session 2. The data follows the 12-byte header
// directly, with no command set or id before it.
const char *kSdkAck = "aa 12 00 22 00 00 00 00 01 00 2d bc 02 00 7e 90 ad fe";
// The length 0x20 is 32 bytes: 12 of header, 2 of command, 14 of data and 4 of CRC32.
const char *kSdkHeartbeat =
    "aa 20 00 02 00 00 00 00 05 00 43 df 00 fc 81 01 00 00 00 00 00 00 00 00 00 00 00 00 be 55 ce 5e";
// Byte 4, 0x2F, holds the encryption type 1 (0x20) and the padding 15 (0x0F).
const char *kSdkEncrypted =
    "aa 22 00 02 2f 00 00 00 01 00 5f e0 55 c8 8b 20 88 55 0f 02 e2 56 bb 58 64 38 63 15 00 00 99 30 18 55";
// The third byte, 0x04, is the version 1 above the two high bits of the length. The flags byte
// 0x40 asks for an acknowledgement at level 2.
const char *kV1Request = "55 0e 04 66 2a 01 01 00 40 01 00 01 bb 07";
const char *kV1UsbFlight = "55 10 04 56 2a 03 01 00 40 03 1b 01 81 01 bb 59";
// Sender and receiver are swapped against the request and the flags are 0x80. Unlike an SDK
// acknowledgement, this one repeats the command set and id.
const char *kV1UsbFlightAck = "55 0e 04 66 03 2a 01 00 80 03 1b 00 98 e6";

// Bytes go in one at a time, so each event can be tied to the byte that caused it. completedAt
// receives a count and not an index: a frame finished by byte index 18 reports 19. If several
// frames complete, the last one's position stays.
std::vector<Assembler::Event> feedAll(Link link, const Bytes &bytes, size_t *completedAt = nullptr) {
    Assembler a(link);
    std::vector<Assembler::Event> all;
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::vector<Assembler::Event> ev;
        a.feed(&bytes[i], 1, ev);
        for (auto &e : ev) {
            if (e.complete && completedAt) {
                *completedAt = i + 1;
            }
            all.push_back(std::move(e));
        }
    }
    return all;
}

}  // namespace

TEST(SimFrames, SdkEncoderBuildsTheReferenceFrames) {
    SdkFields req;
    req.session = 2;
    req.seq = 1;
    req.cmdSet = 0x01;
    req.cmdId = 0x00;
    EXPECT_EQ(hex(*encodeSdk(req, {0x01})), kSdkRequest);

    // The command fields are left alone because an SDK acknowledgement has no place for them: 12 +
    // 2 + 4 gives 18 bytes.
    SdkFields ack;
    ack.ack = true;
    ack.session = 2;
    ack.seq = 1;
    EXPECT_EQ(hex(*encodeSdk(ack, {0x02, 0x00})), kSdkAck);

    SdkFields hb;
    hb.session = 2;
    hb.seq = 5;
    hb.cmdSet = 0x00;
    hb.cmdId = 0xFC;
    Bytes record(14, 0);
    record[0] = 0x81;
    record[1] = 0x01;
    EXPECT_EQ(hex(*encodeSdk(hb, record)), kSdkHeartbeat);
}

TEST(SimFrames, V1EncoderBuildsTheReferenceFrames) {
    V1Fields req;
    req.sender = 42;
    req.receiver = 1;
    req.seq = 1;
    req.needAck = 2;
    req.cmdSet = 0x01;
    req.cmdId = 0x00;
    EXPECT_EQ(hex(*encodeV1(req, {0x01})), kV1Request);

    // The copy keeps sender 42, sequence 1 and the acknowledgement level, so only the receiver and
    // the command differ.
    V1Fields usb = req;
    usb.receiver = 3;
    usb.cmdSet = 0x03;
    usb.cmdId = 0x1B;
    EXPECT_EQ(hex(*encodeV1(usb, {0x01, 0x81, 0x01})), kV1UsbFlight);

    V1Fields ack;
    ack.sender = 3;
    ack.receiver = 42;
    ack.seq = 1;
    ack.ack = true;
    ack.cmdSet = 0x03;
    ack.cmdId = 0x1B;
    EXPECT_EQ(hex(*encodeV1(ack, {0x00})), kV1UsbFlightAck);
}

TEST(SimFrames, AssemblerCompletesEachVectorOnItsLastByte) {
    struct Case {
        Link link;
        const char *bytes;
    };
    const Case cases[] = {
        {Link::Serial, kSdkRequest}, {Link::Serial, kSdkAck},  {Link::Serial, kSdkHeartbeat},
        {Link::Serial, kSdkEncrypted}, {Link::Acm, kV1Request}, {Link::Acm, kV1UsbFlight},
        {Link::Acm, kV1UsbFlightAck},
    };
    for (const Case &c : cases) {
        const Bytes b = fromHex(c.bytes);
        size_t at = 0;
        auto ev = feedAll(c.link, b, &at);
        ASSERT_EQ(ev.size(), 1u) << c.bytes;
        EXPECT_TRUE(ev[0].complete) << c.bytes;
        // Completion on exactly the last byte matters: an assembler that waited for one more would
        // hold an answer back until the next frame arrived.
        EXPECT_EQ(at, b.size()) << c.bytes;
        EXPECT_EQ(ev[0].bytes, b);
    }
}

TEST(SimFrames, SdkDecoderReadsRequestAndAcknowledgement) {
    const Bytes r = fromHex(kSdkRequest);
    auto f = decodeSdk(r.data(), r.size());
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->ack);
    EXPECT_EQ(f->session, 2);
    EXPECT_EQ(f->seq, 1);
    EXPECT_EQ(f->cmdSet, 0x01);
    EXPECT_EQ(f->cmdId, 0x00);
    EXPECT_EQ(f->data, Bytes{0x01});
    EXPECT_TRUE(f->wantsAck());

    const Bytes a = fromHex(kSdkAck);
    auto g = decodeSdk(a.data(), a.size());
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->ack);
    // With no command in the frame, a receiver has to match an acknowledgement to its request by
    // session and sequence number.
    EXPECT_FALSE(g->cmdKnown);
    EXPECT_EQ(g->session, 2);
    EXPECT_EQ(g->data, (Bytes{0x02, 0x00}));
}

// The check values are over the bytes as sent, so the frame passes without a key. The command pair
// lies within the encrypted part and stays unknown.
TEST(SimFrames, EncryptedVectorPassesItsChecksAndIsMarkedEncrypted) {
    const Bytes b = fromHex(kSdkEncrypted);
    auto f = decodeSdk(b.data(), b.size());
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->encrypted());
    EXPECT_EQ(f->encType, 1);
    EXPECT_EQ(f->padding, 15);
    EXPECT_EQ(f->session, 2);
    EXPECT_EQ(f->seq, 1);
    EXPECT_FALSE(f->cmdKnown);
}

TEST(SimFrames, V1DecoderReadsEveryHeaderField) {
    const Bytes b = fromHex(kV1Request);
    auto f = decodeV1(b.data(), b.size());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sender, 42);
    EXPECT_EQ(f->receiver, 1);
    EXPECT_EQ(f->needAck, 2);
    EXPECT_EQ(f->seq, 1);
    EXPECT_EQ(f->cmdSet, 0x01);
    EXPECT_EQ(f->cmdId, 0x00);
    EXPECT_EQ(f->data, Bytes{0x01});

    // Flags 0xFF: acknowledgement, need-ack 3, encryption 15; bit 4 ignored.
    Bytes g = b;
    // The top bit is the acknowledgement, the next two give level 3 and the low four give
    // encryption type 15.
    g[8] = 0xFF;
    // Only the CRC16 has to be renewed, since the header CRC8 covers just the first three bytes.
    putLe16(&g[g.size() - 2], crc16V1Frame(g.data(), g.size() - 2));
    auto h = decodeV1(g.data(), g.size());
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->ack);
    EXPECT_EQ(h->needAck, 3);
    EXPECT_EQ(h->encType, 15);
}

TEST(SimFrames, AcknowledgementWithoutDataStillCarriesCrc32) {
    SdkFields ack;
    ack.ack = true;
    ack.session = 7;
    ack.seq = 300;
    auto b = encodeSdk(ack, {});
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 16u);
    EXPECT_EQ(getLe32(&(*b)[12]), crc32SdkFrame(b->data(), 12));
    auto ev = feedAll(Link::Serial, *b);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].complete);
}

TEST(SimFrames, BareTwelveByteAcknowledgementIsAccepted) {
    // The link core answers without data in the header alone, with no CRC32.
    Bytes b(12, 0);
    b[0] = 0xAA;
    putLe16(&b[1], 12);
    // The acknowledgement bit is what allows a frame this short; the session is 0.
    b[3] = 0x20;
    putLe16(&b[8], 9);
    // This comes last because the check covers bytes 0 to 9, the length and the sequence number
    // among them.
    putLe16(&b[10], crc16SdkHeader(b.data(), 10));
    auto ev = feedAll(Link::Serial, b);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].complete);
    auto f = decodeSdk(b.data(), b.size());
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->ack);
    EXPECT_EQ(f->seq, 9);
    EXPECT_TRUE(f->data.empty());
}

TEST(SimFrames, AssemblerRefusesBadFramesAndRecoversTheNextOne) {
    struct Case {
        const char *name;
        Link link;
        Bytes bad;
        const char *reason;
    };
    Bytes sdkCrc16 = fromHex(kSdkRequest);
    sdkCrc16[10] ^= 0x01;
    Bytes sdkCrc32 = fromHex(kSdkRequest);
    sdkCrc32.back() ^= 0x80;
    Bytes sdkVersion = fromHex(kSdkRequest);
    // The length uses ten bits, so 0x04 is the lowest bit above it. The change breaks the CRC16
    // too, yet the expected reason is the length, which shows that it is checked first.
    sdkVersion[2] |= 0x04;
    // Length 17 is one below the smallest request, 12 + 2 + 4. Byte 3 is needed to refuse it,
    // since an acknowledgement may be shorter.
    Bytes sdkShortRequest = fromHex("aa 11 00 02");
    Bytes v1Crc8 = fromHex(kV1Request);
    v1Crc8[3] ^= 0x10;
    Bytes v1Crc16 = fromHex(kV1Request);
    v1Crc16.back() ^= 0x01;
    Bytes v1Version = fromHex("55 0e 00");
    // Length 12 is one below the smallest V1 frame, 11 header bytes and a CRC16.
    Bytes v1Short = fromHex("55 0c 04");
    const Case cases[] = {
        {"sdk crc16", Link::Serial, sdkCrc16, "crc16"},
        {"sdk crc32", Link::Serial, sdkCrc32, "crc32"},
        {"sdk version bits", Link::Serial, sdkVersion, "length"},
        {"sdk request under 18 bytes", Link::Serial, sdkShortRequest, "length"},
        {"v1 crc8", Link::Acm, v1Crc8, "crc8"},
        {"v1 crc16", Link::Acm, v1Crc16, "crc16"},
        {"v1 version 0", Link::Acm, v1Version, "length"},
        {"v1 length 12", Link::Acm, v1Short, "length"},
    };
    for (const Case &c : cases) {
        const Bytes good = fromHex(c.link == Link::Serial ? kSdkRequest : kV1Request);
        Bytes stream = c.bad;
        stream.insert(stream.end(), good.begin(), good.end());
        auto ev = feedAll(c.link, stream);
        // The bytes of a refused frame are searched again and may cause further refusals, so only
        // the first and the last event are fixed.
        ASSERT_GE(ev.size(), 2u) << c.name;
        EXPECT_FALSE(ev.front().complete) << c.name;
        EXPECT_EQ(ev.front().reason, c.reason) << c.name;
        EXPECT_TRUE(ev.back().complete) << c.name;
        EXPECT_EQ(ev.back().bytes, good) << c.name;
    }
}

// The false start takes the real start byte and 0x13 as its length field. If the assembler dropped
// those bytes on refusal, the real frame would be lost with them.
TEST(SimFrames, StartByteInsideABadFrameIsSearchedAgain) {
    // A stray 0xAA before the frame makes a false start; the real frame is still found.
    Bytes stream = {0x00, 0x13, 0xAA};
    const Bytes good = fromHex(kSdkRequest);
    stream.insert(stream.end(), good.begin(), good.end());
    auto ev = feedAll(Link::Serial, stream);
    ASSERT_FALSE(ev.empty());
    EXPECT_TRUE(ev.back().complete);
    EXPECT_EQ(ev.back().bytes, good);
}

// The ten-bit length allows 1023 bytes. Less the overhead, that leaves 1005 data bytes for an SDK
// request (18), 1007 for an SDK acknowledgement (16) and 1010 for V1 (13).
TEST(SimFrames, EncodersRefuseFramesBeyondTheLengthField) {
    SdkFields req;
    req.session = 2;
    req.cmdSet = 1;
    EXPECT_TRUE(encodeSdk(req, Bytes(1005)));
    EXPECT_EQ(encodeSdk(req, Bytes(1005))->size(), 1023u);
    EXPECT_FALSE(encodeSdk(req, Bytes(1006)));
    SdkFields ack;
    ack.ack = true;
    EXPECT_TRUE(encodeSdk(ack, Bytes(1007)));
    EXPECT_FALSE(encodeSdk(ack, Bytes(1008)));
    V1Fields v1;
    EXPECT_TRUE(encodeV1(v1, Bytes(1010)));
    EXPECT_FALSE(encodeV1(v1, Bytes(1011)));
}
