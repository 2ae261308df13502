/*
 * Tests the vehicle side of the firewall protocol against a simulated aircraft on the USB ACM
 * line. The fixture brings up the link, the Firewall and then the ACM line, and ask() sends a
 * request as the aircraft's firewall and waits for the matching answer. On top of that, the tests
 * check the challenge digest, the transfer of the policy file in ranges, and the verdict that sets
 * the policy flag. Others send the same records over the wrong channel or from the wrong sender,
 * or call the handlers directly. Two plain tests at the end cover the record layout and a string
 * copy helper.
 */
#include "vehicle/firewall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "vehicle/services_env.h"
#include "vehicle/services_sim.h"
#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/internal/policy_file.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using vehicle_test::Bytes;
using vehicle_test::value;
using vehicle_test::SimVehicle;
namespace sim = KRO::ULKA::sim;

namespace {

constexpr uint8_t kFirewallDevice = 0x27;

Bytes fromHex(const std::string &hex) { return sim::fromHex(hex); }

// Lays out the 12-byte request: type, result, 16-bit sequence, 32-bit offset and 32-bit length,
// all little-endian. Type 0 asks for the file's size and digest, 1 for a range of its bytes, and 2
// delivers the verdict; type 3 is the one the vehicle sends to ask for an update.
Bytes policyRequest(uint8_t type, uint8_t result, uint16_t seq, uint32_t offset, uint32_t length) {
    Bytes r{type, result};
    vehicle_test::putLe16(r, seq);
    vehicle_test::putLe32(r, offset);
    vehicle_test::putLe32(r, length);
    return r;
}

// A firewall on a KX09 link whose USB ACM line opens only after the firewall exists, so that its
// constructor does not wait for a policy exchange.
class FirewallOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        vehicle_test::SimVehicleOptions o;
        o.model = sim::Model::kx09();
        o.openAcm = false;
        sv = std::make_unique<SimVehicle>(o);
        ASSERT_TRUE(sv->start());
        // The answer has to be in place before the Firewall exists, because its task starts
        // checking the link and an unanswered check would clear the policy flag.
        answerConnectionCheck(true);
        firewall = std::make_unique<Firewall>(&sv->linker);
        ASSERT_TRUE(sv->openAcm());
    }

    // The firewall task checks the link every 500 ms and clears the policy flag when the check
    // goes unanswered; the cameras keep their answers.
    void answerConnectionCheck(bool answer) {
        sim::Aircraft &aircraft = sv->aircraft;
        // The lambda outlives this call, so it copies the answer switch. It refers to the
        // aircraft, which lives as long as sv.
        aircraft.setAnswer({sim::Link::Acm, 0x00, 0x01}, [&aircraft, answer](const sim::Frame &f) -> sim::Answer {
            if (f.receiver == kFirewallDevice) {
                return answer ? sim::Answer(Bytes{0x00}) : std::nullopt;
            }
            // The low five bits must be 1 for a camera, and the top two bits choose which one:
            // receiver 0x41 gives index 1.
            if ((f.receiver & 0x1F) != 1) {
                return std::nullopt;
            }
            Bytes reply = aircraft.model().cameraVersionReply(f.receiver >> 6);
            return reply.empty() ? std::nullopt : sim::Answer(reply);
        });
    }
    void TearDown() override {
        // The firewall goes first because it was given a pointer to the linker inside sv.
        firewall.reset();
        sv.reset();
    }

    // Sends a request as the aircraft's firewall does and returns its answer, if any.
    std::optional<sim::Frame> ask(uint8_t cmdId, const Bytes &data, std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
        const std::optional<uint16_t> seq = sv->aircraft.sendV1(kFirewallDevice, 42, 0x3C, cmdId, data, 2);
        // A closed line must be reported as a failure here. Otherwise the tests that expect no
        // answer would pass without having sent anything.
        if (!seq) {
            ADD_FAILURE() << "USB ACM line closed";
            return std::nullopt;
        }
        const uint16_t want = *seq;
        // Matching the sequence number as well as the command keeps a late answer to an earlier
        // request from being taken for this one.
        return sv->aircraft.waitFor(
            [cmdId, want](const sim::Frame &f) { return f.ack && f.is(sim::Link::Acm, 0x3C, cmdId) && f.seq == want; },
            wait);
    }

    std::unique_ptr<SimVehicle> sv;
    std::unique_ptr<Firewall> firewall;
};

