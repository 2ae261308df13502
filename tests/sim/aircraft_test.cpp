// The aircraft answers hand-built requests written to the slave side of real pseudo-terminals.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "sim/peer_fixture.h"
#include "sim/crc.h"

using namespace KRO::ULKA::sim;
using namespace sim_test;

namespace {

// Compared as text with the output of hex(), so spacing and letter case count as well as the
// values.
const char *kVersionVector =
    "00 00 53 49 4d 53 4e 30 30 30 30 30 30 30 30 30 34 32 00 77 31 20 77 32 20 52 51 32 35 32 2d 30 33 2e 30 34 "
    "2e 30 31 2e 32 30 00";
// The simulation test expects 22.5 and 113.9 degrees from this record, so the bytes and those
// numbers must change together.
const char *kSimulationStart =
    "00 01 14 14 35 3a e2 b4 8f ce ff 3f 18 2d 44 54 fb 21 d9 3f 9a 99 99 99 99 99 b9 3f ff 07 00 0e 00 00 00 00";

Aircraft::Options withModel(Model m) {
    Aircraft::Options o;
    o.model = std::move(m);
    return o;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. On failure the test
// is marked failed but runs on with an empty Frame, so a caller that indexes into data should keep
// that in mind.
Frame mustDecode(Link link, const std::optional<Bytes> &bytes) {
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) {
        return Frame{};
    }
    std::optional<Frame> f = decode(link, *bytes);
    EXPECT_TRUE(f.has_value()) << hex(*bytes);
    return f ? *f : Frame{};
}

// No position is filled in: the test that sends this looks only at the reply and at whether the
// simulation is off.
Bytes simulationStop() {
    SimulationRequest r;
    r.cmd = 2;
    r.flags = 1;
    r.freq = 20;
    r.gps = 20;
    r.height = 0.1;
    r.bits = {0xFF, 0x07, 0x00, 0x0E};
    return buildSimulationRequest(r);
}

}  // namespace

TEST(SimAircraft, OpensTwoRawLinesWithShortSlavePaths) {
    Rig rig;
    ASSERT_TRUE(rig.aircraft.running());
    for (const std::string &p : {rig.aircraft.serialPath(), rig.aircraft.acmPath()}) {
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
        EXPECT_EQ(p.rfind("/dev/pts/", 0), 0u) << p;
        EXPECT_LE(p.size(), 19u) << p;
    }
    EXPECT_NE(rig.aircraft.serialPath(), rig.aircraft.acmPath());
    // The pointer is tested before ok() is called on it, and ASSERT ends the test if either line
    // could not be opened.
    ASSERT_TRUE(rig.serial && rig.serial->ok());
    ASSERT_TRUE(rig.acm && rig.acm->ok());
}

TEST(SimAircraft, WithoutAcmOnlyTheSerialLineOpens) {
    Aircraft::Options o;
    o.acm = false;
    Rig rig(o);
    ASSERT_TRUE(rig.aircraft.running());
    EXPECT_TRUE(rig.aircraft.acmPath().empty());
    // With the option off the rig has no ACM peer at all, so nothing here may dereference rig.acm.
    // The aircraft itself must report the link closed and turn down a send on it.
    EXPECT_FALSE(rig.acm);
    EXPECT_FALSE(rig.aircraft.linkOpen(Link::Acm));
    EXPECT_FALSE(rig.aircraft.sendV1(3, 42, 0x02, 0x00, {}));
}

TEST(SimAircraft, AnswersTheVersionRequestWithinOneTryOfTheSdk) {
    Model m = Model::kx07v2();
    // Set before the rig is built, so that the whole reply can be compared with a fixed vector.
    m.words = "w1 w2";
    Rig rig(withModel(m));
    // The SDK waits 333 ms per try of the version request.
    Frame ack = mustDecode(Link::Serial, rig.exchange(Link::Serial, sdkRequest(0x00, 0x00, {0x00}, 1, 2), 333ms));
    EXPECT_TRUE(ack.ack);
    // The last two arguments of sdkRequest are the sequence number and then the session. Sending 1
    // and 2 makes a mix-up of the two visible, which equal numbers would hide.
    EXPECT_EQ(ack.session, 2);
    EXPECT_EQ(ack.seq, 1);
    EXPECT_EQ(hex(ack.data), kVersionVector);
}

