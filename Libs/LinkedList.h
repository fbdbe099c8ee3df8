// The doubly linked list of the system. The list never owns its items: removing a node frees
// the node only. `last` is set only while the list holds two or more items; with one item the
// first node is also the logical last one. Walks go through LinkedList_Items, a typed view whose
// iterator reads `next` before it yields the item, so the body may remove the node it stands
// on. The mark-and-sweep walks (timers, hooks, tasks, apps) that must also visit what a
// callback appends walk `first`/`next` by hand and say why.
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

// for (Item* item : LinkedList_Items<Item>(list)) { ... }
// The iterator holds the next node before the body runs: removing the current node (or any
// node before it) is safe; removing the next one is not, and an item appended while the last
// one is visited is not reached.
template <typename T>
class LinkedListItems {
 public:
  class Iterator {
   public:
    explicit Iterator(LinkedListNode* node) : node_(node), next_(node ? node->next : nullptr) {}
    T* operator*() const { return static_cast<T*>(node_->item); }
    Iterator& operator++() {
      node_ = next_;
      next_ = node_ ? node_->next : nullptr;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    LinkedListNode* node_;
    LinkedListNode* next_;
  };
  explicit LinkedListItems(const LinkedList& list) : first_(list.first) {}
  Iterator begin() const { return Iterator(first_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  LinkedListNode* first_;
};
template <typename T>
LinkedListItems<T> LinkedList_Items(const LinkedList& list) {
  return LinkedListItems<T>(list);
}
