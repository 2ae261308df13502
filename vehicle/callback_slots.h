// Request-callback slots: 32 {callback, user data} entries handed out in a fixed cycle, one
// cycle shared by every object of a class, slots never freed. A slot travels as the user data of
// an asynchronous send and is read when the reply (or its time-out) arrives.
//
// The slots live for the whole process, so a reply that comes after its module is gone finds a
// slot the module emptied on its way out, never freed memory. Each slot keeps the type of the
// callback it was filled with: a reply decoder asks for the type it will call, and a slot of
// another type (reused by a different request once more than 32 are outstanding) reads as empty
// instead of being called through the wrong function type.
#ifndef ULKA_VEHICLE_CALLBACK_SLOTS_H
#define ULKA_VEHICLE_CALLBACK_SLOTS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

struct UCBRetCodeHandler {
    // The caller's callback; reading operations keep one that takes a value as well.
    void *UserCallBack;
    UserData userData;
    const void *owner;  // the module that took the slot
    const void *kind;   // the callback's function type, see kindOf
};

class UCBSlotTable {
public:
    static constexpr int maxSize = 32;

    // One address per function type: what a slot remembers of its callback's type.
    template <typename Fn>
    static const void *kindOf() {
        static const char tag = 0;
        return &tag;
    }

    // Advances the shared index (first slot 1, ..., 31, 0, 1, ...) and fills that slot.
    template <typename Fn>
    UCBRetCodeHandler *alloc(const void *owner, Fn callback, UserData userData) {
        return fill(owner, kindOf<Fn>(), reinterpret_cast<void *>(callback), userData);
    }
    // A slot taken with no callback: its reply calls nothing.
    UCBRetCodeHandler *alloc(const void *owner, std::nullptr_t, UserData userData) {
        return fill(owner, nullptr, nullptr, userData);
    }
    // Copies a slot's pair; false when the slot is empty, holds a callback of another type, or
    // is not one of this table's.
    template <typename Fn>
    bool read(const void *slot, Fn &callback, UserData &userData) {
        void *raw = nullptr;
        if (!readRaw(slot, kindOf<Fn>(), raw, userData)) return false;
        callback = reinterpret_cast<Fn>(raw);
        return true;
    }
    // Empties every slot the owner still holds; a reply that comes later finds nothing to call.
    // A decoder that copied its slot before this runs the user's callback once more, never the
    // owner's code.
    void releaseOwner(const void *owner);
    int indexOf(const UCBRetCodeHandler *slot) const;

private:
    UCBRetCodeHandler *fill(const void *owner, const void *kind, void *callback, UserData userData);
    bool readRaw(const void *slot, const void *kind, void *&callback, UserData &userData);

    std::mutex lock;  // guards the slots' contents
    UCBRetCodeHandler slots[maxSize] = {};
    std::atomic<int> last{0};
};

// The other form of the same rule, for requests whose context is a record of their own (freed by
// the one reply or time-out the link core delivers for it): each outstanding context is listed
// with its owner. The owner's destruction orphans its entries, and the reply that finds its
// context orphaned frees it and calls nothing; a reply already running is waited for, unless the
// owner goes from inside that very reply.
class PendingContexts {
public:
    void add(const void *owner, const void *context);
    // The reply's side: true when the owner is still there, and the reply may call into it
    // until end; false when it is gone (the context is unlisted then).
    bool begin(const void *context);
    void end(const void *context);
    // The owner's side: every context it still has outstanding is answered with nothing.
    void orphan(const void *owner);
    size_t outstanding(const void *owner);

private:
    struct Entry {
        const void *owner;  // null once orphaned
        bool running;
        std::thread::id runner;
    };
    std::mutex lock;  // guards entries
    std::condition_variable ended;
    std::unordered_map<const void *, Entry> entries;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_CALLBACK_SLOTS_H
