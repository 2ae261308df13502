/*
 * Exercises the rules by which a push reaches a registered callback while that callback, its owner
 * or another thread changes the registration. Most tests send numbered pushes through push() and
 * compare the values a callback logged with the expected order. Changes made from inside a call
 * must return without waiting for that call, while changes from another thread must wait until it
 * ends. Steps that would hang if either rule broke run under finishesWithin, which bounds them in
 * seconds. The last test applies the same rules to PushCallGate, where the test keeps the callback
 * record itself.
 */
#include "vehicle/push_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/watchdog.h"

using namespace KRO::ULKA;

namespace {

typedef void (*PushFn)(int value, void *userData);
using Binding = PushBinding<PushFn>;

// A push arriving: what a module's push handler does with its binding.
bool push(Binding &b, int value) {
    // The result tells whether an entry was bound when the push arrived, not whether one is still
    // bound afterwards; the tests read it that way.
    return b.deliver([value](const Binding::Entry &e) {
        if (e.callback != nullptr) e.callback(value, e.userData);
    });
}

// Doubles as user data and as owner: the address of `owner` is the identity given to bind and
// unbind, and its value is not used.
struct Seen {
    Binding *binding = nullptr;
    std::vector<int> values;
    std::vector<int> others;
    int owner = 0;
};

void record(int value, void *ud) { static_cast<Seen *>(ud)->values.push_back(value); }
void recordOther(int value, void *ud) { static_cast<Seen *>(ud)->others.push_back(value); }

// Logs the value before the unbind and its negative after it, so a push of 1 leaves {1, -1} only
// if the callback ran to its end.
void unbindSelf(int value, void *ud) {
    auto *s = static_cast<Seen *>(ud);
    s->values.push_back(value);
    s->binding->unbind(&s->owner);
    // The call in progress goes on: its entry was copied before it began.
    s->values.push_back(-value);
}

// Binds under the same owner address, so this replaces the owner's own entry; later pushes land in
// `others` instead of `values`.
void rebindSelf(int value, void *ud) {
    auto *s = static_cast<Seen *>(ud);
    s->values.push_back(value);
    s->binding->bind(&s->owner, recordOther, s);
}

// Recurses through the binding while the outer call is still open. A first push of 1 nests 2 and
// then 3, where the limit stops it.
void pushAgain(int value, void *ud) {
    auto *s = static_cast<Seen *>(ud);
    s->values.push_back(value);
    if (value < 3) push(*s->binding, value + 1);
}

}  // namespace

TEST(PushBinding, ACallbackThatUnbindsItselfEndsItsCallAndGetsNoMore) {
    Binding b;
    Seen s;
    s.binding = &b;
    b.bind(&s.owner, unbindSelf, &s);
    // The push still counts as delivered although the callback has removed itself by the time it
    // returns. An unbind that waited for the running call would wait for itself, and the time
    // limit would catch that.
    ulka_test::finishesWithin(10, "an unbind inside the call", [&] { EXPECT_TRUE(push(b, 1)); });
    EXPECT_FALSE(push(b, 2));
    EXPECT_EQ(s.values, (std::vector<int>{1, -1}));
    // Bound again from outside, the next push arrives.
    b.bind(&s.owner, record, &s);
    EXPECT_TRUE(push(b, 3));
    EXPECT_EQ(s.values, (std::vector<int>{1, -1, 3}));
}

TEST(PushBinding, ARebindInsideTheCallTakesEffectFromTheNextPush) {
    Binding b;
    Seen s;
    s.binding = &b;
    b.bind(&s.owner, rebindSelf, &s);
    ulka_test::finishesWithin(10, "a re-bind inside the call", [&] {
        push(b, 1);
        push(b, 2);
        push(b, 3);
    });
    // Only push 1 reaches the old callback; 2 and 3 go to the one bound during it.
    EXPECT_EQ(s.values, (std::vector<int>{1}));
    EXPECT_EQ(s.others, (std::vector<int>{2, 3}));
}

TEST(PushBinding, ACallbackMayDeliverOnItsOwnBindingAgain) {
    Binding b;
    Seen s;
    s.binding = &b;
    b.bind(&s.owner, pushAgain, &s);
    ulka_test::finishesWithin(10, "a push delivered from inside its callback", [&] { push(b, 1); });
    EXPECT_EQ(s.values, (std::vector<int>{1, 2, 3}));
}

TEST(PushBinding, AnUnbindOfAnotherOwnerLeavesTheBindingAlone) {
    Binding b;
    Seen s;
    int stranger = 0;
    b.bind(&s.owner, record, &s);
    // An owner address that doesn't match the bound one changes nothing, whereas the call without
    // an argument below drops the entry whoever owns it.
    b.unbind(&stranger);
    EXPECT_TRUE(push(b, 1));
    b.unbind();
    EXPECT_FALSE(push(b, 2));
    EXPECT_EQ(s.values, (std::vector<int>{1}));
}

