// First-in first-out queue of untyped items. The queue does not own its items; `tail` is
// meaningful only while `head` is set.
#pragma once

#include <cstdint>

struct QueueNode {
  void* item;
  QueueNode* next;
};

struct Queue {
  QueueNode* head;
  QueueNode* tail;
  int32_t count;
};

void Queue_Init(Queue* q);
// The new node, or nullptr when no memory (the queue is unchanged).
QueueNode* Queue_Enqueue(Queue* q, void* item);
// The head item, or nullptr when the queue is empty.
void* Queue_Pop(Queue* q);
void* Queue_Peek(const Queue* q);
// Frees every node, null items included; the items stay with their owner.
Queue* Queue_Clear(Queue* q);
// Nothing to release: the owner pops and releases every item first.
void Queue_Dispose(Queue* q);
