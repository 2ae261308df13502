// Intrusive circular doubly linked list: the links sit at the start of every listed record.
#ifndef ULKA_LIST_H
#define ULKA_LIST_H

typedef struct _ListNode {
    struct _ListNode *next;
    struct _ListNode *prev;
} T_ListNode;

// An empty list's head points to itself both ways.
void UlkaList_Init(T_ListNode *head);
void UlkaList_AddTail(T_ListNode *node, T_ListNode *head);
// Unlinks the node from its neighbours; the node's own links are left as they were.
void UlkaList_Del(T_ListNode *node);
bool UlkaList_IsEmpty(const T_ListNode *head);

#endif  // ULKA_LIST_H
