/*
 * Joins a thread only after checking that the caller would not be waiting for itself; false from a
 * join function means the thread may still be running, so whatever it uses must stay alive.
 */
#include "vehicle/internal/thread_rule.h"

#include "vehicle/push_binding.h"

namespace KRO {
namespace ULKA {
namespace ThreadRule {

bool joinUnlessCurrent(pthread_t thread) {
    if (isCurrent(thread)) return false;
    pthread_join(thread, nullptr);
    return true;
}

bool joinUnlessCurrent(std::thread &thread) {
    if (!thread.joinable()) return true;
    if (isCurrent(thread)) return false;
    thread.join();
    return true;
}

bool joinUnlessInside(pthread_t thread, const void *binding) {
    if (PushBindingCalls::insideCall(binding)) return false;
    pthread_join(thread, nullptr);
    return true;
}

bool joinOrDetach(pthread_t thread) {
    if (isCurrent(thread)) {
        // After this the handle can no longer be joined; the system releases the thread's
        // resources when it ends.
        pthread_detach(thread);
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

bool joinOrDetach(std::thread &thread) {
    if (!thread.joinable()) return true;
    if (isCurrent(thread)) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

bool detachIfInside(const void *object) {
    if (!PushBindingCalls::endInside(object)) return false;
    pthread_detach(pthread_self());
    return true;
}

}  // namespace ThreadRule
}  // namespace ULKA
}  // namespace KRO
