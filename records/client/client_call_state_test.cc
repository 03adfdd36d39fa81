// The call state: who owns the second reply and the attachment at each reset, the end-of-data value's
// bounds, and where environment and identity come from.
#include "records/client/client_call_state.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "records/client/qorn_lib_client.h"

using namespace lw::records;

namespace {

struct CountedAttachment : ClientAttachment {
  explicit CountedAttachment(int* gone) : gone_(gone) {}
  ~CountedAttachment() override { ++*gone_; }
  int* gone_;
};

// A reply whose deletion shows in *gone (its attachment goes with it).
QornLibClient* CountedReply(int* gone) {
  auto* reply = new QornLibClient();
  reply->SetAttachment(std::make_unique<CountedAttachment>(gone));
  return reply;
}

TEST(ClientCallState, ClearDeletesTheOwnedReplyAndResetLetsGoOfIt) {
  int gone = 0;
  ClientCallState call;
  QornLibClient* reply = CountedReply(&gone);
  call.AttachOwnedReply(reply);
  call.AttachOwnedReply(reply);  // the same reply again: kept, owned once
  EXPECT_EQ(gone, 0);
  call.AttachOwnedReply(CountedReply(&gone));  // a different one: the first goes
  EXPECT_EQ(gone, 1);
  call.Clear();
  EXPECT_EQ(gone, 2);
  EXPECT_EQ(call.GetOwnedReply(), nullptr);

  QornLibClient* kept = CountedReply(&gone);
  call.AttachOwnedReply(kept);
  call.SetAttachment(std::make_unique<CountedAttachment>(&gone));
  call.ResetMembers();  // the reply is now the caller's; the attachment is dropped
  EXPECT_EQ(gone, 3);
  EXPECT_EQ(call.GetOwnedReply(), nullptr);
  EXPECT_EQ(call.GetAttachment(), nullptr);
  delete kept;
  EXPECT_EQ(gone, 4);
}

TEST(ClientCallState, EndOfDataValueIsBounded) {
  u8 value[40];
  for (int i = 0; i < 40; ++i) value[i] = static_cast<u8>(i + 1);
  struct Case {
    const u8* value;
    i32 length;
    bool kept;
    i32 bytes;  // bytes of value kept, the rest zero
  };
  const Case cases[] = {
      {value, 40, true, 32}, {value, 32, true, 32}, {value, 3, true, 3},
      {value, 0, true, 0},   {nullptr, 0, true, 0}, {value, -1, false, 0}, {nullptr, 5, false, 0},
  };
  for (const Case& c : cases) {
    ClientCallState call;
    call.SetEndOfDataValue(c.value, c.length);
    SCOPED_TRACE(c.length);
    if (!c.kept) {
      EXPECT_EQ(call.GetEndOfDataValue(), nullptr);
      continue;
    }
    ASSERT_NE(call.GetEndOfDataValue(), nullptr);
    EXPECT_EQ(call.GetEndOfData(), 0u);  // the value alone does not say the data ends
    u8 want[ClientCallState::kEndOfDataValueSize] = {};
    if (c.bytes > 0) std::memcpy(want, value, static_cast<size_t>(c.bytes));
    EXPECT_EQ(std::memcmp(call.GetEndOfDataValue(), want, sizeof want), 0);
    call.ResetEndOfData();
    EXPECT_EQ(call.GetEndOfDataValue(), nullptr);
  }
}

TEST(ClientCallState, IdentityComesFromTheRequestsReplyBeforeItsRecord) {
  u8 identity[ClientCallState::kIdentitySize + 4];
  for (size_t i = 0; i < sizeof identity; ++i) identity[i] = static_cast<u8>(0x40 + i);

  QornLibClient request;
  request.StartRecord("DATS");
  request.AddLong(107, 5);
  request.AddString(110, identity, sizeof identity);  // longer than an identity: cut to 36 bytes
  ClientCallState fromRecord;
  fromRecord.InitFromRequest(&request);
  EXPECT_EQ(fromRecord.GetEnvironment(), 5u);
  EXPECT_EQ(std::memcmp(fromRecord.GetIdentity(), identity, ClientCallState::kIdentitySize), 0);

  QornLibClient reply;
  reply.StartRecord("DATS");
  reply.AddLong(107, 9);
  request.SetReply(reply.GetTxBuffer(), reply.GetTxLength());
  ClientCallState fromReply;
  fromReply.InitFromRequest(&request);
  EXPECT_EQ(fromReply.GetEnvironment(), 9u);
  EXPECT_EQ(fromReply.GetIdentity()[0], 0);  // the reply has no field 110
}

}  // namespace
