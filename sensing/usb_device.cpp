/*
 * Finds one supported USB device, claims one interface on it and moves bytes over bulk endpoints;
 * a small block pool sits beside it. The calls to libusb go through a table of function pointers
 * that a driver takes when it is built and keeps until it is destroyed. init has to succeed before
 * send or readall can do anything but fail, since both need the open handle. The pool likewise
 * needs setupMMU before its first allocation. All drivers share one retry counter for sends.
 */
#include "sensing/usb_device.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>

#include "link/log.h"

namespace KRO {
namespace ULKA {

// Printed by displayLog when it gets null; one array for the whole process, not one per driver.
char buffer[HardDriver::bufsize] = {0};

namespace {

const size_t kFailed = static_cast<size_t>(-1);
// Equal to LIBUSB_ERROR_ACCESS; init adds a hint about udev rules when open returns it.
const int kAccessDenied = -3;
// After this many retries in a row a failing send gives up at once until a send succeeds.
const int kMaxSendRetries = 4;

// Filled by position, so the order must follow the fields of T_SensingUsbOps. The claim and detach
// entries have the same signature, and a swap of the two would still compile.
const T_SensingUsbOps s_libusbOps = {
    libusb_init,
    libusb_exit,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_ref_device,
    libusb_unref_device,
    libusb_open,
    libusb_close,
    libusb_claim_interface,
    libusb_detach_kernel_driver,
    libusb_bulk_transfer,
};

std::atomic<const T_SensingUsbOps *> s_usbOps{&s_libusbOps};

// One counter for every driver of the process: sends run one at a time under the protocol's lock.
std::atomic<int> s_sendRetryCount{0};

}  // namespace

const T_SensingUsbOps *UlkaSensingUsb_LibusbOps() { return &s_libusbOps; }

// The pointer is kept, not the table's contents, so a table passed here must outlive the drivers
// built while it is in force.
void UlkaSensingUsb_RegOps(const T_SensingUsbOps *ops) { s_usbOps = ops != nullptr ? ops : &s_libusbOps; }

const T_SensingUsbOps *UlkaSensingUsb_GetOps() { return s_usbOps; }

// ---- MMU ----

MMU::MMU() : memoryTable{}, memory{} {}

// Entries 0 and 31 become zero-size blocks at the two ends of the pool and stay in use for good,
// so each free stretch lies between two live neighbours. Until this has run, entry 0 holds a null
// address, and the first allocation would hand that out. Running it again forgets the blocks in
// use.
void MMU::setupMMU() {
    memoryTable[0].tabIndex = 0;
    memoryTable[0].usageFlag = 1;
    memoryTable[0].memSize = 0;
    memoryTable[0].pmem = memory;
    for (int i = 1; i < MMU_TABLE_NUM - 1; ++i) {
        memoryTable[i].tabIndex = i;
        memoryTable[i].usageFlag = 0;
    }
    memoryTable[MMU_TABLE_NUM - 1].tabIndex = MMU_TABLE_NUM - 1;
    memoryTable[MMU_TABLE_NUM - 1].usageFlag = 1;
    memoryTable[MMU_TABLE_NUM - 1].memSize = 0;
    memoryTable[MMU_TABLE_NUM - 1].pmem = memory + MEMORY_SIZE;
}

// Takes the smallest gap that fits, and failing that slides blocks down until one does. Null means
// the size is 1008 or more, the free bytes do not suffice, or all 30 entries are taken. In the
// last case blocks may have moved all the same.
MMU_Tab *MMU::allocMemory(uint16_t size) {
    if (size >= MEMORY_SIZE - 16) {
        return nullptr;
    }
    uint32_t used = 0;
    uint8_t live[MMU_TABLE_NUM];
    int liveCount = 0;
    for (int i = 0; i < MMU_TABLE_NUM; ++i) {
        if (memoryTable[i].usageFlag == 1) {
            used += memoryTable[i].memSize;
            live[liveCount++] = static_cast<uint8_t>(memoryTable[i].tabIndex);
        }
    }
    if (size + used > static_cast<uint32_t>(MEMORY_SIZE)) {
        return nullptr;
    }
    // With no live bytes the whole pool is one gap, so the block starts at its beginning.
    if (used == 0) {
        memoryTable[1].pmem = memoryTable[0].pmem;
        memoryTable[1].memSize = size;
        memoryTable[1].usageFlag = 1;
        return &memoryTable[1];
    }

    // Exchange sort by address; equal addresses keep their order.
    for (int i = 0; i < liveCount - 1; ++i) {
        for (int j = 0; j < liveCount - 1 - i; ++j) {
            // Strictly greater, because entry 0 shares its address with a block at the pool's
            // start and must stay ahead of it. Were a 100-byte block sorted before entry 0, the
            // gap between them would come out as -100.
            if (memoryTable[live[j]].pmem > memoryTable[live[j + 1]].pmem) {
                uint8_t t = live[j];
                live[j] = live[j + 1];
                live[j + 1] = t;
            }
        }
    }

    auto endOf = [this](uint8_t idx) { return memoryTable[idx].pmem + memoryTable[idx].memSize; };
    int best = -1;
    ptrdiff_t bestGap = PTRDIFF_MAX;
    ptrdiff_t total = 0;
    int limit = -1;
    // Finds the tightest gap and, in limit, the first point where the gaps so far add up to size.
    // With blocks at 0-300 and 400-900 and a request for 200, the gaps are 0, 100 and 124: none
    // fits, but the sum reaches 224 at i = 2, so limit is 2.
    for (int i = 0; i < liveCount - 1; ++i) {
        ptrdiff_t gap = memoryTable[live[i + 1]].pmem - endOf(live[i]);
        if (gap >= size && gap < bestGap) {
            bestGap = gap;
            best = i;
        }
        total += gap;
        if (limit < 0 && total >= size) {
            limit = i;
        }
    }

    auto takeFree = [this](uint8_t *at, uint16_t sz) -> MMU_Tab * {
        for (int i = 1; i < MMU_TABLE_NUM - 1; ++i) {
            if (memoryTable[i].usageFlag == 0) {
                memoryTable[i].pmem = at;
                memoryTable[i].memSize = sz;
                memoryTable[i].usageFlag = 1;
                return &memoryTable[i];
            }
        }
        return nullptr;
    };

    if (best >= 0) {
        return takeFree(endOf(live[best]), size);
    }
    if (limit < 0) {
        return nullptr;
    }
    // Only blocks up to limit move. In the example the second block goes from 400 to 300, and the
    // new one starts at 800.
    for (int i = 0; i < limit; ++i) {
        MMU_Tab &next = memoryTable[live[i + 1]];
        uint8_t *end = endOf(live[i]);
        if (end < next.pmem) {
            // Source and target can overlap, hence memmove. pmem must change before the next
            // round, which measures from this block's new end.
            memmove(end, next.pmem, next.memSize);
            next.pmem = end;
        }
    }
    return takeFree(endOf(live[limit]), size);
}

// Clears only the flag; the entry can be handed out again at once, so a holder must drop its
// pointer here. The two end entries are refused, because the gap search depends on them.
void MMU::freeMemory(MMU_Tab *entry) {
    if (entry == nullptr || entry->tabIndex == 0 || entry->tabIndex == MMU_TABLE_NUM - 1) {
        return;
    }
    entry->usageFlag = 0;
}

// ---- HardDriver ----

void HardDriver::displayLog(const char *buf) { ULKA_DEBUG("%s", buf != nullptr ? buf : buffer); }

// ---- LinuxUSBDevice ----

LinuxUSBDevice::LinuxUSBDevice()
    : ops(UlkaSensingUsb_GetOps()),
      KRO_usb_dev_filter{{0xFFF0, 0x001F},
                         {0xFFF0, 0x0020},
                         {0x18D1, 0xD008},
                         {0x18D1, 0xD009},
                         {ULKA_USB_VENDOR_ID, 0x001F},
                         {ULKA_USB_VENDOR_ID, 0x0020}} {}

// Handle, device reference and context go in this order, since the first two belong to the
// context.
LinuxUSBDevice::~LinuxUSBDevice() {
    if (KRO_dev_handle != nullptr) {
        ops->close(KRO_dev_handle);
        KRO_dev_handle = nullptr;
    }
    if (KRO_device != nullptr) {
        ops->unrefDevice(KRO_device);
        KRO_device = nullptr;
    }
    if (context != nullptr) {
        ops->exit(context);
        context = nullptr;
    }
}

bool LinuxUSBDevice::isKROUSBDevice(uint16_t vid, uint16_t pid) const {
    for (const USBFilter &f : KRO_usb_dev_filter) {
        if (f.vid == vid && f.pid == pid) {
            return true;
        }
    }
    return false;
}

// Looks at the product id alone, whatever the vendor; 0xD009 takes the default, interface 0.
int LinuxUSBDevice::interfaceFor(int productId) {
    switch (productId) {
    case 0xD008:
        return 1;
    case 0x001F:
    case 0x0020:
        return 3;
    default:
        return 0;
    }
}

// Can be called again to reconnect: the context is reused, while the old device reference and
// handle are replaced. Success shows only in getDeviceStatus.
void LinuxUSBDevice::init() {
    ULKA_STATUS("Looking for USB device...\n");
    if (context == nullptr && ops->init(&context) < 0) {
        context = nullptr;
        ULKA_ERROR("Failed to Initialized libusb session...\n");
        return;
    }

    libusb_device **list = nullptr;
    ssize_t count = ops->getDeviceList(context, &list);
    if (count < 0) {
        ULKA_ERROR("....Failed to get any USB Device\n");
        deviceStatus = false;
        return;
    }
    ULKA_STATUS("Found %d USB devices, identifying KRO device...\n", static_cast<int>(count));

    libusb_device *chosen = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        struct libusb_device_descriptor desc;
        if (ops->getDeviceDescriptor(list[i], &desc) < 0) {
            ULKA_DEBUG("Failed to get device descriptor\n");
            continue;
        }
        if (isKROUSBDevice(desc.idVendor, desc.idProduct)) {
            // The last match in list order is used.
            chosen = list[i];
            KRO_device_product_id = desc.idProduct;
            ULKA_STATUS("Found a KRO device...\n");
            foundKRODevice = true;
        }
    }
    // The chosen device outlives the list that held it.
    if (chosen != nullptr) {
        if (KRO_device != nullptr) {
            // The list still holds its own reference, so this cannot destroy the device even if
            // the same one was chosen again.
            ops->unrefDevice(KRO_device);
        }
        KRO_device = ops->refDevice(chosen);
    }
    // The 1 also drops the list's reference on each device, so refDevice has to come first.
    ops->freeDeviceList(list, 1);