TEST_F(FirewallOnSim, ChallengeIsAnsweredWithTheDigestOfItsTextUpToTheFirstZero) {
    struct Case {
        const char *what;
        Bytes nonce;
        const char *digest;
    } cases[] = {
        {"third byte zero", {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'},
         "187ef4436122d1cc2f40dc2b92f0eba0"},
        {"no zero byte", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'},
         "19fc8eff82037f1fc0d8ea1d32b5e339"},
        {"first byte zero", Bytes(16, 0), "d41d8cd98f00b204e9800998ecf8427e"},
        // Bytes past the 16 of the record never count.
        {"longer than the record", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q'},
         "19fc8eff82037f1fc0d8ea1d32b5e339"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = ask(0x37, c.nonce);
        ASSERT_TRUE(answer);
        // The reply is 17 bytes: a zero status byte and then the 16 bytes of the digest.
        Bytes expected{0x00};
        const Bytes digest = fromHex(c.digest);
        expected.insert(expected.end(), digest.begin(), digest.end());
        EXPECT_EQ(expected, answer->data);
        EXPECT_EQ(kFirewallDevice, answer->receiver);
    }
}

TEST_F(FirewallOnSim, ShortChallengesAndRequestsGetNoAnswer) {
    // 15 bytes is one short of a challenge and 11 one short of a policy request. A silent case
    // uses up its whole wait, hence the shorter timeout.
    EXPECT_FALSE(ask(0x37, Bytes(15, 'a'), std::chrono::milliseconds(400)));
    EXPECT_FALSE(ask(0x37, Bytes{}, std::chrono::milliseconds(400)));
    EXPECT_FALSE(ask(0x40, Bytes(11, 0), std::chrono::milliseconds(400)));
    // Still served afterwards.
    EXPECT_TRUE(ask(0x40, policyRequest(0, 0, 0, 0, 0)));
}

TEST_F(FirewallOnSim, PolicyInfoCarriesTheSizeAndDigestOfTheFileOnDisk) {
    const auto answer = ask(0x40, policyRequest(0, 0, 0, 0, 0));
    ASSERT_TRUE(answer);
    ASSERT_EQ(23u, answer->data.size());
    // The header is a zero status, two zero bytes and the file size in little-endian: 71 01 00 00
    // is 0x171, or 369. The 16-byte digest follows, which makes 23 bytes.
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x71, 0x01, 0x00, 0x00}), Bytes(answer->data.begin(), answer->data.begin() + 7));
    EXPECT_EQ(vehicle_test::md5(vehicle_test::policyFileOnDisk()), Bytes(answer->data.begin() + 7, answer->data.end()));
}

// A length of 369 is refused even from offset 0, while 368 bytes pass, so the file takes at least
// two reads. A refused range still gets an answer with code 5: 300 + 100 passes the end and
// returns 100 zero bytes, but the oversized lengths return no body. In the wrapping case,
// 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits and would look like a range inside the file if the sum were
// not guarded.
TEST_F(FirewallOnSim, TransferRangesAreCheckedAgainstTheFile) {
    const Bytes file = vehicle_test::policyFileOnDisk();
    ASSERT_EQ(369u, file.size());
    struct Case {
        const char *what;
        uint32_t offset;
        uint32_t length;
        uint8_t retCode;
        size_t answerSize;
    } cases[] = {
        {"whole file at once", 0, 369, 5, 3},
        {"all but the last byte", 0, 368, 0, 3 + 368},
        {"the last byte", 368, 1, 0, 4},
        {"past the end", 300, 100, 5, 103},
        {"offset past the end", 369, 0, 5, 3},
        {"nothing", 10, 0, 0, 3},
        {"huge length", 1, 0xFFFFFFFF, 5, 3},
        {"wrapping range", 0xFFFFFFF0, 0x20, 5, 3 + 0x20},
    };
    uint16_t seq = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = ask(0x40, policyRequest(1, 0, seq, c.offset, c.length));
        ASSERT_TRUE(answer);
        ASSERT_EQ(c.answerSize, answer->data.size());
        EXPECT_EQ(c.retCode, answer->data[0]);
        // The sequence from the request record comes back in bytes 1 and 2. It changes with each
        // case, so an answer built from stale data would be noticed.
        EXPECT_EQ(seq, sim::getLe16(&answer->data[1]));
        const Bytes body(answer->data.begin() + 3, answer->data.end());
        // File iterators are formed only for accepted ranges, since a refused offset may lie far
        // beyond the end of the file.
        if (c.retCode == 0) {
            EXPECT_EQ(Bytes(file.begin() + c.offset, file.begin() + c.offset + c.length), body);
        } else {
            EXPECT_EQ(Bytes(body.size(), 0), body);
        }
        ++seq;
    }
}

TEST_F(FirewallOnSim, TwoReadsDeliverTheWholeFile) {
    const auto first = ask(0x40, policyRequest(1, 0, 1, 0, 368));
    const auto second = ask(0x40, policyRequest(1, 0, 2, 368, 1));
    ASSERT_TRUE(first && second);
    Bytes file(first->data.begin() + 3, first->data.end());
    file.insert(file.end(), second->data.begin() + 3, second->data.end());
    EXPECT_EQ(vehicle_test::policyFileOnDisk(), file);
    // The file put together from both reads must equal the built-in array as well as the copy on
    // disk.
    EXPECT_EQ(Bytes(s_ulkaPolicyFileBinaryArray, s_ulkaPolicyFileBinaryArray + kPolicyFileSize), file);
}

