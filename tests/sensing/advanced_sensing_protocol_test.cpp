/*
 * Checks the stereo camera protocol against a scripted USB device: the bytes it sends, and how it
 * rebuilds frames from reads cut at arbitrary points. Most tests build a StereoRig, queue reads in
 * the shared fake USB state and call drain, which steps receive() and hands over the delivered
 * frames. Frame indexes that count up show that no frame was lost, repeated or reordered. The
 * later tests feed frames with impossible lengths or contents and put a good frame behind most of
 * them, so that recovery is checked along with refusal.
 */
#include "sensing/advanced_sensing_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "sensing/sensing_env.h"
#include "sensing/stereo_frames.h"
#include "sensing/usb_fake.h"

using namespace KRO::ULKA;
using namespace sensing_test;

namespace {

// The protocol over the fake libusb with one attached device.
class StereoRig {
public:
    // The fake and its device list have to be in place before the protocol is built, because it
    // looks for its device during construction. The capture keeps the log lines of that step out
    // of the test output.
    StereoRig() {
        FakeUsbState &fake = installFakeUsb();
        fake.devices = {{0xFFF0, 0x001F}};
        StdoutCapture cap;
        proto = std::make_unique<AdvancedSensingProtocol>();
        cap.stop();
    }

    // Queues one scripted read; rc is the result code that goes with it, 0 unless given.
    void read(const std::vector<uint8_t> &bytes, int rc = 0) { fakeUsb().in.push_back({bytes, rc}); }

    // Every read that a stream split at the given points gives.
    void readSplit(const std::vector<uint8_t> &stream, std::vector<size_t> cuts) {
        size_t from = 0;
        cuts.push_back(stream.size());
        for (size_t cut : cuts) {
            if (cut > from) {
                read(std::vector<uint8_t>(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(cut)));
                from = cut;
            }
        }
    }

    // Runs reception steps until the scripted reads are used up; calls onFrame for every frame
    // delivered and returns how many there were.
    int drain(const std::function<void(const RecvContainer &)> &onFrame = nullptr) {
        int frames = 0;
        for (;;) {
            RecvContainer *c = proto->receive();
            // EXPECT_NE records the failure but does not leave the function, so the null case
            // needs its own return.
            EXPECT_NE(c, nullptr);
            if (c == nullptr) {
                return frames;
            }
            // 0xFF marks a step that delivered no frame.
            if (c->recvInfo.cmd_id != 0xFF) {
                ++frames;
                if (onFrame) {
                    onFrame(*c);
                }
                continue;
            }
            // An empty queue alone is not the end: the last read may have held two frames, and the
            // second comes out in a later step. Only a failed read on an empty queue shows that
            // nothing is left.
            if (proto->getReadLen() < 0 && fakeUsb().in.empty()) {
                return frames;
            }
        }
    }

    std::unique_ptr<AdvancedSensingProtocol> proto;
};

// Checks a frame built from kPair. Bits in img_desc are numbered row * 10 + position, so {0, 0} is
// bit 0 and {1, 1} is bit 11.
void expectPairFrame(const RecvContainer &c, uint32_t index, uint32_t ts) {
    // Asserted first, because the command id tells which pointer of recvData belongs to the frame.
    ASSERT_EQ(c.recvInfo.cmd_id, 1);
    const ACK::StereoImgData *d = c.recvData.stereoImgData;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->num_imgs, 2);
    EXPECT_EQ(uint64_t(d->img_desc), (uint64_t{1} << 0) | (uint64_t{1} << 11));
    EXPECT_STREQ(d->img_vec[0].name, "down_back");
    EXPECT_STREQ(d->img_vec[1].name, "front_right");
    EXPECT_EQ(d->frame_index, index);
    EXPECT_EQ(d->time_stamp, ts);
    for (size_t i = 0; i < 2; ++i) {
        // Samples the image in steps of 97 bytes; the last byte is checked separately below, since
        // the steps need not land on it and a short copy would show there.
        for (size_t k = 0; k < kImg240; k += 97) {
            ASSERT_EQ(d->img_vec[i].image.data[k], imageByte(i, k)) << i << " " << k;
        }
        ASSERT_EQ(d->img_vec[i].image.data[kImg240 - 1], imageByte(i, kImg240 - 1));
    }
}

