/*
 * Keeps one linked list of callback calls in progress per thread: a Frame pushes itself on
 * construction and restores the outer one on destruction, so frames must end in reverse order.
 * Lookups take no lock because the list head is thread-local.
 */
#include "vehicle/push_binding.h"

namespace KRO {
namespace ULKA {

namespace {
// The innermost call frame of this thread; frames nest as callbacks re-enter.
thread_local PushBindingCalls::Frame *s_frameTop = nullptr;
}  // namespace

PushBindingCalls::Frame::Frame(const void *b) : binding(b), outer(s_frameTop) { s_frameTop = this; }

PushBindingCalls::Frame::~Frame() { s_frameTop = outer; }

int PushBindingCalls::depthHere(const void *binding) {
    int n = 0;
    for (const Frame *f = s_frameTop; f != nullptr; f = f->outer) {
        if (f->binding == binding) ++n;
    }
    return n;
}

bool PushBindingCalls::insideCall(const void *binding) { return depthHere(binding) > 0; }

bool PushBindingCalls::endInside(const void *binding) {
    bool found = false;
    // No early exit: a re-entered binding has several frames, and each must learn it ended.
    for (Frame *f = s_frameTop; f != nullptr; f = f->outer) {
        if (f->binding == binding) {
            f->gone = true;
            found = true;
        }
    }
    return found;
}

}  // namespace ULKA
}  // namespace KRO
