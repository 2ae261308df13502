// The USB bulk table on Linux, over libusb-1.0 and its default context.
//
// Writes: up to ULKA_LINUX_USB_WRITE_TRIES transfers of ULKA_LINUX_USB_WRITE_TIMEOUT_MS each;
// a transfer that moved part of the buffer before failing is continued from there, never
// repeated from the start (the peer would see the head of the frame twice).
// Reads: one logical read of up to ULKA_LINUX_USB_READ_TIMEOUT_MS, made of transfers of at most
// ULKA_LINUX_USB_READ_SLICE_MS so that a task being destroyed notices its stop flag between
// them (see osal_linux.h); a stopped read answers ULKA_STAT_ERR_TIMEOUT like an expired one.
#ifndef ULKA_HAL_USB_BULK_LINUX_H
#define ULKA_HAL_USB_BULK_LINUX_H

#include "link/platform_tables.h"

#define ULKA_LINUX_USB_WRITE_TRIES 3u
#define ULKA_LINUX_USB_WRITE_TIMEOUT_MS 50u
#define ULKA_LINUX_USB_READ_TIMEOUT_MS 0xFFFFFFFFu
#define ULKA_LINUX_USB_READ_SLICE_MS 500u

E_UlkaStat UlkaLinux_USBBulkInit(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                                 T_HalObj *obj);
E_UlkaStat UlkaLinux_USBBulkSendData(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen);
E_UlkaStat UlkaLinux_USBBulkReadData(const T_HalObj *obj, uint8_t *buf, uint32_t *len);
E_UlkaStat UlkaLinux_USBBulkClose(T_HalObj *obj);

// One bulk transfer with libusb's results: 0 or a negative libusb error code, and the count
// moved, which may be non-zero on failure.
typedef int (*T_UlkaLinuxBulkTransfer)(void *ctx, uint8_t *data, uint32_t len, uint32_t *transferred,
                                       uint32_t timeoutMs);

// The write and read policies above, over any transfer function.
E_UlkaStat UlkaLinux_BulkWriteAll(T_UlkaLinuxBulkTransfer transfer, void *ctx, const uint8_t *buf,
                                  uint32_t bufLen);
E_UlkaStat UlkaLinux_BulkRead(T_UlkaLinuxBulkTransfer transfer, void *ctx, uint8_t *buf, uint32_t *len,
                              uint32_t timeoutMs);

#endif  // ULKA_HAL_USB_BULK_LINUX_H