void expectVga(const RecvContainer &c, uint32_t index, uint32_t ts, uint8_t direction) {
    ASSERT_EQ(c.recvInfo.cmd_id, 47);
    const ACK::StereoVGAImgData *d = c.recvData.stereoVGAImgData;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_index, index);
    EXPECT_EQ(d->time_stamp, ts);
    EXPECT_EQ(d->direction, direction);
    // The count stays 0 in a VGA record even though both images are filled in.
    EXPECT_EQ(d->num_imgs, 0);
    for (size_t i = 0; i < 2; ++i) {
        for (size_t k = 0; k < kImgVga; k += 101) {
            ASSERT_EQ(d->img_vec[i][k], vgaByte(i, k)) << i << " " << k;
        }
        ASSERT_EQ(d->img_vec[i][kImgVga - 1], vgaByte(i, kImgVga - 1));
    }
}

// Row and position of the two images selected: down_back and front_right.
const std::vector<std::pair<int, int>> kPair = {{0, 0}, {1, 1}};

}  // namespace

// ---- commands ----

TEST(StereoProtocol, HeadersOfTheCommandsAreExact) {
    // A header is 12 bytes: 55 AA, the command, a zero, the length with its lowest byte first, and
    // four zeros. The length 0x01020304 therefore appears as 04 03 02 01, and 200 as C8 00 00 00.
    StereoRig rig;
    struct Case {
        uint8_t cmd;
        uint32_t size;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {AdvancedSensingProtocol::SELECT_IMG_CMD_ID, 200, {0x55, 0xAA, 0x00, 0x00, 0xC8, 0, 0, 0, 0, 0, 0, 0}},
        {AdvancedSensingProtocol::START_CMD_ID, 0, {0x55, 0xAA, 0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {AdvancedSensingProtocol::SELECT_VGA_IMG_CMD_ID, 60, {0x55, 0xAA, 0x31, 0x00, 0x3C, 0, 0, 0, 0, 0, 0, 0}},
        {0x7E, 0x01020304, {0x55, 0xAA, 0x7E, 0x00, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        uint8_t dst[16];
        // Fills the buffer with a marker, so that the check of dst[12] notices a write beyond the
        // 12 header bytes.
        std::memset(dst, 0xEE, sizeof(dst));
        EXPECT_EQ(rig.proto->formatProtocol(dst, c.cmd, nullptr, c.size), 0);
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + 12), c.bytes);
        EXPECT_EQ(dst[12], 0xEE);
    }
}

TEST(StereoProtocol, ACommandIsItsHeaderThenItsPayload) {
    StereoRig rig;
    // 5 rows of 10 words of 4 bytes make the 200 bytes of payload.
    uint32_t selection[5][10] = {};
    selection[AdvancedSensingProtocol::FRONT][AdvancedSensingProtocol::LEFT] = 1;
    selection[AdvancedSensingProtocol::FRONT][AdvancedSensingProtocol::RIGHT] = 1;
    uint8_t hdr[12];
    rig.proto->formatProtocol(hdr, AdvancedSensingProtocol::SELECT_IMG_CMD_ID, nullptr, sizeof(selection));
    // The result is the number of payload bytes, without the 12 of the header; a command without
    // payload therefore gives 0.
    EXPECT_EQ(rig.proto->send(hdr, selection, sizeof(selection)), 200);
    uint8_t start[12];
    rig.proto->formatProtocol(start, AdvancedSensingProtocol::START_CMD_ID, nullptr, 0);
    EXPECT_EQ(rig.proto->send(start, nullptr, 0), 0);

    const auto &w = fakeUsb().writes;
    // Header and payload go out as separate writes, and the start command adds a single one
    // because it has no payload.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], std::vector<uint8_t>(hdr, hdr + 12));
    ASSERT_EQ(w[1].size(), 200u);
    // The front pair: [1][0] and [1][1], at offsets 40 and 44.
    std::vector<uint8_t> expected(200, 0);
    expected[40] = 1;
    expected[44] = 1;
    EXPECT_EQ(w[1], expected);
    EXPECT_EQ(w[2], std::vector<uint8_t>(start, start + 12));
}

// Since send reports on the payload, a start command returns 0 even when its header was not
// written; the log line is the only sign of it.
TEST(StereoProtocol, AStartWhoseHeaderFailedStillReportsZeroAndLogsTheFailure) {
    StereoRig rig;
    // Five failures are queued for this one command, yet a single "Send error" line is expected.
    for (int i = 0; i < 5; ++i) {
        fakeUsb().out.push_back({LIBUSB_ERROR_IO, 0});
    }
    uint8_t start[12];
    rig.proto->formatProtocol(start, AdvancedSensingProtocol::START_CMD_ID, nullptr, 0);
    StdoutCapture cap;
    EXPECT_EQ(rig.proto->send(start, nullptr, 0), 0);
    auto lines = parseLog(cap.stop());
    EXPECT_EQ(countLines(lines, "ERRORLOG", "Send error"), 1);

    // A failing payload reports the driver's failure.
    for (int i = 0; i < 5; ++i) {
        fakeUsb().out.push_back({LIBUSB_ERROR_IO, 0});
    }
    uint8_t payload[60] = {0};
    StdoutCapture cap2;
    // Put in front of the queued failures, so that the header succeeds and the payload is the
    // write that meets them.
    fakeUsb().out.push_front({0, -1});  // the header goes out
    EXPECT_EQ(rig.proto->send(start, payload, sizeof(payload)), -1);
    cap2.stop();
}

TEST(StereoProtocol, VgaSelectionWordsPackFlagFrequencyAndResolutionFromTheLowestBit) {
    VGAConfig front = {};
    // Entry [0][1] is the second 32-bit word, so its lowest byte lies at offset 4. The value is 1
    // + (1 << 1) + (1 << 5) = 0x23.
    front.image_selection[0][1].img_flag = 1;
    front.image_selection[0][1].img_freq = 0x11 & 0x0F;
    front.image_selection[0][1].img_resolution = 1;
    uint8_t bytes[60];
    std::memcpy(bytes, &front, sizeof(bytes));
    std::vector<uint8_t> expected(60, 0);
    expected[4] = 0x23;  // flag 1, frequency 1 (bits 1-4), resolution 1 (bits 5-8)
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 60), expected);

    VGAConfig cancel = {};
    for (auto &row : cancel.image_selection) {
        for (ImgConfig &e : row) {
            e.img_flag = 1;
        }
    }
    std::memcpy(bytes, &cancel, sizeof(bytes));
    std::vector<uint8_t> all(60, 0);
    // The ten selection words fill the first 40 bytes; the remaining 20 of the 60 stay zero.
    for (int i = 0; i < 10; ++i) {
        all[4 * i] = 1;
    }
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 60), all);

    ImgConfig top = {};
    // Resolution 0xF in bits 5-8 gives 0x1E0, and the reserved field starts at bit 9 with 0x200;
    // together they are 0x3E0. This pins the border between the two fields.
    top.img_resolution = 0xF;
    top.img_reserved = 1;
    uint32_t word;
    std::memcpy(&word, &top, 4);
    EXPECT_EQ(word, 0x3E0u | 0x200u);
    DataConfig data = {};
    // The frequency starts at bit 1 here too, so 0xF becomes 0x1E.
    data.data_freq = 0xF;
    std::memcpy(&word, &data, 4);
    EXPECT_EQ(word, 0x1Eu);
}

