/*
 * Runs a byte-at-a-time assembler and a chunked one over the same input and describes the first
 * way they differ. ByBytes must go first, since ByChunks checks each call against the statuses it
 * recorded. Both start from a fresh buffer and an emptied log, and collect frames, reduced log
 * lines and the final state in an Outcome. Difference then compares the two outcomes and returns
 * text, empty when they agree.
 */
#include "link/chunk_compare.h"

#include <algorithm>

namespace link_test {

// Finds the separators from left to right and cuts between them, so
// "[1.2][module_a]-[Warn]-[f:10]text" becomes "module_a Warn text". The source part ends at its
// first ']', so brackets in the text itself survive.
std::string LineText(const std::string &line) {
    // "[time][module_x]-[Level]-[function:line]text\r\n"
    const size_t moduleAt = line.find("][");
    // Once a separator is missing, npos is passed on through the later searches, and the line is
    // returned unchanged.
    const size_t levelAt = moduleAt == std::string::npos ? moduleAt : line.find("]-[", moduleAt);
    const size_t sourceAt = levelAt == std::string::npos ? levelAt : line.find("]-[", levelAt + 3);
    const size_t textAt = sourceAt == std::string::npos ? sourceAt : line.find(']', sourceAt + 3);
    if (textAt == std::string::npos) return line;
    std::string out = line.substr(moduleAt + 2, levelAt - moduleAt - 2) + " " +
                      line.substr(levelAt + 3, sourceAt - levelAt - 3) + " " + line.substr(textAt + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

size_t CountRejections(const std::vector<std::string> &lines) {
    static const char *const kTexts[] = {"protocol frame length error", "protocol frame crc8 error",
                                         "protocol frame crc16 error", "protocol frame crc32 error"};
    size_t n = 0;
    for (const std::string &line : lines) {
        for (const char *t : kTexts) {
            if (line.find(t) != std::string::npos) ++n;
        }
    }
    return n;
}

namespace {

void TakeLines(const LogTap &tap, Outcome *o) {
    for (const std::string &line : tap.lines()) o->lines.push_back(LineText(line));
}

void TakeState(const T_CmdParse &parse, const Bytes &storage, Outcome *o) {
    o->parseIndex = parse.parseIndex;
    // Capped at the buffer's size so the copy stays inside it; parseIndex itself is recorded
    // uncapped, so a wrong value still shows up in the comparison.
    const size_t stored = std::min<size_t>(parse.parseIndex, storage.size());
    o->stored.assign(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(stored));
}

std::string Where(size_t pos) { return " at byte " + std::to_string(pos); }

}  // namespace

Outcome ByBytes(const T_ProtocolOps &ops, const uint8_t *in, size_t size, uint32_t capacity, const LogTap &tap) {
    tap.clear();
    Bytes storage(capacity);
    T_CmdParse parse{storage.data(), 0, capacity};
    Outcome o;
    o.statAt.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        uint8_t *frame = nullptr;
        uint32_t len = 0;
        const E_UlkaStat st = ops.Parse(&parse, in[i], &frame, &len);
        o.statAt.push_back(st);
        // The frame is copied at once, because the assembler goes on using its buffer for the
        // bytes that follow.
        if (st == ULKA_STAT_OK) o.frames.push_back({i, Bytes(frame, frame + len)});
    }
    TakeLines(tap, &o);
    TakeState(parse, storage, &o);
    return o;
}

Outcome ByChunks(const T_ProtocolOps &ops, const uint8_t *in, size_t size, uint32_t capacity,
                 const std::vector<size_t> &runs, const Outcome &ref, const LogTap &tap) {
    tap.clear();
    Bytes storage(capacity);
    T_CmdParse parse{storage.data(), 0, capacity};
    Outcome o;
    size_t nextRun = 0;
    for (size_t runStart = 0; runStart < size && o.fault.empty();) {
        // With runs of 3 and 5 over 10 bytes the pieces are 3, 5 and 2. A length of 0 is raised to
        // 1, as an empty run would never move runStart on.
        const size_t want = runs.empty() ? size : std::max<size_t>(runs[nextRun++ % runs.size()], 1);
        const size_t runLen = std::min(want, size - runStart);
        const Bytes run(in + runStart, in + runStart + runLen);
        size_t pos = 0;
        while (pos < run.size()) {
            uint8_t *frame = nullptr;
            uint32_t len = 0;
            uint32_t used = 0;
            const E_UlkaStat st = ops.ParseChunk(&parse, run.data() + pos, static_cast<uint32_t>(run.size() - pos),
                                                 &used, &frame, &len);
            // Consuming nothing would repeat this loop forever, and consuming too much would carry
            // pos past the end of the run, so both stop the pass.
            if (used == 0 || used > run.size() - pos) {
                o.fault = "consumed " + std::to_string(used) + " of " + std::to_string(run.size() - pos) +
                          Where(runStart + pos);
                break;
            }
            pos += used;
            // Position in the whole input, not in the run: a run starting at 8 whose first call
            // takes 4 bytes ends at 11. That is the index into the byte path's statuses.
            const size_t last = runStart + pos - 1;
            if (st != ref.statAt[last]) {
                o.fault = "status " + std::to_string(st) + " where the byte path gave " +
                          std::to_string(ref.statAt[last]) + Where(last);
                break;
            }
            if (st == ULKA_STAT_OK) {
                // The frame has to start at the beginning of the assembler's storage; a pointer
                // into the caller's run would be refused here.
                if (frame != storage.data()) {
                    o.fault = "frame outside the assembler's buffer" + Where(last);
                    break;
                }
                o.frames.push_back({last, Bytes(frame, frame + len)});
            } else if (pos != run.size()) {
                // Without a frame the call must have used up its run, otherwise the caller could
                // not tell why it stopped.
                o.fault = "stopped without a frame" + Where(last);
                break;
            }
        }
        runStart += runLen;
    }
    // Reached after a fault too, since break leaves just the inner loop and the outer condition
    // then ends the pass.
    TakeLines(tap, &o);
    TakeState(parse, storage, &o);
    return o;
}

// A fault is reported first, because whatever was collected after it is incomplete. Frames come
// next, then log lines, then the leftover state.
std::string Difference(const Outcome &ref, const Outcome &got) {
    if (!got.fault.empty()) return got.fault;
    // Goes up to the longer list, so a frame that one side lacks is named as extra or missing with
    // the byte where it ends.
    for (size_t i = 0; i < std::max(ref.frames.size(), got.frames.size()); ++i) {
        if (i >= ref.frames.size()) return "extra frame ending" + Where(got.frames[i].endPos);
        if (i >= got.frames.size()) return "missing frame ending" + Where(ref.frames[i].endPos);
        if (!(ref.frames[i] == got.frames[i])) {
            return "frame " + std::to_string(i) + " differs: ends" + Where(got.frames[i].endPos) + ", " +
                   std::to_string(got.frames[i].bytes.size()) + " bytes; the byte path's ends" +
                   Where(ref.frames[i].endPos) + ", " + std::to_string(ref.frames[i].bytes.size()) + " bytes";
        }
    }
    for (size_t i = 0; i < std::max(ref.lines.size(), got.lines.size()); ++i) {
        const std::string r = i < ref.lines.size() ? ref.lines[i] : "(none)";
        const std::string g = i < got.lines.size() ? got.lines[i] : "(none)";
        if (r != g) return "log line " + std::to_string(i) + " is \"" + g + "\", the byte path's \"" + r + "\"";
    }
    // The count is compared before the bytes, so a difference in length is reported as such and
    // the last check is left with equal counts.
    if (ref.parseIndex != got.parseIndex) {
        return "ends with " + std::to_string(got.parseIndex) + " bytes stored, the byte path with " +
               std::to_string(ref.parseIndex);
    }
    if (ref.stored != got.stored) return "ends with other bytes stored than the byte path";
    return "";
}

}  // namespace link_test