TEST(SimAircraft, VersionReplyNamesEachModel) {
    struct Case {
        Model model;
        const char *hardware;
    };
    const Case cases[] = {{Model::kx07v2(), "RQ252"}, {Model::kx09(), "RQ253"}, {Model::kx07(), "RQ251"}};
    for (const Case &c : cases) {
        // The model is fixed when the rig is built, so each case gets a fresh aircraft.
        Rig rig(withModel(c.model));
        Frame ack = mustDecode(Link::Serial, rig.exchange(Link::Serial, sdkRequest(0x00, 0x00, {0x00}, 9, 4)));
        // Built from the iterator range because the data holds zero bytes, at which a C string
        // would end. Searching for the name leaves the rest of the reply free to differ between
        // models.
        const std::string text(ack.data.begin(), ack.data.end());
        EXPECT_NE(text.find(std::string(c.hardware) + "-03.04.01.20"), std::string::npos) << c.hardware;
        EXPECT_EQ(ack.session, 4);
        EXPECT_EQ(ack.seq, 9);
    }
}

TEST(SimAircraft, ObtainingControlGetsTheReferenceAcknowledgement) {
    Rig rig;
    auto reply = rig.exchange(Link::Serial, fromHex("aa 13 00 02 00 00 00 00 01 00 01 ee 01 00 01 c6 40 09 22"));
    ASSERT_TRUE(reply);
    // The whole frame is compared, so the header fields, both checksums and the data all have to
    // agree, not just the decoded result.
    EXPECT_EQ(hex(*reply), "aa 12 00 22 00 00 00 00 01 00 2d bc 02 00 7e 90 ad fe");
    EXPECT_TRUE(rig.aircraft.controlAuthority());

    // The data byte 0x00 gives control back where 0x01 took it. It follows the request above on
    // the same rig, so the flag is seen going from true to false.
    Frame rel = mustDecode(Link::Serial, rig.exchange(Link::Serial, sdkRequest(0x01, 0x00, {0x00}, 2, 3)));
    EXPECT_EQ(rel.data, (Bytes{0x01, 0x00}));
    EXPECT_EQ(rel.session, 3);
    EXPECT_FALSE(rig.aircraft.controlAuthority());
}

TEST(SimAircraft, HeartbeatIsEchoedWithItsSequenceNumber) {
    Rig rig;
    const Bytes req = fromHex(
        "aa 20 00 02 00 00 00 00 05 00 43 df 00 fc 81 01 00 00 00 00 00 00 00 00 00 00 00 00 be 55 ce 5e");
    Frame ack = mustDecode(Link::Serial, rig.exchange(Link::Serial, req));
    EXPECT_TRUE(ack.ack);
    EXPECT_EQ(ack.session, 2);
    EXPECT_EQ(ack.seq, 5);
    EXPECT_EQ(hex(ack.data), "81 01 00 00 00 00 00 00 00 00 00 00 00 00");

    // A second record with other content rules out a canned reply. putLe32 stores 0x01020304 as 04
    // 03 02 01 from offset 2, and the same number must be read back from the echo.
    Bytes record(14, 0);
    record[0] = 0x81;
    record[1] = 0x01;
    putLe32(&record[2], 0x01020304);
    Frame ack2 = mustDecode(Link::Serial, rig.exchange(Link::Serial, sdkRequest(0x00, 0xFC, record, 6, 2)));
    EXPECT_EQ(getLe32(&ack2.data[2]), 0x01020304u);
}