// ---- reception ----

TEST(StereoProtocol, WithoutAReadNothingIsDeliveredAndTheStepSaysSo) {
    // No device is added to the fake, so nothing is opened. receive() still returns a container,
    // marked 0xFF, and a negative read length tells this step from one that read bytes but
    // completed no frame.
    FakeUsbState &fake = installFakeUsb();
    StdoutCapture cap;
    AdvancedSensingProtocol proto;
    cap.stop();
    EXPECT_FALSE(proto.getDriver()->getDeviceStatus());
    EXPECT_EQ(fake.opens, 0);
    RecvContainer *c = proto.receive();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->recvInfo.cmd_id, 0xFF);
    EXPECT_LT(proto.getReadLen(), 0);
}

TEST(StereoProtocol, APairOf240pImagesIsUnpackedIntoTheRecord) {
    StereoRig rig;
    std::vector<uint8_t> f = imageFrame(kPair, 4711, 0xCAFE01);
    // 12 header bytes, two images of 76,800 bytes and 208 bytes behind them, which begin with the
    // frame index and end with the 200-byte selection.
    ASSERT_EQ(f.size(), 153820u);
    rig.read(f);
    int n = rig.drain([](const RecvContainer &c) { expectPairFrame(c, 4711, 0xCAFE01); });
    EXPECT_EQ(n, 1);
}

