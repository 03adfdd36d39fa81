/*
 * Drives the hook lookup through the real slot table in three states: empty, holding a function of
 * this program, and holding an address outside any module.
 */
#include "foundation/shared/flow_error_hook.h"

#include <gtest/gtest.h>

#include "foundation/shared/jovp_index.h"

using namespace lw::foundation;

namespace {

// Global because the hook is a plain function pointer and cannot carry state.
i32 g_seen[4];
void Record(i32 a, i32 b, i32 c, i32 d) {
  g_seen[0] = a;
  g_seen[1] = b;
  g_seen[2] = c;
  g_seen[3] = d;
}

TEST(FlowErrorHookTest, ForwardsToTheSlotOnlyWhenItNamesCode) {
  EXPECT_FALSE(ForwardFlowError(1, 2, 3));  // empty slot: the caller's routine runs
  JovpIndex::SetSlot(JovpIndex::kSlotFlowErrorHook, reinterpret_cast<uintptr_t>(&Record));
  EXPECT_TRUE(ForwardFlowError(11, -5, 2));
  EXPECT_EQ(11, g_seen[0]);
  EXPECT_EQ(-5, g_seen[1]);
  EXPECT_EQ(2, g_seen[2]);
  EXPECT_EQ(0, g_seen[3]);
  JovpIndex::SetSlot(JovpIndex::kSlotFlowErrorHook, 0x1000);  // no module there
  EXPECT_EQ(nullptr, InstalledFlowErrorHook());
  EXPECT_FALSE(ForwardFlowError(1, 2, 3));
  // The table outlives this test, so the slot is emptied again for later users in the process.
  JovpIndex::SetSlot(JovpIndex::kSlotFlowErrorHook, 0);
}

}  // namespace
