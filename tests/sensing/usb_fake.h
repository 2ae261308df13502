// A fake in place of libusb for the stereo-image device: there is no USB device here. It plays
// the attached devices, the open and claim outcomes and the bulk transfers, and counts what the
// driver did.
#ifndef ULKA_TESTS_SENSING_USB_FAKE_H
#define ULKA_TESTS_SENSING_USB_FAKE_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace sensing_test {

struct FakeUsbDevice {
    uint16_t vid;
    uint16_t pid;
    bool descriptorFails = false;
};

// One scripted IN transfer: up to the reader's length of these bytes, then rc. A chunk longer
// than the read is handed over across several reads, rc coming with the last part.
struct FakeInChunk {
    std::vector<uint8_t> bytes;
    int rc = 0;
};

// One scripted OUT transfer: moves min(moved, length) bytes and returns rc.
struct FakeOutResult {
    int rc = 0;
    int moved = -1;  // -1: the whole length
};

struct FakeUsbState {
    std::mutex lock;
    // What the fake plays.
    int initRc = 0;
    bool listFails = false;
    std::deque<FakeUsbDevice> devices;
    int openRc = 0;
    std::deque<int> claimRcs;  // one per claim, then 0
    std::deque<FakeInChunk> in;
    int emptyReadRc = -7;  // LIBUSB_ERROR_TIMEOUT when nothing is scripted
    std::deque<FakeOutResult> out;
    // What the driver did.
    int listsFreed = 0;
    int listsFreedWithUnref = 0;
    int refs = 0;  // references taken minus dropped, beyond the list's own
    int opens = 0;
    int closes = 0;
    int exits = 0;
    int openedIndex = -1;
    std::vector<int> claims;
    std::vector<int> detaches;
    std::vector<std::vector<uint8_t>> writes;  // the bytes of every OUT transfer, moved or not
    std::vector<unsigned char> endpoints;      // of every bulk transfer
    std::vector<unsigned int> timeouts;
    int reads = 0;
};

// Registers the fake in place of libusb (for drivers built afterwards) and resets its state.
FakeUsbState &installFakeUsb();
FakeUsbState &fakeUsb();
void uninstallFakeUsb();

}  // namespace sensing_test

#endif  // ULKA_TESTS_SENSING_USB_FAKE_H
