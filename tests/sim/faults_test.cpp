// Fault modes, driven over the real pseudo-terminals.
#include <gtest/gtest.h>

#include "sim/peer_fixture.h"
#include "sim/crc.h"

using namespace KRO::ULKA::sim;
using namespace sim_test;

namespace {

// The sequence number and session are the parts that vary here, so two calls with the same
// arguments give byte-identical frames, which is what makes a copy a repeat of one request.
Bytes versionRequest(uint16_t seq, uint8_t session = 2) { return sdkRequest(0x00, 0x00, {0x00}, seq, session); }

// Writes `copies` copies of the same request 60 ms apart, then collects every answer.
std::vector<Bytes> sendCopies(Rig &rig, const Bytes &req, int copies, std::chrono::milliseconds settle = 400ms) {
    // All copies are written before the first read, so answers to early copies wait in the line
    // until the loop below collects them.
    for (int i = 0; i < copies; ++i) {
        // A function that returns a value cannot use ASSERT_TRUE, so a failed write is recorded
        // and the loop goes on.
        EXPECT_TRUE(rig.serial->write(req));
        std::this_thread::sleep_for(60ms);
    }
    std::vector<Bytes> answers;
    // The settle time restarts for each frame: collecting ends at the first gap of 400 ms with no
    // frame. An answer held back longer than that would not be counted, so a fault with a longer
    // delay needs a larger settle.
    while (auto f = rig.serial->readFrame(settle)) {
        answers.push_back(*f);
    }
    return answers;
}

}  // namespace

// Each case sets one fault on the version command, sends some copies of one request and counts the
// answers. With answerFromTry at 3, two copies give none, and four give two, for copies 3 and 4.
// With dropFirst at 2, three copies leave one answer.
TEST(SimFaults, CopiesOfOneRequestAreAnsweredAsTheFaultSays) {
    struct Case {
        const char *name;
        Faults faults;
        int copies;
        size_t answers;
    };
    Faults silent;
    silent.silent = true;
    Faults third;
    third.answerFromTry = 3;
    Faults dropTwo;
    dropTwo.dropFirst = 2;
    Faults twice;
    twice.duplicateAck = true;
    const Case cases[] = {
        {"no fault answers every copy", Faults{}, 3, 3},
        {"silence answers none", silent, 3, 0},
        {"from the third try on", third, 2, 0},
        {"from the third try on, third copy", third, 4, 2},
        {"drop the first two frames", dropTwo, 3, 1},
        {"duplicate acknowledgement", twice, 1, 2},
    };
    for (const Case &c : cases) {
        // A new rig for each case starts the try and drop counts from zero; a shared one would
        // carry them into the next row.
        Rig rig;
        rig.aircraft.setFaults(cmd::kVersion, c.faults);
        const auto answers = sendCopies(rig, versionRequest(1), c.copies);
        EXPECT_EQ(answers.size(), c.answers) << c.name;
        for (const Bytes &a : answers) {
            auto f = decode(Link::Serial, a);
            ASSERT_TRUE(f) << c.name;
            // Whatever the fault does to the number of answers, those that come still carry the
            // request's own sequence number and session.
            EXPECT_EQ(f->seq, 1) << c.name;
            EXPECT_EQ(f->session, 2) << c.name;
        }
        // A copy that gets no answer is still recorded by the aircraft. Tests can therefore count
        // a sender's tries even under silence, where the answers themselves show nothing.
        EXPECT_EQ(rig.aircraft.waitForCount(requestOf(cmd::kVersion), c.copies, 1000ms).size(),
                  static_cast<size_t>(c.copies))
            << c.name;
    }
}

// The try count belongs to one request, told apart by its sequence number, and not to the command
// as a whole.
TEST(SimFaults, AnswerFromTheNthTryCountsEachRequestAfresh) {
    Rig rig;
    Faults f;
    f.answerFromTry = 2;
    rig.aircraft.setFaults(cmd::kVersion, f);
    // The first copy stays unanswered and the second is try 2, hence one answer.
    EXPECT_EQ(sendCopies(rig, versionRequest(1), 2).size(), 1u);
    // A new sequence number is a new request: its first copy goes unanswered again.
    EXPECT_EQ(sendCopies(rig, versionRequest(2), 1).size(), 0u);
    // This is the second copy of request 2. The settle time spent in the call before it does not
    // reset the count.
    EXPECT_EQ(sendCopies(rig, versionRequest(2), 1).size(), 1u);
}

