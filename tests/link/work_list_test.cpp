/*
 * Checks a list of named routines, first called directly on the test's own thread and then driven
 * by the root task on its own. The routines append to g_calls, which shows the order and the
 * extent of a pass, while g_list lets a routine delete nodes from the list that is calling it.
 * Refusals are checked by status and by the number of matching log lines. The root task tests
 * count passes in an atomic instead, because their routines run on another thread.
 */
#include "link/internal/work_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link/internal/root_task.h"
#include "link/link_env.h"

using namespace ulka_test;

namespace {

std::vector<std::string> g_calls;
T_WorkList *g_list = nullptr;
T_WorkNode g_a, g_b, g_c;

void RunA(void *) { g_calls.push_back("a"); }
// Takes its own node out while the pass is standing on it, so the pass must already know the
// following node or find it some other way.
void RunB(void *) {
    g_calls.push_back("b");
    UlkaWork_DeleteNode(g_list, &g_b);
}
void RunC(void *) { g_calls.push_back("c"); }
// Records "a" because it stands in for RunA on g_a; the node it deletes is the one right behind
// when g_b was added after g_a.
void DeleteNext(void *) {
    g_calls.push_back("a");
    UlkaWork_DeleteNode(g_list, &g_b);
}

// Each test gets a fresh list, an empty log and rebuilt nodes. The rebuild matters because tests
// change g_a.func, and the log has to be emptied for exact line counts to hold.
class WorkList : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterHostTables();
        ClearLog();
        ASSERT_EQ(UlkaWork_Init(&list), ULKA_STAT_OK);
        g_list = &list;
        g_calls.clear();
        g_a = {{}, "a", RunA, nullptr};
        g_b = {{}, "b", RunB, nullptr};
        g_c = {{}, "c", RunC, nullptr};
    }
    void TearDown() override { UlkaWork_DeInit(&list); }
    T_WorkList list{};
};

}  // namespace

TEST_F(WorkList, DuplicateNameOrRoutineIsRefused) {
    T_WorkNode first = {{}, "channelTask", RunA, nullptr};
    // Shares only the name with first, and sameFunc shares only the routine, so each refusal has a
    // single possible cause.
    T_WorkNode sameName = {{}, "channelTask", RunB, nullptr};
    T_WorkNode sameFunc = {{}, "other", RunA, nullptr};
    ASSERT_EQ(UlkaWork_AddNode(&list, &first), ULKA_STAT_OK);
    EXPECT_EQ(CountLog("ulka work add new node success:1"), 1);
    EXPECT_EQ(UlkaWork_AddNode(&list, &sameName), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("ulka work reg new node duplicate name:channelTask"), 1);
    EXPECT_EQ(UlkaWork_AddNode(&list, &sameFunc), ULKA_STAT_ERR);
    EXPECT_EQ(CountLog("ulka work reg new node duplicate func:other"), 1);
    // Both refusals log this line on top of their specific one, hence 2.
    EXPECT_EQ(CountLog("ulka work add new node error:255"), 2);
    EXPECT_EQ(list.count, 1);
}

TEST_F(WorkList, NodeWithoutNameOrRoutineIsRefused) {
    T_WorkNode noFunc = {{}, "x", nullptr, nullptr};
    T_WorkNode noName = {{}, nullptr, RunA, nullptr};
    EXPECT_EQ(UlkaWork_AddNode(&list, &noFunc), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaWork_AddNode(&list, &noName), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaWork_AddNode(nullptr, &g_a), ULKA_STAT_ERR_PARAM);
    // One line each for the missing routine and the missing name; the null list is caught
    // separately and logs its own message.
    EXPECT_EQ(CountLog("ulka work new node info is NULL"), 2);
    EXPECT_EQ(CountLog("ulka add node param is NULL"), 1);
}

TEST_F(WorkList, RoutinesRunInListOrder) {
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_c), ULKA_STAT_OK);
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_a), ULKA_STAT_OK);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(UlkaWork_CallWorkList(&list), ULKA_STAT_OK);
    // c was added first and runs first: new nodes go to the end, and names play no part in the
    // order.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"c", "a"}));
}

TEST_F(WorkList, RoutineDeletingItsOwnNodeDoesNotStopThePass) {
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_a), ULKA_STAT_OK);
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_b), ULKA_STAT_OK);
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_c), ULKA_STAT_OK);
    EXPECT_EQ(UlkaWork_CallWorkList(&list), ULKA_STAT_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "b", "c"}));
    // Only b removed itself, so 3 - 1 = 2 nodes remain for the second pass.
    EXPECT_EQ(list.count, 2);
    g_calls.clear();
    EXPECT_EQ(UlkaWork_CallWorkList(&list), ULKA_STAT_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "c"}));
}

