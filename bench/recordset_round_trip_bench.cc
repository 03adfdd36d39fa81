// A recordset query round trip: mode 1 "SQL1" for 10,000 rows x 8 columns (integers, doubles, texts) to
// the qorn-data-server process over loopback TCP, every value of every row read, against SQLite running
// the same SELECT in this process on the same rows and reading every value. Target: ours <= 3x.
// Fair: SQLite runs the same SELECT over the same rows in-process, with no network, and both sides read every value.
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "bench_ratio.h"
#include "data/recordset/qorn_lib_recordset.h"
#include "data/wiring/client_wiring.h"
#include "foundation/values/field_value.h"
#include "platform/exe_path.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"

namespace {

constexpr int kRows = 10000;
constexpr int kColumns = 8;
constexpr const char* kSelect = "select * from zn.t";

// The rows, made by SQLite itself from a counter so that both sides hold exactly the same table.
std::string Seed() {
  return "CREATE TABLE zn.t(a INTEGER, b INTEGER, c REAL, d TEXT, e INTEGER, f REAL, g TEXT, h INTEGER);\n"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kRows - 1) +
         ")\n"
         "INSERT INTO zn.t SELECT i, i * 7919 % 100000, i * 0.25, 'code-' || i, -i, i / 3.0, "
         "'a somewhat longer text ' || (i % 97), i % 2 FROM n;\n";
}

struct Server {
  Server() {
    std::string folder = plat::ExeFolder();
    if (!folder.empty()) setenv("LW_BUILD_DIR", folder.substr(0, folder.rfind('/')).c_str(), 0);
    const std::string seed = Seed();
    process.WriteFile("seed.sql", std::vector<unsigned char>(seed.begin(), seed.end()));
    ok = process.Start({"--handler", "sqlite", "--seed", process.File("seed.sql")});
    if (ok) host = lw::transport::QornLibHost::Create(process.Spec().c_str(), 0, nullptr);
    ok = ok && host;
  }
  lw::transport::testing::DataServerProcess process;
  lw::transport::QornLibHost* host = nullptr;
  bool ok = false;
};

Server& TheServer() {
  static Server s;
  return s;
}

void BM_RecordsetQuery_Ours(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) {
    state.SkipWithError("no data server");
    return;
  }
  lw::foundation::FieldValue v;
  for (auto _ : state) {
    lw::data::QornLibRecordset rs(lw::data::QornLibRecordset::kSql, kSelect);
    rs.SetHost(s.host);
    int rows = 0;
    double sum = 0;
    for (; !rs.IsEof(); rs.MoveNext()) {
      for (int c = 0; c < kColumns; ++c) {
        rs.GetValue(c, &v);
        sum += v.IsText() ? static_cast<double>(v.GetByteCount()) : v.GetDouble();
      }
      ++rows;
    }
    if (rows != kRows) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_RecordsetQuery_Ref(benchmark::State& state) {
  sqlite3* db = nullptr;
  // One thread uses the connection: no per-call locking, as the fixture's own connection.
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "ATTACH ':memory:' AS zn", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, Seed().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("seed failed");
    sqlite3_close(db);
    return;
  }
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &s, nullptr);
    int rows = 0;
    double sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < kColumns; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
          sum += sqlite3_column_bytes(s, c);
          benchmark::DoNotOptimize(sqlite3_column_text(s, c));
        } else {
          sum += sqlite3_column_double(s, c);
        }
      }
      ++rows;
    }
    sqlite3_finalize(s);
    if (rows != kRows) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close(db);
}

BENCHMARK(BM_RecordsetQuery_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsetQuery_Ref)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  return lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_RecordsetQuery_Ours", "BM_RecordsetQuery_Ref",
        "recordset query, 10k rows x 8 columns over loopback / SQLite in-process", 3.0}});
}