// Frames back to back, each cut into two reads at a different point: the split points that
// reach the header, the frame's last bytes and a stride over the images in between.
TEST(StereoProtocol, A153820ByteFrameIsAssembledWhereverItsReadsSplit) {
    StereoRig rig;
    const std::vector<uint8_t> f = imageFrame(kPair, 0, 0);
    std::vector<size_t> cuts;
    for (size_t k = 1; k < 40; ++k) {
        cuts.push_back(k);
    }
    // Steps of 1499 bytes keep the number of 153,820-byte frames manageable; the loops around this
    // one try the delicate ranges byte by byte.
    for (size_t k = 40; k < f.size() - 40; k += 1499) {
        cuts.push_back(k);
    }
    // Covers the end of the first image, which lies 12 bytes behind kImg240 because of the header.
    for (size_t k = kImg240 - 3; k < kImg240 + 30; ++k) {
        cuts.push_back(k);
    }
    for (size_t k = f.size() - 40; k < f.size(); ++k) {
        cuts.push_back(k);
    }
    uint32_t index = 0;
    for (size_t cut : cuts) {
        std::vector<uint8_t> g = f;
        // The index follows the two images. Numbering the frames lets the check below notice one
        // that is lost or delivered twice.
        put32(g, 12 + 2 * kImg240, index++);
        rig.readSplit(g, {cut});
    }
    uint32_t seen = 0;
    int n = rig.drain([&](const RecvContainer &c) { expectPairFrame(c, seen++, 0); });
    // The callback does not run for a missing frame, so the count has to be checked as well.
    EXPECT_EQ(n, static_cast<int>(cuts.size()));
}

// A 240p frame with no image is small enough to be cut at every point, twice.
TEST(StereoProtocol, ASmallFrameIsAssembledAtEverySplitPoint) {
    StereoRig rig;
    std::vector<uint8_t> f = imageFrame({}, 0, 77);
    ASSERT_EQ(f.size(), 220u);
    uint32_t index = 0;
    for (size_t a = 1; a < f.size(); ++a) {
        // b starts at a, and readSplit skips the repeated cut, so the first round cuts the frame
        // once and the later ones cut it twice.
        for (size_t b = a; b < f.size(); b += 7) {
            std::vector<uint8_t> g = f;
            // Without images the index comes directly after the 12-byte header.
            put32(g, 12, index++);
            rig.readSplit(g, {a, b});
        }
    }
    uint32_t seen = 0;
    int n = rig.drain([&](const RecvContainer &c) {
        ASSERT_EQ(c.recvInfo.cmd_id, 1);
        EXPECT_EQ(c.recvData.stereoImgData->num_imgs, 0);
        EXPECT_EQ(c.recvData.stereoImgData->frame_index, seen++);
        EXPECT_EQ(c.recvData.stereoImgData->time_stamp, 77u);
    });
    EXPECT_EQ(n, static_cast<int>(index));
}

