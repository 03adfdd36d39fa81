/*
 * Checks the request-text reader by comparing what it stores with expected lists of fields. Read
 * opens a string as a stream, calls LoadRequestText on it several times and flattens each
 * resulting record into strings. The table test compares these for small inputs, and the long-line
 * test does so around the length limit. The last test feeds mutated texts through the body shared
 * with the fuzzer and compares no fields.
 */
#include "exchange/request/request_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "exchange/testing/exchange_test_util.h"
#include "exchange/testing/request_text_fuzz_body.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/mutation_test_util.h"

namespace lw::exchange {
namespace {

using testing_util::FieldRow;
using testing_util::Fields;

// The requests read from `text` one call after another: per call its result and its fields (embedded
// records shown as id -1 with their tag, followed by their own fields as "TAG.id").
struct Call {
  i32 result;
  std::vector<std::string> fields;
  bool operator==(const Call& o) const { return result == o.result && fields == o.fields; }
};
// Lets a failed comparison print a call in readable form, such as "1: [110=abc]".
std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.result << ":";
  for (const auto& f : c.fields) os << " [" << f << "]";
  return os;
}

std::vector<Call> Read(const std::string& text, int calls) {
  std::vector<Call> out;
  FILE* stream = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (stream == nullptr) return out;
  // Each call gets a fresh record but shares the stream, so it starts where the previous one
  // stopped.
  for (int i = 0; i < calls; ++i) {
    records::QornLibClient request;
    request.StartRecord("QEFN");
    Call call{LoadRequestText(&request, stream), {}};
    for (const FieldRow& f : Fields(request)) {
      call.fields.push_back(std::to_string(static_cast<i32>(f.id)) + "=" + f.text);
      if (f.type == '+') {
        for (const auto& e : testing_util::Embedded(request.GetTxBuffer(), request.GetTxLength())) {
          // The row of an embedded record shows its tag as text, so the record is found by
          // comparing its first four bytes with that text.
          if (std::string(reinterpret_cast<const char*>(e.data()), 4) != f.text) continue;
          for (const FieldRow& g : Fields(e.data(), static_cast<i32>(e.size()))) {
            call.fields.push_back(f.text + "." + std::to_string(g.id) + "=" + g.text);
          }
        }
      }
    }
    out.push_back(call);
  }
  std::fclose(stream);
  return out;
}

// In the row with two tags, "+WXYZ" closes ABCD and the separator closes WXYZ, while
// "name=ignored" is dropped because a sub-record is open. The second call then reads "3=next".
// Rows that expect result 0 hold no content for that call, such as separators alone or a stream
// already at its end.
TEST(RequestText, Table) {
  struct Row {
    std::string text;
    std::vector<Call> calls;
  } rows[] = {
      {"-----\nname abc\n", {{1, {"110= abc"}}}},
      {"-----\nname=abc\n", {{1, {"110=abc"}}}},
      {"+ABC\n5=x\n", {{1, {"5=x"}}}},  // three characters open nothing
      {"vdatetime=2021\nVERSION 3\ntype=T\n", {{1, {"111=2021", "112= 3", "113=T"}}}},
      {"123=x\n123x\n7\n", {{1, {"123=x", "123=x", "7="}}}},
      {"; comment\n   \n\t; indented comment\nname=a\r\n", {{1, {"110=a"}}}},
      {"+ABCDEF\n1=one\nname=ignored\nzz\n+WXYZ\n2=two\n-----\n3=next\n",
       {{1, {"-1=ABCD", "ABCD.1=one", "-1=WXYZ", "WXYZ.2=two"}}, {1, {"3=next"}}}},
      {"+ABCD\n1=a\n", {{1, {"-1=ABCD", "ABCD.1=a"}}}},  // embedded at the end of the stream
      {"-----\n-----\n-----\n", {{0, {}}}},
      {"name=a\n-----\n-----\nname=b\n-----", {{1, {"110=a"}}, {1, {"110=b"}}, {0, {}}}},
      {"other line\n", {{0, {}}}},
      {"", {{0, {}}}},
      {"99999999999=x\n4294967295=y\n", {{1, {"-1=y"}}}},
  };
  // The last row's field number is all ones: read back it shows as -1.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The number of expected calls also decides how often the text is read, so a trailing call
    // with result 0 must be listed to be checked.
    EXPECT_EQ(Read(row.text, static_cast<int>(row.calls.size())), row.calls);
  }
}

TEST(RequestText, LongLinesAreCutAndTheirRestDropped) {
  const std::string value(5000, 'v');
  const std::vector<Call> calls = Read("1=" + value + "\n2=after\n", 1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].fields.size(), 2u);
  // The "1=" counts toward the limit of 4095 characters, which leaves 4093 of the 5000 letters.
  EXPECT_EQ(calls[0].fields[0], "1=" + value.substr(0, kRequestTextLineMax - 2));
  EXPECT_EQ(calls[0].fields[1], "2=after");
  // A long line whose rest looks like a field never becomes one.
  const std::vector<Call> tricky = Read(std::string(4095, ';') + "7=hidden\n8=seen\n", 1);
  EXPECT_EQ(tricky[0].fields, std::vector<std::string>{"8=seen"});
}

TEST(RequestText, MutatedFilesStayInBounds) {
  const std::string seeds[] = {
      "-----\nname=a\n+ABCD\n1=x\n-----\n2=y\n",
      "; c\n+WXYZ\n10=ten\n\r\nvdatetime 2021\n",
  };
  const u8 bytes[] = {'\n', '\r', '-', '+', '=', ';', '9', 0, 0xFF};
  const u32 lengths[] = {0x2D2D2D2D, 0x0A0A0A0A};
  // The fixed seed repeats the same mutations on every run, so a failure can be reproduced.
  std::mt19937 rng(125);
  for (int i = 0; i < 20000; ++i) {
    // Even rounds mutate the first text and odd rounds the second, 10000 times each.
    const std::string& s = seeds[i % 2];
    const std::vector<u8> m = records::rectest::MutateBytes(std::vector<u8>(s.begin(), s.end()), bytes, lengths, rng);
    records::rectest::ExactBytes exact(m);
    testing_util::RequestTextOneInput(exact.data(), exact.size());
  }
}

}  // namespace
}  // namespace lw::exchange