TEST(SimAircraft, UsbConnectedFlightAnswersWithTheSharedVector) {
    Rig rig;
    EXPECT_FALSE(rig.aircraft.usbConnectedFlight());
    auto reply = rig.exchange(Link::Acm, fromHex("55 10 04 56 2a 03 01 00 40 03 1b 01 81 01 bb 59"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), "55 0e 04 66 03 2a 01 00 80 03 1b 00 98 e6");
    EXPECT_TRUE(rig.aircraft.usbConnectedFlight());

    // The third data byte is the switch: 0x01 in the request above turned the mode on, 0x00 turns
    // it off.
    Frame off = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(42, 3, 0x03, 0x1B, {0x01, 0x81, 0x00}, 2)));
    EXPECT_EQ(off.data, Bytes{0x00});
    EXPECT_FALSE(rig.aircraft.usbConnectedFlight());

    // A record the flight controller cannot read is refused with a non-zero result.
    Frame bad = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(42, 3, 0x03, 0x1B, {0x01, 0x80, 0x01}, 3)));
    EXPECT_EQ(bad.data, Bytes{0x01});
    // The refused record carried 0x01 as its switch while the mode was off, so a value still false
    // shows that it was not applied.
    EXPECT_FALSE(rig.aircraft.usbConnectedFlight());
}

TEST(SimAircraft, SimulationStartsAtTheGivenPositionAndStops) {
    Rig rig;
    Frame on = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(42, 3, 0x0B, 0x04, fromHex(kSimulationStart), 7)));
    EXPECT_TRUE(on.ack);
    // v1Request takes the sender first and the receiver second, so 42 to 3 has to come back as 3
    // to 42, with the sequence number unchanged.
    EXPECT_EQ(on.sender, 3);
    EXPECT_EQ(on.receiver, 42);
    EXPECT_EQ(on.seq, 7);
    EXPECT_EQ(on.cmdSet, 0x0B);
    EXPECT_EQ(on.cmdId, 0x04);
    EXPECT_EQ(on.data, Bytes{0x03});
    AircraftState s = rig.aircraft.state();
    EXPECT_TRUE(s.simulationOn);
    EXPECT_NEAR(s.simulationLatitudeDeg, 22.5, 1e-9);
    EXPECT_NEAR(s.simulationLongitudeDeg, 113.9, 1e-9);

    Frame off = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(42, 3, 0x0B, 0x04, simulationStop(), 8)));
    // Stopping is answered with 0x05 where starting gave 0x03, so the two replies cannot be taken
    // for each other.
    EXPECT_EQ(off.data, Bytes{0x05});
    EXPECT_FALSE(rig.aircraft.simulationOn());
}

TEST(SimAircraft, ExtensionBoardPowerIsAnsweredOnlyWhereABoardExists) {
    {
        Rig rig(withModel(Model::kx07v2()));
        // The value is an optional, so this checks that no power command has been seen yet, not
        // that the power is off. The checks below therefore compare with a filled optional: true
        // after the data 00 01, false after 00 00.
        EXPECT_FALSE(rig.aircraft.extensionBoardPower());
        Frame ack = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(42, 0xE4, 0x19, 0x02, {0x00, 0x01}, 1)));
        EXPECT_EQ(ack.sender, 0xE4);
        EXPECT_EQ(ack.receiver, 42);
        EXPECT_EQ(ack.data, Bytes{0x00});
        EXPECT_EQ(rig.aircraft.extensionBoardPower(), std::optional<bool>(true));
        // The reply's content is not needed, but waiting for it ensures that the command was
        // handled before the state is read.
        mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(42, 0xE4, 0x19, 0x02, {0x00, 0x00}, 2)));
        EXPECT_EQ(rig.aircraft.extensionBoardPower(), std::optional<bool>(false));
    }
    {
        Rig rig(withModel(Model::kx09()));
        EXPECT_FALSE(rig.exchange(Link::Acm, v1Request(42, 0xE4, 0x19, 0x02, {0x00, 0x01}, 1), 300ms));
        // The optional must still be empty: the ignored command may not leave even a recorded
        // state behind.
        EXPECT_FALSE(rig.aircraft.extensionBoardPower());
    }
}

