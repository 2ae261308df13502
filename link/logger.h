// The link core's logger: one formatted line handed to every registered console whose level
// admits it. A line that no console admits is not formatted at all (no clock read, no buffer).
#ifndef ULKA_LOGGER_H
#define ULKA_LOGGER_H

#include "link/platform_tables.h"

void UlkaLogger_Log(const char *moduleName, uint8_t level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void UlkaLogger_PrintfHex(const uint8_t *data, uint16_t dataLen);

// The caller's text carries its level prefix with function and line.
#define ULKA_LOG_ERROR(module, fmt, ...) \
    UlkaLogger_Log(module, ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR, "[Error]-[%s:%d]" fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define ULKA_LOG_WARN(module, fmt, ...) \
    UlkaLogger_Log(module, ULKA_LOGGER_CONSOLE_LOG_LEVEL_WARNING, "[Warn]-[%s:%d]" fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define ULKA_LOG_INFO(module, fmt, ...) \
    UlkaLogger_Log(module, ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, "[Info]-[%s:%d]" fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
// Debug lines come per frame and rarely reach a console: the level is checked before the
// variadic call is set up.
#define ULKA_LOG_DEBUG(module, fmt, ...)                                                                      \
    do {                                                                                                      \
        if (UlkaLogger_MostVerboseLevel() >= ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG) {                           \
            UlkaLogger_Log(module, ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG, "[Debug]-[%s:%d)" fmt, __FUNCTION__, \
                           __LINE__, ##__VA_ARGS__);                                                          \
        }                                                                                                     \
    } while (0)

#endif  // ULKA_LOGGER_H
