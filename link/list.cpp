/*
 * Keeps a circular list whose head is a node too, so adding and removing need no null checks; a
 * removed node keeps its old links.
 */
#include "link/internal/list.h"

void UlkaList_Init(T_ListNode *head) {
    head->next = head;
    head->prev = head;
}

void UlkaList_AddTail(T_ListNode *node, T_ListNode *head) {
    T_ListNode *last = head->prev;
    node->next = head;
    node->prev = last;
    last->next = node;
    head->prev = node;
}

void UlkaList_Del(T_ListNode *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

bool UlkaList_IsEmpty(const T_ListNode *head) { return head->next == head; }
