/*
 * Hands out slots from a ring through an atomic index and guards their contents with a mutex. The
 * 32nd allocation after a slot was taken overwrites it, even if its reply is still due.
 */
#include "flight/callback_slots.h"

#include <cstdint>

namespace KRO {
namespace ULKA {

UCBRetCodeHandler *UCBSlotTable::alloc(const void *owner, void *callback, UserData userData) {
    int index = last.load();
    int next = 0;
    // A failed exchange reloads index, so next is worked out again from the current value; 31
    // wraps to 0.
    do {
        next = index + 1 > maxSize - 1 ? 0 : index + 1;
    } while (!last.compare_exchange_weak(index, next));
    std::lock_guard<std::mutex> guard(lock);
    slots[next] = UCBRetCodeHandler{callback, userData, owner};
    return &slots[next];
}

bool UCBSlotTable::read(const void *slot, void *&callback, UserData &userData) {
    const auto at = reinterpret_cast<uintptr_t>(slot);
    const auto first = reinterpret_cast<uintptr_t>(&slots[0]);
    // Tests the address alone, before any dereference: it must lie inside the array and at the
    // start of a slot.
    if (at < first || at >= first + sizeof slots || (at - first) % sizeof(UCBRetCodeHandler) != 0) return false;
    const auto *handler = static_cast<const UCBRetCodeHandler *>(slot);
    std::lock_guard<std::mutex> guard(lock);
    callback = handler->UserCallBack;
    userData = handler->userData;
    return callback != nullptr;
}

void UCBSlotTable::releaseOwner(const void *owner) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto &slot : slots) {
        if (slot.owner == owner) slot = UCBRetCodeHandler{};
    }
}

int UCBSlotTable::indexOf(const UCBRetCodeHandler *slot) const { return static_cast<int>(slot - slots); }

}  // namespace ULKA
}  // namespace KRO
