#include <gtest/gtest.h>

#include <vector>

#include "Libs/LinkedList.h"
#include "Libs/Queue.h"

namespace {

std::vector<int*> Items(const LinkedList& list) {
  std::vector<int*> out;
  for (LinkedListNode* n = list.first; n; n = n->next) out.push_back((int*)n->item);
  return out;
}

// Walks both directions and checks the invariants of first/last/count.
void ExpectConsistent(const LinkedList& list) {
  int32_t forward = 0;
  LinkedListNode* tail = nullptr;
  for (LinkedListNode* n = list.first; n; n = n->next) {
    if (n->next) {
      EXPECT_EQ(n->next->previous, n);
    }
    tail = n;
    forward++;
  }
  EXPECT_EQ(forward, list.count);
  EXPECT_EQ(list.first == nullptr, list.count == 0);
  if (list.count >= 2) {
    EXPECT_EQ(list.last, tail);
  } else {
    EXPECT_EQ(list.last, nullptr);
  }
  if (list.first) {
    EXPECT_EQ(list.first->previous, nullptr);
  }
}

class LinkedListTest : public testing::Test {
 protected:
  void SetUp() override { LinkedList_Initialize(&list); }
  void TearDown() override { LinkedList_Dispose(&list); }
  LinkedList list;
  int a = 1, b = 2, c = 3, d = 4;
};

TEST_F(LinkedListTest, LastIsSetOnlyFromTheSecondItemOn) {
  ASSERT_EQ(LinkedList_AddLast(&list, &a), 0);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(LinkedList_GetLast(&list), &a);
  ASSERT_EQ(LinkedList_AddLast(&list, &b), 0);
  ASSERT_NE(list.last, nullptr);
  EXPECT_EQ(list.last->item, &b);
  EXPECT_EQ(LinkedList_RemoveLast(&list), &b);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(LinkedList_GetLast(&list), &a);
  ExpectConsistent(list);
}

TEST_F(LinkedListTest, AddFirstOnOneItemMakesThatItemLast) {
  LinkedList_AddLast(&list, &a);
  LinkedList_AddFirst(&list, &b);
  EXPECT_EQ(Items(list), (std::vector<int*>{&b, &a}));
  ASSERT_NE(list.last, nullptr);
  EXPECT_EQ(list.last->item, &a);
  ExpectConsistent(list);
}

TEST_F(LinkedListTest, InsertBeforeFirstOfThreeKeepsLastOnTheThird) {
  LinkedList_AddLast(&list, &a);
  LinkedList_AddLast(&list, &b);
  LinkedList_AddLast(&list, &c);
  LinkedList_InsertBefore(&list, list.first, &d);
  EXPECT_EQ(Items(list), (std::vector<int*>{&d, &a, &b, &c}));
  EXPECT_EQ(list.last->item, &c);
  ExpectConsistent(list);
}

TEST_F(LinkedListTest, AddByIndexAndRemoveAtEveryPosition) {
  EXPECT_EQ(LinkedList_Add(&list, &a, 1), -2);
  EXPECT_EQ(LinkedList_Add(&list, &b, 0), 0);
  EXPECT_EQ(LinkedList_Add(&list, &d, 1), 0);
  EXPECT_EQ(LinkedList_Add(&list, &c, 1), 0);
  EXPECT_EQ(LinkedList_Add(&list, &a, 0), 0);
  EXPECT_EQ(Items(list), (std::vector<int*>{&a, &b, &c, &d}));
  EXPECT_EQ(LinkedList_IndexOf(&list, &c), 2);
  EXPECT_EQ(LinkedList_Get(&list, 3), &d);
  EXPECT_EQ(LinkedList_Get(&list, 4), nullptr);
  EXPECT_EQ(LinkedList_RemoveAt(&list, 4), nullptr);
  EXPECT_EQ(LinkedList_RemoveAt(&list, 1), &b);
  EXPECT_EQ(LinkedList_RemoveAt(&list, 2), &d);
  EXPECT_EQ(LinkedList_RemoveAt(&list, 0), &a);
  EXPECT_EQ(Items(list), (std::vector<int*>{&c}));
  ExpectConsistent(list);
  EXPECT_EQ(LinkedList_Remove(&list, &a), nullptr);
  EXPECT_TRUE(list.changed);
}

TEST_F(LinkedListTest, MovesRelinkTheNodeAndKeepEveryItem) {
  LinkedList_AddLast(&list, &a);
  LinkedList_AddLast(&list, &b);
  LinkedList_AddLast(&list, &c);
  LinkedListNode* nodeOfA = list.first;
  EXPECT_EQ(LinkedList_MoveToEnd(&list, &a), 0);
  EXPECT_EQ(Items(list), (std::vector<int*>{&b, &c, &a}));
  EXPECT_EQ(list.last, nodeOfA);  // the same node, not a new one
  EXPECT_EQ(LinkedList_MoveToStart(&list, &a), 0);
  EXPECT_EQ(Items(list), (std::vector<int*>{&a, &b, &c}));
  EXPECT_EQ(list.first, nodeOfA);
  ExpectConsistent(list);
  list.changed = 0;
  EXPECT_EQ(LinkedList_MoveToEnd(&list, &d), 1);
  EXPECT_EQ(list.changed, 0);
  EXPECT_EQ(Items(list), (std::vector<int*>{&a, &b, &c}));
}

TEST_F(LinkedListTest, MoveOnOneAndTwoItemLists) {
  LinkedList_AddLast(&list, &a);
  EXPECT_EQ(LinkedList_MoveToEnd(&list, &a), 0);
  ExpectConsistent(list);
  LinkedList_AddLast(&list, &b);
  EXPECT_EQ(LinkedList_MoveToEnd(&list, &a), 0);
  EXPECT_EQ(Items(list), (std::vector<int*>{&b, &a}));
  ExpectConsistent(list);
  EXPECT_EQ(LinkedList_MoveToStart(&list, &a), 0);
  EXPECT_EQ(Items(list), (std::vector<int*>{&a, &b}));
  ExpectConsistent(list);
}

TEST_F(LinkedListTest, ClearAndDisposeLeaveAReusableEmptyList) {
  for (int* p : {&a, &b, &c}) LinkedList_AddLast(&list, p);
  EXPECT_EQ(LinkedList_Clear(&list), 0);
  ExpectConsistent(list);
  EXPECT_EQ(LinkedList_GetFirst(&list), nullptr);
  EXPECT_EQ(LinkedList_RemoveFirst(&list), nullptr);
  LinkedList_AddLast(&list, &d);
  EXPECT_EQ(LinkedList_Dispose(&list), &list);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.changed, 0);
}