namespace {
// Lets a test hold a callback open: `entered` reports that the call has begun, `release` lets it
// go on, and `finished` is set as its last step. A promise can be set only once, so this callback
// may run just once per object.
struct Blocking {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> finished{false};
};
void blockInCall(int, void *ud) {
    auto *b = static_cast<Blocking *>(ud);
    b->entered.set_value();
    b->release.wait();
    b->finished = true;
}
}  // namespace

TEST(PushBinding, OwnerGoneWaitsForACallInFlightOnAnotherThread) {
    Binding b;
    int owner = 0;
    std::promise<void> release;
    Blocking blocking;
    blocking.release = release.get_future().share();
    b.bind(&owner, blockInCall, &blocking);
    std::thread receiver([&] { push(b, 1); });
    // The owner must not start leaving before the call is known to be running; otherwise ownerGone
    // could find nothing to wait for and the test would prove nothing.
    blocking.entered.get_future().wait();

    std::atomic<bool> gone{false};
    std::thread destroyer([&] {
        b.ownerGone(&owner);
        // Nothing of the owner is still running once ownerGone is back.
        EXPECT_TRUE(blocking.finished.load());
        gone = true;
    });
    // Still inside the call: the owner may not go yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The pause gives an ownerGone that fails to wait enough time to return and set `gone`.
    EXPECT_FALSE(gone.load());
    release.set_value();
    ulka_test::finishesWithin(10, "ownerGone after the call ended", [&] {
        destroyer.join();
        receiver.join();
    });
    EXPECT_TRUE(gone.load());
    // Besides waiting, ownerGone removed the entry, so the blocking callback is not entered a
    // second time.
    EXPECT_FALSE(push(b, 2));
}

namespace {
// An owner that the binding outlives, deleted by its own callback.
struct Module {
    Binding *binding;
    std::vector<int> *log;
    explicit Module(Binding *b, std::vector<int> *l) : binding(b), log(l) { binding->bind(this, onPush, this); }
    // Runs inside onPush when value 2 arrives, so ownerGone must not wait for the call it is part
    // of.
    ~Module() { binding->ownerGone(this); }
    static void onPush(int value, void *ud) {
        auto *m = static_cast<Module *>(ud);
        m->log->push_back(value);
        // The delete comes last because `m` is gone after it; the log outlives the module and can
        // still be checked.
        if (value == 2) delete m;
    }
};
}  // namespace

TEST(PushBinding, AnOwnerDeletedInsideItsCallbackIsNeverCalledAgain) {
    Binding b;
    std::vector<int> log;
    // No pointer is kept: the binding holds the address as user data, and the module frees itself
    // on push 2.
    new Module(&b, &log);
    ulka_test::finishesWithin(10, "an owner deleted inside its callback", [&] {
        EXPECT_TRUE(push(b, 1));
        EXPECT_TRUE(push(b, 2));
        EXPECT_FALSE(push(b, 3));
    });
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    // A new owner binds and the next push reaches it.
    auto *again = new Module(&b, &log);
    EXPECT_TRUE(push(b, 4));
    delete again;
    EXPECT_EQ(log, (std::vector<int>{1, 2, 4}));
}

namespace {
std::atomic<int> g_count{0};
// The counter is atomic because three threads deliver at once in the test below.
void count(int, void *) { ++g_count; }
}  // namespace

// Threads 0 to 2 deliver without pause while threads 3 and 4 compete for the single binding. The
// test looks for races, deadlocks and lost bindings rather than an exact count.
TEST(PushBinding, BindUnbindAndDeliverOnManyThreadsAreRaceFree) {
    Binding b;
    std::atomic<bool> stop{false};
    int owners[2] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop) push(b, 1);
        });
    }
    for (int t = 0; t < 2; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs; the rest is
        // shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                b.bind(&owners[t], count, nullptr);
                // Mixes two ways an entry goes away: every third round (0, 3, ... 1998) the owner
                // leaves, and in the others the next bind replaces its entry.
                if (i % 3 == 0) b.ownerGone(&owners[t]);
            }
        });
    }
    ulka_test::finishesWithin(60, "concurrent bind, unbind and delivery", [&] {
        threads[3].join();
        threads[4].join();
        // With both binding threads finished, this entry stays. The count must therefore rise
        // again, which shows that the binding still delivers after the contention; only then are
        // the delivering threads stopped.
        b.bind(&owners[0], count, nullptr);
        const int before = g_count;
        while (g_count == before) std::this_thread::yield();
        stop = true;
        for (int t = 0; t < 3; ++t) threads[t].join();
    });
    EXPECT_GT(g_count.load(), 0);
}