TEST(SimAircraft, BackgroundStartUpTrafficIsAnsweredOrIgnoredAsTheAircraftDoes) {
    Rig rig;
    // Lens start request to the center board.
    Frame lens = mustDecode(Link::Acm,
                            rig.exchange(Link::Acm, v1Request(42, 5, 0x05, 0x0B, {0x01, 0x00, 0x02, 0x87}, 1)));
    EXPECT_EQ(lens.sender, 5);
    EXPECT_EQ(lens.data, Bytes{0x00});
    EXPECT_TRUE(rig.aircraft.state().lensPushRequested);

    // Camera version poll at position 0: a 26-byte reply.
    Frame cam = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(42, 1, 0x00, 0x01, {}, 2)));
    EXPECT_EQ(cam.sender, 1);
    EXPECT_EQ(cam.data.size(), 26u);
    EXPECT_EQ(cam.data, rig.aircraft.model().cameraVersionReply(0));

    // No camera at positions 1 and 2, and the camera-enable frame to device 0 wants no answer.
    EXPECT_FALSE(rig.exchange(Link::Acm, v1Request(42, 65, 0x00, 0x01, {}, 3), 300ms));
    // The receiver number grows by 64 for each camera position: 1, 65 and 129.
    EXPECT_FALSE(rig.exchange(Link::Acm, v1Request(42, 129, 0x00, 0x01, {}, 4), 300ms));
    EXPECT_FALSE(rig.exchange(Link::Acm, v1Request(42, 0, 0x00, 0x01, {0x02}, 5), 300ms));
    // Four requests share this command: the polls to 1, 65 and 129 and the frame to 0. Three of
    // them drew no answer, yet all must be in the log; the lens request has another command and
    // does not count.
    EXPECT_EQ(rig.aircraft.waitForCount(requestOf(cmd::kV1Version), 4, 1000ms).size(), 4u);
}

TEST(SimAircraft, AnswersTheSenderIdTheProgramUses) {
    Rig rig(withModel(Model::kx09()));
    // Most requests here come from 42. Sending from 202 shows that the reply goes to whoever asked
    // and that programId() follows the sender.
    Frame ack = mustDecode(Link::Acm, rig.exchange(Link::Acm, v1Request(202, 3, 0x03, 0x1B, {0x01, 0x81, 0x01}, 1)));
    EXPECT_EQ(ack.receiver, 202);
    EXPECT_EQ(rig.aircraft.programId(), 202);
}

TEST(SimAircraft, RequestsThatWantNoAcknowledgementGetNone) {
    Rig rig;
    // Session 0 asks for no acknowledgement on the serial link; on the ACM link the closing 0 of
    // v1Request does the same. Each check has to sit out its full 300 ms.
    EXPECT_FALSE(rig.exchange(Link::Serial, sdkRequest(0x00, 0x00, {0x00}, 1, 0), 300ms));
    EXPECT_FALSE(rig.exchange(Link::Acm, v1Request(42, 3, 0x03, 0x1B, {0x01, 0x81, 0x01}, 1, 0), 300ms));
    // The state change still happens: the command reached the flight controller.
    EXPECT_TRUE(rig.aircraft.usbConnectedFlight());
}

TEST(SimAircraft, EncryptedRequestsAreLoggedAndDropped) {
    Rig rig;
    const Bytes enc = fromHex(
        "aa 22 00 02 2f 00 00 00 01 00 5f e0 55 c8 8b 20 88 55 0f 02 e2 56 bb 58 64 38 63 15 00 00 99 30 18 55");
    EXPECT_FALSE(rig.exchange(Link::Serial, enc, 300ms));
    // The frame arrived during the exchange above, so waitFor must also find frames that are
    // already in the log.
    auto f = rig.aircraft.waitFor(anyFrameOn(Link::Serial), 1000ms);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->encrypted());
    EXPECT_EQ(f->bytes, enc);
    EXPECT_FALSE(rig.aircraft.controlAuthority());
}

