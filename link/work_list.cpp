/*
 * Keeps a linked list of named work routines and runs them in list order on the calling thread.
 * UlkaWork_Init has to come first, since it creates the mutex that adding, deleting and running
 * take. UlkaWork_CallWorkList holds that mutex for the whole pass, so other threads wait to change
 * the list until the pass is over. Routines of the pass may change it meanwhile: passNext, which
 * the pass, the adding and the deleting share, says where the walk goes next.
 */
#include "link/internal/work_list.h"

#include <cstring>

#include "link/logger.h"

static const char *const kModule = "util";

// The list whose pass runs on this thread: its lock is already held here, so a routine that
// changes its own list must not lock again.
static thread_local const T_WorkList *t_passList = nullptr;

// The cast holds only while the link is the first member of T_WorkNode.
static T_WorkNode *NodeOf(T_ListNode *link) { return reinterpret_cast<T_WorkNode *>(link); }

// True when the list may be touched, either because the mutex was taken now or because this
// thread's pass has it. Unlock makes the same test, so t_passList must then be what it was here.
static bool Lock(T_WorkList *workList) {
    return t_passList == workList || UlkaOsal_MutexLock(workList->lock) == ULKA_STAT_OK;
}

static void Unlock(T_WorkList *workList) {
    if (t_passList != workList) {
        UlkaOsal_MutexUnlock(workList->lock);
    }
}

// Name and func must each be unique in the list. The caller holds the lock and has checked that
// the new node's name is not null, as strcmp needs.
static E_UlkaStat CheckDuplicate(const T_WorkList *workList, const T_WorkNode *node) {
    if (workList == nullptr) {
        ULKA_LOG_INFO(kModule, "ulka check duplicate param is NULL");
        return ULKA_STAT_ERR_PARAM;
    }
    if (workList->count == 0) {
        return ULKA_STAT_OK;
    }
    for (const T_ListNode *p = workList->head.next; p != &workList->head; p = p->next) {
        const T_WorkNode *listed = reinterpret_cast<const T_WorkNode *>(p);
        if (std::strcmp(listed->name, node->name) == 0) {
            ULKA_LOG_WARN(kModule, "ulka work reg new node duplicate name:%s", node->name);
            return ULKA_STAT_ERR;
        }
        if (listed->func == node->func) {
            ULKA_LOG_WARN(kModule, "ulka work reg new node duplicate func:%s", node->name);
            return ULKA_STAT_ERR;
        }
    }
    return ULKA_STAT_OK;
}

static bool IsListed(const T_WorkList *workList, const T_WorkNode *node) {
    for (const T_ListNode *p = workList->head.next; p != &workList->head; p = p->next) {
        if (p == &node->node) {
            return true;
        }
    }
    return false;
}

E_UlkaStat UlkaWork_Init(T_WorkList *workList) {
    if (workList == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    UlkaList_Init(&workList->head);
    workList->count = 0;
    workList->passNext = nullptr;
    workList->lock = nullptr;
    if (UlkaOsal_MutexCreate(&workList->lock) != ULKA_STAT_OK) {
        workList->lock = nullptr;
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// The node itself is linked in, not a copy, so it must stay alive until it is deleted from the
// list.
E_UlkaStat UlkaWork_AddNode(T_WorkList *workList, T_WorkNode *node) {
    if (workList == nullptr || node == nullptr) {
        ULKA_LOG_INFO(kModule, "ulka add node param is NULL");
        return ULKA_STAT_ERR_PARAM;
    }
    if (node->func == nullptr || node->name == nullptr) {
        ULKA_LOG_INFO(kModule, "ulka work new node info is NULL");
        return ULKA_STAT_ERR_PARAM;
    }
    if (!Lock(workList)) {
        return ULKA_STAT_ERR;
    }
    E_UlkaStat stat = CheckDuplicate(workList, node);
    if (stat != ULKA_STAT_OK) {
        Unlock(workList);
        ULKA_LOG_ERROR(kModule, "ulka work add new node error:%d", static_cast<int>(stat));
        return ULKA_STAT_ERR;
    }
    UlkaList_AddTail(&node->node, &workList->head);
    // With A and B listed and B running, passNext is the head; adding C makes it C and the loop
    // goes on. Outside a pass passNext is null and nothing changes.
    if (workList->passNext == &workList->head) {
        // A node added by a routine of the running pass joins that pass, like any later node.
        workList->passNext = &node->node;
    }
    uint16_t count = ++workList->count;
    Unlock(workList);
    ULKA_LOG_INFO(kModule, "ulka work add new node success:%d", count);
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaWork_DeleteNode(T_WorkList *workList, T_WorkNode *node) {
    if (workList == nullptr || node == nullptr) {
        ULKA_LOG_INFO(kModule, "ulka del node param is NULL");
        return ULKA_STAT_ERR_PARAM;
    }
    if (!Lock(workList)) {
        return ULKA_STAT_ERR;
    }
    // Found by address first, because unlinking a node that is not in this list would damage links
    // and lower the count wrongly.
    if (!IsListed(workList, node)) {
        Unlock(workList);
        ULKA_LOG_ERROR(kModule, "ulka work del node not in list:%s", node->name ? node->name : "");
        return ULKA_STAT_ERR;
    }
    // With A running and passNext at B, deleting B moves passNext to C. Otherwise the pass would
    // step onto an unlinked node.
    if (workList->passNext == &node->node) {
        workList->passNext = node->node.next;
    }
    UlkaList_Del(&node->node);
    uint16_t count = --workList->count;
    Unlock(workList);
    ULKA_LOG_INFO(kModule, "ulka work del node success:%d", count);
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaWork_CallWorkList(T_WorkList *workList) {
    if (workList == nullptr) {
        ULKA_LOG_INFO(kModule, "ulka call worklist param is NULL");
        return ULKA_STAT_ERR_PARAM;
    }
    if (!Lock(workList)) {
        return ULKA_STAT_ERR;
    }
    const T_WorkList *outerPass = t_passList;
    T_ListNode *outerNext = workList->passNext;
    // Set only after Lock, which would otherwise skip taking the mutex.
    t_passList = workList;
    E_UlkaStat stat = ULKA_STAT_OK;
    for (T_ListNode *p = workList->head.next; p != &workList->head; p = workList->passNext) {
        // The next node is noted first, and kept up to date by deletions, so a routine may
        // take out its own node or any other.
        workList->passNext = p->next;
        T_WorkNode *node = NodeOf(p);
        if (node->func == nullptr) {
            ULKA_LOG_ERROR(kModule, "ulka call worklist param is NULL");
            stat = ULKA_STAT_ERR;
            break;
        }
        node->func(node->arg);
    }
    workList->passNext = outerNext;
    // Restored before Unlock, which would otherwise leave the mutex held. In a pass nested in one
    // of the same list it stays set, and the outer pass keeps the lock.
    t_passList = outerPass;
    Unlock(workList);
    return stat;
}

E_UlkaStat UlkaWork_DeInit(T_WorkList *workList) {
    if (workList == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    if (workList->lock != nullptr) {
        UlkaOsal_MutexDestroy(workList->lock);
    }
    // This also clears the head's links, so the list needs UlkaWork_Init before it is used again.
    std::memset(workList, 0, sizeof(*workList));
    return ULKA_STAT_OK;
}
