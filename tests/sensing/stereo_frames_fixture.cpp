/*
 * Builds test frames in memory, with known byte patterns in the images so that a misplaced copy
 * shows. header() writes the first 12 bytes and the frame builders grow that vector and fill it by
 * offset. Offsets count from the header's start, while the length field counts the body alone.
 */
#include "sensing/stereo_frames.h"

namespace sensing_test {

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
    v[at + 2] = static_cast<uint8_t>(x >> 16);
    v[at + 3] = static_cast<uint8_t>(x >> 24);
}

std::vector<uint8_t> header(uint8_t cmd, uint32_t length) {
    std::vector<uint8_t> h(12, 0);
    h[0] = 0x55;
    h[1] = 0xAA;
    h[2] = cmd;
    put32(h, 4, length);
    return h;
}

// k * 7 repeats every 256 bytes, so k >> 9 shifts the pattern every 512: imageByte(1, 512) is 0 +
// 31 + 1 = 32.
uint8_t imageByte(size_t image, size_t k) { return static_cast<uint8_t>((k * 7 + image * 31 + (k >> 9)) & 0xFF); }

uint8_t vgaByte(size_t image, size_t k) { return static_cast<uint8_t>((k * 13 + image * 101 + (k >> 11)) & 0xFF); }

std::vector<uint8_t> imageFrameWithLength(const std::vector<std::pair<int, int>> &selected, uint32_t images,
                                          uint32_t length) {
    std::vector<uint8_t> f = header(1, length);
    f.resize(12 + static_cast<size_t>(length), 0);
    // Stops at the first image that would run past the body, so the images asked for may exceed
    // what the length holds.
    for (uint32_t i = 0; i < images && 12 + (i + 1) * kImg240 <= f.size(); ++i) {
        for (size_t k = 0; k < kImg240; ++k) {
            f[12 + i * kImg240 + k] = imageByte(i, k);
        }
    }
    // The selection table is the last 200 bytes, ten 4-byte entries to a row: [1][2] lies 48 bytes
    // in.
    if (length >= 200) {
        size_t sel = 12 + length - 200;
        for (auto rc : selected) {
            put32(f, sel + 4 * (10 * rc.first + rc.second), 1);
        }
    }
    return f;
}

std::vector<uint8_t> imageFrame(const std::vector<std::pair<int, int>> &selected, uint32_t frameIndex,
                                uint32_t timeStamp) {
    uint32_t n = static_cast<uint32_t>(selected.size());
    // One image gives 76800 + 8 + 200 = 77008, with the index at 76812, the time stamp at 76816
    // and the table from 76820.
    uint32_t length = n * kImg240 + 208;
    std::vector<uint8_t> f = imageFrameWithLength(selected, n, length);
    put32(f, 12 + n * kImg240, frameIndex);
    put32(f, 16 + n * kImg240, timeStamp);
    return f;
}

std::vector<uint8_t> vgaFrame(uint32_t index, uint32_t timeStamp, uint32_t direction) {
    const uint32_t length = 614656;
    std::vector<uint8_t> f = header(47, length);
    f.resize(12 + length, 0);
    for (size_t i = 0; i < 2; ++i) {
        for (size_t k = 0; k < kImgVga; ++k) {
            f[12 + i * kImgVga + k] = vgaByte(i, k);
        }
    }
    // The two images take 614400 bytes, which leaves a 256-byte trailer from offset 614412.
    size_t d = 12 + length - 256;
    put32(f, d, index);
    put32(f, d + 4, timeStamp);
    put32(f, d + 8, direction);
    put32(f, d + 16, 640);
    put32(f, d + 20, 480);
    return f;
}

std::vector<uint8_t> otherFrame(uint8_t cmd, uint32_t n) {
    std::vector<uint8_t> f = header(cmd, n);
    f.resize(12 + n, 0x3C);
    return f;
}

}  // namespace sensing_test