// Unlike the try count, the drop count runs over the command's frames whatever their sequence
// number: requests 1 and 2 use it up, and request 3 is answered on its first copy.
TEST(SimFaults, DropFirstCountsFramesAcrossRequests) {
    Rig rig;
    Faults f;
    f.dropFirst = 2;
    rig.aircraft.setFaults(cmd::kVersion, f);
    EXPECT_EQ(sendCopies(rig, versionRequest(1), 1).size(), 0u);
    EXPECT_EQ(sendCopies(rig, versionRequest(2), 1).size(), 0u);
    EXPECT_EQ(sendCopies(rig, versionRequest(3), 1).size(), 1u);
}

TEST(SimFaults, DelayHoldsEveryAnswerBack) {
    Rig rig;
    Faults f;
    f.delay = 300ms;
    rig.aircraft.setFaults(cmd::kVersion, f);
    // The clock is read before the write, so the measured time includes the whole delay. Only the
    // lower bound is checked, and the read may take up to 2 s, so a slow machine does not fail the
    // test.
    const auto t0 = Clock::now();
    ASSERT_TRUE(rig.serial->write(versionRequest(1)));
    ASSERT_TRUE(rig.serial->readFrame(2000ms));
    EXPECT_GE(Clock::now() - t0, 300ms);
}

// The copies leave at about 0, 200 and 400 ms, and the loop ends near 600 ms, before the answer is
// due at 700 ms. One answer must then serve all three copies.
TEST(SimFaults, LateAcknowledgementAnswersOnlyTheFirstCopyAfterTheWait) {
    Rig rig;
    Faults f;
    f.lateAck = 700ms;
    rig.aircraft.setFaults(cmd::kSetControl, f);
    const Bytes req = sdkRequest(0x01, 0x00, {0x01}, 4, 2);
    const auto t0 = Clock::now();
    // Three tries 200 ms apart, as a sender with a short time-out would make them.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.serial->write(req));
        std::this_thread::sleep_for(200ms);
    }
    auto first = rig.serial->readFrame(2000ms);
    ASSERT_TRUE(first);
    EXPECT_GE(Clock::now() - t0, 700ms);
    // A further 500 ms of quiet shows that the second and third copies did not start late answers
    // of their own, which would have been due about 200 and 400 ms after the first.
    EXPECT_FALSE(rig.serial->readFrame(500ms));
    auto f2 = decode(Link::Serial, *first);
    ASSERT_TRUE(f2);
    EXPECT_EQ(f2->seq, 4);
    EXPECT_EQ(f2->data, (Bytes{0x02, 0x00}));
}

// The wrong number is the right one plus one, with a wrap at the end of its range. Session 31 goes
// to 2, skipping 0 and 1, while sequence 0xFFFF goes to 0. With both faults set, 5 and 10 become 6
// and 11.
TEST(SimFaults, WrongSessionAndSequenceAreAnsweredWithOtherNumbers) {
    struct Case {
        const char *name;
        bool wrongSession;
        bool wrongSequence;
        uint8_t session;
        uint16_t seq;
        uint8_t wantSession;
        uint16_t wantSeq;
    };
    const Case cases[] = {
        {"session", true, false, 2, 10, 3, 10},
        {"session wraps", true, false, 31, 10, 2, 10},
        {"sequence", false, true, 2, 10, 2, 11},
        {"sequence wraps", false, true, 2, 0xFFFF, 2, 0},
        {"both", true, true, 5, 10, 6, 11},
    };
    for (const Case &c : cases) {
        Rig rig;
        Faults f;
        f.wrongSession = c.wrongSession;
        f.wrongSequence = c.wrongSequence;
        rig.aircraft.setFaults(cmd::kVersion, f);
        auto a = rig.exchange(Link::Serial, versionRequest(c.seq, c.session));
        ASSERT_TRUE(a) << c.name;
        auto fr = decode(Link::Serial, *a);
        ASSERT_TRUE(fr) << c.name;
        EXPECT_EQ(fr->session, c.wantSession) << c.name;
        EXPECT_EQ(fr->seq, c.wantSeq) << c.name;
    }
}

// A V1 request is built without a session, so the sequence number is the one checked here: 20 is
// answered with 21.
TEST(SimFaults, WrongSequenceOnTheAcmLine) {
    Rig rig;
    Faults f;
    f.wrongSequence = true;
    rig.aircraft.setFaults(cmd::kUsbFlight, f);
    auto a = rig.exchange(Link::Acm, v1Request(42, 3, 0x03, 0x1B, {0x01, 0x81, 0x01}, 20));
    ASSERT_TRUE(a);
    auto fr = decode(Link::Acm, *a);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->seq, 21);
}

