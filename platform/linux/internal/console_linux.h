// The log console on Linux: the link core's lines are taken and dropped, while the interface
// layer's Log prints to standard output. Registered at ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO.
#ifndef ULKA_CONSOLE_LINUX_H
#define ULKA_CONSOLE_LINUX_H

#include "link/platform_tables.h"

E_UlkaStat UlkaUser_Console(const uint8_t *data, uint16_t dataLen);

#endif  // ULKA_CONSOLE_LINUX_H
