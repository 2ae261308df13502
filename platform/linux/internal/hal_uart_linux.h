// The serial-port table on Linux: raw 8N1 termios ports that never block a read, and whose
// writes wait at most UlkaLinux_UartWriteTimeoutMs for the line to take the bytes.
//
// A port is held exclusively while it is open: an advisory lock (flock) that every ulka program
// takes, and on real serial devices the terminal's exclusive mode (TIOCEXCL) as well, so a second
// program that opens the same port fails at once instead of interleaving its frames.
//
// Accepted baud rates: 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, 1000000,
// 1152000, 3000000. A read hands over up to ULKA_UART_READ_BUF_SIZE bytes, whatever the length
// field holds on entry, so the caller's buffer must be that large.
#ifndef ULKA_HAL_UART_LINUX_H
#define ULKA_HAL_UART_LINUX_H

#include "link/platform_tables.h"

// A failing read is reported at most once in this many milliseconds; the root task polls every
// millisecond and a hung-up port would otherwise flood the console.
#define ULKA_LINUX_UART_READ_ERROR_REPORT_MS 1000u

// A write's deadline beyond the time its bytes need on the line at the port's rate.
#define ULKA_LINUX_UART_WRITE_MARGIN_MS 250u

E_UlkaStat UlkaLinux_UartInit(const char *port, const int32_t baudRate, T_HalObj *obj);
E_UlkaStat UlkaLinux_UartSendData(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen);
E_UlkaStat UlkaLinux_UartReadData(const T_HalObj *obj, uint8_t *buf, uint32_t *len);
E_UlkaStat UlkaLinux_UartClose(T_HalObj *obj);
// How long a write of bufLen bytes may wait for the line (baudRate 0: taken as 115200). A write
// that cannot finish by then fails; what it wrote so far stays written.
uint32_t UlkaLinux_UartWriteTimeoutMs(int32_t baudRate, uint32_t bufLen);
// Why the last UlkaLinux_UartInit on the calling thread failed, naming the port and the cause
// (the system's error text, the port being in use, or an unsupported baud rate with the supported
// ones); empty after a successful one.
const char *UlkaLinux_UartInitFailure(void);

#endif  // ULKA_HAL_UART_LINUX_H
