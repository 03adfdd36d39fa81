#include "transport/client_binding.h"

#include <gtest/gtest.h>

#include <memory>

namespace lw::transport {
namespace {

using records::QornLibClient;

exchange::QueryExchangeBillboard* Fake(uintptr_t n) { return reinterpret_cast<exchange::QueryExchangeBillboard*>(n); }

struct OtherAttachment : records::ClientAttachment {
  explicit OtherAttachment(bool* gone) : gone(gone) {}
  ~OtherAttachment() override { *gone = true; }
  bool* gone;
};

TEST(ClientBindingTest, BindsRebindsAndGoesWithResetMembers) {
  QornLibClient c;
  EXPECT_EQ(BillboardOf(c), nullptr);
  BindBillboard(c, nullptr);
  EXPECT_EQ(c.GetAttachment(), nullptr) << "unbinding nothing makes no binding";
  BindBillboard(c, Fake(0x1000));
  EXPECT_EQ(BillboardOf(c), Fake(0x1000));
  BindBillboard(c, Fake(0x2000));
  EXPECT_EQ(BillboardOf(c), Fake(0x2000));
  c.Clear();
  EXPECT_EQ(BillboardOf(c), Fake(0x2000)) << "Clear keeps the binding";
  BindBillboard(c, nullptr);
  EXPECT_EQ(BillboardOf(c), nullptr);
  BindBillboard(c, Fake(0x3000));
  c.ResetMembers();
  EXPECT_EQ(c.GetAttachment(), nullptr);
  EXPECT_EQ(BillboardOf(c), nullptr);
}

TEST(ClientBindingTest, AnotherLayersAttachmentIsReplacedNotMisread) {
  bool gone = false;
  QornLibClient c;
  c.SetAttachment(std::make_unique<OtherAttachment>(&gone));
  EXPECT_EQ(BillboardOf(c), nullptr);
  BindBillboard(c, Fake(0x1000));
  EXPECT_TRUE(gone);
  EXPECT_EQ(BillboardOf(c), Fake(0x1000));
}

}  // namespace
}  // namespace lw::transport