// Both checks are recomputed from the raw bytes, so a case fails if the fault spoils the wrong
// field or both fields.
TEST(SimFaults, CorruptCheckValuesSpoilExactlyTheChosenField) {
    struct Case {
        const char *name;
        Link link;
        Faults::Crc crc;
    };
    const Case cases[] = {
        {"sdk header crc16", Link::Serial, Faults::Crc::Header},
        {"sdk frame crc32", Link::Serial, Faults::Crc::Frame},
        {"v1 header crc8", Link::Acm, Faults::Crc::Header},
        {"v1 frame crc16", Link::Acm, Faults::Crc::Frame},
    };
    for (const Case &c : cases) {
        Rig rig;
        Faults f;
        f.corruptCrc = c.crc;
        const bool sdk = c.link == Link::Serial;
        rig.aircraft.setFaults(sdk ? cmd::kSetControl : cmd::kUsbFlight, f);
        const Bytes req = sdk ? sdkRequest(0x01, 0x00, {0x01}, 1, 2) : v1Request(42, 3, 0x03, 0x1B, {0x01, 0x81, 0x01}, 1);
        Peer &peer = sdk ? *rig.serial : *rig.acm;
        ASSERT_TRUE(peer.write(req));
        // An SDK acknowledgement is 12 header bytes, 2 data bytes and a 4-byte CRC32, 18 in all.
        // The V1 one is 11 header bytes, 1 data byte and a 2-byte CRC16, 14 in all.
        const size_t len = sdk ? 18 : 14;
        // The bytes are read raw because readFrame hands on only frames that the assembler
        // completed, and these must fail its checks.
        const Bytes b = peer.readBytes(len, 1000ms);
        ASSERT_EQ(b.size(), len) << c.name;
        const bool headerOk = sdk ? getLe16(&b[10]) == crc16SdkHeader(b.data(), 10) : b[3] == crc8V1Header(b.data(), 3);
        // The frame check covers the header together with the header's own check value. For it to
        // hold while the header check is spoiled, it has to be computed after the header was
        // changed.
        const bool frameOk = sdk ? getLe32(&b[len - 4]) == crc32SdkFrame(b.data(), len - 4)
                                 : getLe16(&b[len - 2]) == crc16V1Frame(b.data(), len - 2);
        EXPECT_EQ(headerOk, c.crc != Faults::Crc::Header) << c.name;
        EXPECT_EQ(frameOk, c.crc != Faults::Crc::Frame) << c.name;
        EXPECT_FALSE(decode(c.link, b)) << c.name;
    }
}

TEST(SimFaults, NoiseBytesGoBeforeEveryFrame) {
    Rig rig;
    LinkFaults lf;
    lf.noise = {0x00, 0x13, 0xFF};
    rig.aircraft.setLinkFaults(Link::Serial, lf);
    ASSERT_TRUE(rig.serial->write(sdkRequest(0x01, 0x00, {0x01}, 1, 2)));
    ASSERT_TRUE(rig.serial->write(sdkRequest(0x01, 0x00, {0x00}, 2, 2)));
    // Two answers of 3 noise bytes and 18 frame bytes each make 42. The second request carries
    // other data, but its answer has the same length.
    const Bytes b = rig.serial->readBytes(2 * (3 + 18), 1000ms);
    ASSERT_EQ(b.size(), 42u);
    EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 3)), "00 13 ff");
    // The first frame takes bytes 3 to 20; the second noise starts at 21 and the second frame at
    // 24.
    EXPECT_TRUE(decode(Link::Serial, Bytes(b.begin() + 3, b.begin() + 21)));
    EXPECT_EQ(hex(Bytes(b.begin() + 21, b.begin() + 24)), "00 13 ff");
    EXPECT_TRUE(decode(Link::Serial, Bytes(b.begin() + 24, b.end())));
}

