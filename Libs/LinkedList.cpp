// Internally the list is an ordinary doubly linked chain with a real tail; the public `last`
// field is derived from it after every change, so the one-item special case lives in one place.
#include "Libs/LinkedList.h"

#include "Libs/WAllocator.h"

static LinkedListNode* _LinkedList_Tail(const LinkedList* list) {
  return list->last ? list->last : list->first;
}

static void _LinkedList_Link(LinkedList* list, LinkedListNode* node, LinkedListNode* before) {
  LinkedListNode* tail = _LinkedList_Tail(list);
  if (!before) {  // append
    node->previous = tail;
    node->next = nullptr;
    if (tail) tail->next = node;
    else list->first = node;
    tail = node;
  } else {
    node->next = before;
    node->previous = before->previous;
    if (before->previous) before->previous->next = node;
    else list->first = node;
    before->previous = node;
  }
  list->count++;
  list->last = list->count >= 2 ? tail : nullptr;
  list->changed = 1;
}

static void _LinkedList_Unlink(LinkedList* list, LinkedListNode* node) {
  LinkedListNode* tail = _LinkedList_Tail(list);
  if (node == tail) tail = node->previous;
  if (node->previous) node->previous->next = node->next;
  else list->first = node->next;
  if (node->next) node->next->previous = node->previous;
  node->previous = node->next = nullptr;
  list->count--;
  list->last = list->count >= 2 ? tail : nullptr;
  list->changed = 1;
}

int LinkedList_Initialize(LinkedList* list) {
  list->first = list->last = nullptr;
  list->count = 0;
  list->changed = 0;
  return 0;
}

LinkedListNode* LinkedList_Create(void* item) {
  auto* node = (LinkedListNode*)WAllocator_Alloc(sizeof(LinkedListNode));
  if (!node) return nullptr;
  node->item = item;
  node->previous = node->next = nullptr;
  return node;
}

int LinkedList_AddFirst(LinkedList* list, void* item) {
  LinkedListNode* node = LinkedList_Create(item);
  if (!node) return -1;
  _LinkedList_Link(list, node, list->first);
  return 0;
}

int LinkedList_AddLast(LinkedList* list, void* item) {
  LinkedListNode* node = LinkedList_Create(item);
  if (!node) return -1;
  _LinkedList_Link(list, node, nullptr);
  return 0;
}

int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item) {
  LinkedListNode* n = LinkedList_Create(item);
  if (!n) return -1;
  _LinkedList_Link(list, n, node);
  return 0;
}

static LinkedListNode* _LinkedList_NodeAt(const LinkedList* list, int32_t index) {
  if (index < 0 || index >= list->count) return nullptr;
  LinkedListNode* node = list->first;
  while (index-- > 0 && node) node = node->next;
  return node;
}

static LinkedListNode* _LinkedList_Find(const LinkedList* list, const void* item, int32_t* index) {
  int32_t i = 0;
  for (LinkedListNode* node = list->first; node; node = node->next, i++) {
    if (node->item == item) {
      if (index) *index = i;
      return node;
    }
  }
  if (index) *index = -1;
  return nullptr;
}

int LinkedList_Add(LinkedList* list, void* item, int32_t index) {
  if (index < 0 || index > list->count) return -2;
  if (index == list->count) return LinkedList_AddLast(list, item);
  return LinkedList_InsertBefore(list, _LinkedList_NodeAt(list, index), item);
}

int32_t LinkedList_IndexOf(const LinkedList* list, const void* item) {
  int32_t index;
  _LinkedList_Find(list, item, &index);
  return index;
}

void* LinkedList_Get(const LinkedList* list, int32_t index) {
  LinkedListNode* node = _LinkedList_NodeAt(list, index);
  return node ? node->item : nullptr;
}

void* LinkedList_GetFirst(const LinkedList* list) { return list->first ? list->first->item : nullptr; }

void* LinkedList_GetLast(const LinkedList* list) {
  LinkedListNode* tail = _LinkedList_Tail(list);
  return tail ? tail->item : nullptr;
}

LinkedListNode* LinkedList_GetFirstNode(const LinkedList* list) { return list->first; }
LinkedListNode* LinkedList_GetLastNode(const LinkedList* list) { return _LinkedList_Tail(list); }

void* LinkedList_RemoveNode(LinkedList* list, LinkedListNode* node) {
  if (!node) return nullptr;
  void* item = node->item;
  _LinkedList_Unlink(list, node);
  WAllocator_Free(node);
  return item;
}

void* LinkedList_Remove(LinkedList* list, const void* item) {
  return LinkedList_RemoveNode(list, _LinkedList_Find(list, item, nullptr));
}

void* LinkedList_RemoveAt(LinkedList* list, int32_t index) {
  return LinkedList_RemoveNode(list, _LinkedList_NodeAt(list, index));
}

void* LinkedList_RemoveFirst(LinkedList* list) { return LinkedList_RemoveNode(list, list->first); }
void* LinkedList_RemoveLast(LinkedList* list) { return LinkedList_RemoveNode(list, _LinkedList_Tail(list)); }

int LinkedList_MoveToStart(LinkedList* list, const void* item) {
  LinkedListNode* node = _LinkedList_Find(list, item, nullptr);
  if (!node) return 1;
  _LinkedList_Unlink(list, node);
  _LinkedList_Link(list, node, list->first);
  return 0;
}

int LinkedList_MoveToEnd(LinkedList* list, const void* item) {
  LinkedListNode* node = _LinkedList_Find(list, item, nullptr);
  if (!node) return 1;
  _LinkedList_Unlink(list, node);
  _LinkedList_Link(list, node, nullptr);
  return 0;
}

int LinkedList_Clear(LinkedList* list) {
  while (list->count > 0 && list->first) LinkedList_RemoveFirst(list);
  return 0;
}

LinkedList* LinkedList_Dispose(LinkedList* list) {
  LinkedList_Clear(list);
  LinkedList_Initialize(list);
  return list;
}
