// The USB device of the stereo cameras on KX07 V2 aircraft, driven through libusb apart from the
// link core's USB channels: the abstract HardDriver, its libusb form LinuxUSBDevice and the small
// block pool MMU that every driver carries.
//
// libusb is reached through a table of its calls (T_SensingUsbOps), so that tests can put a fake
// device in its place; the table in force when a LinuxUSBDevice is built stays with it.
#ifndef ULKA_SENSING_USB_DEVICE_H
#define ULKA_SENSING_USB_DEVICE_H

#include <libusb.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace KRO {
namespace ULKA {

typedef uint64_t time_ms;

typedef struct T_SensingUsbOps {
    int (*init)(libusb_context **ctx);
    void (*exit)(libusb_context *ctx);
    ssize_t (*getDeviceList)(libusb_context *ctx, libusb_device ***list);
    void (*freeDeviceList)(libusb_device **list, int unrefDevices);
    int (*getDeviceDescriptor)(libusb_device *dev, struct libusb_device_descriptor *desc);
    libusb_device *(*refDevice)(libusb_device *dev);
    void (*unrefDevice)(libusb_device *dev);
    int (*open)(libusb_device *dev, libusb_device_handle **handle);
    void (*close)(libusb_device_handle *handle);
    int (*claimInterface)(libusb_device_handle *handle, int interfaceNumber);
    int (*detachKernelDriver)(libusb_device_handle *handle, int interfaceNumber);
    int (*bulkTransfer)(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                        int *transferred, unsigned int timeoutMs);
} T_SensingUsbOps;

// The table of the real libusb.
const T_SensingUsbOps *UlkaSensingUsb_LibusbOps();
// Puts a table in place of libusb for drivers built from now on; null restores libusb.
void UlkaSensingUsb_RegOps(const T_SensingUsbOps *ops);
const T_SensingUsbOps *UlkaSensingUsb_GetOps();

// An in-memory record, not a wire one: laid out by the compiler.
typedef struct MMU_Tab {
    uint32_t tabIndex : 8;
    uint32_t usageFlag : 8;
    uint32_t memSize : 16;
    uint8_t *pmem;
} MMU_Tab;

// A best-fit pool of 1024 bytes in at most 30 blocks that compacts when no gap fits. Not locked.
// Compaction moves live blocks: a holder reads pmem of its entry again after any allocation.
class MMU {
public:
    static constexpr int MMU_TABLE_NUM = 32;
    static constexpr int MEMORY_SIZE = 1024;

    MMU();
    void setupMMU();
    MMU_Tab *allocMemory(uint16_t size);
    void freeMemory(MMU_Tab *entry);

private:
    MMU_Tab memoryTable[MMU_TABLE_NUM];
    uint8_t memory[MEMORY_SIZE];
};

class HardDriver {
public:
    static constexpr int bufsize = 1024;

    HardDriver() = default;
    virtual ~HardDriver() {}

    virtual void init() = 0;
    virtual time_ms getTimeStamp() = 0;
    // Both return the bytes moved, or the all-ones value (-1 as a signed number) on failure.
    virtual size_t send(const uint8_t *buf, size_t len) = 0;
    virtual size_t readall(uint8_t *buf, size_t maxlen) = 0;
    virtual bool getDeviceStatus() { return true; }
    virtual void displayLog(const char *buf = nullptr);

    MMU *getMmu() { return &mmu; }

protected:
    MMU mmu;
};

extern char buffer[HardDriver::bufsize];

typedef struct USBFilter {
    uint16_t vid;
    uint16_t pid;
} USBFilter;

class LinuxUSBDevice : public HardDriver {
public:
    static constexpr int POSSIBLE_KRO_DEVICE_NUM = 6;
    static constexpr unsigned int TIMEOUT = 50;
    static constexpr uint8_t OUT_END_PT = 0x0A;
    static constexpr uint8_t IN_END_PT = 0x84;

    LinuxUSBDevice();
    ~LinuxUSBDevice() override;
    LinuxUSBDevice(const LinuxUSBDevice &) = delete;
    LinuxUSBDevice &operator=(const LinuxUSBDevice &) = delete;

    void init() override;
    time_ms getTimeStamp() override;
    size_t send(const uint8_t *buf, size_t len) override;
    // A transfer that ends early (its time-out, or another error) still hands back the bytes it
    // moved: dropping them would splice the stream's frames together.
    size_t readall(uint8_t *buf, size_t maxlen) override;
    // Whether init opened and claimed the device, so that a reader starts only when it can read.
    bool getDeviceStatus() override { return deviceStatus; }

    bool isKROUSBDevice(uint16_t vid, uint16_t pid) const;
    // The interface the device of this product id is claimed on.
    static int interfaceFor(int productId);

private:
    const T_SensingUsbOps *ops;
    libusb_context *context = nullptr;
    libusb_device *KRO_device = nullptr;
    libusb_device_handle *KRO_dev_handle = nullptr;
    int32_t KRO_device_product_id = 0;
    USBFilter KRO_usb_dev_filter[POSSIBLE_KRO_DEVICE_NUM];
    bool deviceStatus = false;
    bool foundKRODevice = false;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_USB_DEVICE_H