TEST(PushBinding, InsideCallIsTrueOnlyOnTheDeliveringThread) {
    Binding b;
    int owner = 0;
    // The callback is a plain function pointer, so its lambda can't capture and reaches the
    // binding and the result through statics. They outlive a run of the test and are set anew
    // before each bind.
    static Binding *s_binding;
    static std::atomic<int> inside;
    s_binding = &b;
    inside = 0;
    // 1 means inside the call and 2 outside it, so the initial 0 would show that the callback
    // never ran.
    b.bind(&owner, [](int, void *) { inside = PushBindingCalls::insideCall(s_binding) ? 1 : 2; }, nullptr);
    EXPECT_FALSE(PushBindingCalls::insideCall(&b));
    push(b, 1);
    EXPECT_EQ(inside, 1);
    EXPECT_FALSE(PushBindingCalls::insideCall(&b));
}

namespace {
// A delivering object that holds its own binding, as a stream link does.
struct Deliverer {
    Binding binding;
    std::vector<int> *log;
};
// `d` owns the binding that is delivering this very call, so once it returns the deliver code may
// no longer read or write that binding.
void deleteDeliverer(int value, void *ud) {
    auto *d = static_cast<Deliverer *>(ud);
    d->log->push_back(value);
    delete d;
}
}  // namespace

TEST(PushBinding, ABindingDeletedInsideItsOwnCallIsNotTouchedAfterIt) {
    std::vector<int> log;
    auto *d = new Deliverer{{}, &log};
    int owner = 0;
    d->binding.bind(&owner, deleteDeliverer, d);
    ulka_test::finishesWithin(10, "a binding deleted inside its own call", [&] { EXPECT_TRUE(push(d->binding, 1)); });
    EXPECT_EQ(log, std::vector<int>{1});
    // A binding made afterwards (perhaps at the same address) works as any other.
    Binding b;
    Seen s;
    b.bind(&s.owner, record, &s);
    EXPECT_TRUE(push(b, 2));
    EXPECT_EQ(s.values, std::vector<int>{2});
}

namespace {
// Callback and user data form one record and must be copied together, or a call could pair a new
// function with old data.
struct Handler {
    PushFn cb;
    void *userData;
};
}  // namespace

// The first delivery is held open while a second thread tries to change the record and the main
// thread looks at the gate. `callEnded` and `endedBeforeChange` show the order in which the call
// and the change finished.
TEST(PushCallGate, ACallRunsUnlockedAChangeFromInsideIsForTheNextAndOtherThreadsWaitForTheCall) {
    PushCallGate gate;
    Handler record{nullptr, nullptr};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callEnded{false};
    struct Ctx {
        PushCallGate *gate;
        Handler *record;
        std::promise<void> *entered;
        std::shared_future<void> released;
        std::atomic<bool> *callEnded;
        std::vector<int> values;
    } ctx{&gate, &record, &entered, released, &callEnded, {}};
    // The first step copies the record and decides whether there is anything to call; the second
    // uses only the copy, so a change made during the call can't alter it.
    auto deliver = [&](int value) {
        Handler copy{};
        return gate.run(
            [&] {
                copy = record;
                return copy.cb != nullptr;
            },
            [&] { copy.cb(value, copy.userData); });
    };
    // The first call changes the record from inside (no wait for itself), then blocks until
    // released: another thread's change waits for it.
    record = {[](int v, void *ud) {
                  auto *c = static_cast<Ctx *>(ud);
                  c->values.push_back(v);
                  // Takes effect for the next delivery: push 1 is logged as 1 by this function,
                  // push 2 as 102 by the replacement.
                  c->gate->change([c] { *c->record = {[](int v2, void *ud2) {
                                                          static_cast<Ctx *>(ud2)->values.push_back(100 + v2);
                                                      },
                                                      c}; });
                  // Signalled after the inner change, so the second thread starts its own change
                  // only once the one from inside has returned.
                  c->entered->set_value();
                  c->released.wait();
                  *c->callEnded = true;
              },
              &ctx};
    std::thread deliverer([&] { EXPECT_TRUE(deliver(1)); });
    entered.get_future().wait();
    std::atomic<bool> changed{false};
    bool endedBeforeChange = false;
    std::thread changer([&] {
        // Writes the user data the record already has; what counts is when the change returns, not
        // what it alters.
        gate.change([&] { record.userData = &ctx; });
        endedBeforeChange = callEnded;
        changed = true;
    });
    // The gate's lock is free while the call runs: a look does not wait.
    ulka_test::finishesWithin(10, "a look while a call runs", [&] { gate.look([] { return 0; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(changed);
    release.set_value();
    ulka_test::finishesWithin(10, "the change after the call", [&] {
        deliverer.join();
        changer.join();
    });
    EXPECT_TRUE(endedBeforeChange);
    EXPECT_TRUE(deliver(2));
    EXPECT_EQ(ctx.values, (std::vector<int>{1, 102}));
    // Set without the gate because both threads have been joined. A null callback makes the first
    // step refuse, so run reports false.
    record = {nullptr, nullptr};
    EXPECT_FALSE(deliver(3));
}
