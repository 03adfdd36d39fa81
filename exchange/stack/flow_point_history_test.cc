// "HIST" records of the flow-point table: one per flow point (first record of its chain), the flow point
// as a number or as text, the code under "GLE" or "WinSock" by kind, the two 115 fields by name, and the
// request's options.
#include "exchange/stack/flow_point_history.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "exchange/diagnostics/flow_error.h"
#include "exchange/testing/exchange_test_util.h"
#include "records/client/qorn_lib_client.h"

using lw::exchange::testing_util::Embedded;
using lw::exchange::testing_util::FieldRow;
using lw::exchange::testing_util::Fields;
using lw::records::QornLibClient;
namespace ex = lw::exchange;

namespace {

::testing::Environment* const kFlowPointHistoryCleanup = ::testing::AddGlobalTestEnvironment(new ex::testing_util::SegmentCleanup({}));

std::vector<std::vector<FieldRow>> History(u32 options, bool withOptions = true) {
  QornLibClient request;
  request.StartRecord("DATS");
  request.AddLong(100, 25001);
  if (withOptions) request.AddLong(601, options);
  QornLibClient out;
  out.StartRecord("DATS");
  ex::FlowPointHistory(out, request);
  std::vector<std::vector<FieldRow>> records;
  for (const std::vector<u8>& r : Embedded(out.GetTxBuffer(), out.GetTxLength())) {
    EXPECT_EQ(0, std::memcmp(r.data(), "HIST", 4));
    records.push_back(Fields(r.data(), static_cast<i32>(r.size())));
  }
  return records;
}

// The record of a flow point by its 110 text.
std::map<std::string, std::vector<FieldRow>> ByFlowPoint(const std::vector<std::vector<FieldRow>>& records) {
  std::map<std::string, std::vector<FieldRow>> out;
  for (const auto& r : records) {
    if (!r.empty() && r[0].id == 110) out[r[0].text] = r;
  }
  return out;
}

std::string RowLayout(const std::vector<FieldRow>& rows) {
  std::string s;
  for (const FieldRow& r : rows) s += std::to_string(r.id) + ":" + r.name + "=" + r.text + (r.type == 's' ? "'" : "") + " ";
  return s;
}

// The table only grows within the process, so every test reads the same reports.
void ReportOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  ex::ReportError(998170206, 2, ex::kFlowKindOs);
  ex::ReportError(998170206, 13, ex::kFlowKindOs);  // same flow point, second record: not reported
  ex::ReportError(998170206, 2, ex::kFlowKindOs);
  ex::ReportError(3000000000u, 0, ex::kFlowKindNone);
  ex::ReportError(2147483647, 111, ex::kFlowKindSocket);
  ex::ReportError(2147483648u, 5, ex::kFlowKindErrno);
  ex::ReportError(1003, 0, ex::kFlowKindOs);
  ex::ReportError(1004, 0, ex::kFlowKindErrno);
  ex::ReportError(0, 7, ex::kFlowKindNone);
}

TEST(FlowPointHistoryTest, OneRecordPerFlowPointTable) {
  ReportOnce();
  const std::string tid = std::to_string(static_cast<u32>(syscall(SYS_gettid)));
  const auto records = ByFlowPoint(History(0));
  struct Row {
    const char* flowPoint;
    std::string layout;
  } rows[] = {
      {"998170206",
       "110:FlowPoint=998170206 111:GLE=2 112:Count=2 115:ThreadId=" + tid +
           " 115:ErrorText=No such file or directory' "},
      {"3000000000", "110:FlowPoint=3000000000' 112:Count=1 115:ThreadId=" + tid + " "},
      {"2147483647",
       "110:FlowPoint=2147483647 116:WinSock=111 112:Count=1 115:ThreadId=" + tid +
           " 115:ErrorText=Connection refused' "},
      // errno codes count under "GLE" but have no system text of their own here.
      {"2147483648", "110:FlowPoint=2147483648' 111:GLE=5 112:Count=1 115:ThreadId=" + tid + " "},
      {"1003", "110:FlowPoint=1003 111:GLE=0 112:Count=1 115:ThreadId=" + tid + " "},
      {"1004", "110:FlowPoint=1004 112:Count=1 115:ThreadId=" + tid + " "},
      {"0", "110:FlowPoint=0' 112:Count=1 115:ThreadId=" + tid + " "},
  };
  EXPECT_EQ(std::size(rows), records.size());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flowPoint);
    auto it = records.find(r.flowPoint);
    ASSERT_NE(records.end(), it);
    EXPECT_EQ(r.layout, RowLayout(it->second));
  }
}

TEST(FlowPointHistoryTest, Options) {
  ReportOnce();
  EXPECT_TRUE(History(0x1).empty());
  EXPECT_TRUE(History(0x41).empty());
  EXPECT_EQ(7u, History(0, false).size());

  ASSERT_TRUE(ex::SetFlowDocHost(""));
  for (const auto& r : History(0x40)) EXPECT_NE(120u, r[1].id);  // no host set: no address

  ASSERT_TRUE(ex::SetFlowDocHost("docs.example.test:8080"));
  EXPECT_FALSE(ex::SetFlowDocHost("evil.test/x?y="));  // refused, the old value stays
  EXPECT_EQ("docs.example.test:8080", ex::FlowDocHost());
  const auto withUrl = ByFlowPoint(History(0x40));
  ASSERT_EQ(1u, withUrl.count("3000000000"));
  const auto& r = withUrl.at("3000000000");
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(120u, r[1].id);
  EXPECT_EQ("DocUrl", r[1].name);
  EXPECT_EQ("http://docs.example.test:8080/qorn/M/buck?3=zun.jovonline.refdata&200=flow&220=3000000000", r[1].text);
  for (const auto& rec : History(0)) EXPECT_NE(120u, rec[1].id);  // only with option 0x40
  ASSERT_TRUE(ex::SetFlowDocHost(""));
}

}  // namespace