TEST_F(FirewallOnSim, VerdictSetsThePolicyFlagOnlyOnSuccess) {
    struct Case {
        uint8_t result;
        // The order of the cases matters, because the flag carries over. 255 and 7 leave it clear,
        // 0 sets it, and the second 255 shows that a later failure does not clear it again.
        bool updated;
    } cases[] = {{255, false}, {7, false}, {0, true}, {255, true}, {1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        const auto answer = ask(0x40, policyRequest(2, c.result, 9, 0, 0));
        ASSERT_TRUE(answer);
        // The verdict is acknowledged with the same four zero bytes whether it reports success or
        // failure.
        EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00}), answer->data);
        EXPECT_EQ(c.updated, firewall->isPolicyUpdated());
    }
}

TEST_F(FirewallOnSim, FailedVerdictKeepsTheTaskAskingForAnUpdate) {
    const auto answer = ask(0x40, policyRequest(2, 255, 0, 0, 0));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(firewall->isPolicyUpdated());
    // Dropping the frames logged so far means that the type 3 requests counted below were sent
    // after the failed verdict.
    sv->aircraft.clearLog();
    const auto requests = sv->aircraft.waitForCount(
        [](const sim::Frame &f) { return f.isRequest(sim::Link::Acm, 0x3C, 0x40) && !f.data.empty() && f.data[0] == 3; },
        2, std::chrono::milliseconds(6000));
    EXPECT_GE(requests.size(), 2u);
}

TEST_F(FirewallOnSim, AircraftTypeThreeRequestAndUnknownTypesGetNoAnswer) {
    EXPECT_FALSE(ask(0x40, policyRequest(3, 0, 0, 0, 0), std::chrono::milliseconds(400)));
    EXPECT_FALSE(ask(0x40, policyRequest(9, 0, 0, 0, 0), std::chrono::milliseconds(400)));
}

TEST_F(FirewallOnSim, RequestsFromAnotherChannelAreIgnored) {
    // The same records as if they had come over the flight-controller serial link.
    T_CmdInfo info{};
    info.packetType = ULKA_COMMAND_PACKET_TYPE_REQUEST;
    info.needAck = ULKA_COMMAND_NEED_ACK_FINISH_ACK;
    info.sender = kFirewallDevice;
    info.receiver = 42;
    info.cmdSet = 0x3C;
    // An unusual sequence number lets the loop further down recognise an answer to these hand-made
    // records.
    info.seqNum = 77;
    info.protoType = PROTOCOL_V1;
    info.channelId = FC_UART_CHANNEL_ID;

    const Bytes nonce(16, 'n');
    info.cmdId = 0x37;
    info.dataLen = 16;
    EXPECT_NE(ULKA_STAT_OK, Firewall::GetIdentityVerifyHandle(nullptr, &info, nonce.data(), firewall.get()));
    // Result 1 would set the flag if the record were accepted, so a flag that stays clear shows
    // that the channel was checked.
    const Bytes verdict = policyRequest(2, 1, 0, 0, 0);
    info.cmdId = 0x40;
    info.dataLen = 12;
    EXPECT_NE(ULKA_STAT_OK, Firewall::RequestUploadPolicyFileHandle(nullptr, &info, verdict.data(), firewall.get()));
    EXPECT_FALSE(firewall->isPolicyUpdated());

    // The aircraft saw no answer on either line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const sim::Frame &f : sv->aircraft.received()) {
        EXPECT_FALSE(f.ack && f.seq == 77) << "an answer went out";
    }

    // On the USB ACM channel the same verdict counts.
    info.channelId = USB_ACM_CHANNEL_ID;
    EXPECT_EQ(ULKA_STAT_OK, Firewall::RequestUploadPolicyFileHandle(nullptr, &info, verdict.data(), firewall.get()));
    EXPECT_TRUE(firewall->isPolicyUpdated());
}

