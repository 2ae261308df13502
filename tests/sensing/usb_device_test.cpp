/*
 * Checks how the Linux USB device finds, claims and uses an aircraft, and how the small block pool
 * hands out memory. Apart from the first test, the device tests run on a fake libusb: a test
 * installs it, scripts the attached devices and result codes, calls init() or a transfer, then
 * reads back what the fake recorded and what was logged to stdout. The script has to be in place
 * before the call that consumes it. The pool tests need no fake and work on a fresh MMU of their
 * own.
 */
#include "sensing/usb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "link/log.h"
#include "sensing/sensing_env.h"
#include "sensing/usb_fake.h"

using namespace KRO::ULKA;
using namespace sensing_test;

namespace {

// The transfers return an unsigned count, so failure is the largest size_t and can't be mistaken
// for a transfer of 0 bytes.
const size_t kFailed = static_cast<size_t>(-1);

// The capture spans init() alone, so the counts made on the returned lines are not disturbed by
// output from the rest of the test.
std::vector<LogLine> initWith(LinuxUSBDevice &d) {
    StdoutCapture cap;
    d.init();
    return parseLog(cap.stop());
}

}  // namespace

// The real libusb on a machine with no aircraft attached.
TEST(UsbDevice, WithoutADeviceTheSearchReportsItAndTransfersFail) {
    // An earlier test in the same process may have left the fake in place, and this one has to
    // reach the real library.
    uninstallFakeUsb();
    LinuxUSBDevice d;
    auto lines = initWith(d);
    EXPECT_EQ(countLines(lines, "STATUS", "Looking for USB device...\n"), 1);
    EXPECT_EQ(countLines(lines, "ERRORLOG",
                         "Did not find any KRO USB device, please double-check your connection.\n"),
              1);
    EXPECT_EQ(countLines(lines, "ERRORLOG", "Some helpful commands are 'lsusb' and 'dmesg'.\n"), 1);
    EXPECT_FALSE(d.getDeviceStatus());
    uint8_t buf[16] = {0};
    EXPECT_EQ(d.send(buf, sizeof(buf)), kFailed);
    EXPECT_EQ(d.readall(buf, sizeof(buf)), kFailed);
}

// The known device sits between two strangers, so an opened index of 1 proves that it was chosen
// by its ids and not by being first or last in the list.
TEST(UsbDevice, EachKnownDeviceIsClaimedOnTheInterfaceOfItsProductId) {
    struct Case {
        uint16_t vid, pid;
        int iface;
    } cases[] = {{0xFFF0, 0x001F, 3}, {0xFFF0, 0x0020, 3}, {0x18D1, 0xD008, 1},
                 {0x18D1, 0xD009, 0}, {ULKA_USB_VENDOR_ID, 0x001F, 3}, {ULKA_USB_VENDOR_ID, 0x0020, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pid);
        FakeUsbState &fake = installFakeUsb();
        fake.devices = {{0x1234, 0x0001}, {c.vid, c.pid}, {0x1d6b, 0x0002}};
        {
            // The inner scope destroys the device before the checks that follow it: the handle's
            // close, the release of the last reference and the library's exit are expected of the
            // destructor.
            LinuxUSBDevice d;
            auto lines = initWith(d);
            EXPECT_EQ(countLines(lines, "STATUS", "Found 3 USB devices, identifying KRO device...\n"), 1);
            EXPECT_EQ(countLines(lines, "STATUS", "Found a KRO device...\n"), 1);
            EXPECT_EQ(countLines(lines, "STATUS", "Attempting to open KRO USB device...\n"), 1);
            EXPECT_EQ(countLines(lines, "STATUS", "...KRO USB device started successfully.\n"), 1);
            EXPECT_TRUE(d.getDeviceStatus());
            EXPECT_EQ(fake.openedIndex, 1);
            EXPECT_EQ(fake.claims, std::vector<int>{c.iface});
            EXPECT_TRUE(fake.detaches.empty());
            // The list is freed with its references; the chosen device keeps one of its own.
            EXPECT_EQ(fake.listsFreedWithUnref, 1);
            EXPECT_EQ(fake.refs, 1);
        }
        EXPECT_EQ(fake.closes, 1);
        EXPECT_EQ(fake.refs, 0);
        EXPECT_EQ(fake.exits, 1);
    }
}

