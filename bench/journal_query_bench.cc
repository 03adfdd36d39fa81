// Row tools and journal replays against their references:
//   - SortByField on 100,000 rows against std::stable_sort of the same rows by the same text key, and
//     GroupBy against grouping the same rows in a std::unordered_map (target: at most 2x each);
//   - ReplayAllByText of a 13 MB journal (10,000 keys, an image and changes per key) against a plain
//     replay of the same file into standard containers: read(2) of the whole file, the records walked
//     with the bare field walk, an image per text key kept as (field, bytes) pairs in first-seen order,
//     and the images put out into one buffer (target: at most 1.5x); and against SQLite upserting the
//     same records in one transaction (target: at most 1x).
// Fair: standard containers and SQLite get the same rows or journal, prepared untimed, and give the same result.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
  lw_bench::AlternatingResult sort, group;
  for (auto _ : state) {
    sort = lw_bench::NsAlternating(
        [&] {
          // The sort reorders the client it is given: each round sorts a fresh copy of the rows.
          QornLibClient rows;
          rows.AppendRaw(client.GetTxBuffer(), client.GetTxLength());
          QornLibClientTools tools(&rows);
          tools.SortByField(102);
          benchmark::DoNotOptimize(tools.Current());
        },
        [&] {
          std::vector<PlainRow> rows = plain;
          std::stable_sort(rows.begin(), rows.end(), [](const PlainRow& a, const PlainRow& b) { return a.name < b.name; });
          benchmark::DoNotOptimize(rows.data());
        },
        Ms(80));
    group = lw_bench::NsAlternating(
        [&] {
          QornLibClientTools tools(&client);
          QornLibClient groups;
          benchmark::DoNotOptimize(tools.GroupBy(101, &groups));
        },
        [&] {
          std::unordered_map<int, PlainRow> groups;
          for (const PlainRow& r : plain) {
            auto [it, added] = groups.emplace(r.group, r);
            if (!added) it->second.name = r.name;  // a later row's field replaces the group's
          }
          benchmark::DoNotOptimize(groups.size());
        },
        Ms(80));
  }
  state.counters["sort_ratio"] = sort.ratio;
  state.counters["group_ratio"] = group.ratio;
  lw_bench::Headline("SortByField 100,000 rows", lw_bench::FormatNs(sort.ours_ns),
                     "std::stable_sort " + lw_bench::FormatNs(sort.reference_ns), sort.ratio, 2.0);
  lw_bench::Headline("GroupBy 100,000 rows", lw_bench::FormatNs(group.ours_ns),
                     "std::unordered_map " + lw_bench::FormatNs(group.reference_ns), group.ratio, 2.0);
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

// The plain replay: every key's image in first-seen order, 'I' replacing it and any other kind merging
// its fields into it (a field already there takes the new bytes); returns the number of images, and the
// images' fields end in `out` one after the other (id, length, bytes).
size_t PlainReplay(const std::string& path, u32 key_field, std::vector<u8>* out) {
  std::vector<u8> file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  u8 chunk[1 << 16];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) file.insert(file.end(), chunk, chunk + n);
  ::close(fd);
  using Image = std::vector<std::pair<u32, std::string>>;
  std::unordered_map<std::string, size_t> index;
  std::vector<Image> images;
  Image fields;
  const u8* p = file.data();
  const u8* const end = p + file.size();
  while (end - p >= 8) {
    u32 length = 0;
    std::memcpy(&length, p + 4, 4);
    if (length < 8 || length > static_cast<size_t>(end - p)) break;
    const u8* f = p + 8;
    const u8* const record_end = p + length;
    p = record_end;
    fields.clear();
    std::string key;
    u8 kind = 0;
    while (f && f < record_end) {
      u32 id = 0;
      const u8* data = nullptr;
      i32 size = 0;
      u8 type = 0;
      QornLibClient::NextField(&f, record_end, &id, &data, &size, &type);
      if (data == nullptr || size < 0) size = 0;
      if (size == 0) {
        fields.emplace_back(id, std::string());
        continue;
      }
      if (id == 11 && kind == 0 && size > 0) kind = data[0];
      if (id == key_field && key.empty()) key.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
      fields.emplace_back(id, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)));
    }
    while (!key.empty() && key.back() == '\0') key.pop_back();
    if (key.empty()) continue;
    auto [it, fresh] = index.emplace(key, images.size());
    if (fresh) images.emplace_back();
    Image& image = images[it->second];
    if (kind == 'I' || fresh) {
      image.swap(fields);
      continue;
    }
    for (auto& [id, bytes] : fields) {
      auto same = std::find_if(image.begin(), image.end(), [id = id](const auto& e) { return e.first == id; });
      if (same != image.end()) {
        same->second.swap(bytes);
      } else {
        image.emplace_back(id, std::move(bytes));
      }
    }
  }
  out->clear();
  for (const Image& image : images) {
    for (const auto& [id, bytes] : image) {
      const u32 head[2] = {id, static_cast<u32>(bytes.size())};
      out->insert(out->end(), reinterpret_cast<const u8*>(head), reinterpret_cast<const u8*>(head) + sizeof head);
      out->insert(out->end(), bytes.begin(), bytes.end());
    }
  }
  return images.size();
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
  lw_bench::AlternatingResult plain;
  i32 images = 0;
  auto replay = [&] {
    QornLibFileDATIQuery j;
    j.OpenRead(path.c_str());
    QornLibClient out;
    images = j.ReplayAllByText(&out, 101, 0);
    benchmark::DoNotOptimize(images);
  };
  std::vector<u8> plain_out;
  size_t plain_images = 0;
  for (auto _ : state) {
    plain = lw_bench::NsAlternating(replay, [&] { benchmark::DoNotOptimize(plain_images = PlainReplay(path, 101, &plain_out)); },
                                    Ms(300));
    ours = lw_bench::NsPerCall(replay, Ms(2000));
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
    }, Ms(1000));
  }
  std::filesystem::remove_all(folder);
  if (images != 10000 || plain_images != 10000) return state.SkipWithError("the replays disagree on the key count");
  state.counters["plain_ratio"] = plain.ratio;
  lw_bench::Headline("ReplayAllByText 13 MB journal vs plain replay into std containers",
                     lw_bench::FormatNs(plain.ours_ns), "plain replay " + lw_bench::FormatNs(plain.reference_ns),
                     plain.ratio, 1.5);
  state.counters["ratio"] = ours / reference;
  lw_bench::Headline("ReplayAllByText 13 MB journal", lw_bench::FormatNs(ours),
                     "SQLite upsert " + lw_bench::FormatNs(reference), ours / reference, 1.0);
}
BENCHMARK(BM_ReplayAgainstSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
