// The result of one callback-form call, for the sample programs that wait for it.
#ifndef ULKA_SAMPLES_APP_COMPLETION_H
#define ULKA_SAMPLES_APP_COMPLETION_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"

// A second report is a fault and fails the step. Keep a Completion alive for the whole
// program: a report that comes later than the wait still finds it.
struct Completion {
    std::mutex lock;
    std::condition_variable done;
    int calls = 0;
    KRO::ULKA::ErrorCode::ErrorCodeType code = KRO::ULKA::ErrorCode::SysCommonErr::UndefinedError;

    static void callback(KRO::ULKA::ErrorCode::ErrorCodeType retCode, KRO::ULKA::UserData userData) {
        auto *c = static_cast<Completion *>(userData);
        std::lock_guard<std::mutex> guard(c->lock);
        ++c->calls;
        c->code = retCode;
        c->done.notify_all();
    }

    // Waits for the report (10 s is well beyond every call's tries); true for one success.
    bool succeeded() {
        std::unique_lock<std::mutex> guard(lock);
        const bool reported = done.wait_for(guard, std::chrono::seconds(10), [this] { return calls > 0; });
        return reported && calls == 1 && code == KRO::ULKA::ErrorCode::SysCommonErr::Success;
    }
};

#endif  // ULKA_SAMPLES_APP_COMPLETION_H
