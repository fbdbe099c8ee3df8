#include "Libs/Queue.h"

#include "Libs/WAllocator.h"

void Queue_Init(Queue* q) {
  q->head = q->tail = nullptr;
  q->count = 0;
}

QueueNode* Queue_Enqueue(Queue* q, void* item) {
  auto* node = (QueueNode*)WAllocator_Alloc(sizeof(QueueNode));
  if (!node) return nullptr;
  node->item = item;
  node->next = nullptr;
  if (q->head) q->tail->next = node;
  else q->head = node;
  q->tail = node;
  q->count++;
  return node;
}

void* Queue_Pop(Queue* q) {
  QueueNode* node = q->head;
  if (!node) return nullptr;
  q->head = node->next;
  if (!q->head) q->tail = nullptr;
  q->count--;
  void* item = node->item;
  WAllocator_Free(node);
  return item;
}

void* Queue_Peek(const Queue* q) { return q->head ? q->head->item : nullptr; }

Queue* Queue_Clear(Queue* q) {
  // Walks the nodes rather than popping until an item is null, so a null item cannot
  // strand the nodes behind it.
  while (q->head) Queue_Pop(q);
  Queue_Init(q);
  return q;
}

void Queue_Dispose(Queue* q) { (void)q; }
