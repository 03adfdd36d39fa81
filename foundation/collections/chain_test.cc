/*
 * Links three stack nodes and checks that the first stays head and that lookup gives the node or
 * null.
 */
#include <gtest/gtest.h>

#include "foundation/collections/chain.h"

using namespace lw::foundation;

namespace {

struct Node {
  Node* next = nullptr;
  int key = 0;
};

TEST(ChainTest, AppendAndFind) {
  Node a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3};
  Node* head = nullptr;
  ChainAppend(&head, &a);
  ChainAppend(&head, &b);
  ChainAppend(&head, &c);
  EXPECT_EQ(head, &a);
  EXPECT_EQ(ChainFind(head, 3), &c);
  EXPECT_EQ(ChainFind(head, 4), nullptr);
  // The cast lets the compiler deduce the node type, which a bare nullptr cannot supply.
  EXPECT_EQ(ChainFind(static_cast<Node*>(nullptr), 1), nullptr);
}

}  // namespace
