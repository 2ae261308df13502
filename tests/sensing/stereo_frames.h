// Stereo-image frames as the aircraft sends them, built here byte by byte from the wire layout
// (not with the protocol's own code), and a driver that hands a scripted stream over in reads.
#ifndef ULKA_TESTS_SENSING_STEREO_FRAMES_H
#define ULKA_TESTS_SENSING_STEREO_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sensing_test {

constexpr size_t kImg240 = 76800;
constexpr size_t kImgVga = 307200;

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x);
std::vector<uint8_t> header(uint8_t cmd, uint32_t length);

// A 240p frame selecting the given [row][column] entries; image i is filled with imageByte(i, k)
// at byte k.
uint8_t imageByte(size_t image, size_t k);
std::vector<uint8_t> imageFrame(const std::vector<std::pair<int, int>> &selected, uint32_t frameIndex,
                                uint32_t timeStamp);
// The same with a length field and a body of the given sizes (for frames that lie).
std::vector<uint8_t> imageFrameWithLength(const std::vector<std::pair<int, int>> &selected, uint32_t images,
                                          uint32_t length);

// A VGA frame (614,668 bytes): image 0 filled with vgaByte(0, k), image 1 with vgaByte(1, k).
uint8_t vgaByte(size_t image, size_t k);
std::vector<uint8_t> vgaFrame(uint32_t index, uint32_t timeStamp, uint32_t direction);

// A frame of any command with a body of n bytes.
std::vector<uint8_t> otherFrame(uint8_t cmd, uint32_t n);

}  // namespace sensing_test

#endif  // ULKA_TESTS_SENSING_STEREO_FRAMES_H