TEST(SimAircraft, LogKeepsEveryCopyWithItsArrivalTimeSessionAndSequence) {
    Rig rig;
    Faults silent;
    silent.silent = true;  // so that the second copy is a resend
    rig.aircraft.setFaults(cmd::kSetControl, silent);
    const Bytes req = sdkRequest(0x01, 0x00, {0x01}, 77, 6);
    const auto before = Clock::now();
    ASSERT_TRUE(rig.serial->write(req));
    std::this_thread::sleep_for(50ms);
    // Read after the pause and just before the second write, which makes it a lower bound for the
    // second copy alone. The first copy can only be held against the earlier time.
    const auto secondWrite = Clock::now();
    ASSERT_TRUE(rig.serial->write(req));
    auto copies = rig.aircraft.waitForCount(requestOf(cmd::kSetControl), 2, 1000ms);
    ASSERT_EQ(copies.size(), 2u);
    for (const Frame &f : copies) {
        EXPECT_EQ(f.bytes, req);
        EXPECT_EQ(f.session, 6);
        EXPECT_EQ(f.seq, 77);
        EXPECT_GE(f.at, before);
    }
    // A copy cannot be stamped before it was written; a loaded machine may read both at once.
    EXPECT_GE(copies[1].at, secondWrite);
    rig.aircraft.clearLog();
    EXPECT_TRUE(rig.aircraft.received().empty());
}

TEST(SimAircraft, WaitingForAFrameThatNeverComesEndsOnTime) {
    Rig rig;
    const auto t0 = Clock::now();
    EXPECT_FALSE(rig.aircraft.waitFor(requestOf(cmd::kVersion), 200ms));
    const auto took = Clock::now() - t0;
    // The lower limit shows that the call really waited; the upper one is ten times the wait, so
    // that a slow machine does not fail the test.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2000ms);
}

TEST(SimAircraft, PushesGoOutWithSessionZeroAndNoAcknowledgementWanted) {
    Rig rig;
    // Without a session argument the frame goes out with session 0. The returned optional holds
    // the sequence number put into the frame, and is empty when nothing could be sent.
    auto seq = rig.aircraft.sendSdk(0x02, 0x05, {0x01, 0x02, 0x03});
    ASSERT_TRUE(seq);
    Frame push = mustDecode(Link::Serial, rig.serial->readFrame(1000ms));
    EXPECT_FALSE(push.ack);
    EXPECT_EQ(push.session, 0);
    EXPECT_EQ(push.seq, *seq);
    EXPECT_EQ(push.cmdSet, 0x02);
    EXPECT_EQ(push.cmdId, 0x05);
    EXPECT_EQ(push.data, (Bytes{0x01, 0x02, 0x03}));

    auto seq1 = rig.aircraft.sendV1(1, 42, 0x02, 0x87, Bytes(51, 0x11));
    ASSERT_TRUE(seq1);
    Frame v1 = mustDecode(Link::Acm, rig.acm->readFrame(1000ms));
    EXPECT_FALSE(v1.ack);
    EXPECT_EQ(v1.needAck, 0);
    EXPECT_EQ(v1.sender, 1);
    EXPECT_EQ(v1.receiver, 42);
    EXPECT_EQ(v1.seq, *seq1);
    EXPECT_EQ(v1.data.size(), 51u);
    EXPECT_EQ(rig.aircraft.sentWaitForCount(anyFrameOn(Link::Acm), 1, 1000ms).size(), 1u);
}

