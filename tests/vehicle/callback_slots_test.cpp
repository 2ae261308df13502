#include "vehicle/callback_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/watchdog.h"

using namespace KRO::ULKA;

namespace {

typedef void (*CodeCallback)(int code, UserData userData);
typedef void (*ValueCallback)(int code, uint8_t value, UserData userData);
typedef void (*WideValueCallback)(int code, uint16_t value, UserData userData);

struct Calls {
    std::atomic<int> code{0};
    std::atomic<int> value{0};
};

void onCode(int, UserData ud) { ++static_cast<Calls *>(ud)->code; }
void onValue(int, uint8_t, UserData ud) { ++static_cast<Calls *>(ud)->value; }

// What a reply decoder does: read the slot as the type it calls, then call with no lock held.
template <typename Fn, typename... Args>
bool answer(UCBSlotTable &table, const void *slot, Args... args) {
    Fn callback = nullptr;
    UserData userData = nullptr;
    if (!table.read(slot, callback, userData)) return false;
    callback(args..., userData);
    return true;
}

}  // namespace

TEST(CallbackSlots, ASlotIsReadOnlyAsTheTypeOfItsCallback) {
    UCBSlotTable table;
    Calls calls;
    int owner = 0;
    UCBRetCodeHandler *code = table.alloc(&owner, static_cast<CodeCallback>(onCode), &calls);
    UCBRetCodeHandler *value = table.alloc(&owner, static_cast<ValueCallback>(onValue), &calls);

    EXPECT_FALSE(answer<ValueCallback>(table, code, 0, uint8_t{1}));
    EXPECT_FALSE(answer<WideValueCallback>(table, value, 0, uint16_t{1}));
    EXPECT_FALSE(answer<CodeCallback>(table, value, 0));
    EXPECT_TRUE(answer<CodeCallback>(table, code, 0));
    EXPECT_TRUE(answer<ValueCallback>(table, value, 0, uint8_t{1}));
    EXPECT_EQ(calls.code, 1);
    EXPECT_EQ(calls.value, 1);
}

TEST(CallbackSlots, ASlotReusedByAnotherKindAfterAWholeCycleIsNotCalledAsTheOld) {
    UCBSlotTable table;
    Calls calls;
    int owner = 0;
    UCBRetCodeHandler *first = table.alloc(&owner, static_cast<ValueCallback>(onValue), &calls);
    for (int i = 1; i < UCBSlotTable::maxSize; ++i) table.alloc(&owner, static_cast<CodeCallback>(onCode), &calls);
    // The 33rd request takes the first one's slot with a callback of the other kind.
    UCBRetCodeHandler *again = table.alloc(&owner, static_cast<CodeCallback>(onCode), &calls);
    ASSERT_EQ(again, first);
    // The first request's late reply finds a slot of another type and calls nothing.
    EXPECT_FALSE(answer<ValueCallback>(table, first, 0, uint8_t{7}));
    EXPECT_EQ(calls.value, 0);
    EXPECT_TRUE(answer<CodeCallback>(table, again, 0));
    EXPECT_EQ(calls.code, 1);
}

TEST(CallbackSlots, AnOwnerGoneWithRequestsOutstandingLeavesTheirAnswersNothingToCall) {
    UCBSlotTable table;
    Calls calls;
    auto *gone = new int(1);
    int stays = 0;
    std::vector<UCBRetCodeHandler *> outstanding;
    for (int i = 0; i < 5; ++i) outstanding.push_back(table.alloc(gone, static_cast<CodeCallback>(onCode), &calls));
    UCBRetCodeHandler *other = table.alloc(&stays, static_cast<CodeCallback>(onCode), &calls);
    table.releaseOwner(gone);
    delete gone;
    // The answers come now, on another thread, as the receive task would deliver them.
    std::thread peer([&] {
        for (UCBRetCodeHandler *slot : outstanding) EXPECT_FALSE(answer<CodeCallback>(table, slot, 0));
        EXPECT_TRUE(answer<CodeCallback>(table, other, 0));
    });
    peer.join();
    EXPECT_EQ(calls.code, 1);
    // A pointer that is not a slot of the table is never read.
    int stray = 0;
    EXPECT_FALSE(answer<CodeCallback>(table, &stray, 0));
    EXPECT_FALSE(answer<CodeCallback>(table, reinterpret_cast<const uint8_t *>(other) + 1, 0));
}

