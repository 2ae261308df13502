/*
 * Reports success without reading the data, so null or empty input is accepted.
 */
#include "platform/linux/internal/console_linux.h"

E_UlkaStat UlkaUser_Console(const uint8_t *data, uint16_t dataLen) {
    (void)data;
    (void)dataLen;
    return ULKA_STAT_OK;
}