TEST(SimAircraft, AcknowledgementToItsOwnRequestIsNamedByItsSequence) {
    Rig rig;
    auto seq = rig.aircraft.sendSdk(0x3C, 0x40, {0x00}, 9);
    ASSERT_TRUE(seq);
    Frame req = mustDecode(Link::Serial, rig.serial->readFrame(1000ms));
    EXPECT_EQ(req.session, 9);
    // The companion computer answers with the bare 12-byte header, session 0.
    Bytes ack(12, 0);
    ack[0] = 0xAA;
    putLe16(&ack[1], 12);
    ack[3] = 0x20;
    putLe16(&ack[8], *seq);
    // Has to come last, because the checksum covers the first 10 bytes, including the length and
    // the sequence number set above.
    putLe16(&ack[10], crc16SdkHeader(ack.data(), 10));
    ASSERT_TRUE(rig.serial->write(ack));
    auto got = rig.aircraft.waitFor([](const Frame &f) { return f.ack; }, 1000ms);
    ASSERT_TRUE(got);
    // The bare header has no command bytes, so the set and id can only come from matching the
    // sequence number with the request sent earlier.
    EXPECT_TRUE(got->cmdKnown);
    EXPECT_EQ(got->cmdSet, 0x3C);
    EXPECT_EQ(got->cmdId, 0x40);
    EXPECT_EQ(got->seq, *seq);
}

TEST(SimAircraft, AnswerTableRowsCanBeReplacedRemovedAndRestored) {
    Rig rig;
    rig.aircraft.setAnswerData(cmd::kVersion, {0xAB, 0xCD});
    Frame a = mustDecode(Link::Serial, rig.exchange(Link::Serial, sdkRequest(0x00, 0x00, {0x00}, 1, 2)));
    EXPECT_EQ(a.data, (Bytes{0xAB, 0xCD}));

    std::atomic<int> calls{0};  // the responder runs on the aircraft's thread
    // The responder holds a reference to the local counter. restoreDefaultAnswers() below takes it
    // out of the table before the counter goes out of scope.
    rig.aircraft.setAnswer(CommandKey{Link::Serial, 0x01, 0x42}, [&calls](const Frame &f) -> Answer {
        ++calls;
        return Bytes{static_cast<uint8_t>(f.data.size())};
    });
    Frame b = mustDecode(Link::Serial, rig.exchange(Link::Serial, sdkRequest(0x01, 0x42, {1, 2, 3}, 2, 2)));
    // The request has three data bytes and the responder answers with their number, hence a single
    // byte 3.
    EXPECT_EQ(b.data, Bytes{3});
    EXPECT_EQ(calls, 1);

    rig.aircraft.removeAnswer(cmd::kVersion);
    EXPECT_FALSE(rig.exchange(Link::Serial, sdkRequest(0x00, 0x00, {0x00}, 3, 2), 300ms));

    rig.aircraft.restoreDefaultAnswers();
    Frame c = mustDecode(Link::Serial, rig.exchange(Link::Serial, sdkRequest(0x00, 0x00, {0x00}, 4, 2)));
    EXPECT_EQ(c.data, rig.aircraft.model().versionReply());
    // Restoring also drops rows that were added, so 0x42 is unanswered again.
    EXPECT_FALSE(rig.exchange(Link::Serial, sdkRequest(0x01, 0x42, {1}, 5, 2), 300ms));
}

