/*
 * Checks the process-wide Log by capturing stdout and comparing it with the expected text. LogTest
 * registers a copy of the Linux table with a fixed clock, Stdout runs a piece of logging code and
 * returns what it printed, and Head builds the head that a line should carry. The clock variables,
 * the log switches and the registered table are not put back after a test, so the expected values
 * hold when each test starts in a fresh process. The last two suites do without the fixture: one
 * compares addresses, the other needs that no table has been registered yet.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/log.h"
#include "link/log_fixture.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

using KRO::ULKA::Log;
using KRO::ULKA::Singleton;

namespace {

// Reads the instance pointer without creating anything.
struct PeekLog : Singleton<Log> {
    static Log *raw() { return singleInstance; }
};
// Read while this file's statics are set up and without calling instance(), so a non-null value
// means that the Log already existed at that moment.
Log *const s_presentAtStart = PeekLog::raw();

// What FixedClock hands out. 3120 ms gives the "3.120" that Head uses by default; a test that
// needs another time or a failed read changes these before it logs.
uint32_t g_clockMs = 3120;
E_UlkaStat g_clockStat = ULKA_STAT_OK;
E_UlkaStat FixedClock(uint32_t *ms) {
    *ms = g_clockMs;
    // The time is written even when the status is an error, so a zero time in the head can come
    // only from the status being looked at.
    return g_clockStat;
}

// The Linux table with a clock that stands still, so heads are exact.
void RegisterOsal() {
    T_UlkaOsalHandler osal = *UlkaLinux_Tables().osal;
    osal.GetTimeMs = FixedClock;
    // A failed ASSERT leaves just this function, but as SetUp calls it, googletest then skips the
    // test body.
    ASSERT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_OK);
}

// Returns what reached stdout while f ran. Googletest allows one capture at a time, so f must not
// call Stdout itself, and threads started in f have to be joined before it returns.
template <class F>
std::string Stdout(F &&f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// The level is fixed at 1: Head("STATUS", "f", 3) gives "[3.120]STATUS/1 @ f, L3: ", with the
// space at the end.
std::string Head(const char *tag, const char *func, int line, const char *time = "3.120") {
    std::ostringstream s;
    s << "[" << time << "]" << tag << "/1 @ " << func << ", L" << line << ": ";
    return s.str();
}

Log &TheLog() { return Singleton<Log>::instance(); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterOsal(); }
};

}  // namespace

TEST_F(LogTest, LineIsHeadThenMessage) {
    std::string out =
        Stdout([] { TheLog().title(1, "ERRORLOG", "initLinker", 56).print("Failed to initialize Linker!"); });
    EXPECT_EQ(out, "[3.120]ERRORLOG/1 @ initLinker, L56: Failed to initialize Linker!\n");
}

TEST_F(LogTest, HeadShowsSecondsAndThreeDigitMilliseconds) {
    struct Case {
        uint32_t ms;
        const char *time;
    };
    // 7005 ms is 7 seconds and 5 ms, and the 5 must be padded to "005". 0xFFFFFFFF is the largest
    // uint32_t; handled as a signed number it would not print as 4294967.295.
    for (const Case &c : {Case{0, "0.000"}, Case{7005, "7.005"}, Case{12345, "12.345"}, Case{999, "0.999"},
                          Case{0xFFFFFFFFu, "4294967.295"}}) {
        g_clockMs = c.ms;
        std::string out = Stdout([] { TheLog().title(1, "STATUS", "f", 3).print("m"); });
        EXPECT_EQ(out, Head("STATUS", "f", 3, c.time) + "m\n") << c.ms;
    }
}

TEST_F(LogTest, FailedClockReadShowsZeroTime) {
    g_clockStat = ULKA_STAT_ERR;
    std::string out = Stdout([] { TheLog().title(1, "STATUS", "f", 3).print("m"); });
    EXPECT_EQ(out, Head("STATUS", "f", 3, "0.000") + "m\n");
}

TEST_F(LogTest, MacrosCarryTagFunctionAndLine) {
    // line is set on the same source line as ULKA_STATUS, so it equals the number that macro
    // reports, and ULKA_ERROR must stay directly below for line + 1 to match. The function shown
    // is operator() because both macros run inside a lambda.
    int line = 0;
    std::string out = Stdout([&] {
        // clang-format off
        line = __LINE__; ULKA_STATUS("status %d", 1);
        ULKA_ERROR("error %s", "two");
        // clang-format on
    });
    EXPECT_EQ(out, Head("STATUS", "operator()", line) + "status 1\n" + Head("ERRORLOG", "operator()", line + 1) +
                       "error two\n");
}

TEST_F(LogTest, SwitchesStartStatusOnDebugOffErrorOn) {
    // A new Log shows the defaults of the constructor; the shared one shows that nothing has
    // changed them by the time the test runs.
    Log fresh;
    EXPECT_TRUE(fresh.getStatusLogState());
    EXPECT_FALSE(fresh.getDebugLogState());
    EXPECT_TRUE(fresh.getErrorLogState());
    EXPECT_TRUE(TheLog().getStatusLogState());
    EXPECT_FALSE(TheLog().getDebugLogState());
    EXPECT_TRUE(TheLog().getErrorLogState());
    EXPECT_EQ(Stdout([] { ULKA_DEBUG("hidden"); }), "");
}

TEST_F(LogTest, SwitchedOffLineWritesNothingAtAll) {
    // Pointers to members let one loop drive all three switches. write is a plain function
    // pointer, so its lambdas cannot capture and reach the Log through the macros.
    struct Case {
        const char *tag;
        void (Log::*on)();
        void (Log::*off)();
        bool (Log::*state)() const;
        void (*write)();
    };
    const Case cases[] = {
        {"STATUS", &Log::enableStatusLogging, &Log::disableStatusLogging, &Log::getStatusLogState,
         [] { ULKA_STATUS("text %d", 5); }},
        {"ERRORLOG", &Log::enableErrorLogging, &Log::disableErrorLogging, &Log::getErrorLogState,
         [] { ULKA_ERROR("text %d", 5); }},
        {"DEBUG", &Log::enableDebugLogging, &Log::disableDebugLogging, &Log::getDebugLogState,
         [] { ULKA_DEBUG("text %d", 5); }},
    };
    // Each switch is turned off before it is turned on, so both changes are tested whatever state
    // the switch starts in.
    for (const Case &c : cases) {
        (TheLog().*c.off)();
        EXPECT_FALSE((TheLog().*c.state)()) << c.tag;
        EXPECT_EQ(Stdout(c.write), "") << c.tag;

        // Switched on, the head shows level 1.
        (TheLog().*c.on)();
        EXPECT_TRUE((TheLog().*c.state)()) << c.tag;
        std::string out = Stdout(c.write);
        // The function and line in the head depend on the lambda that logs, so only the part
        // before them and the part after them are compared.
        std::string lead = std::string("[3.120]") + c.tag + "/1 @ ";
        EXPECT_EQ(out.compare(0, lead.size(), lead), 0) << out;
        const std::string tail = ": text 5\n";
        // Without this check a shorter output would make the subtraction below wrap around, and
        // substr would throw.
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.tag;
    }
}

TEST_F(LogTest, MessageEndsWithExactlyOneLineEnd) {
    std::string with = Stdout([] { TheLog().title(1, "STATUS", "f", 9).print("ready\n"); });
    std::string without = Stdout([] { TheLog().title(1, "STATUS", "f", 9).print("ready"); });
    EXPECT_EQ(with, Head("STATUS", "f", 9) + "ready\n");
    EXPECT_EQ(without, with);
    EXPECT_EQ(Stdout([] { TheLog().title(1, "STATUS", "f", 9).print("%s", ""); }), Head("STATUS", "f", 9) + "\n");
}

TEST_F(LogTest, MessageIsCutAt298Characters) {
    struct Case {
        std::string message;
        std::string printed;
    };
    const std::string x297(297, 'x'), x298(298, 'x');
    // The lengths lie on both sides of the limit: 298 characters come through whole, 299 lose one.
    // The added line end does not count, so the longest printed message is 299 characters with it.
    const Case cases[] = {
        {x297, x297 + "\n"},
        {x297 + "\n", x297 + "\n"},
        {x298, x298 + "\n"},
        {x298 + "\n", x298 + "\n"},  // the cut takes the line end; one is added back
        {std::string(299, 'x'), x298 + "\n"},
        {std::string(600, 'x') + "\n", x298 + "\n"},
    };
    for (const Case &c : cases) {
        // The text goes in through "%s", so it is the formatted message that meets the limit, not
        // the format.
        std::string out = Stdout([&] { TheLog().title(1, "STATUS", "f", 1).print("%s", c.message.c_str()); });
        EXPECT_EQ(out, Head("STATUS", "f", 1) + c.printed) << c.message.size();
    }
    // The head is not cut.
    const std::string longName(400, 'n');
    std::string out = Stdout([&] { TheLog().title(1, "STATUS", longName.c_str(), 1).print("m"); });
    EXPECT_EQ(out, Head("STATUS", longName.c_str(), 1) + "m\n");
}

TEST_F(LogTest, ShortHeadHasTagAndLevelOnly) {
    // Without function and line the head has no time and no ": ", so the message follows the level
    // directly.
    EXPECT_EQ(Stdout([] { TheLog().title(1, "STATUS").print("m"); }), "STATUS/1m\n");
    // Level 0 mutes the head and also the message chained to it.
    EXPECT_EQ(Stdout([] { TheLog().title(0, "STATUS").print("m"); }), "");
}

TEST_F(LogTest, PrintWithoutMessageLeavesTheHeadAsItIs) {
    // print() without arguments adds no text and no line end, which leaves the output open for
    // whatever comes next.
    EXPECT_EQ(Stdout([] { TheLog().title(1, "STATUS", "f", 2).print(); }), Head("STATUS", "f", 2));
    // A head never followed by a message still appears before the next line.
    std::string out = Stdout([] {
        TheLog().title(1, "STATUS", "a", 1);
        TheLog().title(1, "STATUS", "b", 2).print("m");
    });
    EXPECT_EQ(out, Head("STATUS", "a", 1) + Head("STATUS", "b", 2) + "m\n");
}

TEST_F(LogTest, StreamOperatorsPrintOneLineEach) {
    int object = 0;
    char pointer[32];
    // The form of %p is up to the C library, so the expected text is made with the same
    // conversion.
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void *>(&object));
    // The variable gives the null pointer the type const char *, so it takes the same overload as
    // "text".
    const char *none = nullptr;
    // A braced list is evaluated in order, so the captures run one after another and never
    // overlap; the loop below only compares. Signed characters are expected as letters and
    // unsigned ones as two hex digits, 10 as "0x0A". In a chain each value gets its own line, and
    // a head stands only before the first.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Stdout([] { TheLog() << true; }), "True\n"},
        {Stdout([] { TheLog() << false; }), "False\n"},
        {Stdout([] { TheLog() << static_cast<short>(-5); }), "-5\n"},
        {Stdout([] { TheLog() << static_cast<unsigned short>(65535); }), "65535\n"},
        {Stdout([] { TheLog() << -42; }), "-42\n"},
        {Stdout([] { TheLog() << 4000000000u; }), "4000000000\n"},
        {Stdout([] { TheLog() << -9000000000L; }), "-9000000000\n"},
        {Stdout([] { TheLog() << 18000000000UL; }), "18000000000\n"},
        {Stdout([] { TheLog() << -9223372036854775807LL; }), "-9223372036854775807\n"},
        {Stdout([] { TheLog() << 18446744073709551615ULL; }), "18446744073709551615\n"},
        {Stdout([] { TheLog() << 1.5f; }), "1.500000\n"},
        {Stdout([] { TheLog() << 2.25; }), "2.250000\n"},
        {Stdout([] { TheLog() << 3.125L; }), "3.125000\n"},
        {Stdout([&] { TheLog() << static_cast<const void *>(&object); }), std::string(pointer) + "\n"},
        {Stdout([] { TheLog() << "text"; }), "text\n"},
        {Stdout([&] { TheLog() << none; }), "(null)\n"},
        {Stdout([] { TheLog() << 'A'; }), "A\n"},
        {Stdout([] { TheLog() << static_cast<signed char>('b'); }), "b\n"},
        {Stdout([] { TheLog() << static_cast<unsigned char>(10); }), "0x0A\n"},
        {Stdout([] { TheLog() << static_cast<unsigned char>(255); }), "0xFF\n"},
        {Stdout([] { TheLog() << 1 << "two" << true; }), "1\ntwo\nTrue\n"},
        {Stdout([] { TheLog().title(1, "STATUS", "f", 4) << true; }), Head("STATUS", "f", 4) + "True\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
    }
}

TEST_F(LogTest, MutedHeadOnOneThreadLeavesOtherThreadsAlone) {
    // Another thread's muted head between this thread's head and message.
    std::string out = Stdout([] {
        // The join fixes the order: this head, the other thread's muted head, then this message. A
        // mute state shared by all threads would swallow "kept".
        TheLog().title(1, "STATUS", "mine", 1);
        std::thread([] { TheLog().title(0, "DEBUG", "theirs", 2); }).join();
        TheLog().print("kept");
    });
    EXPECT_EQ(out, Head("STATUS", "mine", 1) + "kept\n");

    // And another thread's unmuted line does not unmute this thread's muted message.
    out = Stdout([] {
        // The reverse case: the other thread's full line must appear, while level 0 still holds
        // for this thread when it prints.
        TheLog().title(0, "DEBUG", "mine", 1);
        std::thread([] { TheLog().title(1, "STATUS", "theirs", 2).print("theirs"); }).join();
        TheLog().print("hidden");
    });
    EXPECT_EQ(out, Head("STATUS", "theirs", 2) + "theirs\n");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::string out = Stdout([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    ULKA_STATUS("thread %d line %d", t, i);
                    // Debug lines are off by default, so this prints nothing. It makes each thread
                    // switch between muted and unmuted lines while the others are writing.
                    ULKA_DEBUG("muted %d", i);
                }
            });
        }
        for (std::thread &th : threads) {
            th.join();
        }
    });
    // The set drops duplicates and count does not, so both reaching 8 * 200 = 1600 means that each
    // pair of thread and line arrived exactly once.
    std::set<std::pair<int, int>> seen;
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int srcLine = 0, t = -1, i = -1, used = 0;
        // %n stores how many characters were read and does not count in the result, hence 3. If
        // used equals the line's length, no text of another thread trails behind.
        ASSERT_EQ(std::sscanf(line.c_str(), "[3.120]STATUS/1 @ operator(), L%d: thread %d line %d%n", &srcLine, &t, &i,
                              &used),
                  3)
            << line;
        ASSERT_EQ(static_cast<size_t>(used), line.size()) << line;
        seen.emplace(t, i);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LogTest, GivenMutexIsUsedAndReleasedWithTheLog) {
    // m is handed to own and not deleted here. The inner block ends the life of own before the
    // test returns.
    Mutex *m = new Mutex();
    ASSERT_TRUE(m->isValid());
    {
        Log own(m);
        EXPECT_EQ(Stdout([&] { own.title(1, "STATUS", "f", 1).print("own"); }), Head("STATUS", "f", 1) + "own\n");
    }
}

TEST(LogSingleton, OneObjectForEveryUnitMadeBeforeTheEntryPoint) {
    // Null here would mean that the Log was first made after this file's statics were set up.
    ASSERT_NE(s_presentAtStart, nullptr);
    EXPECT_EQ(&Singleton<Log>::instance(), s_presentAtStart);
    EXPECT_EQ(&Singleton<Log>::instance(), &Singleton<Log>::instance());
    EXPECT_EQ(UlkaTest_LogSeenByOtherUnitAtStart(), s_presentAtStart);
    EXPECT_EQ(UlkaTest_LogSeenByOtherUnit(), s_presentAtStart);
}

// A plain TEST, so LogTest's SetUp does not register the table; with its clock the head would show
// 3.120.
TEST(LogWithoutOsTable, PrintsWithZeroTime) {
    std::string out = Stdout([] { TheLog().title(1, "STATUS", "main", 7).print("early %d", 1); });
    EXPECT_EQ(out, Head("STATUS", "main", 7, "0.000") + "early 1\n");
}
