// The simulated health service against hand-built frames on real pseudo-terminals.
#include <gtest/gtest.h>

#include "sim/peer_fixture.h"
#include "sim/health_service.h"

using namespace KRO::ULKA::sim;
using namespace sim_test;

namespace {

Aircraft::Options kx09() {
    Aircraft::Options o;
    o.model = Model::kx09();
    return o;
}

// Returns an empty frame when there is nothing to decode, so the caller's own checks still run;
// the failure is already recorded here.
Frame mustDecode(Link link, const std::optional<Bytes> &bytes) {
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) return Frame{};
    std::optional<Frame> f = decode(link, *bytes);
    EXPECT_TRUE(f.has_value()) << hex(*bytes);
    return f ? *f : Frame{};
}

// The layout is the package number, the frequency in two bytes with the low one first, a zero
// byte, the number of topics and four bytes for each topic. Package 2 at 50 with one topic starts
// 02 32 00 00 01 and is 9 bytes long.
Bytes addPackage(uint8_t id, uint16_t freq, std::initializer_list<uint32_t> uids) {
    Bytes d{id, static_cast<uint8_t>(freq), static_cast<uint8_t>(freq >> 8), 0, static_cast<uint8_t>(uids.size())};
    for (uint32_t uid : uids) {
        uint8_t b[4];
        putLe32(b, uid);
        d.insert(d.end(), b, b + 4);
    }
    return d;
}

// The acknowledgement of a request on the serial line, past the status pushes around it.
Frame serialAck(Rig &rig, const Bytes &request) {
    EXPECT_TRUE(rig.serial->write(request));
    // Once a topic is subscribed, pushes share the line with the acknowledgement, so up to 50
    // frames are read and the ones without the acknowledgement flag are discarded.
    for (int i = 0; i < 50; ++i) {
        const Frame f = mustDecode(Link::Serial, rig.serial->readFrame(1000ms));
        if (f.ack) return f;
    }
    ADD_FAILURE() << "no acknowledgement";
    return Frame{};
}

}  // namespace

// The head defaults to 01 00 01. Each record is a four-byte code, low byte first, and two single
// bytes, so two records give 3 + 12 = 15 bytes and none leaves the head alone.
TEST(HealthService, PushDataIsTheHeadThenSixBytesARecord) {
    EXPECT_EQ(healthPush({{0x16080020, 3, 0}}), fromHex("01 00 01 20 00 08 16 03 00"));
    EXPECT_EQ(healthPush({}, 7, 8, 9), (Bytes{7, 8, 9}));
    EXPECT_EQ(healthPush({{0x11223344, 5, 6}, {0xAABBCCDD, 7, 8}}),
              fromHex("01 00 01 44 33 22 11 05 06 dd cc bb aa 07 08"));
}

TEST(HealthService, AnswersTheSubscriptionAndPushesToTheProgram) {
    Rig rig(kx09());
    ASSERT_TRUE(rig.acm && rig.acm->ok());
    // Declared after the rig, the service is destroyed before the aircraft it works on.
    HealthService service(rig.aircraft);

    Frame ack = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(202, 253, 0x21, 0x05, {0x01}, 7)));
    EXPECT_TRUE(ack.ack);
    EXPECT_TRUE(ack.is(Link::Acm, 0x21, 0x05));
    EXPECT_EQ(ack.seq, 7);
    EXPECT_EQ(ack.sender, 253);
    EXPECT_EQ(ack.receiver, 202);
    EXPECT_EQ(ack.data, Bytes{0x00});
    EXPECT_TRUE(service.subscribed());

    // The reply code stays set for later requests, so the reset below is refused with 3. Its mode
    // is still recorded, which is why modes lists both 1 and 0.
    service.setReplyCode(3);
    ack = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(202, 253, 0x21, 0x05, {0x00}, 8)));
    EXPECT_EQ(ack.data, Bytes{0x03});
    EXPECT_TRUE(service.subscribed());  // a refused reset changes nothing
    EXPECT_EQ(service.modes(), (std::vector<uint8_t>{1, 0}));

    ASSERT_TRUE(service.push({{0x1C000001, 0, 1}}, 65));
    const Frame push = mustDecode(Link::Acm, rig.acm->readFrame(1000ms));
    EXPECT_FALSE(push.ack);
    EXPECT_TRUE(push.is(Link::Acm, 0x21, 0x06));
    EXPECT_EQ(push.sender, 65);
    // The push goes to 202, the sender of the subscription, while its own sender number is the 65
    // given to the call.
    EXPECT_EQ(push.receiver, 202);
    EXPECT_EQ(push.needAck, 0);
    EXPECT_EQ(push.data, fromHex("01 00 01 01 00 00 1c 00 01"));
}

TEST(HealthService, PlaysTheFlightStatusTopic) {
    Rig rig(kx09());
    ASSERT_TRUE(rig.serial && rig.serial->ok());
    HealthService service(rig.aircraft);

    Frame ack = serialAck(rig, sdkRequest(0x0B, 0x01, addPackage(0, 50, {0x12345678}), 1, 2));
    EXPECT_EQ(ack.data, Bytes{0x22});  // only the flight status is played

    ack = serialAck(rig, sdkRequest(0x0B, 0x01, addPackage(2, 50, {kFlightStatusTopic}), 2, 3));
    EXPECT_EQ(ack.data, Bytes{0x00});
    // The first data byte is the package number from the subscription, and the status follows it.
    Frame push = mustDecode(Link::Serial, rig.serial->readFrame(1000ms));
    EXPECT_TRUE(push.is(Link::Serial, 0x02, 0x05));
    EXPECT_EQ(push.data, (Bytes{2, kOnGround}));

    service.setFlightStatus(kInAir);
    bool inAir = false;
    // Pushes with the old status may already be waiting in the line, so up to ten are read before
    // the change must show.
    for (int i = 0; i < 10 && !inAir; ++i) {
        push = mustDecode(Link::Serial, rig.serial->readFrame(1000ms));
        inAir = push.data == Bytes{2, kInAir};
    }
    EXPECT_TRUE(inAir);
    EXPECT_GE(service.statusPushes(), 2u);

    // The data is just the package number. Pushes may still arrive around the answer, hence
    // serialAck and not a plain exchange.
    ack = serialAck(rig, sdkRequest(0x0B, 0x03, {2}, 3, 4));
    EXPECT_EQ(ack.data, Bytes{0x00});
}