// The two refused pairs are made of a vendor and a product that are each known, but from different
// devices, so matching the ids separately would let them through. An unknown product id falls back
// to interface 0.
TEST(UsbDevice, FilterMatchesVendorAndProductTogether) {
    installFakeUsb();
    LinuxUSBDevice d;
    EXPECT_TRUE(d.isKROUSBDevice(0x18D1, 0xD008));
    EXPECT_FALSE(d.isKROUSBDevice(0x18D1, 0x001F));
    EXPECT_FALSE(d.isKROUSBDevice(0xFFF0, 0xD009));
    EXPECT_TRUE(d.isKROUSBDevice(ULKA_USB_VENDOR_ID, 0x0020));
    EXPECT_EQ(LinuxUSBDevice::interfaceFor(0x1234), 0);
}

TEST(UsbDevice, NoMatchingDeviceFreesTheListAndOpensNothing) {
    FakeUsbState &fake = installFakeUsb();
    // Both entries are near misses: a known vendor with an unknown product, and a known product
    // under another vendor's id.
    fake.devices = {{0xFFF0, 0x0021}, {0x18D1, 0x001F}};
    LinuxUSBDevice d;
    auto lines = initWith(d);
    EXPECT_EQ(countLines(lines, "ERRORLOG",
                         "Did not find any KRO USB device, please double-check your connection.\n"),
              1);
    EXPECT_EQ(fake.opens, 0);
    EXPECT_EQ(fake.listsFreed, 1);
    // With nothing chosen, no reference may outlive the list.
    EXPECT_EQ(fake.refs, 0);
    EXPECT_FALSE(d.getDeviceStatus());
}

// The search doesn't stop at its first match: both are logged as found, and the later one replaces
// the earlier. A device whose descriptor can't be read is skipped without ending the search.
TEST(UsbDevice, OfTwoMatchingDevicesTheLaterInTheListIsOpened) {
    FakeUsbState &fake = installFakeUsb();
    fake.devices = {{0x18D1, 0xD008}, {0x5555, 0x0001, true}, {0xFFF0, 0x0020}};
    Singleton<Log>::instance().enableDebugLogging();
    LinuxUSBDevice d;
    auto lines = initWith(d);
    Singleton<Log>::instance().disableDebugLogging();
    EXPECT_EQ(countLines(lines, "STATUS", "Found a KRO device...\n"), 2);
    EXPECT_EQ(countLines(lines, "DEBUG", "Failed to get device descriptor\n"), 1);
    EXPECT_EQ(fake.openedIndex, 2);
    EXPECT_EQ(fake.claims, std::vector<int>{3});
    // One reference left means that the one held on the first match was given back when the second
    // took its place.
    EXPECT_EQ(fake.refs, 1);
}

TEST(UsbDevice, ARefusedClaimDetachesThatInterfaceAndClaimsAgain) {
    FakeUsbState &fake = installFakeUsb();
    fake.devices = {{0x18D1, 0xD008}};
    // One scripted refusal only: the fake lets a claim succeed once the list of codes is used up,
    // so the second attempt goes through.
    fake.claimRcs = {LIBUSB_ERROR_BUSY};
    LinuxUSBDevice d;
    auto lines = initWith(d);
    EXPECT_EQ(fake.claims, (std::vector<int>{1, 1}));
    // Interface 0 stays with its driver: on these devices it can be the USB ACM link.
    EXPECT_EQ(fake.detaches, std::vector<int>{1});
    EXPECT_TRUE(d.getDeviceStatus());
    EXPECT_EQ(countLines(lines, "STATUS", "...KRO USB device started successfully.\n"), 1);
}

// The interface is detached after each refusal, the second included, but there is no third claim.
// The handle is then closed, and the -6 in the log is LIBUSB_ERROR_BUSY.
TEST(UsbDevice, ASecondRefusedClaimClosesTheDevice) {
    FakeUsbState &fake = installFakeUsb();
    fake.devices = {{0xFFF0, 0x001F}};
    fake.claimRcs = {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY};
    LinuxUSBDevice d;
    auto lines = initWith(d);
    EXPECT_EQ(fake.claims, (std::vector<int>{3, 3}));
    EXPECT_EQ(fake.detaches, (std::vector<int>{3, 3}));
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(countLines(lines, "ERRORLOG", "Failed to claim KRO USB device interface... -6\n"), 1);
    EXPECT_FALSE(d.getDeviceStatus());
    uint8_t b[4] = {0};
    EXPECT_EQ(d.send(b, 4), kFailed);
    EXPECT_EQ(d.readall(b, 4), kFailed);
    // No endpoint was recorded, so both calls failed before they reached libusb, without using the
    // closed handle.
    EXPECT_EQ(fake.endpoints.size(), 0u);
}

