/*
 * Feeds hand-built version replies to parseDroneVersionInfo and checks the record it fills, the
 * lines it logs and the input it refuses. The reply helper lays out the bytes and parse passes
 * them on in a block of exact size; the fixture registers the Linux tables before each test and
 * supplies a vehicle without a linker. Coverage runs from one fixed vector through a table of
 * limits to truncated and random replies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link/log.h"
#include "vehicle/vehicle.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;

namespace {

using Bytes = std::vector<uint8_t>;

// Layout: the code in two bytes, low byte first, then the identity, a zero, the version text and a
// final zero. Code 0xFF01 therefore starts the reply with 01 FF. Lengths are not checked, so that
// replies over the limits can be built too.
Bytes reply(uint16_t code, const std::string &identity, const std::string &versionText) {
    Bytes b = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
    b.insert(b.end(), identity.begin(), identity.end());
    b.push_back(0);
    b.insert(b.end(), versionText.begin(), versionText.end());
    b.push_back(0);
    return b;
}

// Parses from a heap block of exactly the reply's size, so a read past it is caught.
bool parse(Vehicle &vehicle, const Bytes &bytes, Version::VersionData &out) {
    // An empty reply still gets one byte of storage while its length is passed as 0. The copy is
    // skipped in that case because the data pointer of an empty vector may be null.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    return vehicle.parseDroneVersionInfo(out, exact.get(), bytes.size());
}

class VersionParser : public ::testing::Test {
protected:
    void SetUp() override { vehicle_test::registerLinuxTables(); }
    Vehicle vehicle{nullptr};
};

TEST_F(VersionParser, ParsesTheKX07V2ReplyVector) {
    const Bytes vector = {0x00, 0x00, 0x53, 0x49, 0x4d, 0x53, 0x4e, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                          0x30, 0x30, 0x34, 0x32, 0x00, 0x77, 0x31, 0x20, 0x77, 0x32, 0x20, 0x52, 0x51, 0x32,
                          0x35, 0x32, 0x2d, 0x30, 0x33, 0x2e, 0x30, 0x34, 0x2e, 0x30, 0x31, 0x2e, 0x32, 0x30, 0x00};
    vehicle_test::LiveStdout out;
    Version::VersionData v{};
    ASSERT_TRUE(parse(vehicle, vector, v));
    EXPECT_EQ(v.version_ack, 0);
    EXPECT_STREQ(v.hwVersion, "RQ252");
    EXPECT_EQ(v.fwVersion, Version::FW(3, 4, 1, 20));
    // A 16-character serial leaves no terminator in its field, so the length is given explicitly.
    EXPECT_EQ(std::string(v.hw_serial_num, 16), "SIMSN00000000042");
    EXPECT_EQ(v.version_crc, 0u);
    EXPECT_EQ(std::memcmp(v.version_name, "w1 w2 RQ252-03.04.01.20\0", 24), 0);
    EXPECT_EQ(out.messages("STATUS"),
              (std::vector<std::string>{"Device Serial No. = SIMSN00000000042", "Firmware = 3.4.1.20"}));
}

// For a case that must fail, only the bytes and the flag are used; the remaining values are
// placeholders.
struct Case {
    const char *name;
    Bytes bytes;
    bool ok;
    FirmWare fw;
    const char *hw;
    const char *serial;  // compared over 16 bytes, zero-padded
    uint32_t crc;
};

// The tail must not be longer than the width, or the unsigned subtraction wraps round. padded(24,
// "20") gives 22 zeros and then "20", which still reads as 20.
std::string padded(size_t width, const std::string &tail) { return std::string(width - tail.size(), '0') + tail; }

TEST_F(VersionParser, FollowsTheReplyLimitsAndFirmwareRules) {
    const std::string id16 = "ABCDEFGHIJKLMNOP";
    // The version text begins at byte 19 after a 16-character identity, so a text of 45
    // characters puts its zero byte at byte 64 and one of 46 at byte 65.
    const std::string text64 = "w1 w2 RQ253-03.04.01." + padded(45 - 21, "20");
    // The fixed beginning has 21 characters, so the padding supplies 25 here and 24 in the text
    // before it.
    const std::string text65 = "w1 w2 RQ253-03.04.01." + padded(46 - 21, "20");
    Bytes tail65 = reply(0, id16, text65);
    tail65.insert(tail65.end(), 20, 0);  // bytes beyond byte 65 do not make it acceptable
    const std::vector<Case> cases = {
        {"identity of 16", reply(0, id16, "a b RQ253-03.04.01.20"), true, Version::FW(3, 4, 1, 20), "RQ253",
         "ABCDEFGHIJKLMNOP", 0},
        {"identity of 17", reply(0, id16 + "Q", "a b RQ253-03.04.01.20"), false, 0, "", "", 0},
        {"empty identity", reply(0, "", "a b RQ253-03.04.01.20"), true, Version::FW(3, 4, 1, 20), "RQ253", "", 0},
        {"hardware of 11", reply(0, id16, "a b ABCDEFGHIJK-03.04.01.20"), true, Version::FW(3, 4, 1, 20),
         "ABCDEFGHIJK", "ABCDEFGHIJKLMNOP", 0},
        {"hardware of 12", reply(0, id16, "a b ABCDEFGHIJKL-03.04.01.20"), false, 0, "", "", 0},
        {"zero byte at 64", reply(0, id16, text64), true, Version::FW(3, 4, 1, 20), "RQ253", "ABCDEFGHIJKLMNOP", 0},
        {"zero byte at 65", tail65, false, 0, "", "", 0},
        {"3.2.10.0 reads 3.2.100.0", reply(0, id16, "a b RQ252-03.02.10.00"), true, Version::FW(3, 2, 100, 0),
         "RQ252", "ABCDEFGHIJKLMNOP", 0},
        {"KX04 scales the third number", reply(0, "ABCDserial", "a b KX04-03.01.01.00"), true,
         Version::FW(3, 1, 10, 0), "KX04", "serial", 0x44434241},
        {"below 3.2: checksum and 12-character serial", reply(0, "ABCD123456789012", "a b RQ252-03.01.20.00"),
         true, Version::FW(3, 1, 20, 0), "RQ252", "123456789012", 0x44434241},
        {"below 3.2: the checksum takes four of sixteen", reply(0, "ABC1234567890123", "a b RQ252-03.01.20.00"), true,
         Version::FW(3, 1, 20, 0), "RQ252", "234567890123", 0x31434241},
        {"one blank only", reply(0, id16, "ab RQ252-03.04.01.20"), false, 0, "", "", 0},
        {"no hyphen", reply(0, id16, "a b RQ252.03.04.01.20"), false, 0, "", "", 0},
        {"three numbers", reply(0, id16, "a b RQ252-03.04.01"), false, 0, "", "", 0},
        {"characters accumulate without a digit test", reply(0, id16, "a b RQ252-3:.4.1.20"), true,
         Version::FW(3 * 10 + 10, 4, 1, 20), "RQ252", "ABCDEFGHIJKLMNOP", 0},
        {"a long number keeps its low byte", reply(0, id16, "a b RQ252-3.4.1." + std::string(25, '9')), true,
         Version::FW(3, 4, 1, 255), "RQ252", "ABCDEFGHIJKLMNOP", 0},
        {"reply code kept", reply(0xFF01, id16, "a b RQ253-03.04.01.20"), true, Version::FW(3, 4, 1, 20), "RQ253",
         "ABCDEFGHIJKLMNOP", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Version::VersionData v{};
        // A marker that a refused reply must leave in place and an accepted one must overwrite.
        std::strcpy(v.hwVersion, "before");
        ASSERT_EQ(parse(vehicle, c.bytes, v), c.ok);
        if (!c.ok) {
            EXPECT_STREQ(v.hwVersion, "before") << "a failed parse leaves the record alone";
            continue;
        }
        // The code is only stored, not judged: a reply with 0xFF01 parses like one with 0.
        EXPECT_EQ(v.version_ack, static_cast<uint16_t>(c.bytes[0] | (c.bytes[1] << 8)));
        EXPECT_EQ(v.fwVersion, c.fw);
        EXPECT_STREQ(v.hwVersion, c.hw);
        // Padding to the full 16 bytes makes the comparison cover the rest of the field as well,
        // so stray bytes after a short serial such as "serial" are caught.
        char serial[16] = {};
        std::memcpy(serial, c.serial, std::min(std::strlen(c.serial), sizeof serial));
        EXPECT_EQ(std::memcmp(v.hw_serial_num, serial, 16), 0);
        EXPECT_EQ(v.version_crc, c.crc);
    }
}

TEST_F(VersionParser, BelowThreeTwoLogsTheChecksum) {
    vehicle_test::LiveStdout out;
    Version::VersionData v{};
    ASSERT_TRUE(parse(vehicle, reply(0, "ABCD123456789012", "a b RQ252-03.01.20.00"), v));
    EXPECT_EQ(out.messages("STATUS"), (std::vector<std::string>{"Device Serial No. = 123456789012",
                                                                "Firmware = 3.1.20.0", "Version CRC = 0x44434241"}));
}

TEST_F(VersionParser, RefusesEveryTruncationOfAValidReply) {
    const Bytes full = reply(0, "SIMSN00000000042", "w1 w2 RQ252-03.04.01.20");
    // Lengths 0 to 42 of the 43 bytes are tried, so a reply that lacks nothing but its final zero
    // must be refused as well.
    for (size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        Version::VersionData v{};
        EXPECT_FALSE(parse(vehicle, Bytes(full.begin(), full.begin() + static_cast<long>(len)), v));
    }
}

TEST_F(VersionParser, StaysWithinTheReplyOnRandomInput) {
    // A fixed seed gives the same inputs on every run, so a failing round can be reproduced.
    std::mt19937 rng(20240611);
    const Bytes valid = reply(0, "SIMSN00000000042", "w1 w2 RQ252-03.04.01.20");
    // Mostly separators, digits and zero bytes, which get further into the parser than evenly
    // spread byte values would.
    const uint8_t alphabet[] = {0, ' ', '-', '.', '0', '9', 'A', 0xFF};
    Log &log = Singleton<Log>::instance();
    // Accepted replies log their serial and firmware, which could flood the output over 20000
    // rounds. The log is shared, so status logging is restored after the loop.
    log.disableStatusLogging();
    for (int round = 0; round < 20000; ++round) {
        Bytes b;
        if (round % 2 == 0) {
            b.resize(rng() % 90);
            for (auto &x : b) x = alphabet[rng() % sizeof alphabet];
        } else {
            // Odd rounds start from a valid reply, overwrite one to four positions and cut it to
            // between 0 and 43 bytes. The added one lets the full length occur too.
            b = valid;
            for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
                b[rng() % b.size()] = alphabet[rng() % sizeof alphabet];
            b.resize(rng() % (b.size() + 1));
        }
        Version::VersionData v{};
        if (parse(vehicle, b, v)) {
            // hwVersion has 12 bytes, so 11 characters and a zero are the most it can hold.
            EXPECT_LE(std::strlen(v.hwVersion), 11u);
        }
    }
    log.enableStatusLogging();
}

}  // namespace
