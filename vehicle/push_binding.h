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
// binding with it. When the delivering object itself is deleted inside the call, the binding's
// frame is marked and the call returns without touching it; the delivering thread checks a frame
// of its own the same way (ThreadRule::detachIfInside). Hold no lock in bind, unbind or ownerGone
// that the callback may take.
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

    // Marks this thread as inside a call of the binding (or of the object that delivers through
    // it) for the frame's lifetime.
    class Frame {
    public:
        explicit Frame(const void *binding);
        ~Frame();
        Frame(const Frame &) = delete;
        Frame &operator=(const Frame &) = delete;

        // True once what the frame names was destroyed inside the call: the thread must then
        // return without touching it.
        bool ended() const { return gone; }

    private:
        const void *binding;
        Frame *outer;
        bool gone = false;
        friend class PushBindingCalls;
    };

    // For a destructor: marks this thread's frames of the binding (or object) as ended; true when
    // there was one, i.e. the object is being destroyed from inside its own call.
    static bool endInside(const void *binding);

protected:
    // How many calls of the binding the calling thread is inside of (a callback may re-enter).
    static int depthHere(const void *binding);
};

// The calls of one push record: the delivering thread reads the record under the gate's lock and
// calls with none held; a change made under the gate returns once no other thread is inside a
// call, never waiting for the caller's own. For records that the interface names and hands
// around by address (a handler record that is a plain struct); PushBinding keeps its own.
class PushCallGate : private PushBindingCalls {
public:
    // Frames are keyed by `key` (the gate itself when null).
    explicit PushCallGate(const void *key = nullptr) : key(key != nullptr ? key : this) {}
    // Destroyed inside one of its own calls, the call returns without touching the gate.
    ~PushCallGate() { endInside(key); }
    PushCallGate(const PushCallGate &) = delete;
    PushCallGate &operator=(const PushCallGate &) = delete;

    // read() runs under the lock and returns whether to call; call() runs with no lock held.
    // True when call() ran.
    template <typename Read, typename Call>
    bool run(Read &&read, Call &&call) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!read()) return false;
            ++inFlight;
        }
        {
            Frame frame(key);
            call();
            if (frame.ended()) return true;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            --inFlight;
        }
        idle.notify_all();
        return true;
    }

    // c() runs under the lock; then waits until the calls of other threads have ended.
    template <typename Change>
    void change(Change &&c) {
        std::unique_lock<std::mutex> guard(lock);
        c();
        const int mine = depthHere(key);
        idle.wait(guard, [&] { return inFlight == mine; });
    }

    // r() runs under the lock.
    template <typename Read>
    auto look(Read &&r) {
        std::lock_guard<std::mutex> guard(lock);
        return r();
    }

private:
    const void *key;
    std::mutex lock;  // guards the record and inFlight; never held while a call runs
    std::condition_variable idle;
    int inFlight = 0;
};

template <typename Fn>
class PushBinding {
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
        gate.change([&] { entry = Entry{callback, userData, owner}; });
    }
    // Empties the binding when the owner holds it (any owner when null).
    void unbind(const void *owner = nullptr) {
        gate.change([&] {
            if (owner == nullptr || entry.owner == owner) entry = Entry{};
        });
    }
    // The owner's destructor: nothing of the owner is called after this returns.
    void ownerGone(const void *owner) { unbind(owner); }

    // Hands the copied entry to f (with no lock held) when something is bound; false otherwise.
    // A binding destroyed inside f (its delivering object deleted by the callback) is not
    // touched after f returns.
    template <typename F>
    bool deliver(F &&f) {
        Entry copy;
        return gate.run(
            [&] {
                if (entry.callback == nullptr && entry.owner == nullptr) return false;
                copy = entry;
                return true;
            },
            [&] { f(copy); });
    }

    Entry current() {
        return gate.look([&] { return entry; });
    }
    bool isBound() {
        return gate.look([&] { return entry.callback != nullptr || entry.owner != nullptr; });
    }

private:
    PushCallGate gate{this};
    Entry entry;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_PUSH_BINDING_H
