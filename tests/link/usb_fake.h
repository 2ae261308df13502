// A scripted USB bulk table: there is no aircraft's USB device here. Each opened interface is
// told apart by its IN endpoint; a read hands over the next scripted chunk of that endpoint.
#ifndef ULKA_TESTS_LINK_USB_FAKE_H
#define ULKA_TESTS_LINK_USB_FAKE_H

#include <cstdint>
#include <vector>

namespace ulka_test {

// Registers the scripted table in place of the libusb one.
void InstallFakeUsb();
void FakeUsbFailNextInit();
void FakeUsbPush(uint16_t epIn, const std::vector<uint8_t> &chunk);
// Bytes written to the interface whose OUT endpoint is epOut, one entry per write.
std::vector<std::vector<uint8_t>> FakeUsbWrites(uint16_t epOut);
int FakeUsbOpenCount();
int FakeUsbReadCount(uint16_t epIn);

}  // namespace ulka_test

#endif  // ULKA_TESTS_LINK_USB_FAKE_H
