/*
 * Lets a late reply find out whether there is still something to call. UCBSlotTable hands out
 * slots from a ring and checks a slot pointer and callback type before giving the pair back.
 * PendingContexts tracks contexts one by one: add lists one, begin and end bracket the reply, and
 * orphan detaches an owner. Each class guards its entries with its own mutex.
 */
#include "vehicle/callback_slots.h"

#include <cstdint>

namespace KRO {
namespace ULKA {

UCBRetCodeHandler *UCBSlotTable::fill(const void *owner, const void *kind, void *callback, UserData userData) {
    int index = last.load();
    int next = 0;
    // A failed exchange reloads index, so next is worked out again and two threads do not take the
    // same step. From 30 comes 31, from 31 comes 0.
    do {
        next = index + 1 > maxSize - 1 ? 0 : index + 1;
    } while (!last.compare_exchange_weak(index, next));
    std::lock_guard<std::mutex> guard(lock);
    slots[next] = UCBRetCodeHandler{callback, userData, owner, kind};
    return &slots[next];
}

bool UCBSlotTable::readRaw(const void *slot, const void *kind, void *&callback, UserData &userData) {
    const auto at = reinterpret_cast<uintptr_t>(slot);
    const auto first = reinterpret_cast<uintptr_t>(&slots[0]);
    // Checked on the address alone, before the pointer is dereferenced: it must lie inside the
    // array and at the start of an entry.
    if (at < first || at >= first + sizeof slots || (at - first) % sizeof(UCBRetCodeHandler) != 0) return false;
    const auto *handler = static_cast<const UCBRetCodeHandler *>(slot);
    std::lock_guard<std::mutex> guard(lock);
    if (handler->UserCallBack == nullptr || handler->kind != kind) return false;
    callback = handler->UserCallBack;
    userData = handler->userData;
    return true;
}

void UCBSlotTable::releaseOwner(const void *owner) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto &slot : slots) {
        if (slot.owner == owner) slot = UCBRetCodeHandler{};
    }
}

int UCBSlotTable::indexOf(const UCBRetCodeHandler *slot) const { return static_cast<int>(slot - slots); }

void PendingContexts::add(const void *owner, const void *context) {
    std::lock_guard<std::mutex> guard(lock);
    entries[context] = Entry{owner, false, {}};
}

bool PendingContexts::begin(const void *context) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(context);
    if (it == entries.end()) return false;
    if (it->second.owner == nullptr) {
        entries.erase(it);
        return false;
    }
    // From here until end, orphan on another thread waits for this reply.
    it->second.running = true;
    it->second.runner = std::this_thread::get_id();
    return true;
}

void PendingContexts::end(const void *context) {
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.erase(context);
    }
    ended.notify_all();
}

void PendingContexts::orphan(const void *owner) {
    std::unique_lock<std::mutex> guard(lock);
    const std::thread::id self = std::this_thread::get_id();
    for (auto &entry : entries) {
        if (entry.second.owner == owner && !entry.second.running) entry.second.owner = nullptr;
    }
    // Waiting releases the mutex, which end needs to erase its entry. Replies running on this same
    // thread are skipped, since waiting for them would never finish.
    ended.wait(guard, [&] {
        for (const auto &entry : entries) {
            if (entry.second.owner == owner && entry.second.running && entry.second.runner != self) return false;
        }
        return true;
    });
}

size_t PendingContexts::outstanding(const void *owner) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const auto &entry : entries) n += entry.second.owner == owner ? 1 : 0;
    return n;
}

}  // namespace ULKA
}  // namespace KRO
