/*
 * Gives each thread a current stack instance, with one static instance standing in where none was
 * entered; entering hands back the previous pointer, so scopes nest and the outermost restores
 * null.
 */
#include "kiv/internal/kiv_stack.h"

#include <new>

namespace {

kiv_stack s_defaultStack;
thread_local kiv_stack *t_stack = nullptr;

}  // namespace

kiv_stack *kiv_stack_default(void) { return &s_defaultStack; }

kiv_stack *kiv_stack_current(void) { return t_stack != nullptr ? t_stack : &s_defaultStack; }

kiv_stack *kiv_stack_enter(kiv_stack *stack) {
    kiv_stack *previous = t_stack;
    t_stack = stack;
    return previous;
}

kiv_stack *kiv_stack_create(void) { return new (std::nothrow) kiv_stack(); }

void kiv_stack_free(kiv_stack *stack) {
    // The default instance has static storage, so it must never reach the delete below.
    if (stack == nullptr || stack == &s_defaultStack) {
        return;
    }
    // The flow registry's lock outlives its controllers, like the process's one.
    if (stack->flow.mutex != 0) {
        kiv_osal_mutex_destroy(stack->flow.mutex);
    }
    delete stack;
}

KivStackScope::KivStackScope(kiv_stack *stack) : m_previous(kiv_stack_enter(stack)) {}

KivStackScope::~KivStackScope() { kiv_stack_enter(m_previous); }
