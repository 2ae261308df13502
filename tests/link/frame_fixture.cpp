/*
 * Keeps the logger's output in a mutex-guarded vector, turns hex text into bytes and back, and
 * drives a protocol's Parse byte by byte. RegisterPlatform installs the OS table before it adds a
 * console, whose callback appends to the same vector that the line helpers read, clear and search
 * under one lock. Assembler owns the buffer that Parse fills and keeps the parse state between
 * calls, so a frame may be spread over several feeds.
 */
#include "link/frame_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "link/platform_tables.h"
#include "support/linux_tables.h"

namespace link_test {
namespace {

std::mutex g_linesMutex;
std::vector<std::string> g_lines;

E_UlkaStat Capture(const uint8_t *data, uint16_t len) {
    std::lock_guard<std::mutex> guard(g_linesMutex);
    g_lines.emplace_back(reinterpret_cast<const char *>(data), len);
    return ULKA_STAT_OK;
}

}  // namespace

void RegisterPlatform(uint8_t consoleLevel) {
    ASSERT_TRUE(ulka_test::registerLinuxTables(ulka_test::kOsal));
    if (consoleLevel != 0) {
        T_UlkaLoggerConsole console{consoleLevel, Capture};
        ASSERT_EQ(UlkaLogger_AddConsole(&console), ULKA_STAT_OK);
    }
}

std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(g_linesMutex);
    return g_lines;
}

void ClearLines() {
    std::lock_guard<std::mutex> guard(g_linesMutex);
    g_lines.clear();
}

size_t CountLines(const std::string &piece, const std::string &piece2) {
    std::lock_guard<std::mutex> guard(g_linesMutex);
    size_t n = 0;
    for (const std::string &l : g_lines) {
        if (l.find(piece) != std::string::npos && (piece2.empty() || l.find(piece2) != std::string::npos)) {
            ++n;
        }
    }
    return n;
}

Bytes FromHex(const std::string &hex) {
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (char c : hex) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Skipping a separator does not reset the pair: "a a" gives 0xaa, and the odd digit at the
        // end of "aa 1" is dropped.
        if (d < 0) continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

std::string ToHex(const uint8_t *data, size_t n) {
    std::string s;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", data[i]);
        s += b;
    }
    return s;
}

// parse points into storage, so resizing storage or copying the object would leave parseBuff on
// the wrong block.
Assembler::Assembler(const T_ProtocolOps &o, uint32_t capacity) : ops(o), storage(capacity) {
    parse.parseBuff = storage.data();
    parse.parseIndex = 0;
    parse.parseBuffLen = capacity;
}

E_UlkaStat Assembler::FeedByte(uint8_t byte) { return ops.Parse(&parse, byte, &frame, &frameLen); }

std::vector<E_UlkaStat> Assembler::Feed(const Bytes &bytes) {
    std::vector<E_UlkaStat> out;
    for (uint8_t b : bytes) out.push_back(FeedByte(b));
    return out;
}

std::vector<Bytes> Assembler::FeedAll(const Bytes &bytes) {
    std::vector<Bytes> frames;
    for (uint8_t b : bytes) {
        // Copied at once, because the next byte may overwrite the buffer that frame points into.
        if (FeedByte(b) == ULKA_STAT_OK) frames.emplace_back(frame, frame + frameLen);
    }
    return frames;
}

}  // namespace link_test
