/*
 * Checks that a rule's record is written once and carries the id and executor only when they
 * apply, then covers the function-call and definition records and the built-in random number
 * function. The rule tests read the finished bytes back through the Fields and Embedded helpers
 * and compare them with expected rows. Each test builds its own objects, so their order does not
 * matter.
 */
#include "exchange/request/app_rule.h"

#include <gtest/gtest.h>

#include <cstring>

#include "exchange/request/query_function.h"
#include "exchange/testing/exchange_test_util.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_host_description.h"

namespace lw::exchange {
namespace {

using testing_util::FieldRow;
using testing_util::Fields;

TEST(AppRule, BuildsItsRecordOnce) {
  QEAppRule rule("one", nullptr, 7);
  EXPECT_STREQ(rule.Text1.GetText(), "one");
  EXPECT_EQ(rule.Text2.GetLength(), 0);
  EXPECT_EQ(rule.Option, -1);
  EXPECT_EQ(rule.SetOption(3), 3);
  u8* first = rule.BuildRecord();
  // The bytes are copied because the second call returns the same buffer; comparing that buffer
  // with itself would prove nothing.
  const std::vector<u8> bytes(first, first + rule.Record.GetTxLength());
  EXPECT_EQ(testing_util::Tag(rule.Record), "RULE");
  EXPECT_EQ(Fields(rule.Record), (std::vector<FieldRow>{{121, "", "7", 'E'}}));
  rule.RuleId = 9;  // too late: the record is not written again
  u8* second = rule.BuildRecord();
  EXPECT_EQ(second, first);
  EXPECT_EQ(std::vector<u8>(second, second + rule.Record.GetTxLength()), bytes);
}

TEST(AppRule, RecordTable) {
  records::QornLibHostDescription host;
  std::strcpy(host.connection.hostName, "store-1");
  host.connection.port = 8210;
  struct Row {
    i32 ruleId;
    i32 execFlag;
    records::QornLibHostDescription* exec;
    std::vector<FieldRow> fields;
    std::vector<FieldRow> execFields;
  } rows[] = {
      {0, 0, nullptr, {}, {}},  // an empty "RULE"
      {0, 1, nullptr, {}, {}},  // the switch without an executor
      {0, 0, &host, {}, {}},    // an executor without the switch
      {5, 1, &host, {{121, "", "5", 'E'}, {static_cast<u32>(-1), "", "EXEC", '+'}},
       {{120, "", "store-1", 's'}, {122, "", "8210", 'E'}}},
  };
  for (const Row& row : rows) {
    QEAppRule rule(nullptr, nullptr, row.ruleId);
    EXPECT_EQ(rule.SetExec(row.execFlag, row.exec), row.exec);
    rule.BuildRecord();
    EXPECT_EQ(testing_util::Tag(rule.Record), "RULE");
    EXPECT_EQ(Fields(rule.Record), row.fields) << row.ruleId;
    const auto embedded = testing_util::Embedded(rule.Record.GetTxBuffer(), rule.Record.GetTxLength());
    // Rows without executor fields need no check here: their empty field list above already rules
    // out the '+' row of an embedded record.
    if (!row.execFields.empty()) {
      ASSERT_EQ(embedded.size(), 1u);
      EXPECT_EQ(Fields(embedded[0].data(), static_cast<i32>(embedded[0].size())), row.execFields);
    }
  }
}

TEST(QueryFunction, CallAndDefinitionRecords) {
  records::QornLibClient call;
  BuildCallRecord("jov.platform.getallmac", &call);
  EXPECT_EQ(testing_util::Tag(call), "QEFC");
  EXPECT_EQ(Fields(call), (std::vector<FieldRow>{{101, "", "1", 'E'}, {110, "", "jov.platform.getallmac", 's'}}));
  records::QornLibClient none;
  // An empty name leaves the record unstarted, so even its head is missing and the length stays 0.
  BuildCallRecord("", &none);
  EXPECT_EQ(none.GetTxLength(), 0);

  QueryExchangeFunction f;
  EXPECT_TRUE(f.name.empty());
  EXPECT_EQ(f.function, nullptr);
  EXPECT_EQ(f.CallByName("x"), 0);
  EXPECT_EQ(f.CallByName(nullptr), 0);

  // StartDefinition builds the client inside these bytes, so they need its size and alignment, and
  // the test must call the destructor itself.
  alignas(records::QornLibClient) unsigned char storage[sizeof(records::QornLibClient)];
  records::QornLibClient* definition = QueryExchangeFunction::StartDefinition(storage);
  EXPECT_EQ(static_cast<void*>(definition), static_cast<void*>(storage));
  EXPECT_EQ(testing_util::Tag(*definition), "QEFN");
  definition->~QornLibClient();
}

TEST(QueryFunction, TheBuiltInRandomNumberFunction) {
  const QueryExchangeFunction* f = FindQueryExchangeFunction("jov.randomnumber.test");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->function, nullptr);
  i32 seen = 0;
  for (int i = 0; i < 64; ++i) {
    const i32 v = f->function();
    EXPECT_GE(v, 0);  // 31 bits, as two 15-bit draws give them
    // Gathers each bit set in any of the 64 draws. The complement of the mask below is 0x80008000,
    // so that check fails if bit 15 or bit 31 ever appeared.
    seen |= v;
  }
  EXPECT_EQ(seen & ~0x7FFF7FFF, 0);
  EXPECT_EQ(FindQueryExchangeFunction("JOV.RANDOMNUMBER.TEST"), nullptr);
  EXPECT_EQ(FindQueryExchangeFunction(nullptr), nullptr);
}

}  // namespace
}  // namespace lw::exchange
