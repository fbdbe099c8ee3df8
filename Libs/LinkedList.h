// The doubly linked list of the system. The list never owns its items: removing a node frees
// the node only. `last` is set only while the list holds two or more items; with one item the
// first node is also the logical last one. Modules walk `first`/`next` directly; a walk that may
// remove the node it stands on reads `next` before acting on the node.
#pragma once

#include <cstdint>

struct LinkedListNode {
  void* item;
  LinkedListNode* previous;
  LinkedListNode* next;
};

struct LinkedList {
  LinkedListNode* first;
  LinkedListNode* last;
  int32_t count;
  uint8_t changed;  // set by every insertion and removal, cleared only by the list's users
};

// Results: 0 success; -1 no memory for a node (the list is unchanged).
int LinkedList_Initialize(LinkedList* list);
LinkedListNode* LinkedList_Create(void* item);
int LinkedList_AddFirst(LinkedList* list, void* item);
int LinkedList_AddLast(LinkedList* list, void* item);
int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item);
// -2 when index > count.
int LinkedList_Add(LinkedList* list, void* item, int32_t index);
// Index of the first node holding exactly that pointer, or -1.
int32_t LinkedList_IndexOf(const LinkedList* list, const void* item);
void* LinkedList_Get(const LinkedList* list, int32_t index);
void* LinkedList_GetFirst(const LinkedList* list);
void* LinkedList_GetLast(const LinkedList* list);
LinkedListNode* LinkedList_GetFirstNode(const LinkedList* list);
LinkedListNode* LinkedList_GetLastNode(const LinkedList* list);
// The removed item, or nullptr when absent / out of range / empty.
void* LinkedList_Remove(LinkedList* list, const void* item);
void* LinkedList_RemoveAt(LinkedList* list, int32_t index);
void* LinkedList_RemoveFirst(LinkedList* list);
void* LinkedList_RemoveLast(LinkedList* list);
// Unlinks and frees one node of the list; returns its item.
void* LinkedList_RemoveNode(LinkedList* list, LinkedListNode* node);
// Moves the item's node to the front or the back. 0 moved; 1 the item is not in the list.
// The node is relinked, never freed and re-created, so the move cannot lose the item.
int LinkedList_MoveToStart(LinkedList* list, const void* item);
int LinkedList_MoveToEnd(LinkedList* list, const void* item);
int LinkedList_Clear(LinkedList* list);
LinkedList* LinkedList_Dispose(LinkedList* list);