    if (chosen == nullptr) {
        ULKA_ERROR("Did not find any KRO USB device, please double-check your connection.\n");
        ULKA_ERROR("Some helpful commands are 'lsusb' and 'dmesg'.\n");
        deviceStatus = false;
        return;
    }

    ULKA_STATUS("Attempting to open KRO USB device...\n");
    if (KRO_dev_handle != nullptr) {
        ops->close(KRO_dev_handle);
        KRO_dev_handle = nullptr;
        deviceStatus = false;
    }
    int rc = ops->open(KRO_device, &KRO_dev_handle);
    if (rc < 0) {
        ULKA_ERROR("Failed to open KRO USB device...\n");
        ULKA_ERROR("Error code: %d", rc);
        if (rc == kAccessDenied) {
            ULKA_ERROR("Please make sure you provide a udev file for your system and reboot the computer");
        }
        KRO_dev_handle = nullptr;
        deviceStatus = false;
        return;
    }

    // Only the chosen interface is detached: interface 0 of some devices carries the USB ACM link.
    int iface = interfaceFor(KRO_device_product_id);
    rc = ops->claimInterface(KRO_dev_handle, iface);
    if (rc < 0) {
        // A kernel driver bound to the interface makes the first claim fail. The result of the
        // detach is ignored because the second claim decides.
        ops->detachKernelDriver(KRO_dev_handle, iface);
        rc = ops->claimInterface(KRO_dev_handle, iface);
    }
    if (rc < 0) {
        ULKA_ERROR("Failed to claim KRO USB device interface... %d\n", rc);
        ops->detachKernelDriver(KRO_dev_handle, iface);
        ops->close(KRO_dev_handle);
        KRO_dev_handle = nullptr;
        deviceStatus = false;
        return;
    }
    ULKA_STATUS("...KRO USB device started successfully.\n");
    deviceStatus = true;
}

time_ms LinuxUSBDevice::getTimeStamp() { return static_cast<time_ms>(time(nullptr)); }

// Blocks for up to five transfers of 50 ms each, about 250 ms, when the device does not respond:
// four failures raise the counter from 0 to 4 and are retried, the fifth returns. The counter then
// stays at 4, so the next send gets a single attempt. A null buf is accepted only with len 0.
size_t LinuxUSBDevice::send(const uint8_t *buf, size_t len) {
    if (KRO_dev_handle == nullptr || (buf == nullptr && len > 0) || len > static_cast<size_t>(INT_MAX)) {
        return kFailed;
    }
    size_t done = 0;
    for (;;) {
        int moved = 0;
        // libusb takes a writable pointer for both directions; an OUT transfer only reads it.
        int rc = ops->bulkTransfer(KRO_dev_handle, OUT_END_PT, const_cast<uint8_t *>(buf) + done,
                                   static_cast<int>(len - done), &moved, TIMEOUT);
        if (moved > 0) {
            // A retry goes on after what already went out, so no byte reaches the device twice.
            done += static_cast<size_t>(moved);
        }
        if (rc == 0) {
            s_sendRetryCount = 0;
            return done;
        }
        int retry = s_sendRetryCount;
        if (retry >= kMaxSendRetries) {
            return kFailed;
        }
        s_sendRetryCount = ++retry;
        ULKA_ERROR("LIBUSB send error, retry %d times", retry);
    }
}

// Makes one transfer of at most 50 ms. A time-out without data returns the failure value, just as
// a real error does, while 0 means a transfer that completed empty.
size_t LinuxUSBDevice::readall(uint8_t *buf, size_t maxlen) {
    if (KRO_dev_handle == nullptr || buf == nullptr) {
        return kFailed;
    }
    int len = maxlen > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(maxlen);
    int moved = 0;
    int rc = ops->bulkTransfer(KRO_dev_handle, IN_END_PT, buf, len, &moved, TIMEOUT);
    if (rc == 0 || moved > 0) {
        return static_cast<size_t>(moved);
    }
    return kFailed;
}

}  // namespace ULKA
}  // namespace KRO