// The aircraft reads a busy line in several reads at a time. A frame is stamped when the read that
// completed it returns, never earlier, so an answer (due from its request's arrival) cannot go out
// ahead of a push that was queued before the request was written.
TEST(SimAircraft, AnAnswerNeverOvertakesAPushQueuedBeforeItsRequestWasWritten) {
    Rig rig(withModel(Model::kx09()));
    Bytes burst;
    // These frames ask for no acknowledgement, so the push must be the first thing the peer reads.
    // One takes 14 bytes (13 of framing and 1 of data), which makes 42000 bytes per burst.
    for (uint16_t seq = 1; seq <= 3000; ++seq) {
        const Bytes one = v1Request(0x0A, 0x01, 0xFD, 0x01, {0x00}, seq, 0);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    for (uint16_t round = 1; round <= 30; ++round) {
        // The burst keeps the aircraft's reader busy while the push is queued behind it.
        ASSERT_TRUE(rig.acm->write(burst));
        // The request is written after this moment, so its arrival time, checked below, can never
        // be earlier.
        const auto pushed = Clock::now();
        ASSERT_TRUE(rig.aircraft.sendV1(0x01, 202, 0x02, 0x87, Bytes(51, 0x00)));
        ASSERT_TRUE(rig.acm->write(v1Request(202, 3, 0x03, 0x1B, {0x01, 0x81, 0x01}, round)));
        const Frame first = mustDecode(Link::Acm, rig.acm->readFrame(10s));
        const Frame second = mustDecode(Link::Acm, rig.acm->readFrame(10s));
        EXPECT_TRUE(first.is(Link::Acm, 0x02, 0x87) && !first.ack) << "round " << round;
        EXPECT_TRUE(second.is(Link::Acm, 0x03, 0x1B) && second.ack) << "round " << round;
        // The log is not cleared between rounds, so round 5 must find exactly five requests, the
        // newest at the back.
        auto requests = rig.aircraft.waitForCount(requestOf(CommandKey{Link::Acm, 0x03, 0x1B}), round, 10s);
        ASSERT_EQ(requests.size(), round);
        EXPECT_GE(requests.back().at, pushed) << "round " << round;
        // EXPECT does not leave the loop. Going on after a failed round could read frames left
        // over from it, or wait out both 10 s reads again and again.
        if (HasFailure()) break;
    }
}

TEST(SimAircraft, UnknownCommandsAreRecordedButNotAnswered) {
    Rig rig;
    // Session 2 does ask for an acknowledgement, so the silence comes from the unknown command and
    // not from the session.
    EXPECT_FALSE(rig.exchange(Link::Serial, sdkRequest(0x0B, 0x02, {0x00}, 1, 2), 300ms));
    auto f = rig.aircraft.waitFor(requestOf(CommandKey{Link::Serial, 0x0B, 0x02}), 1000ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->session, 2);
}

TEST(SimAircraft, StopEndsServingAndHangsUpTheLines) {
    Rig rig;
    const auto t0 = Clock::now();
    rig.aircraft.stop();
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_FALSE(rig.aircraft.running());
    EXPECT_TRUE(rig.serial->sawHangUp(1000ms));
    EXPECT_TRUE(rig.acm->sawHangUp(1000ms));
    // Sending after stop() must give an empty result instead of a sequence number.
    EXPECT_FALSE(rig.aircraft.sendSdk(0x00, 0x00, {}));
}

TEST(SimAircraft, SettleReturnsOnceEverythingWrittenBeforeIsHandled) {
    struct Case {
        Link link;
    } cases[] = {{Link::Serial}, {Link::Acm}};
    for (const Case &c : cases) {
        // A new rig for each link starts with an empty log, which the exact count below depends
        // on.
        Rig rig;
        Peer &peer = c.link == Link::Serial ? *rig.serial : *rig.acm;
        Bytes burst;
        for (uint16_t seq = 1; seq <= 200; ++seq) {
            Bytes one = c.link == Link::Serial ? sdkRequest(0xFD, 0x01, {0x00}, seq, 0)
                                               : v1Request(0x0A, 0x01, 0xFD, 0x01, {0x00}, seq, 0);
            burst.insert(burst.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(peer.write(burst));
        ASSERT_TRUE(rig.aircraft.settle(c.link, 10s));
        std::vector<Frame> got = rig.aircraft.received();
        // The 200 frames of the burst plus the marker that settle() itself sends through the line.
        // Since bytes keep their order, seeing the marker means that everything before it was
        // read.
        ASSERT_EQ(got.size(), 201u);
        for (uint16_t seq = 1; seq <= 200; ++seq) {
            EXPECT_EQ(got[seq - 1].seq, seq);
            EXPECT_EQ(got[seq - 1].cmdSet, 0xFD);
        }
        // The marker comes last and draws no answer.
        EXPECT_EQ(got.back().cmdSet, 0xFF);
        EXPECT_EQ(got.back().cmdId, 0xFE);
        EXPECT_FALSE(peer.readFrame(300ms).has_value());
        ASSERT_TRUE(rig.aircraft.hangUp(c.link));
        // No marker can pass a closed line, so settle() must report failure.
        EXPECT_FALSE(rig.aircraft.settle(c.link, 1s));
    }
}
