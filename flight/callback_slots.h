// The callback slots of the flight modules: 32 {callback, user data} pairs handed out in a
// fixed cycle, one cycle shared by every object of a class, slots never freed. A slot travels as
// the user data of an asynchronous send and is read when the reply arrives.
//
// The slots live for the whole process, so a reply that arrives after its module is gone finds
// a slot the module cleared on its way out, never freed memory.
#ifndef ULKA_FLIGHT_CALLBACK_SLOTS_H
#define ULKA_FLIGHT_CALLBACK_SLOTS_H

#include <atomic>
#include <mutex>

#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

struct UCBRetCodeHandler {
    // The caller's callback; reading operations keep one that takes a value as well.
    void *UserCallBack;
    UserData userData;
    const void *owner;  // the module that took the slot
};

class UCBSlotTable {
public:
    static constexpr int maxSize = 32;

    // Advances the shared index (first slot 1, ..., 31, 0, 1, ...) and fills that slot.
    UCBRetCodeHandler *alloc(const void *owner, void *callback, UserData userData);
    // Copies a slot's pair; false when the slot holds no callback (or is not one of ours).
    bool read(const void *slot, void *&callback, UserData &userData);
    // Empties every slot the module still holds.
    void releaseOwner(const void *owner);
    int indexOf(const UCBRetCodeHandler *slot) const;

private:
    std::mutex lock;  // guards the slots' contents
    UCBRetCodeHandler slots[maxSize] = {};
    std::atomic<int> last{0};
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_CALLBACK_SLOTS_H
