/*
 * Checks the byte layouts that the simulated aircraft's model produces and reads: version replies,
 * camera replies, simulation requests and firmware texts. The tests work on plain values without
 * any line or running aircraft. A fault in a layout therefore shows here apart from framing and
 * timing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sim/model.h"

using namespace KRO::ULKA::sim;

TEST(SimModel, VersionReplyMatchesTheSharedVector) {
    Model m = Model::kx07v2();
    m.serial = "SIMSN00000000042";
    m.words = "w1 w2";
    m.firmware = {3, 4, 1, 20};
    EXPECT_EQ(hex(m.versionReply()),
              "00 00 53 49 4d 53 4e 30 30 30 30 30 30 30 30 30 34 32 00 77 31 20 77 32 20 52 51 32 35 32 2d 30 33 "
              "2e 30 34 2e 30 31 2e 32 30 00");
}

// A model is found by its own name or by its hardware text, in upper or lower case.
TEST(SimModel, ModelsCarryTheirHardwareTexts) {
    struct Case {
        const char *name;
        const char *hardware;
        bool extensionBoard;
    };
    const Case cases[] = {
        {"kx07v2", "RQ252", true}, {"KX09", "RQ253", false}, {"kx07", "RQ251", true},
        {"RQ252", "RQ252", true},  {"rq253", "RQ253", false}, {"RQ251", "RQ251", true},
    };
    for (const Case &c : cases) {
        auto m = Model::byName(c.name);
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->hardware, c.hardware);
        EXPECT_EQ(m->extensionBoard, c.extensionBoard);
        const Bytes reply = m->versionReply();
        const std::string text(reply.begin(), reply.end());
        EXPECT_NE(text.find(std::string(" ") + c.hardware + "-03.04.01.20"), std::string::npos) << c.name;
    }
    EXPECT_FALSE(Model::byName("kx05"));
}

TEST(SimModel, OlderFirmwarePutsTheChecksumBeforeAShorterSerial) {
    Model m = Model::kx07v2();
    m.firmware = {3, 1, 10, 0};
    m.versionCrc = 0x44332211;
    m.serial = "ABCDEFGHIJKLMNOP";
    const Bytes r = m.versionReply();
    ASSERT_GT(r.size(), 19u);
    EXPECT_EQ(hex(Bytes(r.begin() + 2, r.begin() + 6)), "11 22 33 44");
    EXPECT_EQ(std::string(r.begin() + 6, r.begin() + 18), "ABCDEFGHIJKL");
    EXPECT_EQ(r[18], 0);
}

TEST(SimModel, CameraReplyPutsModelAndFirmwareWhereThePollReadsThem) {
    Model m = Model::kx09();
    m.cameras[1] = CameraInfo{"vk355", {1, 2, 3, 4}};
    const Bytes r = m.cameraVersionReply(1);
    ASSERT_EQ(r.size(), 26u);
    // Building the string from a pointer relies on a zero after the name within the reply.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[2])), "vk355");
    // Bytes 25, 24, 23, 22 read as 1.2.3.4.
    EXPECT_EQ(hex(Bytes(r.begin() + 22, r.end())), "04 03 02 01");
    EXPECT_TRUE(m.cameraVersionReply(2).empty());
    EXPECT_TRUE(m.cameraVersionReply(3).empty());
}

// The 36 bytes are four single bytes, three 8-byte doubles, four flag bytes and four zeros.
// Longitude comes before latitude: the first double is 113.9 degrees in radians, the second 22.5.
TEST(SimModel, SimulationVectorReadsBackAsItsPosition) {
    const Bytes d = fromHex(
        "00 01 14 14 35 3a e2 b4 8f ce ff 3f 18 2d 44 54 fb 21 d9 3f 9a 99 99 99 99 99 b9 3f ff 07 00 0e 00 00 00 00");
    auto r = parseSimulationRequest(d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, 0);
    EXPECT_EQ(r->flags, 0x01);
    EXPECT_EQ(r->freq, 20);
    EXPECT_EQ(r->gps, 20);
    EXPECT_NEAR(radToDeg(r->latitudeRad), 22.5, 1e-9);
    EXPECT_NEAR(radToDeg(r->longitudeRad), 113.9, 1e-9);
    EXPECT_DOUBLE_EQ(r->height, 0.1);
    EXPECT_EQ(hex(Bytes(r->bits.begin(), r->bits.end())), "ff 07 00 0e");
    // Building the request again must give the same bytes, so no field is lost in parsing.
    EXPECT_EQ(buildSimulationRequest(*r), d);
    EXPECT_FALSE(parseSimulationRequest(Bytes(35)));
    EXPECT_FALSE(parseSimulationRequest(Bytes(37)));
}

// Exactly four parts are needed, each fitting a byte, so 256 is refused, as is any text left after
// the last number.
TEST(SimModel, FirmwareTextParsesOnlyFourSmallNumbers) {
    std::array<uint8_t, 4> fw{};
    EXPECT_TRUE(parseFirmware("3.2.36.6", fw));
    EXPECT_EQ(fw, (std::array<uint8_t, 4>{3, 2, 36, 6}));
    EXPECT_FALSE(parseFirmware("3.2.36", fw));
    EXPECT_FALSE(parseFirmware("3.2.36.256", fw));
    EXPECT_FALSE(parseFirmware("3.2.36.6x", fw));
}
