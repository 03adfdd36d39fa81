// Row tools and journal replays against their references:
//   - SortByField on 100,000 rows against std::stable_sort of the same rows by the same text key, and
//     GroupBy against grouping the same rows in a std::unordered_map (target: at most 3x each);
//   - ReplayAllByText of a 13 MB journal (10,000 keys, an image and changes per key) against SQLite
//     upserting the same records in one transaction (target: at most 1x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/journal_query/qorn_lib_file_dati_query.h"
#include "records/client/qorn_lib_client.h"

namespace {

using lw::data::QornLibClientTools;
using lw::data::QornLibFileDATIQuery;
using lw::records::QornLibClient;
using Ms = std::chrono::milliseconds;

constexpr int kRows = 100000;

std::string Key(int i) { return "name-" + std::to_string((i * 7919) % 25013); }

void FillRows(QornLibClient* c) {
  c->StartRecord("ARAY");
  for (int i = 0; i < kRows; ++i) {
    QornLibClient row;
    row.StartRecord("ROWS");
    row.AddLong(100, static_cast<unsigned>(i));
    row.AddLong(101, static_cast<unsigned>(i % 1000));
    row.AddCString(102, Key(i).c_str());
    c->EmbedRecord(&row);
  }
}

struct PlainRow {
  int id;
  int group;
  std::string name;
};

std::vector<PlainRow> PlainRows() {
  std::vector<PlainRow> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back({i, i % 1000, Key(i)});
  return rows;
}

void BM_SortAndGroupRows(benchmark::State& state) {
  QornLibClient client;
  FillRows(&client);
  const std::vector<PlainRow> plain = PlainRows();
  double sortOurs = 0, sortRef = 0, groupOurs = 0, groupRef = 0;
  for (auto _ : state) {
    sortOurs = lw_bench::NsPerCall([&] {
      // The sort reorders the client it is given: each round sorts a fresh copy of the rows.
      QornLibClient rows;
      rows.AppendRaw(client.GetTxBuffer(), client.GetTxLength());
      QornLibClientTools tools(&rows);
      tools.SortByField(102);
      benchmark::DoNotOptimize(tools.Current());
    }, Ms(400));
    sortRef = lw_bench::NsPerCall([&] {
      std::vector<PlainRow> rows = plain;
      std::stable_sort(rows.begin(), rows.end(), [](const PlainRow& a, const PlainRow& b) { return a.name < b.name; });
      benchmark::DoNotOptimize(rows.data());
    }, Ms(400));
    groupOurs = lw_bench::NsPerCall([&] {
      QornLibClientTools tools(&client);
      QornLibClient groups;
      benchmark::DoNotOptimize(tools.GroupBy(101, &groups));
    }, Ms(400));
    groupRef = lw_bench::NsPerCall([&] {
      std::unordered_map<int, PlainRow> groups;
      for (const PlainRow& r : plain) {
        auto [it, added] = groups.emplace(r.group, r);
        if (!added) it->second.name = r.name;  // a later row's field replaces the group's
      }
      benchmark::DoNotOptimize(groups.size());
    }, Ms(400));
  }
  state.counters["sort_ratio"] = sortOurs / sortRef;
  state.counters["group_ratio"] = groupOurs / groupRef;
  lw_bench::Headline("SortByField 100,000 rows", lw_bench::FormatNs(sortOurs), "std::stable_sort " + lw_bench::FormatNs(sortRef),
                     sortOurs / sortRef, 3.0);
  lw_bench::Headline("GroupBy 100,000 rows", lw_bench::FormatNs(groupOurs),
                     "std::unordered_map " + lw_bench::FormatNs(groupRef), groupOurs / groupRef, 3.0);
}
BENCHMARK(BM_SortAndGroupRows)->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 keys: an image, then changes, to about 13 MB.
std::vector<std::vector<unsigned char>> JournalRecords() {
  std::vector<std::vector<unsigned char>> records;
  const std::string filler(100, 'x');
  for (int round = 0; round < 10; ++round) {
    for (int k = 0; k < 10000; ++k) {
      QornLibClient c;
      c.StartRecord("DATI");
      c.AddByte(11, round == 0 ? 'I' : 'E');
      c.AddCString(101, ("key-" + std::to_string(k)).c_str());
      c.AddLong(130 + static_cast<unsigned>(round % 5), static_cast<unsigned>(round * k));
      c.AddCString(150, filler.c_str());
      records.emplace_back(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
    }
  }
  return records;
}

void BM_ReplayAgainstSqlite(benchmark::State& state) {
  char tmpl[] = "/tmp/lw-query-bench-XXXXXX";
  const std::string folder = ::mkdtemp(tmpl) ? tmpl : ".";
  const std::string path = folder + "/j.dati";
  const auto records = JournalRecords();
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    for (const auto& r : records) std::fwrite(r.data(), 1, r.size(), f);
    std::fclose(f);
  }
  double ours = 0, reference = 0;
  for (auto _ : state) {
    ours = lw_bench::NsPerCall([&] {
      QornLibFileDATIQuery j;
      j.OpenRead(path.c_str());
      QornLibClient out;
      benchmark::DoNotOptimize(j.ReplayAllByText(&out, 101, 0));
    }, Ms(2000));
    reference = lw_bench::NsPerCall([&] {
      sqlite3* db = nullptr;
      sqlite3_open(":memory:", &db);
      sqlite3_exec(db, "CREATE TABLE t(k TEXT PRIMARY KEY, kind INT, f130 INT, f131 INT, f132 INT, f133 INT, "
                       "f134 INT, f150 TEXT)", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO t(k, kind, f130, f150) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(k) DO UPDATE "
                             "SET f131 = excluded.f130", -1, &st, nullptr);
      int i = 0;
      for (int round = 0; round < 10; ++round) {
        for (int k = 0; k < 10000; ++k, ++i) {
          const std::string key = "key-" + std::to_string(k);
          sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int(st, 2, round == 0 ? 'I' : 'E');
          sqlite3_bind_int(st, 3, round * k);
          sqlite3_bind_text(st, 4, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                            -1, SQLITE_STATIC);
          sqlite3_step(st);
          sqlite3_reset(st);
        }
      }
      sqlite3_finalize(st);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }, Ms(2000));
  }
  std::filesystem::remove_all(folder);
  state.counters["ratio"] = ours / reference;
  lw_bench::Headline("ReplayAllByText 13 MB journal", lw_bench::FormatNs(ours),
                     "SQLite upsert " + lw_bench::FormatNs(reference), ours / reference, 1.0);
}
BENCHMARK(BM_ReplayAgainstSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
