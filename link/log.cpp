/*
 * Builds a line in the calling thread's t_line and sends it to stdout in one fwrite. title stores
 * the head or mutes the thread, print joins head and message, and writeOut flushes under a mutex
 * that lockOutput makes on demand. Without a mutex the text still goes out, unlocked.
 */
#include "link/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace KRO {
namespace ULKA {

namespace {

constexpr size_t kMessageBufSize = 300;
constexpr size_t kMessageLimit = kMessageBufSize - 1;  // 298 characters and the terminator

// A head waits here for its message. The mute flag and the head are per thread: a muted head
// on one thread must not silence another thread's message, nor an unmuted one unmute it.
struct PendingLine {
    // A title with level 0 makes this false, and print calls on the thread are dropped until a
    // title with another level.
    bool vaild = true;
    std::string head;
};
thread_local PendingLine t_line;

void AppendFormat(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats twice, to measure and then to write; the first pass uses up args, hence the copy. The
// extra byte holds the terminator and is cut off again: "abc" grows the string by 4, then leaves
// 3.
void AppendFormat(std::string *out, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (n > 0) {
        size_t old = out->size();
        out->resize(old + static_cast<size_t>(n) + 1);
        std::vsnprintf(&(*out)[old], static_cast<size_t>(n) + 1, fmt, again);
        out->resize(old + static_cast<size_t>(n));
    }
    va_end(again);
}

const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

uint32_t ClockMs() {
    uint32_t ms = 0;
    // Without a clock the head shows [0.000] and the line still goes out.
    if (UlkaOsal_GetTimeMs(&ms) != ULKA_STAT_OK) {
        ms = 0;
    }
    return ms;
}

}  // namespace

Log::Log(Mutex *m) : mutex(m), enable_status(true), enable_debug(false), enable_error(true) {}

Log::~Log() { delete mutex.load(); }

// Returns the mutex already locked, for the caller to unlock, or null when none could be made or
// locked.
Mutex *Log::lockOutput() {
    Mutex *m = mutex.load(std::memory_order_acquire);
    if (m == nullptr) {
        // Before the OS table is registered no mutex can be made; try again on the next line.
        Mutex *fresh = new (std::nothrow) Mutex();
        if (fresh != nullptr && fresh->isValid()) {
            Mutex *expected = nullptr;
            // Two threads may both arrive with a new mutex, and the exchange admits one. The loser
            // deletes its own and takes the winner's, which the failed exchange left in expected.
            if (mutex.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
                m = fresh;
            } else {
                delete fresh;
                m = expected;
            }
        } else {
            delete fresh;
        }
    }
    if (m != nullptr && !m->lock()) {
        return nullptr;
    }
    return m;
}

void Log::writeOut(const char *text, size_t len) {
    Mutex *m = lockOutput();
    std::fwrite(text, 1, len, stdout);
    std::fflush(stdout);
    if (m != nullptr) {
        m->unlock();
    }
}

Log &Log::title(int level, const char *prefix, const char *func, int line) {
    PendingLine &pending = t_line;
    // Writes out a head whose message never came; this must precede any change to the flag, which
    // print reads.
    print();
    if (level == 0) {
        pending.vaild = false;
        return *this;
    }
    pending.vaild = true;
    uint32_t ms = ClockMs();
    // 12045 ms gives [12.045]; the zero padding keeps 45 ms from reading as .45.
    AppendFormat(&pending.head, "[%d.%03d]%s/%d @ %s, L%d: ", static_cast<int>(ms / 1000),
                 static_cast<int>(ms % 1000), OrEmpty(prefix), level, OrEmpty(func), line);
    return *this;
}

Log &Log::title(int level, const char *prefix) {
    PendingLine &pending = t_line;
    print();
    if (level == 0) {
        pending.vaild = false;
        return *this;
    }
    pending.vaild = true;
    AppendFormat(&pending.head, "%s/%d", OrEmpty(prefix), level);
    return *this;
}

Log &Log::print(const char *fmt, ...) {
    PendingLine &pending = t_line;
    if (!pending.vaild) {
        return *this;
    }
    char message[kMessageBufSize] = {};
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        // A 400-character message keeps its first 298; a line end after them is lost with the
        // rest, and the check below adds one.
        std::vsnprintf(message, kMessageLimit, fmt, args);
        va_end(args);
    }
    size_t len = std::strlen(message);

    std::string out;
    // The swap empties the pending head, so a second print without a title writes its message
    // alone.
    out.swap(pending.head);
    out.append(message, len);
    if (len == 0 || message[len - 1] != '\n') {
        out.push_back('\n');
    }
    writeOut(out.data(), out.size());
    return *this;
}

Log &Log::print() {
    PendingLine &pending = t_line;
    if (pending.vaild && !pending.head.empty()) {
        writeOut(pending.head.data(), pending.head.size());
    }
    pending.head.clear();
    return *this;
}

// Each operator writes a whole line through print: after one title, << 1 << 2 gives two lines,
// with the head on the first.
Log &Log::operator<<(bool val) { return print(val ? "True" : "False"); }
Log &Log::operator<<(short val) { return print("%d", static_cast<int>(val)); }
Log &Log::operator<<(unsigned short val) { return print("%u", static_cast<unsigned int>(val)); }
Log &Log::operator<<(int val) { return print("%d", val); }
Log &Log::operator<<(unsigned int val) { return print("%u", val); }
Log &Log::operator<<(long val) { return print("%ld", val); }
Log &Log::operator<<(unsigned long val) { return print("%lu", val); }
Log &Log::operator<<(long long val) { return print("%lld", val); }
Log &Log::operator<<(unsigned long long val) { return print("%llu", val); }
Log &Log::operator<<(float val) { return print("%f", static_cast<double>(val)); }
Log &Log::operator<<(double val) { return print("%lf", val); }
Log &Log::operator<<(long double val) { return print("%Lf", val); }
Log &Log::operator<<(const void *val) { return print("%p", val); }
Log &Log::operator<<(const char *val) { return print("%s", val != nullptr ? val : "(null)"); }
Log &Log::operator<<(char val) { return print("%c", val); }
Log &Log::operator<<(signed char val) { return print("%c", val); }
// Shown as a number, unlike the other char types: 10 gives 0x0A.
Log &Log::operator<<(unsigned char val) { return print("0x%.2X", static_cast<unsigned int>(val)); }

}  // namespace ULKA
}  // namespace KRO
