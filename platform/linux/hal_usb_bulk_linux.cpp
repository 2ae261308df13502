/*
 * Opens a USB device and moves byte buffers over its bulk endpoints. Init stores the claimed
 * handle and both endpoint addresses in the T_HalObj, which the send, read and close functions
 * then use. Send and read pair the handle with one address and run the write or read loop with
 * LibusbTransfer as the transfer step. The loops know nothing of libusb beyond its result codes,
 * so another transfer function can drive them.
 */
#include "platform/linux/internal/hal_usb_bulk_linux.h"

#include <libusb.h>

#include <climits>

#include "platform/linux/internal/osal_linux.h"

namespace {

// The context behind the loops' void pointer; it lives on the caller's stack, which suffices
// because the transfers are synchronous.
struct Endpoint {
    libusb_device_handle *handle;
    unsigned char address;
};

// Serves both directions, since libusb takes the direction from the top bit of the endpoint
// address. The length is narrowed to int, so callers must keep it within INT_MAX.
int LibusbTransfer(void *ctx, uint8_t *data, uint32_t len, uint32_t *transferred, uint32_t timeoutMs) {
    const Endpoint *ep = static_cast<const Endpoint *>(ctx);
    int moved = 0;
    int rc = libusb_bulk_transfer(ep->handle, ep->address, data, static_cast<int>(len), &moved, timeoutMs);
    *transferred = moved > 0 ? static_cast<uint32_t>(moved) : 0;
    return rc;
}

}  // namespace

// Succeeds only when a transfer reports success and the whole buffer has gone out. The loop body
// runs at least once, so an empty buffer still makes one zero-length transfer.
E_UlkaStat UlkaLinux_BulkWriteAll(T_UlkaLinuxBulkTransfer transfer, void *ctx, const uint8_t *buf,
                                  uint32_t bufLen) {
    uint32_t offset = 0;
    uint32_t failures = 0;
    do {
        uint32_t moved = 0;
        // libusb takes a writable pointer for both directions; an OUT transfer only reads it.
        int rc = transfer(ctx, const_cast<uint8_t *>(buf) + offset, bufLen - offset, &moved,
                          ULKA_LINUX_USB_WRITE_TIMEOUT_MS);
        // Advances even after a failed transfer: if 60 of 100 bytes moved before a time-out, the
        // next try starts at byte 60 with 40 left. The clamp keeps offset from passing bufLen.
        offset += moved < bufLen - offset ? moved : bufLen - offset;
        if (rc == LIBUSB_SUCCESS && offset == bufLen) {
            return ULKA_STAT_OK;
        }
        // A short but successful transfer costs no try; success without progress does, or the loop
        // might never end.
        if (rc != LIBUSB_SUCCESS || moved == 0) {
            ++failures;
        }
    } while (failures < ULKA_LINUX_USB_WRITE_TRIES);
    return ULKA_STAT_ERR;
}

E_UlkaStat UlkaLinux_BulkRead(T_UlkaLinuxBulkTransfer transfer, void *ctx, uint8_t *buf, uint32_t *len,
                              uint32_t timeoutMs) {
    // On entry *len is the buffer's capacity; it is saved here because each pass overwrites *len
    // with the count received.
    const uint32_t capacity = *len;
    const uint64_t deadline = UlkaLinux_MonotonicMs() + timeoutMs;
    for (;;) {
        uint64_t now = UlkaLinux_MonotonicMs();
        uint64_t left = deadline > now ? deadline - now : 0;
        uint32_t slice =
            left < ULKA_LINUX_USB_READ_SLICE_MS ? static_cast<uint32_t>(left) : ULKA_LINUX_USB_READ_SLICE_MS;
        // Tested before each transfer because libusb takes a timeout of 0 as unlimited. With 1200
        // ms allowed and silent slices, the waits are about 500, 500 and 200 ms, then the read
        // expires here.
        if (slice == 0 || UlkaLinux_TaskStopRequested()) {
            *len = 0;
            return ULKA_STAT_ERR_TIMEOUT;
        }
        uint32_t moved = 0;
        int rc = transfer(ctx, buf, capacity, &moved, slice);
        *len = moved < capacity ? moved : capacity;
        if (rc == LIBUSB_SUCCESS) {
            // A successful transfer of zero bytes is answered as an error, so an OK always comes
            // with data.
            return *len > 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
        }
        if (rc != LIBUSB_ERROR_TIMEOUT) {
            return ULKA_STAT_ERR;
        }
        // A slice that ran out after some bytes arrived delivers them.
        if (*len > 0) {
            return ULKA_STAT_OK;
        }
    }
}

E_UlkaStat UlkaLinux_USBBulkInit(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                                 T_HalObj *obj) {
    if (obj == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    // Every channel takes its own reference on the default context and keeps it.
    if (libusb_init(nullptr) < 0) {
        return ULKA_STAT_ERR;
    }
    // libusb wants the vendor id first, the reverse of this function's parameter order.
    libusb_device_handle *handle = libusb_open_device_with_vid_pid(nullptr, vid, pid);
    if (handle == nullptr) {
        libusb_exit(nullptr);
        return ULKA_STAT_ERR;
    }
    // From here a failure must undo both earlier steps, closing the handle before leaving the
    // context. obj is written only after the claim succeeds.
    if (libusb_claim_interface(handle, num) != LIBUSB_SUCCESS) {
        libusb_close(handle);
        libusb_exit(nullptr);
        return ULKA_STAT_ERR;
    }
    obj->bulkObject.handle = handle;
    obj->bulkObject.epIn = epIn;
    obj->bulkObject.epOut = epOut;
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_USBBulkSendData(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen) {
    if (obj == nullptr || obj->bulkObject.handle == nullptr || (buf == nullptr && bufLen != 0) ||
        bufLen > static_cast<uint32_t>(INT_MAX)) {
        return ULKA_STAT_ERR;
    }
    Endpoint ep{static_cast<libusb_device_handle *>(obj->bulkObject.handle),
                static_cast<unsigned char>(obj->bulkObject.epOut & 0xFF)};
    return UlkaLinux_BulkWriteAll(LibusbTransfer, &ep, buf, bufLen);
}

E_UlkaStat UlkaLinux_USBBulkReadData(const T_HalObj *obj, uint8_t *buf, uint32_t *len) {
    if (obj == nullptr || obj->bulkObject.handle == nullptr || buf == nullptr || len == nullptr ||
        *len > static_cast<uint32_t>(INT_MAX)) {
        return ULKA_STAT_ERR;
    }
    Endpoint ep{static_cast<libusb_device_handle *>(obj->bulkObject.handle),
                static_cast<unsigned char>(obj->bulkObject.epIn & 0xFF)};
    // The timeout is about 49.7 days; the deadline is kept in 64 bits, so adding it does not wrap.
    return UlkaLinux_BulkRead(LibusbTransfer, &ep, buf, len, ULKA_LINUX_USB_READ_TIMEOUT_MS);
}

E_UlkaStat UlkaLinux_USBBulkClose(T_HalObj *obj) {
    if (obj == nullptr || obj->bulkObject.handle == nullptr) {
        return ULKA_STAT_ERR;
    }
    libusb_close(static_cast<libusb_device_handle *>(obj->bulkObject.handle));
    // Makes a second close, or a later send or read, fail its null check instead of using the
    // closed handle.
    obj->bulkObject.handle = nullptr;
    return ULKA_STAT_OK;
}