TEST(StereoProtocol, ByteByByteReadsDeliverEveryFrame) {
    StereoRig rig;
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> f = imageFrame({}, i, i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Three frames of 220 bytes become 660 reads of one byte, so even the two start bytes arrive
    // separately.
    for (uint8_t b : stream) {
        rig.read({b});
    }
    uint32_t seen = 0;
    EXPECT_EQ(rig.drain([&](const RecvContainer &c) { EXPECT_EQ(c.recvData.stereoImgData->frame_index, seen++); }), 3);
}

TEST(StereoProtocol, TwoFramesInOneReadAreBothDelivered) {
    StereoRig rig;
    std::vector<uint8_t> a = imageFrame(kPair, 1, 10);
    std::vector<uint8_t> b = imageFrame(kPair, 2, 20);
    a.insert(a.end(), b.begin(), b.end());
    // The queue is empty after this one read, so the second frame has to come from bytes the
    // protocol kept.
    rig.read(a);
    uint32_t seen = 1;
    EXPECT_EQ(rig.drain([&](const RecvContainer &c) {
        expectPairFrame(c, seen, seen * 10);
        ++seen;
    }),
              2);
}

TEST(StereoProtocol, AStreamThatStartsInsideAFrameIsPickedUpAtTheNextHeader) {
    StereoRig rig;
    std::vector<uint8_t> first = imageFrame(kPair, 1, 1);
    // Leaves out the first 5000 bytes and with them the header, so the rest of the first frame
    // cannot be delivered.
    std::vector<uint8_t> stream(first.begin() + 5000, first.end());
    // Stray start bytes too.
    stream.push_back(0x55);
    stream.push_back(0x55);
    stream.push_back(0xAA);
    // Takes the 0xAA away again, leaving two stray 0x55 in front of the real 55 AA. A search that
    // drops a second 0x55 after a failed match would miss the header.
    stream.pop_back();
    std::vector<uint8_t> second = imageFrame(kPair, 2, 2);
    stream.insert(stream.end(), second.begin(), second.end());
    // The stray bytes end at 148,822, so the first two cuts fall in the broken frame and the third
    // inside the good one.
    rig.readSplit(stream, {1000, 70000, 200000});
    EXPECT_EQ(rig.drain([](const RecvContainer &c) { expectPairFrame(c, 2, 2); }), 1);
}

TEST(StereoProtocol, AFrameSelectingAnUnnamedPositionKeepsThatSlotsName) {
    StereoRig rig;
    rig.read(imageFrame({{0, 0}}, 1, 1));
    // Row 3, position 0 has no name, so the slot keeps "down_back" from the frame before.
    // img_desc, with bit 3 * 10 + 0 = 30, is what tells the image's position.
    rig.read(imageFrame({{3, 0}}, 2, 2));
    int n = 0;
    rig.drain([&](const RecvContainer &c) {
        const ACK::StereoImgData *d = c.recvData.stereoImgData;
        EXPECT_EQ(d->num_imgs, 1);
        EXPECT_STREQ(d->img_vec[0].name, "down_back");
        EXPECT_EQ(uint64_t(d->img_desc), n == 0 ? uint64_t{1} : uint64_t{1} << 30);
        ++n;
    });
    EXPECT_EQ(n, 2);
}

TEST(StereoProtocol, FrontDisparityAndFourImagesAreUnpacked) {
    StereoRig rig;
    rig.read(imageFrame({{1, 5}}, 1, 1));
    // Images fill the slots by rising bit number: 1, 10, 11 and 49. Four is also the most that
    // fits, as a frame with five is refused further down.
    rig.read(imageFrame({{0, 1}, {1, 0}, {1, 1}, {4, 9}}, 2, 2));
    int n = 0;
    rig.drain([&](const RecvContainer &c) {
        const ACK::StereoImgData *d = c.recvData.stereoImgData;
        if (n == 0) {
            EXPECT_EQ(d->num_imgs, 1);
            EXPECT_STREQ(d->img_vec[0].name, "front_depth");
            EXPECT_EQ(uint64_t(d->img_desc), uint64_t{1} << 15);
        } else {
            EXPECT_EQ(d->num_imgs, 4);
            EXPECT_STREQ(d->img_vec[0].name, "down_front");
            EXPECT_STREQ(d->img_vec[1].name, "front_left");
            EXPECT_STREQ(d->img_vec[2].name, "front_right");
            EXPECT_EQ(uint64_t(d->img_desc), (uint64_t{1} << 1) | (uint64_t{1} << 10) | (uint64_t{1} << 11) | (uint64_t{1} << 49));
            EXPECT_EQ(d->img_vec[3].image.data[kImg240 - 1], imageByte(3, kImg240 - 1));
            EXPECT_EQ(d->frame_index, 2u);
        }
        ++n;
    });
    EXPECT_EQ(n, 2);
}

// Reads as the device gives them: a full 614,400-byte read, then the last 268 bytes. Kept bytes
// of one frame must not push the next frame's header away from the start of the assembly.
TEST(StereoProtocol, VgaFramesKeepComingInDeviceSizedReads) {
    StereoRig rig;
    for (uint32_t i = 0; i < 5; ++i) {
        // The direction is the low byte of the last argument: 0x0102 + i arrives as 0x02 + i.
        rig.read(vgaFrame(100 + i, 200 + i, 0x0102 + i));
    }
    uint32_t seen = 0;
    int n = rig.drain([&](const RecvContainer &c) {
        expectVga(c, 100 + seen, 200 + seen, static_cast<uint8_t>(0x02 + seen));
        ++seen;
    });
    EXPECT_EQ(n, 5);
}

TEST(StereoProtocol, AVgaFrameIsAssembledWhereverItsReadsSplit) {
    StereoRig rig;
    const std::vector<uint8_t> f = vgaFrame(0, 9, 1);
    std::vector<size_t> cuts;
    for (size_t k = 1; k < 30; ++k) {
        cuts.push_back(k);
    }
    // The borders inside a VGA frame: the end of the first image behind the 12-byte header, and
    // the device's read size of 614,400 bytes.
    for (size_t k : {kImgVga + 12 - 1, kImgVga + 12, kImgVga + 13, size_t{614400}, size_t{614401}}) {
        cuts.push_back(k);
    }
    for (size_t k = f.size() - 30; k < f.size(); ++k) {
        cuts.push_back(k);
    }
    uint32_t index = 0;
    for (size_t cut : cuts) {
        std::vector<uint8_t> g = f;
        // The index starts 256 bytes before the end of the 614,656-byte content, right behind the
        // two images.
        put32(g, 12 + 614656 - 256, index++);
        rig.readSplit(g, {cut});
    }
    uint32_t seen = 0;
    int n = rig.drain([&](const RecvContainer &c) { expectVga(c, seen++, 9, 1); });
    EXPECT_EQ(n, static_cast<int>(cuts.size()));
}

TEST(StereoProtocol, AFrameOfAnotherCommandIsConsumedWithoutEffect) {
    StereoRig rig;
    // A complete frame with a command that has no record here. Its bytes must be used up without a
    // delivery, so that the image frame behind it is found.
    rig.read(otherFrame(5, 1000));
    rig.read(imageFrame(kPair, 3, 3));
    int n = 0;
    rig.drain([&](const RecvContainer &c) {
        ++n;
        expectPairFrame(c, 3, 3);
    });
    EXPECT_EQ(n, 1);
}

// ---- hostile frames ----

TEST(StereoProtocol, HeadersWithALengthThatCannotBeAFrameAreSkipped) {
    // The assembly buffer holds 1,152,220 bytes including the 12-byte header, so 1,152,208 is the
    // longest content and the second case exceeds it by one. In the third, 0xFFFFFFF8 + 12 wraps
    // to 4 in 32 bits, which would pass a size check made on the sum.
    struct Case {
        const char *what;
        uint32_t length;
    } cases[] = {
        {"zero", 0},
        {"one beyond the assembly buffer", 1152220 - 12 + 1},
        {"wrapping to a small total", 0xFFFFFFF8u},
        {"far too long", 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StereoRig rig;
        std::vector<uint8_t> stream = header(1, c.length);
        std::vector<uint8_t> f = imageFrame(kPair, 8, 8);
        // The good frame directly follows the bad header, so only the header may be skipped and
        // not the length it announces.
        stream.insert(stream.end(), f.begin(), f.end());
        rig.read(stream);
        EXPECT_EQ(rig.drain([](const RecvContainer &c2) { expectPairFrame(c2, 8, 8); }), 1);
    }
}

TEST(StereoProtocol, AFrameAsLongAsTheAssemblyBufferIsStillTaken) {
    StereoRig rig;
    // The largest content accepted: header and content together fill the buffer exactly.
    std::vector<uint8_t> big = otherFrame(1, 1152220 - 12);
    // A 240p frame claiming no image, whose selection sits at its end.
    std::fill(big.begin() + 12, big.end(), 0);
    // With no images the index is the first content field; the zeros behind it also clear the
    // selection.
    put32(big, 12, 31);
    rig.read(big);
    rig.read(imageFrame(kPair, 9, 9));
    int n = 0;
    rig.drain([&](const RecvContainer &c) {
        if (n == 0) {
            EXPECT_EQ(c.recvData.stereoImgData->num_imgs, 0);
            EXPECT_EQ(c.recvData.stereoImgData->frame_index, 31u);
        } else {
            expectPairFrame(c, 9, 9);
        }
        ++n;
    });
    EXPECT_EQ(n, 2);
}

TEST(StereoProtocol, FramesThatCannotHoldWhatTheyAnnounceAreRefused) {
    // These lengths are plausible for the assembly, so each frame is taken in whole and refused
    // when unpacked. The limits are missed by one where possible: 207 bytes instead of 208 behind
    // the images, and 614,655 instead of 614,656 for VGA.
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"five selected images", imageFrame({{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 5}}, 1, 1)},
        {"two selected, one image's room", imageFrameWithLength(kPair, 1, kImg240 + 208)},
        {"two selected, one byte short", imageFrameWithLength(kPair, 2, 2 * kImg240 + 207)},
        {"shorter than its selection", imageFrameWithLength({}, 0, 207)},
        {"a 1-byte 240p frame", otherFrame(1, 1)},
        {"a short VGA frame", otherFrame(47, 614655)},
        {"a 1-byte VGA frame", otherFrame(47, 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StereoRig rig;
        rig.read(c.frame);
        rig.read(imageFrame(kPair, 5, 5));
        int n = 0;
        rig.drain([&](const RecvContainer &r) {
            ++n;
            expectPairFrame(r, 5, 5);
        });
        // One delivery means that the refused frame was not reported and did not cost the good
        // frame behind it.
        EXPECT_EQ(n, 1);
    }
}

TEST(StereoProtocol, ADriverClaimingMoreThanItsBufferIsTreatedAsAFailedRead) {
    class Liar : public HardDriver {
    public:
        void init() override {}
        time_ms getTimeStamp() override { return 0; }
        size_t send(const uint8_t *, size_t len) override { return len; }
        // Claims one byte more than the caller has room for; believing it would make the protocol
        // handle bytes outside its buffer.
        size_t readall(uint8_t *, size_t maxlen) override { return maxlen + 1; }
    };
    StereoRig rig;
    rig.proto->setDriver(new Liar);
    RecvContainer *c = rig.proto->receive();
    EXPECT_EQ(c->recvInfo.cmd_id, 0xFF);
    EXPECT_LT(rig.proto->getReadLen(), 0);
}

TEST(StereoProtocol, ARaisedLengthLimitCannotReachBeyondTheAssemblyBuffer) {
    StereoRig rig;
    rig.proto->setMaxRecvLength(2 * AdvancedSensingProtocol::USB_MAXRECV);
    // With its header this frame is 12 bytes longer than the assembly buffer, so it has to be
    // skipped although the configured limit was raised.
    std::vector<uint8_t> stream = otherFrame(1, 1152220);
    std::vector<uint8_t> f = imageFrame(kPair, 6, 6);
    stream.insert(stream.end(), f.begin(), f.end());
    rig.read(stream);
    int n = 0;
    rig.drain([&](const RecvContainer &c) {
        ++n;
        expectPairFrame(c, 6, 6);
    });
    EXPECT_EQ(n, 1);
}
