#include "transport/authorise_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lw::transport {
namespace {

TEST(AuthoriseRequestTest, TextsFitTheirFieldsOrAreRefusedUnchanged) {
  struct Case {
    bool (QornLibAuthoriseRequest::*set)(const char*);
    const char* (QornLibAuthoriseRequest::*get)() const;
    size_t room;  // characters a field holds
  } cases[] = {
      {&QornLibAuthoriseRequest::SetUserName, &QornLibAuthoriseRequest::GetUserName, 131},
      {&QornLibAuthoriseRequest::SetPassword, &QornLibAuthoriseRequest::GetPassword, 344},
      {&QornLibAuthoriseRequest::SetLoginField20, &QornLibAuthoriseRequest::GetLoginField20, 131},
  };
  for (const Case& c : cases) {
    QornLibAuthoriseRequest a;
    EXPECT_STREQ((a.*c.get)(), "");
    const std::string full(c.room, 'x');
    EXPECT_TRUE((a.*c.set)(full.c_str()));
    EXPECT_EQ((a.*c.get)(), full);
    const std::string over(c.room + 1, 'y');
    EXPECT_FALSE((a.*c.set)(over.c_str())) << "cut would send another text";
    EXPECT_EQ((a.*c.get)(), full);
    EXPECT_TRUE((a.*c.set)("short"));
    EXPECT_STREQ((a.*c.get)(), "short");
    EXPECT_TRUE((a.*c.set)(nullptr));
    EXPECT_STREQ((a.*c.get)(), "");
  }
}

TEST(AuthoriseRequestTest, ValueCountsOnlyByItsFirstFourWords) {
  QornLibAuthoriseRequest a;
  EXPECT_EQ(a.GetAuthoriseValue(), nullptr);
  u8 v[32] = {};
  for (int i = 16; i < 32; ++i) v[i] = 0xEE;
  a.SetAuthoriseValue(v);
  EXPECT_EQ(a.GetAuthoriseValue(), nullptr) << "last four words alone are no value";
  v[15] = 1;
  a.SetAuthoriseValue(v);
  ASSERT_NE(a.GetAuthoriseValue(), nullptr);
  EXPECT_EQ(0, std::memcmp(a.GetAuthoriseValue(), v, 32));
  a.SetAuthoriseValue(nullptr);
  EXPECT_NE(a.GetAuthoriseValue(), nullptr) << "null changes nothing";
}

TEST(AuthoriseRequestTest, LoginField1IsAnOwnCopyAndNullRemovesIt) {
  QornLibAuthoriseRequest a;
  EXPECT_EQ(a.GetLoginField1(), nullptr);
  std::string text = "group=1";
  a.SetLoginField1(text.c_str());
  text[0] = 'X';
  EXPECT_STREQ(a.GetLoginField1(), "group=1");
  QornLibAuthoriseRequest b(a);
  EXPECT_NE(b.GetLoginField1(), a.GetLoginField1());
  a.SetLoginField1(nullptr);
  EXPECT_EQ(a.GetLoginField1(), nullptr);
  EXPECT_STREQ(b.GetLoginField1(), "group=1");
}

// Copies and assignments of borrowed and owned keys, destroyed in either order: ASan reports any
// free of borrowed bytes, double free or use after free.
TEST(AuthoriseRequestTest, BorrowedKeysAreNeverFreedAndCopiesOwnTheirs) {
  for (int order = 0; order < 2; ++order) {
    std::vector<u8> key = {1, 2, 3, 4, 5};
    auto a = std::make_unique<QornLibAuthoriseRequest>();
    a->SetScrambleKey(7, key.data(), 5, 0);
    EXPECT_EQ(a->GetScrambleKey(), key.data());
    EXPECT_FALSE(a->OwnsScrambleKey());

    auto copy = std::make_unique<QornLibAuthoriseRequest>(*a);
    EXPECT_TRUE(copy->OwnsScrambleKey());
    EXPECT_NE(copy->GetScrambleKey(), key.data());
    EXPECT_EQ(copy->GetScrambleKeyKind(), 7u);
    ASSERT_EQ(copy->GetScrambleKeyLength(), 5);
    EXPECT_EQ(0, std::memcmp(copy->GetScrambleKey(), key.data(), 5));

    auto assigned = std::make_unique<QornLibAuthoriseRequest>();
    assigned->SetScrambleKey(1, key.data(), 3, 1);  // an owned key, released by the assignment
    assigned->SetPassword("secret");
    *assigned = *a;
    *assigned = *assigned;
    EXPECT_TRUE(assigned->OwnsScrambleKey());
    EXPECT_STREQ(assigned->GetPassword(), "");

    a->SetScrambleKey(2, key.data(), 5, 1);  // borrowed -> owned: the caller's bytes stay
    EXPECT_TRUE(a->OwnsScrambleKey());
    a->SetScrambleKey(3, key.data(), 5, 0);  // owned -> borrowed: the own copy goes
    EXPECT_FALSE(a->OwnsScrambleKey());
    a->SetScrambleKey(4, nullptr, 5, 1);
    EXPECT_EQ(a->GetScrambleKey(), nullptr);

    if (order == 0) {
      a.reset();
      copy.reset();
      assigned.reset();
    } else {
      assigned.reset();
      copy.reset();
      a.reset();
    }
    EXPECT_EQ(key, (std::vector<u8>{1, 2, 3, 4, 5})) << "the caller's key is neither cleared nor freed";
  }
}

}  // namespace
}  // namespace lw::transport