TEST_F(FirewallOnSim, FramesFromAnotherDeviceBehindTheAcmLinkAreIgnored) {
    // A camera (device 1) behind the same USB ACM line sends the firewall's commands.
    constexpr uint8_t kCamera = 0x01;
    // These frames arrive on the right channel, so only the sender tells them apart from the
    // firewall's own. The verdict among them would set the flag if it were accepted.
    for (const auto &[cmdId, data] : {std::pair<uint8_t, Bytes>{0x37, Bytes(16, 'n')},
                                      std::pair<uint8_t, Bytes>{0x40, policyRequest(0, 0, 0, 0, 0)},
                                      std::pair<uint8_t, Bytes>{0x40, policyRequest(2, 1, 0, 0, 0)}}) {
        SCOPED_TRACE(static_cast<int>(cmdId));
        const std::optional<uint16_t> seq = sv->aircraft.sendV1(kCamera, 42, 0x3C, cmdId, data, 2);
        ASSERT_TRUE(seq);
        const uint16_t want = *seq;
        EXPECT_FALSE(sv->aircraft.waitFor(
            [cmdId, want](const sim::Frame &f) { return f.ack && f.is(sim::Link::Acm, 0x3C, cmdId) && f.seq == want; },
            std::chrono::milliseconds(400)));
    }
    EXPECT_FALSE(firewall->isPolicyUpdated());
    // The firewall itself is still answered.
    EXPECT_TRUE(ask(0x37, Bytes(16, 'n')));
}

TEST_F(FirewallOnSim, SdkFramesOnTheSerialLinkNeverReachTheFirewall) {
    ASSERT_TRUE(sv->aircraft.sendSdk(0x3C, 0x40, policyRequest(2, 1, 0, 0, 0), 2));
    ASSERT_TRUE(sv->aircraft.sendSdk(0x3C, 0x37, Bytes(16, 'n'), 3));
    // Nothing signals that a frame was ignored, so the test waits a fixed time before it looks at
    // the flag and the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(firewall->isPolicyUpdated());
    for (const sim::Frame &f : sv->aircraft.received()) {
        EXPECT_FALSE(f.ack && f.link == sim::Link::Serial && (f.cmdId == 0x40 || f.cmdId == 0x37));
    }
}

TEST_F(FirewallOnSim, HandlersWithoutTheirFirewallRefuse) {
    T_CmdInfo info{};
    // The channel and length are acceptable to both handlers, and the log line must appear once
    // per call, which ties the refusal to the null user data.
    info.channelId = USB_ACM_CHANNEL_ID;
    info.dataLen = 16;
    const Bytes nonce(16, 'n');
    vehicle_test::LiveStdout out;
    EXPECT_EQ(ULKA_STAT_ERR_PARAM, Firewall::GetIdentityVerifyHandle(nullptr, &info, nonce.data(), nullptr));
    EXPECT_EQ(ULKA_STAT_ERR_PARAM, Firewall::RequestUploadPolicyFileHandle(nullptr, &info, nonce.data(), nullptr));
    EXPECT_EQ(2u, out.count("Callback userdata is a null value"));
}

TEST_F(FirewallOnSim, ConnectionCheckGoesToTheFirewallOverAcm) {
    answerConnectionCheck(false);
    // The flag is set by hand first, because finding it clear after the check would otherwise
    // prove nothing.
    firewall->setPolicyUpdated(true);
    EXPECT_FALSE(firewall->checkFireWallConnection());
    EXPECT_FALSE(firewall->isPolicyUpdated());
    // The cameras are checked with the same command, so the receiver has to be compared too.
    const auto checks = sv->aircraft.waitForCount(
        [](const sim::Frame &f) { return f.isRequest(sim::Link::Acm, 0x00, 0x01) && f.receiver == kFirewallDevice; }, 1,
        std::chrono::milliseconds(100));
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ((Bytes{0x02}), checks[0].data);
    EXPECT_EQ(2, checks[0].needAck);
    EXPECT_EQ(42, checks[0].sender);
}

TEST(FirewallRecords, PolicyRequestRoundTripsLittleEndian) {
    // Bytes 2 and 3 hold the sequence 0x1234, bytes 4 to 7 the offset 0x170 (368), and bytes 8 to
    // 11 the length 1.
    const Bytes wire = {0x01, 0x00, 0x34, 0x12, 0x70, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    kro_sdk_upload_policy_file_req req;
    UlkaFirewall_DecodePolicyReq(wire.data(), &req);
    EXPECT_EQ(1, req.request_type);
    EXPECT_EQ(0x1234, value(req.data_seq));
    EXPECT_EQ(368u, value(req.data_offset));
    EXPECT_EQ(1u, value(req.data_length));
    uint8_t out[12];
    UlkaFirewall_EncodePolicyReq(&req, out);
    EXPECT_EQ(wire, Bytes(out, out + 12));
}

TEST(FirewallRecords, CopyStopsAtTheTerminatorOrTheMaximum) {
    uint8_t dest[8] = {};
    // The return value points just past the last character copied, so a caller can append there.
    // Copying stops after 3 characters at the terminator, after 4 at the maximum, and at once for
    // an empty string.
    EXPECT_EQ(dest + 3, UlkaStr_PutStrToBuf(dest, "abc", 8));
    EXPECT_EQ(dest + 4, UlkaStr_PutStrToBuf(dest, "abcdefgh", 4));
    EXPECT_EQ(dest, UlkaStr_PutStrToBuf(dest, "", 4));
}

}  // namespace