TEST_F(LinkedListTest, TheItemViewSurvivesRemovingTheItemItStandsOn) {
  for (int* item : {&a, &b, &c, &d}) LinkedList_AddLast(&list, item);
  std::vector<int*> seen;
  for (int* item : LinkedList_Items<int>(list)) {
    seen.push_back(item);
    if (*item % 2 == 0) LinkedList_Remove(&list, item);  // frees the node under the iterator
  }
  EXPECT_EQ(seen, (std::vector<int*>{&a, &b, &c, &d}));
  EXPECT_EQ(Items(list), (std::vector<int*>{&a, &c}));
  ExpectConsistent(list);
  int visits = 0;
  LinkedList empty;
  LinkedList_Initialize(&empty);
  for (int* item : LinkedList_Items<int>(empty)) visits += *item;
  EXPECT_EQ(visits, 0);
}

TEST(QueueTest, FifoOrderAndEmptyQueue) {
  Queue q;
  Queue_Init(&q);
  int a = 1, b = 2;
  EXPECT_EQ(Queue_Pop(&q), nullptr);
  EXPECT_EQ(q.count, 0);
  ASSERT_NE(Queue_Enqueue(&q, &a), nullptr);
  ASSERT_NE(Queue_Enqueue(&q, &b), nullptr);
  EXPECT_EQ(Queue_Peek(&q), &a);
  EXPECT_EQ(Queue_Pop(&q), &a);
  EXPECT_EQ(Queue_Pop(&q), &b);
  EXPECT_EQ(Queue_Pop(&q), nullptr);
  EXPECT_EQ(q.count, 0);
  // After running empty, the next item starts a new head.
  ASSERT_NE(Queue_Enqueue(&q, &b), nullptr);
  EXPECT_EQ(q.head, q.tail);
  EXPECT_EQ(Queue_Pop(&q), &b);
}

TEST(QueueTest, ClearFreesNodesBehindANullItem) {
  Queue q;
  Queue_Init(&q);
  int a = 1;
  Queue_Enqueue(&q, nullptr);
  Queue_Enqueue(&q, &a);
  Queue_Enqueue(&q, nullptr);
  EXPECT_EQ(Queue_Clear(&q), &q);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.count, 0);  // under the sanitizer build, a stranded node is a reported leak
}

}  // namespace
