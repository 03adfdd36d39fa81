// The step executor over a cache file the data-server fixture (a real process, SQLite rows) answered:
// a step that names its table through its recordset loads the file once through the host, then stops
// at each matching row with the server's values; a step with the table's global id reads the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/executor/qorn_lib_query_step_exe.h"
#include "data/steps/query_step.h"
#include "data/testing/data_test_wiring.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_column_def.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"

namespace lw::data {
namespace {

namespace fs = std::filesystem;
using foundation::FieldValue;
using transport::QornLibHost;
using transport::testing::DataServerProcess;

constexpr const char* kStepExeFixtureSeed =
    "CREATE TABLE items(code TEXT, qty INTEGER, price REAL);\n"
    "INSERT INTO items VALUES('A1', 7, 1.5), ('B2', 3, 2.0), ('C3', 7, 0.25), ('', NULL, 4.0), ('E5', 7, 9.0);\n"
    "CREATE TABLE zn_gid(tbl, w0, w1, w2, w3, w4, w5, w6, w7, flags);\n"
    "INSERT INTO zn_gid VALUES('items', 1, 2, 3, 4, 5, 0, 7, 8, 0);\n";

class Table : public StepRecordset {
 public:
  Table(const char* name, QornLibHost* host) : name_(name), host_(host) {}
  const char* GetTableName() const override { return name_; }
  QornLibHost* GetHost() const override { return host_; }

 private:
  const char* name_;
  QornLibHost* host_;
};

class StepExecutorOverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "lw_stepfix_XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    folder_ = templ;
    std::ofstream(server_.File("seed.sql")) << kStepExeFixtureSeed;
    ASSERT_TRUE(server_.Start({"--handler", "sqlite", "--seed", server_.File("seed.sql")}));
    host_ = QornLibHost::Create(server_.Spec().c_str(), 0, nullptr);
    u8 value[32];
    for (int i = 0; i < 8; ++i) foundation::StoreU32(value + 4 * i, static_cast<u32>(kItems[i]));
    host_->SetVariable("items", value);
  }
  void TearDown() override {
    host_->Delete();
    fs::remove_all(folder_);
  }

  // code and price of every row the executor stops at.
  static std::vector<std::string> Rows(QornLibQueryStepExe* exe) {
    std::vector<std::string> out;
    for (int guard = 0; !exe->IsEnd() && guard < 100; ++guard, exe->ReadBlock()) {
      FieldValue code;
      FieldValue price;
      exe->GetValue(0, &code);
      exe->GetValue(2, &price);
      char text[64];
      std::snprintf(text, sizeof text, "%g", price.GetDouble());
      out.push_back(std::string(code.IsText() ? code.CStr() : "?") + "/" + text);
    }
    return out;
  }

  std::unique_ptr<QornLibQueryStepExe> Executor(QornLibQueryStep* step, QornLibHost* host) {
    auto exe = std::make_unique<QornLibQueryStepExe>(0, host);
    exe->SetCacheFolder(folder_);
    exe->SetStep(step);
    exe->Open();
    return exe;
  }

  static constexpr i32 kItems[8] = {1, 2, 3, 4, 5, 0, 7, 8};
  DataServerProcess server_;
  QornLibHost* host_ = nullptr;
  std::string folder_;
};

TEST_F(StepExecutorOverFixture, AStepNamingItsTableThroughTheRecordsetLoadsTheFileOnce) {
  Table table("items", host_);
  QornLibQueryStep step(&table);
  step.SetLeft("qty");
  step.SetRight("7");
  step.SetOperator(QornLibQueryStep::kEqual);
  auto exe = Executor(&step, host_);
  ASSERT_EQ(3, exe->GetColumnCount());
  EXPECT_STREQ("price", exe->GetColumns()->GetNext()->GetNext()->GetName());
  EXPECT_EQ((std::vector<std::string>{"A1/1.5", "C3/0.25", "E5/9"}), Rows(exe.get()));
  EXPECT_EQ(1, server_.Count("request DATR"));

  // Again: the host's variable remembers the file; nothing is sent.
  auto again = Executor(&step, host_);
  EXPECT_EQ(3u, Rows(again.get()).size());
  auto changed = Executor(&step, host_);  // on A1; the step's value changes before the next row
  step.SetRight("3");
  changed->ReadBlock();
  EXPECT_EQ((std::vector<std::string>{"B2/2"}), Rows(changed.get()));
  EXPECT_EQ(1, server_.Count("request DATR"));

  // A table the host has no variable for, or a step without a recordset: no rows, no request.
  Table other("stock", host_);
  QornLibQueryStep unknown(&other);
  unknown.SetLeft("qty");
  unknown.SetRight("7");
  unknown.SetOperator(QornLibQueryStep::kEqual);
  EXPECT_EQ(1, Executor(&unknown, host_)->IsEnd());
  QornLibQueryStep orphan;
  orphan.SetLeft("qty");
  orphan.SetRight("7");
  orphan.SetOperator(QornLibQueryStep::kEqual);
  EXPECT_EQ(1, Executor(&orphan, host_)->IsEnd());
  EXPECT_EQ(1, server_.Count("request DATR"));
}

TEST_F(StepExecutorOverFixture, AStepWithTheGlobalIdReadsTheLoadedFile) {
  QornLibQueryStep step;
  i32 id[8] = {1, 2, 3, 4, 5, 2, 7, 8};  // word 5 = 2: the second value is the key
  step.SetGlobalId(id);
  step.SetLeft("code");
  step.SetRight("7");
  step.SetOperator(QornLibQueryStep::kEqual);
  // Before any load there is no file: the id road never fetches.
  EXPECT_EQ(1, Executor(&step, host_)->IsEnd());
  EXPECT_EQ(0, server_.Count("request DATR"));

  Table table("items", host_);
  QornLibQueryStep byName(&table);
  auto loader = Executor(&byName, host_);
  EXPECT_EQ(1, server_.Count("request DATR"));
  EXPECT_EQ((std::vector<std::string>{"A1/1.5", "C3/0.25", "E5/9"}), Rows(Executor(&step, host_).get()));
  // Without a host the id road ends at once, file or not.
  EXPECT_EQ(1, Executor(&step, nullptr)->IsEnd());
}

}  // namespace
}  // namespace lw::data
