// Shared helpers of the frame-protocol tests: the platform the protocols run on, a console
// that keeps every log line, and byte-vector helpers.
#ifndef ULKA_TESTS_FRAME_FIXTURE_H
#define ULKA_TESTS_FRAME_FIXTURE_H

#include <string>
#include <vector>

#include "link/internal/protocol.h"

namespace link_test {

using Bytes = std::vector<uint8_t>;

// Registers the OS table and a capturing console at the given level (0: none).
void RegisterPlatform(uint8_t consoleLevel = 4);

std::vector<std::string> Lines();
void ClearLines();
// Number of captured lines that contain every one of the given pieces.
size_t CountLines(const std::string &piece, const std::string &piece2 = "");

// "aa 13 00" -> bytes
Bytes FromHex(const std::string &hex);
std::string ToHex(const uint8_t *data, size_t n);
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

// An assembler over a heap buffer of exactly its capacity, so a write past it is caught.
struct Assembler {
    explicit Assembler(const T_ProtocolOps &ops, uint32_t capacity = 1024);
    // Feeds bytes in order; returns the status of every byte.
    std::vector<E_UlkaStat> Feed(const Bytes &bytes);
    // Feeds bytes and collects each completed frame.
    std::vector<Bytes> FeedAll(const Bytes &bytes);
    E_UlkaStat FeedByte(uint8_t byte);

    T_ProtocolOps ops;
    Bytes storage;
    T_CmdParse parse;
    uint8_t *frame = nullptr;
    uint32_t frameLen = 0;
};

}  // namespace link_test

#endif  // ULKA_TESTS_FRAME_FIXTURE_H
