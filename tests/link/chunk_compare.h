// The chunk assembler against the byte assembler on the same bytes, shared by the unit test that
// runs it over a table of inputs and the libFuzzer target that runs it over arbitrary ones. No
// GoogleTest here: a difference comes back as text, and each caller decides how to fail.
#ifndef ULKA_TESTS_LINK_CHUNK_COMPARE_H
#define ULKA_TESTS_LINK_CHUNK_COMPARE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/internal/protocol.h"

namespace link_test {

using Bytes = std::vector<uint8_t>;

// Where the assemblers' log lines go: emptied before a pass, read after it.
struct LogTap {
    void (*clear)();
    std::vector<std::string> (*lines)();
};

struct Frame {
    size_t endPos;  // index of the byte that completed it
    Bytes bytes;
    bool operator==(const Frame &o) const { return endPos == o.endPos && bytes == o.bytes; }
};

struct Outcome {
    std::vector<E_UlkaStat> statAt;  // byte path: status of every byte
    std::vector<Frame> frames;
    std::vector<std::string> lines;  // what was logged, in order, without time stamp or source line
    uint32_t parseIndex = 0;
    Bytes stored;       // the bytes of the frame being assembled at the end
    std::string fault;  // chunk path: the first call that broke the promise of its interface
};

// A logged line reduced to what both paths must agree on: module, level and text. The time
// stamp and the function and line that logged it differ between the paths.
std::string LineText(const std::string &line);
// How many of the lines are the assemblers' rejections of a frame.
size_t CountRejections(const std::vector<std::string> &lines);

// Feeds the bytes one by one to Parse over a fresh buffer of `capacity` bytes.
Outcome ByBytes(const T_ProtocolOps &ops, const uint8_t *in, size_t size, uint32_t capacity, const LogTap &tap);

// Feeds the same bytes to ParseChunk in runs whose lengths are taken from `runs` in turn, over
// and over (the last run may be shorter). Each run is a heap copy of exactly its bytes, so a read
// past it is caught. Every call's status is checked against the byte path's status at the last
// byte it consumed, and a call may stop before the end of its run only after a frame.
Outcome ByChunks(const T_ProtocolOps &ops, const uint8_t *in, size_t size, uint32_t capacity,
                 const std::vector<size_t> &runs, const Outcome &ref, const LogTap &tap);

// Empty when the two outcomes agree; else the first difference, in words.
std::string Difference(const Outcome &ref, const Outcome &got);

}  // namespace link_test

#endif  // ULKA_TESTS_LINK_CHUNK_COMPARE_H
