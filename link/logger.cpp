#include "link/logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kLineBufSize = 512;  // a line holds at most 511 characters
constexpr uint16_t kHexMaxLen = 63;

// Lines of levels 1 to 3 could be forwarded off-board; nothing consumes them yet, so they are
// formatted only when a console takes them too.
void UlkaLogger_RemoteRecord(const char *text, uint16_t len) {
    (void)text;
    (void)len;
}

}  // namespace

void UlkaLogger_Log(const char *moduleName, uint8_t level, const char *fmt, ...) {
    // Most lines are below every console's level (a debug line for each frame): those cost a
    // look at the console table and nothing else.
    const T_UlkaLoggerConsole *consoles = nullptr;
    const uint8_t count = UlkaLogger_GetConsoles(&consoles);
    bool taken = false;
    for (uint8_t i = 0; i < count && !taken; ++i) {
        taken = consoles[i].consoleLevel >= level;
    }
    if (!taken) {
        return;
    }

    uint32_t timeMs = 0;
    if (UlkaOsal_GetTimeMs(&timeMs) != ULKA_STAT_OK) {
        timeMs = 0;
    }

    char *line = static_cast<char *>(UlkaOsal_Malloc(kLineBufSize));
    char *lineFmt = static_cast<char *>(UlkaOsal_Malloc(kLineBufSize));
    if (line == nullptr || lineFmt == nullptr) {
        UlkaOsal_Free(line);
        UlkaOsal_Free(lineFmt);
        return;
    }

    int n = std::snprintf(lineFmt, kLineBufSize, "[%d.%03d][module_%s]-%s\r\n", static_cast<int>(timeMs / 1000),
                          static_cast<int>(timeMs % 1000), moduleName ? moduleName : "", fmt ? fmt : "");
    if (n >= static_cast<int>(kLineBufSize)) {
        // A cut can leave half a conversion at the end; never hand that to the formatter.
        size_t len = std::strlen(lineFmt);
        size_t percents = 0;
        while (percents < len && lineFmt[len - 1 - percents] == '%') {
            ++percents;
        }
        if (percents % 2 == 1) {
            lineFmt[len - 1] = '\0';
        }
    }

    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, kLineBufSize, lineFmt, args);
    va_end(args);

    uint16_t len = static_cast<uint16_t>(std::strlen(line));
    if (len > 0) {
        for (uint8_t i = 0; i < count; ++i) {
            if (consoles[i].consoleLevel >= level) {
                consoles[i].func(reinterpret_cast<const uint8_t *>(line), len);
            }
        }
        if (level >= ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR && level <= ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO) {
            UlkaLogger_RemoteRecord(line, len);
        }
    }

    UlkaOsal_Free(line);
    UlkaOsal_Free(lineFmt);
}

void UlkaLogger_PrintfHex(const uint8_t *data, uint16_t dataLen) {
    if (dataLen > kHexMaxLen) {
        ULKA_LOG_ERROR("logger", "hex data length out of range");
        return;
    }
    char *text = static_cast<char *>(UlkaOsal_Malloc(kLineBufSize));
    if (text == nullptr) {
        ULKA_LOG_ERROR("logger", "logger malloc error");
        return;
    }
    size_t pos = 0;
    text[0] = '\0';
    for (uint16_t i = 0; i < dataLen && data != nullptr; ++i) {
        const char *entryFmt = ((i + 1) % 16 == 0) ? "0x%02X\r\n" : "0x%02X ";
        int n = std::snprintf(text + pos, kLineBufSize - pos, entryFmt, data[i]);
        if (n < 0 || pos + static_cast<size_t>(n) >= kLineBufSize) {
            break;
        }
        pos += static_cast<size_t>(n);
    }
    UlkaLogger_Log("logger", ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG, "PrintHex:\r\n%s", text);
    UlkaOsal_Free(text);
}