// The udev hint belongs to a permission problem alone, so the second case, a device that has gone,
// must log its code without it. A failed open still has to free the device list and must not go on
// to claim an interface.
TEST(UsbDevice, ARefusedOpenIsLoggedWithItsCodeAndTheUdevHintForAccessDenied) {
    struct Case {
        int rc;
        int hints;
    } cases[] = {{LIBUSB_ERROR_ACCESS, 1}, {LIBUSB_ERROR_NO_DEVICE, 0}};
    for (const Case &c : cases) {
        FakeUsbState &fake = installFakeUsb();
        fake.devices = {{0xFFF0, 0x001F}};
        fake.openRc = c.rc;
        LinuxUSBDevice d;
        auto lines = initWith(d);
        EXPECT_EQ(countLines(lines, "ERRORLOG", "Failed to open KRO USB device...\n"), 1);
        EXPECT_EQ(countLines(lines, "ERRORLOG", "Error code: " + std::to_string(c.rc)), 1);
        EXPECT_EQ(countLines(lines, "ERRORLOG",
                             "Please make sure you provide a udev file for your system and reboot the computer"),
                  c.hints);
        EXPECT_FALSE(d.getDeviceStatus());
        EXPECT_TRUE(fake.claims.empty());
        EXPECT_EQ(fake.listsFreed, 1);
    }
}

// The two blocks fail successive steps, first the start of the library and then the listing. The
// device is destroyed at the end of its block, so the cleanup after a partial init() runs as well.
TEST(UsbDevice, LibusbThatCannotStartOrListIsReported) {
    {
        FakeUsbState &fake = installFakeUsb();
        fake.initRc = LIBUSB_ERROR_OTHER;
        LinuxUSBDevice d;
        auto lines = initWith(d);
        EXPECT_EQ(countLines(lines, "ERRORLOG", "Failed to Initialized libusb session...\n"), 1);
        EXPECT_FALSE(d.getDeviceStatus());
    }
    {
        FakeUsbState &fake = installFakeUsb();
        fake.listFails = true;
        LinuxUSBDevice d;
        auto lines = initWith(d);
        EXPECT_EQ(countLines(lines, "ERRORLOG", "....Failed to get any USB Device\n"), 1);
        EXPECT_FALSE(d.getDeviceStatus());
    }
}

namespace {

// Returns a device that is ready for transfers, with its startup log swallowed. The fake stays
// installed, and the caller gets at its state through fakeUsb() to script transfers after init()
// is done.
std::unique_ptr<LinuxUSBDevice> openedDevice() {
    FakeUsbState &fake = installFakeUsb();
    fake.devices = {{0xFFF0, 0x001F}};
    auto d = std::make_unique<LinuxUSBDevice>();
    StdoutCapture cap;
    d->init();
    cap.stop();
    return d;
}

}  // namespace

// A send makes one attempt and up to four retries. Once all five fail, the next send gets a single
// silent attempt, so a dead link doesn't cost five timeouts per call. The first success restores
// the retries, which the last send shows by failing once and still returning 12.
TEST(UsbDevice, FailingSendsRetryFourTimesThenGiveUpAtOnceUntilASendSucceeds) {
    auto d = openedDevice();
    FakeUsbState &fake = fakeUsb();
    const uint8_t bytes[12] = {0x55, 0xAA, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    // Five failures are just enough for the first attempt and its four retries, so the next call
    // starts with an empty script.
    for (int i = 0; i < 5; ++i) {
        fake.out.push_back({LIBUSB_ERROR_IO, 0});
    }
    StdoutCapture cap;
    EXPECT_EQ(d->send(bytes, sizeof(bytes)), kFailed);
    auto lines = parseLog(cap.stop());
    EXPECT_EQ(fake.writes.size(), 5u);
    for (int r = 1; r <= 4; ++r) {
        EXPECT_EQ(countLines(lines, "ERRORLOG", "LIBUSB send error, retry " + std::to_string(r) + " times"), 1);
    }
    EXPECT_EQ(lines.size(), 4u);

    fake.out.push_back({LIBUSB_ERROR_IO, 0});
    StdoutCapture cap2;
    EXPECT_EQ(d->send(bytes, sizeof(bytes)), kFailed);
    EXPECT_TRUE(parseLog(cap2.stop()).empty());
    // Five writes from the first call and one from this: 6, so it was not retried.
    EXPECT_EQ(fake.writes.size(), 6u);

    // With no result scripted, the fake accepts the whole transfer.
    EXPECT_EQ(d->send(bytes, sizeof(bytes)), 12u);
    fake.out.push_back({LIBUSB_ERROR_IO, 0});
    StdoutCapture cap3;
    EXPECT_EQ(d->send(bytes, sizeof(bytes)), 12u);
    EXPECT_EQ(countLines(parseLog(cap3.stop()), "ERRORLOG", "LIBUSB send error, retry 1 times"), 1);
    for (unsigned char ep : fake.endpoints) {
        EXPECT_EQ(ep, LinuxUSBDevice::OUT_END_PT);
    }
    // libusb takes this timeout in milliseconds, so a send that fails five times by timing out
    // lasts about 250 ms.
    for (unsigned int t : fake.timeouts) {
        EXPECT_EQ(t, 50u);
    }
}

TEST(UsbDevice, ASendThatFailsOnceReturnsTheCountOfItsRetry) {
    auto d = openedDevice();
    FakeUsbState &fake = fakeUsb();
    std::vector<uint8_t> payload(200);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i);
    }
    // The failed attempt moved 0 bytes, so the retry has to carry the whole payload again.
    fake.out.push_back({LIBUSB_ERROR_TIMEOUT, 0});
    StdoutCapture cap;
    EXPECT_EQ(d->send(payload.data(), payload.size()), 200u);
    cap.stop();
    ASSERT_EQ(fake.writes.size(), 2u);
    EXPECT_EQ(fake.writes[0], payload);
    EXPECT_EQ(fake.writes[1], payload);
}

