// Named routines that the root task runs on every pass.
#ifndef ULKA_WORK_LIST_H
#define ULKA_WORK_LIST_H

#include "link/internal/list.h"
#include "link/platform_tables.h"

typedef void (*T_WorkFunc)(void *arg);

typedef struct {
    T_ListNode head;
    const char *name;
    uint16_t count;
    // Changes and passes are serialised; a routine may still delete nodes during its own pass.
    T_UlkaMutexHandle lock;
    T_ListNode *passNext;  // the node the running pass calls next
} T_WorkList;

// Linked in place, not copied: it must stay valid while listed. Name and routine are unique.
typedef struct {
    T_ListNode node;
    const char *name;
    T_WorkFunc func;
    void *arg;
} T_WorkNode;

E_UlkaStat UlkaWork_Init(T_WorkList *workList);
E_UlkaStat UlkaWork_AddNode(T_WorkList *workList, T_WorkNode *node);
// Refuses a node that is not in the list, so a node cannot be taken out twice.
E_UlkaStat UlkaWork_DeleteNode(T_WorkList *workList, T_WorkNode *node);
E_UlkaStat UlkaWork_CallWorkList(T_WorkList *workList);
E_UlkaStat UlkaWork_DeInit(T_WorkList *workList);

#endif  // ULKA_WORK_LIST_H