namespace {
struct Reentry {
    UCBSlotTable *table;
    int owner = 0;
    std::atomic<int> calls{0};
    UCBRetCodeHandler *next = nullptr;
};
void reenter(int, UserData ud) {
    auto *r = static_cast<Reentry *>(ud);
    ++r->calls;
    // A callback that starts the next request and releases its module's slots from inside.
    r->next = r->table->alloc(&r->owner, static_cast<CodeCallback>(reenter), r);
    r->table->releaseOwner(&r->owner);
}
}  // namespace

TEST(CallbackSlots, ACallbackMayTakeAndReleaseSlotsFromInside) {
    UCBSlotTable table;
    Reentry r;
    r.table = &table;
    UCBRetCodeHandler *slot = table.alloc(&r.owner, static_cast<CodeCallback>(reenter), &r);
    ulka_test::finishesWithin(10, "a callback re-entering its table", [&] {
        EXPECT_TRUE(answer<CodeCallback>(table, slot, 0));
    });
    EXPECT_EQ(r.calls, 1);
    ASSERT_NE(r.next, nullptr);
    EXPECT_FALSE(answer<CodeCallback>(table, r.next, 0));
}

TEST(CallbackSlots, TakingAnsweringAndReleasingOnManyThreadsIsRaceFree) {
    UCBSlotTable table;
    Calls calls;
    std::vector<std::thread> threads;
    int owners[4] = {};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                UCBRetCodeHandler *slot = table.alloc(&owners[t], static_cast<CodeCallback>(onCode), &calls);
                answer<CodeCallback>(table, slot, 0);
                if (i % 50 == 0) table.releaseOwner(&owners[t]);
            }
        });
    }
    for (auto &t : threads) t.join();
    // Every answer read before its owner's release was called: at least one per release period.
    EXPECT_GE(calls.code, 4 * 40);
}

TEST(PendingContexts, AContextWhoseOwnerWentIsAnsweredWithNothing) {
    PendingContexts pending;
    auto *owner = new int(0);
    int other = 0;
    auto *orphaned = new int(1);
    auto *live = new int(2);
    pending.add(owner, orphaned);
    pending.add(&other, live);
    EXPECT_EQ(pending.outstanding(owner), 1u);
    pending.orphan(owner);
    delete owner;
    EXPECT_EQ(pending.outstanding(&other), 1u);
    bool orphanedLive = true;
    bool liveLive = false;
    std::thread peer([&] {
        orphanedLive = pending.begin(orphaned);
        liveLive = pending.begin(live);
        if (liveLive) pending.end(live);
    });
    peer.join();
    EXPECT_FALSE(orphanedLive);
    EXPECT_TRUE(liveLive);
    // Settled once: a second answer for the same context finds nothing.
    EXPECT_FALSE(pending.begin(live));
    EXPECT_EQ(pending.outstanding(&other), 0u);
    delete orphaned;
    delete live;
}

TEST(PendingContexts, AnOwnerWaitsForAReplyRunningOnAnotherThreadButNotForItsOwn) {
    PendingContexts pending;
    int owner = 0;
    int context = 0;
    pending.add(&owner, &context);
    ASSERT_TRUE(pending.begin(&context));
    std::atomic<bool> orphaned{false};
    std::thread destroyer([&] {
        pending.orphan(&owner);
        orphaned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(orphaned.load()) << "the owner went while its reply was running";
    pending.end(&context);
    ulka_test::finishesWithin(10, "an orphan after the reply ended", [&] { destroyer.join(); });
    EXPECT_TRUE(orphaned.load());

    // The owner going from inside its own reply does not wait for itself.
    int inner = 0;
    pending.add(&owner, &inner);
    ASSERT_TRUE(pending.begin(&inner));
    ulka_test::finishesWithin(10, "an orphan from inside the reply", [&] { pending.orphan(&owner); });
    pending.end(&inner);
    EXPECT_EQ(pending.outstanding(&owner), 0u);
}
