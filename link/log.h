// The interface layer's console log on standard output.
//
// A line is a head, "[s.mmm]TAG/level @ function, Lline: ", then a message of at most 298
// characters and exactly one line end. Write it as title(...) followed by print(...), usually
// through ULKA_STATUS, ULKA_ERROR and ULKA_DEBUG. The level is the state of the line's switch:
// a line whose switch is off writes nothing, head included.
//
// Each thread keeps its own pending line: title() prepares the head and print() writes head and
// message together, so threads neither mute nor split each other's lines.
#ifndef ULKA_LOG_H
#define ULKA_LOG_H

#include <atomic>

#include "link/mutex.h"
#include "link/singleton.h"

namespace KRO {
namespace ULKA {

class Log : public Singleton<Log> {
public:
    // Takes ownership of the given mutex; without one, a mutex is made on first use.
    explicit Log(Mutex *m = nullptr);
    ~Log() override;
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    Log &title(int level, const char *prefix, const char *func, int line);
    // A head without time and place: "TAG/level".
    Log &title(int level, const char *prefix);

    virtual Log &print(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Writes no message; a pending head goes out as it is.
    Log &print();

    Log &operator<<(bool val);
    Log &operator<<(short val);
    Log &operator<<(unsigned short val);
    Log &operator<<(int val);
    Log &operator<<(unsigned int val);
    Log &operator<<(long val);
    Log &operator<<(unsigned long val);
    Log &operator<<(long long val);
    Log &operator<<(unsigned long long val);
    Log &operator<<(float val);
    Log &operator<<(double val);
    Log &operator<<(long double val);
    Log &operator<<(const void *val);
    Log &operator<<(const char *val);
    Log &operator<<(char val);
    Log &operator<<(signed char val);
    Log &operator<<(unsigned char val);

    void enableStatusLogging() { enable_status = true; }
    void disableStatusLogging() { enable_status = false; }
    void enableDebugLogging() { enable_debug = true; }
    void disableDebugLogging() { enable_debug = false; }
    void enableErrorLogging() { enable_error = true; }
    void disableErrorLogging() { enable_error = false; }
    bool getStatusLogState() const { return enable_status; }
    bool getDebugLogState() const { return enable_debug; }
    bool getErrorLogState() const { return enable_error; }

private:
    Mutex *lockOutput();
    void writeOut(const char *text, size_t len);

    // Made on first use unless given; shared by every thread from then on.
    std::atomic<Mutex *> mutex;
    std::atomic<bool> enable_status;
    std::atomic<bool> enable_debug;
    std::atomic<bool> enable_error;
};

}  // namespace ULKA
}  // namespace KRO

namespace {
// Every unit that logs creates the one Log before the entry point runs; the first one acts.
struct UlkaLogUnitInit {
    UlkaLogUnitInit() { KRO::ULKA::Singleton<KRO::ULKA::Log>::createInstance(); }
};
const UlkaLogUnitInit s_ulkaLogUnitInit;
}  // namespace

#define ULKA_LOG_LINE(state, tag, fmt, ...)                                                                \
    KRO::ULKA::Singleton<KRO::ULKA::Log>::instance()                                                       \
        .title(static_cast<int>(KRO::ULKA::Singleton<KRO::ULKA::Log>::instance().state()), tag, __FUNCTION__, \
               __LINE__)                                                                                   \
        .print(fmt, ##__VA_ARGS__)

#define ULKA_STATUS(fmt, ...) ULKA_LOG_LINE(getStatusLogState, "STATUS", fmt, ##__VA_ARGS__)
#define ULKA_ERROR(fmt, ...) ULKA_LOG_LINE(getErrorLogState, "ERRORLOG", fmt, ##__VA_ARGS__)
#define ULKA_DEBUG(fmt, ...) ULKA_LOG_LINE(getDebugLogState, "DEBUG", fmt, ##__VA_ARGS__)

#endif  // ULKA_LOG_H