// A bulk transfer can time out after moving part of its data. Here 25 of 60 bytes went out, so the
// retry starts at byte 25 and sends 35, and the result is the sum, 60. Sending from the start
// again would repeat bytes within the stream.
TEST(UsbDevice, ARetryAfterAPartlySentTransferSendsOnlyTheRest) {
    auto d = openedDevice();
    FakeUsbState &fake = fakeUsb();
    std::vector<uint8_t> payload(60);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(0xA0 + i);
    }
    fake.out.push_back({LIBUSB_ERROR_TIMEOUT, 25});
    StdoutCapture cap;
    EXPECT_EQ(d->send(payload.data(), payload.size()), 60u);
    cap.stop();
    ASSERT_EQ(fake.writes.size(), 2u);
    EXPECT_EQ(fake.writes[1], std::vector<uint8_t>(payload.begin() + 25, payload.end()));
}

// A timeout counts as failure only when nothing arrived: 100 bytes with a timeout return 100, and
// 0 bytes with a timeout return the failure value.
TEST(UsbDevice, AReadHandsBackWhatItMovedEvenWhenItTimedOut) {
    auto d = openedDevice();
    FakeUsbState &fake = fakeUsb();
    fake.in.push_back({std::vector<uint8_t>(100, 0x11), LIBUSB_ERROR_TIMEOUT});
    fake.in.push_back({std::vector<uint8_t>(), LIBUSB_ERROR_TIMEOUT});
    fake.in.push_back({std::vector<uint8_t>(300, 0x22), 0});
    fake.in.push_back({std::vector<uint8_t>(), LIBUSB_ERROR_PIPE});
    std::vector<uint8_t> buf(1000, 0);
    EXPECT_EQ(d->readall(buf.data(), buf.size()), 100u);
    EXPECT_EQ(buf[99], 0x11);
    EXPECT_EQ(d->readall(buf.data(), buf.size()), kFailed);
    // The 300 scripted bytes are read with a limit of 200, and the fake keeps the other 100 for
    // the next read.
    EXPECT_EQ(d->readall(buf.data(), 200), 200u);
    EXPECT_EQ(d->readall(buf.data(), buf.size()), 100u);
    EXPECT_EQ(d->readall(buf.data(), buf.size()), kFailed);
    for (unsigned char ep : fake.endpoints) {
        EXPECT_EQ(ep, LinuxUSBDevice::IN_END_PT);
    }
}

TEST(UsbDevice, TimeStampIsTheTimeOfDayInSeconds) {
    installFakeUsb();
    LinuxUSBDevice d;
    time_ms before = static_cast<time_ms>(time(nullptr));
    time_ms ts = d.getTimeStamp();
    EXPECT_GE(ts, before);
    // The clock may tick over between the two readings, so the upper bound leaves two seconds.
    EXPECT_LE(ts, before + 2);
}