TEST(SimFaults, OneByteAtATimeSpreadsAFrameOverTheGap) {
    Rig rig;
    LinkFaults lf;
    lf.byteGap = 3ms;
    rig.aircraft.setLinkFaults(Link::Acm, lf);
    ASSERT_TRUE(rig.acm->write(v1Request(42, 3, 0x03, 0x1B, {0x01, 0x81, 0x01}, 1)));
    // The long time-out leaves room for a loaded machine; the gap itself is checked below from the
    // writer's stamps and not from this read.
    const Bytes b = rig.acm->readBytes(14, 10000ms);
    ASSERT_EQ(b.size(), 14u);
    EXPECT_TRUE(decode(Link::Acm, b));
    // 13 gaps of at least 3 ms between the first and the last byte, as the writer stamped them: a
    // reader that was descheduled takes several bytes at once.
    const auto sent = rig.aircraft.sentWaitForCount(
        [](const Frame &f) { return f.ack && f.is(Link::Acm, 0x03, 0x1B); }, 1, 10000ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GE(sent[0].at - sent[0].firstByteAt, 39ms);
}

// With inProgress at 2, the first two requests get code 3 and the third gets code 2. The three
// have different sequence numbers, so the count runs over requests and not over copies of one.
TEST(SimFaults, InProgressAnswersComeFirstThenTheRealOne) {
    Rig rig;
    Faults f;
    f.inProgress = 2;
    rig.aircraft.setFaults(cmd::kSetControl, f);
    std::vector<Bytes> codes;
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        auto a = rig.exchange(Link::Serial, sdkRequest(0x01, 0x00, {0x01}, seq, 2));
        ASSERT_TRUE(a);
        codes.push_back(decode(Link::Serial, *a)->data);
    }
    EXPECT_EQ(codes[0], (Bytes{0x03, 0x00}));
    EXPECT_EQ(codes[1], (Bytes{0x03, 0x00}));
    EXPECT_EQ(codes[2], (Bytes{0x02, 0x00}));
    EXPECT_TRUE(rig.aircraft.controlAuthority());

    // Setting the fault again renews the used-up count, so the release below meets an in-progress
    // answer too.
    rig.aircraft.setFaults(cmd::kSetControl, f);
    auto rel = rig.exchange(Link::Serial, sdkRequest(0x01, 0x00, {0x00}, 4, 2));
    ASSERT_TRUE(rel);
    EXPECT_EQ(decode(Link::Serial, *rel)->data, (Bytes{0x04, 0x00}));
    // The in-progress answer to the release, code 4, comes without the release being carried out,
    // so authority is still held.
    EXPECT_TRUE(rig.aircraft.controlAuthority());
}

TEST(SimFaults, HangUpOnACommandClosesThatLine) {
    Rig rig;
    Faults f;
    f.hangUp = true;
    rig.aircraft.setFaults(cmd::kSimulation, f);
    // The 36 zero bytes give the data the length that a simulation request must have.
    ASSERT_TRUE(rig.acm->write(v1Request(42, 3, 0x0B, 0x04, Bytes(36), 1)));
    EXPECT_TRUE(rig.acm->sawHangUp(1000ms));
    EXPECT_FALSE(rig.aircraft.linkOpen(Link::Acm));
    // The other line goes on.
    EXPECT_TRUE(rig.exchange(Link::Serial, versionRequest(1)));
}

TEST(SimFaults, HangUpOnRequestClosesTheLineAtOnce) {
    Rig rig;
    EXPECT_TRUE(rig.aircraft.hangUp(Link::Serial));
    EXPECT_TRUE(rig.serial->sawHangUp(1000ms));
    EXPECT_FALSE(rig.aircraft.linkOpen(Link::Serial));
    // A line can be hung up once: the second call finds it closed and returns false, and a push on
    // that line is refused in the same way.
    EXPECT_FALSE(rig.aircraft.hangUp(Link::Serial));
    EXPECT_FALSE(rig.aircraft.sendSdk(0x02, 0x00, {}));
    EXPECT_TRUE(rig.exchange(Link::Acm, v1Request(42, 3, 0x03, 0x1B, {0x01, 0x81, 0x01}, 1)));
}

// This silence covers both lines and all commands tried here, and it is ended by clearFaults,
// although it was set by its own call and not by setFaults.
TEST(SimFaults, WholeAircraftSilenceAndItsEnd) {
    Rig rig;
    rig.aircraft.setSilent(true);
    EXPECT_FALSE(rig.exchange(Link::Serial, versionRequest(1), 300ms));
    EXPECT_FALSE(rig.exchange(Link::Acm, v1Request(42, 3, 0x03, 0x1B, {0x01, 0x81, 0x01}, 1), 300ms));
    rig.aircraft.clearFaults();
    EXPECT_TRUE(rig.exchange(Link::Serial, versionRequest(2)));
}

TEST(SimFaults, BadFramesFromThePeerAreCountedAndSkipped) {
    Rig rig;
    Bytes bad = versionRequest(1);
    // Byte 10 is the low byte of the header CRC16, so the frame keeps a believable length and
    // fails on its check.
    bad[10] ^= 0x01;
    Bytes stream = fromHex("01 02");  // noise first
    stream.insert(stream.end(), bad.begin(), bad.end());
    const Bytes good = versionRequest(2);
    stream.insert(stream.end(), good.begin(), good.end());
    auto a = rig.exchange(Link::Serial, stream);
    ASSERT_TRUE(a);
    EXPECT_EQ(decode(Link::Serial, *a)->seq, 2);
    // Only the damaged frame counts as rejected; the two noise bytes ahead of it hold no start
    // byte and add nothing.
    EXPECT_EQ(rig.aircraft.rejected(Link::Serial), 1u);
}
