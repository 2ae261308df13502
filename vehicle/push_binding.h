// A push binding: the one {callback, user data, owner} that a push (or a stream's chunk, or an
// image) is handed to. The delivering thread copies the entry under the binding's lock, releases
// it and then calls, so user code never runs under it, and the callback may bind, re-bind or
// unbind (its own binding or another) from inside the call: the call in progress goes on with
// what it copied, the next one sees the change.
//
// bind, unbind and ownerGone return only once no other thread is still inside a call of this
// binding, so what the old entry led to (the owner, the user data) may go as soon as they return.
// Called from inside a call on this same thread they do not wait for themselves: the call in
// progress ends as it began, and the caller must not free what that call still touches.
//
// A binding outlives its owners: it lives where the push arrives (a process-wide record, or the
// object that delivers), so that an owner deleted inside its own callback does not take the
// binding with it. Hold no lock in bind, unbind or ownerGone that the callback may take.
#ifndef ULKA_VEHICLE_PUSH_BINDING_H
#define ULKA_VEHICLE_PUSH_BINDING_H

#include <condition_variable>
#include <mutex>

namespace KRO {
namespace ULKA {

class PushBindingCalls {
public:
    // True when the calling thread is inside a call of the binding.
    static bool insideCall(const void *binding);

    // Marks this thread as inside a call of the binding for the frame's lifetime.
    class Frame {
    public:
        explicit Frame(const void *binding);
        ~Frame();
        Frame(const Frame &) = delete;
        Frame &operator=(const Frame &) = delete;

    private:
        const void *binding;
        Frame *outer;
        friend class PushBindingCalls;
    };

protected:
    // How many calls of the binding the calling thread is inside of (a callback may re-enter).
    static int depthHere(const void *binding);
};

template <typename Fn>
class PushBinding : private PushBindingCalls {
public:
    struct Entry {
        Fn callback = nullptr;
        void *userData = nullptr;
        const void *owner = nullptr;
    };

    PushBinding() = default;
    PushBinding(const PushBinding &) = delete;
    PushBinding &operator=(const PushBinding &) = delete;

    void bind(const void *owner, Fn callback, void *userData) {
        std::unique_lock<std::mutex> guard(lock);
        entry = Entry{callback, userData, owner};
        waitIdle(guard);
    }
    // Empties the binding when the owner holds it (any owner when null).
    void unbind(const void *owner = nullptr) {
        std::unique_lock<std::mutex> guard(lock);
        if (owner == nullptr || entry.owner == owner) entry = Entry{};
        waitIdle(guard);
    }
    // The owner's destructor: nothing of the owner is called after this returns.
    void ownerGone(const void *owner) { unbind(owner); }

    // Hands the copied entry to f (with no lock held) when something is bound; false otherwise.
    template <typename F>
    bool deliver(F &&f) {
        Entry copy;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (entry.callback == nullptr && entry.owner == nullptr) return false;
            copy = entry;
            ++inFlight;
        }
        {
            Frame frame(this);
            f(copy);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            --inFlight;
        }
        idle.notify_all();
        return true;
    }

    Entry current() {
        std::lock_guard<std::mutex> guard(lock);
        return entry;
    }
    bool isBound() {
        std::lock_guard<std::mutex> guard(lock);
        return entry.callback != nullptr || entry.owner != nullptr;
    }

private:
    // Until the calls of other threads have ended; this thread's own are not waited for.
    void waitIdle(std::unique_lock<std::mutex> &guard) {
        const int mine = depthHere(this);
        idle.wait(guard, [&] { return inFlight == mine; });
    }

    std::mutex lock;  // guards entry and inFlight; never held while f runs
    std::condition_variable idle;
    Entry entry;
    int inFlight = 0;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_PUSH_BINDING_H