TEST(UsbDevice, DisplayLogWritesTheTextOrTheSharedBufferAsADebugLine) {
    installFakeUsb();
    LinuxUSBDevice d;
    HardDriver &h = d;
    // The qualified name bypasses virtual dispatch, so this asks the base class's own version,
    // which answers true although this device was never opened.
    EXPECT_TRUE(static_cast<HardDriver &>(d).HardDriver::getDeviceStatus());
    Singleton<Log>::instance().enableDebugLogging();
    std::strcpy(KRO::ULKA::buffer, "shared text");
    StdoutCapture cap;
    // The text ends in a percent sign and must come out unchanged, not be read as a format.
    h.displayLog("hello 100%");
    // A null pointer selects the shared buffer filled above.
    h.displayLog(nullptr);
    auto lines = parseLog(cap.stop());
    Singleton<Log>::instance().disableDebugLogging();
    EXPECT_EQ(countLines(lines, "DEBUG", "hello 100%"), 1);
    EXPECT_EQ(countLines(lines, "DEBUG", "shared text"), 1);
}

// ---- the block pool ----

TEST(UsbDevicePool, AFreshPoolGivesUpTo1007Bytes) {
    // The 1007 limit applies to one request on a fresh pool, not to the total: the compaction test
    // below ends up holding 300 + 300 + 400 + 24 = 1024 bytes. The first block gets table entry 1
    // because entry 0 is a sentinel.
    MMU mmu;
    mmu.setupMMU();
    EXPECT_EQ(mmu.allocMemory(1008), nullptr);
    MMU_Tab *t = mmu.allocMemory(1007);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tabIndex, 1u);
    EXPECT_EQ(t->memSize, 1007u);
}

// Freeing b leaves a gap of 300 and a tail of 124, so 400 bytes fit in neither although 424 are
// free. The pool then slides c down from offset 600 to 300 and places d at 600.
TEST(UsbDevicePool, WithNoGapLargeEnoughTheBlocksAreCompacted) {
    MMU mmu;
    mmu.setupMMU();
    MMU_Tab *a = mmu.allocMemory(300);
    MMU_Tab *b = mmu.allocMemory(300);
    MMU_Tab *c = mmu.allocMemory(300);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(b->pmem, a->pmem + 300);
    EXPECT_EQ(c->pmem, b->pmem + 300);
    std::memset(c->pmem, 0x5C, 300);
    uint8_t *start = a->pmem;
    mmu.freeMemory(b);

    MMU_Tab *d = mmu.allocMemory(400);
    ASSERT_NE(d, nullptr);
    // The move updates pmem in c's table entry. Callers must therefore go through the entry after
    // another allocation, since an address saved earlier may be stale.
    EXPECT_EQ(c->pmem, start + 300);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(c->pmem[i], 0x5C);
    }
    EXPECT_EQ(d->pmem, start + 600);
    EXPECT_EQ(d->memSize, 400u);
    // Only 24 bytes are left.
    EXPECT_EQ(mmu.allocMemory(25), nullptr);
    EXPECT_NE(mmu.allocMemory(24), nullptr);
}

// The 40 bytes would fit the gap of 200, the gap of 50 or the tail of 474. The smallest that holds
// them wins, which is where d was, right after c.
TEST(UsbDevicePool, TheBestFittingGapIsUsed) {
    MMU mmu;
    mmu.setupMMU();
    MMU_Tab *a = mmu.allocMemory(100);
    MMU_Tab *b = mmu.allocMemory(200);
    MMU_Tab *c = mmu.allocMemory(100);
    MMU_Tab *d = mmu.allocMemory(50);
    MMU_Tab *e = mmu.allocMemory(100);
    ASSERT_TRUE(a && b && c && d && e);
    mmu.freeMemory(b);  // a gap of 200
    mmu.freeMemory(d);  // a gap of 50
    MMU_Tab *f = mmu.allocMemory(40);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pmem, c->pmem + 100);
}

TEST(UsbDevicePool, FreeingASentinelChangesNothing) {
    MMU mmu;
    mmu.setupMMU();
    MMU_Tab *a = mmu.allocMemory(10);
    ASSERT_NE(a, nullptr);
    // A fresh pool gives its first block entry 1, so a - 1 is entry 0 and a + 30 is entry 31, the
    // two sentinels that bound the table. Both stay marked as in use, and freeing them, or a null
    // pointer, must have no effect.
    MMU_Tab *first = a - 1;
    MMU_Tab *last = a + 30;
    MMU_Tab firstBefore = *first;
    MMU_Tab lastBefore = *last;
    mmu.freeMemory(first);
    mmu.freeMemory(last);
    mmu.freeMemory(nullptr);
    EXPECT_EQ(std::memcmp(&firstBefore, first, sizeof(MMU_Tab)), 0);
    EXPECT_EQ(std::memcmp(&lastBefore, last, sizeof(MMU_Tab)), 0);
    EXPECT_EQ(first->usageFlag, 1u);
    EXPECT_EQ(last->usageFlag, 1u);
    EXPECT_EQ(last->tabIndex, 31u);
}
