// The thread rule: a stop or destroy that runs on the thread it would wait for (a callback that
// stops its own stream, deletes its own module) cannot wait for that thread; it marks the work
// ended and returns, and the thread ends on its own once the callback is back.
//
// A stop that keeps its object leaves the thread joinable, so the next start, stop or destroy
// from another thread joins it; a destroy detaches it, and the thread then must touch nothing
// of the object after the callback returns.
#ifndef ULKA_VEHICLE_THREAD_RULE_H
#define ULKA_VEHICLE_THREAD_RULE_H

#include <pthread.h>

#include <thread>

namespace KRO {
namespace ULKA {
namespace ThreadRule {

inline bool isCurrent(pthread_t thread) { return pthread_equal(thread, pthread_self()) != 0; }
inline bool isCurrent(const std::thread &thread) { return thread.get_id() == std::this_thread::get_id(); }

// Joins the thread and returns true; on the thread itself returns false and leaves it joinable.
bool joinUnlessCurrent(pthread_t thread);
bool joinUnlessCurrent(std::thread &thread);

// The same for a thread that reaches its stop only from inside a call of a push binding (a
// stream's callback): the test is the binding's call frame, so it never reads the handle that
// the thread's creation writes.
bool joinUnlessInside(pthread_t thread, const void *binding);

// Joins the thread, or on the thread itself detaches it. True when joined.
bool joinOrDetach(pthread_t thread);
bool joinOrDetach(std::thread &thread);

// For the destructor of an object whose worker thread calls user code inside a
// PushBindingCalls::Frame of the object: run from inside such a call (the callback deletes the
// object), it marks the frame ended, detaches the calling thread and returns true; the thread
// sees Frame::ended() once the callback is back and returns touching nothing of the object.
// False elsewhere: the destructor stops and joins the thread as usual.
bool detachIfInside(const void *object);

}  // namespace ThreadRule
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_THREAD_RULE_H