TEST_F(WorkList, RoutineDeletingTheNextNodeSkipsIt) {
    g_a.func = DeleteNext;
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_a), ULKA_STAT_OK);
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_b), ULKA_STAT_OK);
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_c), ULKA_STAT_OK);
    EXPECT_EQ(UlkaWork_CallWorkList(&list), ULKA_STAT_OK);
    // b was still listed when the pass began, so a successor remembered before calling a's routine
    // would have led to a deleted node.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "c"}));
}

TEST_F(WorkList, NodeWhoseRoutineWasClearedStopsThePass) {
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_a), ULKA_STAT_OK);
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_c), ULKA_STAT_OK);
    // Cleared only after adding, since a node without a routine would be refused. The pass then
    // ends at a, and c behind it is not reached.
    g_a.func = nullptr;
    EXPECT_EQ(UlkaWork_CallWorkList(&list), ULKA_STAT_ERR);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(CountLog("ulka call worklist param is NULL"), 1);
}

TEST_F(WorkList, DeletingTwiceOrAStrangerIsRefused) {
    T_WorkNode stranger = {{}, "stranger", RunC, nullptr};
    ASSERT_EQ(UlkaWork_AddNode(&list, &g_a), ULKA_STAT_OK);
    EXPECT_EQ(UlkaWork_DeleteNode(&list, &stranger), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaWork_DeleteNode(&list, &g_a), ULKA_STAT_OK);
    EXPECT_EQ(CountLog("ulka work del node success:0"), 1);
    // The node is no longer in the list, so this fails as it does for the stranger, and the count
    // stays at 0 instead of dropping below it.
    EXPECT_EQ(UlkaWork_DeleteNode(&list, &g_a), ULKA_STAT_ERR);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(UlkaWork_DeleteNode(nullptr, &g_a), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(CountLog("ulka del node param is NULL"), 1);
}

namespace {
// Shared by both root task tests and not reset between them, so a later test may rely on growth
// but not on absolute values.
std::atomic<int> g_passes{0};
void CountPass(void *) { g_passes++; }
}  // namespace

TEST(RootTask, RunsItsListUntilStopped) {
    RegisterHostTables();
    ASSERT_EQ(UlkaCore_RootTaskInit(), ULKA_STAT_OK);
    EXPECT_EQ(UlkaCore_GetRootTaskFreq(), 1000u);
    EXPECT_STREQ(UlkaCore_GetWorkInstance()->name, "root_task_list");
    // Static because the task's thread uses the node, which must outlast the test body even if an
    // assertion leaves it early.
    static T_WorkNode node = {{}, "counter", CountPass, nullptr};
    ASSERT_EQ(UlkaWork_AddNode(UlkaCore_GetWorkInstance(), &node), ULKA_STAT_OK);
    EXPECT_TRUE(WaitFor([] { return g_passes.load() >= 20; }, 5000));
    EXPECT_EQ(UlkaCore_RootTaskDeInit(), ULKA_STAT_OK);
    int after = g_passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Had the task outlived its deinit, the 20 ms sleep would have given it time to raise the
    // count.
    EXPECT_EQ(g_passes.load(), after);
    // The list outlives the task, so its nodes can still be taken out, and it starts again.
    EXPECT_EQ(UlkaCore_RootTaskInit(), ULKA_STAT_OK);
    // The node was not added again, so further passes show that the restarted task picked up the
    // old list.
    EXPECT_TRUE(WaitFor([&] { return g_passes.load() > after; }, 5000));
    EXPECT_EQ(UlkaWork_DeleteNode(UlkaCore_GetWorkInstance(), &node), ULKA_STAT_OK);
    EXPECT_EQ(UlkaCore_RootTaskDeInit(), ULKA_STAT_OK);
}

TEST(RootTask, NodesAddedWhileRunningAreSafe) {
    RegisterHostTables();
    ASSERT_EQ(UlkaCore_RootTaskInit(), ULKA_STAT_OK);
    static T_WorkNode nodes[4];
    static const char *names[4] = {"n0", "n1", "n2", "n3"};
    // Four separate lambdas with the same body give four different function pointers; one shared
    // routine would be refused as a duplicate.
    static T_WorkFunc funcs[4] = {[](void *) { g_passes++; }, [](void *) { g_passes++; }, [](void *) { g_passes++; },
                                  [](void *) { g_passes++; }};
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 4; ++i) {
            // Overwrites the whole node, which is allowed only because the previous round took it
            // out of the list.
            nodes[i] = {{}, names[i], funcs[i], nullptr};
            ASSERT_EQ(UlkaWork_AddNode(UlkaCore_GetWorkInstance(), &nodes[i]), ULKA_STAT_OK);
        }
        // Gives the running task a chance to walk the list between the adds and the deletes, so
        // that changes and passes overlap over the 50 rounds.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(UlkaWork_DeleteNode(UlkaCore_GetWorkInstance(), &nodes[i]), ULKA_STAT_OK);
        }
    }
    EXPECT_EQ(UlkaCore_RootTaskDeInit(), ULKA_STAT_OK);
}
