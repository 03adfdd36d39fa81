// The text trace and the options that open it and set its flush interval.
#include "exchange/debug/debug_trace_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "exchange/debug/query_exchange_debug.h"
#include "exchange/diagnostics/diagnostics_test_util.h"
#include "exchange/testing/exchange_test_access.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

QueryExchangeDebug::Options NoControlFile() {
  QueryExchangeDebug::Options o;
  o.control_file = "";
  return o;
}

// Each case runs the option through ApplyOption on a new object and folder, then checks the open
// state, the interval and the files that appeared.
TEST(DebugTraceTextTest, OptionsOpenTheTraceAndSetTheFlushInterval) {
  struct Case {
    std::string option;
    const char* opens;  // file expected afterwards, or null
    i32 flush_lines;
  };
  // Intervals of 0 and -3 are not above zero, so the default of 5000 stays. In the last two cases
  // "traceflush=7" is 12 characters long and the padding brings the text to exactly the limit and
  // one past it; the number parser stops at the first space and still reads 7.
  const Case cases[] = {
      {"TraceFile=x.txt", "x.txt", 5000},
      {"tracefile=", "QeDebugTraceFile.txt", 5000},
      {"tracefile", "QeDebugTraceFile.txt", 5000},
      {"traceflush=0", nullptr, 5000},
      {"TRACEFLUSH=12", nullptr, 12},
      {"traceflush=-3", nullptr, 5000},
      {"tracefile=../escape.txt", nullptr, 5000},  // only a bare name in the diagnostics folder
      {"tracefile=/tmp/x6b_abs.txt", nullptr, 5000},
      {"tracefile=..", nullptr, 5000},
      {"other=x.txt", nullptr, 5000},
      {"traceflush=7" + std::string(50000 - 12, ' '), nullptr, 7},     // 50,000 characters: read
      {"traceflush=7" + std::string(50001 - 12, ' '), nullptr, 5000},  // 50,001: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.substr(0, 40));
    // Declared before the debug object, so that the object is destroyed and its trace file closed
    // while the folder helper still lives.
    testing_util::DiagnosticsFolder dir;
    QueryExchangeDebug debug(nullptr, NoControlFile());
    debug.ApplyOption(c.option.c_str());
    EXPECT_EQ(debug.trace_text().IsOpen(), c.opens != nullptr);
    EXPECT_EQ(debug.trace_text().flush_lines(), c.flush_lines);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      ++files;
      if (c.opens != nullptr) {
        EXPECT_EQ(e.path().filename(), c.opens);
      }
    }
    // A refused name must leave no file at all; an accepted one leaves exactly one, whose name the
    // loop has checked.
    EXPECT_EQ(files, c.opens != nullptr ? 1u : 0u);
    if (c.opens == nullptr) continue;
    // The first line is the opening time: day-month-year h:m:s.ms.
    debug.trace_text().Flush();
    // ReadAll uses a stream of its own, so without the flush above it could miss the time line
    // still held in the trace's buffer.
    const std::string text = ReadAll(dir.File(c.opens));
    EXPECT_TRUE(std::regex_search(text, std::regex("^\\d{1,2}-\\d{1,2}-\\d{4} \\d{1,2}:\\d{1,2}:\\d{1,2}\\.\\d{1,3}\n")))
        << text;
    // An open trace stays as it is.
    debug.ApplyOption("tracefile=other.txt");
    EXPECT_FALSE(std::filesystem::exists(dir.File("other.txt")));
  }
}

TEST(DebugTraceTextTest, RefusesAPlantedLinkAtTheTraceName) {
  for (testing_util::Plant plant : testing_util::kPlants) {
    testing_util::DiagnosticsFolder dir;
    const std::string victim = dir.path() + "/victim";
    ASSERT_TRUE(testing_util::PlantAt(plant, dir.File("QeDebugTraceFile.txt"), victim));
    DebugTraceText trace;
    // Null selects the default name, which is where the plant sits.
    EXPECT_FALSE(trace.Open(nullptr));
    // The unchanged content shows that the refused Open neither emptied the victim nor wrote to
    // it.
    EXPECT_EQ(ReadAll(victim), "keep");
  }
}

TEST(DebugTraceTextTest, WritesRecordsAsXmlFlushesEveryNLinesAndEmptiesAFullFile) {
  testing_util::DiagnosticsFolder dir;
  DebugTraceText trace;
  // With an interval of 2 the counter goes 1, 2, and then 3 exceeds it, which flushes and resets
  // it to 0.
  trace.set_flush_lines(2);
  ASSERT_TRUE(trace.Open("t.txt"));
  records::QornLibClient r;
  r.StartRecord("DATS");
  r.AddCString(120, "first line");
  trace.Write(r);
  trace.Write(r);
  EXPECT_EQ(trace.lines(), 2);
  trace.Write(r);  // the third goes past the interval: written out
  EXPECT_EQ(trace.lines(), 0);
  // No Flush is called before this read, so it relies on the interval to have written the text
  // out.
  const std::string text = ReadAll(dir.File("t.txt"));
  EXPECT_NE(text.find("first line"), std::string::npos) << text;

  // Ten bytes of room are less than one more record needs, so the next write crosses the limit.
  lw::exchange::DebugTraceTextTestAccess::SetSizeLimit(trace, static_cast<i64>(text.size()) + 10);
  r.Clear();
  r.StartRecord("DATS");
  r.AddCString(120, "after the limit");
  trace.Write(r);  // past the limit: the file is emptied
  // The write before this one was emptied away together with the older text; this is the record
  // that the checks below find.
  trace.Write(r);
  trace.Flush();
  const std::string after = ReadAll(dir.File("t.txt"));
  EXPECT_EQ(after.find("first line"), std::string::npos);
  EXPECT_NE(after.find("after the limit"), std::string::npos);
  // What remains is a single record without the time line, against the time line and three records
  // before.
  EXPECT_LT(after.size(), text.size());
}

}  // namespace
}  // namespace lw::exchange
