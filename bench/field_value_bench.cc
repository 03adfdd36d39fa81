// FieldValue on its hot paths against plain standard-library equivalents: the decode-style loop (set a text,
// read it as a number, release) against std::variant, SameAs of unequal doubles against a bit compare,
// EscapeJson against a plain std::string escaper, GetLong of a text against std::from_chars and ToText of
// a number against std::to_chars. Ours report "x_ref", time per operation divided by the reference's.
// Fair: each standard-library equivalent does the same conversion or compare on the same values.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "bench/bench_ratio.h"
#include "foundation/values/field_value.h"

using namespace lw::foundation;

namespace {

// Both sides of a ratio go through this helper with the same arguments, so a change here shifts
// ours and the reference alike.
template <typename Fn>
double NsPerOp(Fn fn) {
  return lw_bench::NsPerCall(fn, std::chrono::milliseconds(50), 64);
}

// The strings are built once, on the first call, and never change afterwards, so the returned
// reference stays valid for the whole run. Any n other than 8 or 24 selects the 64-character text,
// so a new size needs a change here as well as in the benchmark's Arg list.
const std::string& Field(size_t n) {
  static std::vector<std::string> fields = [] {
    std::vector<std::string> v;
    // Length 8 gives "00000123". Zero padding makes each text read as 123, so only the length
    // varies between runs. A length below 3 would wrap the unsigned subtraction.
    for (size_t len : {8u, 24u, 64u}) v.push_back(std::string(len - 3, '0') + "123");
    return v;
  }();
  return fields[n == 8 ? 0 : n == 24 ? 1 : 2];
}

void BM_DecodeLoop(benchmark::State& state) {
  const std::string& text = Field(static_cast<size_t>(state.range(0)));
  // One FieldValue serves all iterations and is emptied by Release, while the reference constructs
  // and destroys its variant on each call.
  FieldValue v;
  auto ours = [&] {
    v.SetText(text.data(), static_cast<u32>(text.size()));
    benchmark::DoNotOptimize(v.GetLong());
    v.Release();
  };
  auto reference = [&] {
    std::variant<i32, i64, f64, std::string> var(text);
    const std::string& s = std::get<std::string>(var);
    i32 out = 0;
    std::from_chars(s.data(), s.data() + s.size(), out);
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) ours();
  lw_bench::ReportRatio(state, "x_ref", NsPerOp(ours), NsPerOp(reference),
                        state.range(0) == 24 ? "field value decode loop, 24 chars / std::variant" : "");
}
BENCHMARK(BM_DecodeLoop)->Arg(8)->Arg(24)->Arg(64);

void BM_SameAsUnequalDoubles(benchmark::State& state) {
  FieldValue a, b;
  a.SetDouble(1234.5678);
  b.SetDouble(1234.5679);
  const f64 x = 1234.5678, y = 1234.5679;
  auto ours = [&] { benchmark::DoNotOptimize(a.SameAs(b)); };
  auto reference = [&] { benchmark::DoNotOptimize(std::memcmp(&x, &y, sizeof x)); };
  for (auto _ : state) ours();
  // Stored straight into the counter, so this ratio carries no label.
  state.counters["x_ref"] = NsPerOp(ours) / NsPerOp(reference);
}
BENCHMARK(BM_SameAsUnequalDoubles);

std::string PlainJson(const std::string& in) {
  std::string out = "\"";
  for (unsigned char c : in) {
    if (c == '"' || c == '\\' || c == '/') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32) {
      // Six characters of escape plus the terminator need 7 bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void BM_EscapeJson1MB(benchmark::State& state) {
  std::string text;
  // Stops at the first size of 1048576 or more, so the text can overshoot by less than one piece.
  // The appended number makes the pieces differ.
  for (int i = 0; text.size() < (1u << 20); ++i) text += "plain words, a \"quote\", a/slash\tand\n" + std::to_string(i);
  FieldValue v, out;
  v.SetText(text.data(), static_cast<u32>(text.size()));
  auto ours = [&] { v.EscapeJson(&out); };
  auto reference = [&] { benchmark::DoNotOptimize(PlainJson(text)); };
  for (auto _ : state) ours();
  lw_bench::ReportRatio(state, "x_ref", NsPerOp(ours), NsPerOp(reference),
                        "field value EscapeJson 1 MB / plain escaper");
  // Throughput counts the input bytes, not the longer escaped output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EscapeJson1MB);

void BM_GetLongOfText(benchmark::State& state) {
  FieldValue v;
  v.SetString("  -1234567");
  // Lacks the two leading spaces of the other text because std::from_chars does not skip white
  // space. The 8 below is the length of this literal, a minus sign and seven digits, and must
  // change with it.
  const char* s = "-1234567";
  auto ours = [&] { benchmark::DoNotOptimize(v.GetLong()); };
  auto reference = [&] {
    i32 out = 0;
    std::from_chars(s, s + 8, out);
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) ours();
  lw_bench::ReportRatio(state, "x_ref", NsPerOp(ours), NsPerOp(reference), "field value GetLong of text / from_chars");
}
BENCHMARK(BM_GetLongOfText);

void BM_ToTextOfNumber(benchmark::State& state) {
  FieldValue v;
  // The value does not fit in 32 bits, hence the 64-bit setter. Its text is 14 characters, well
  // within the 64-byte buffer that both sides write to.
  v.SetLong64(-1234567890123LL);
  char buf[64];
  auto ours = [&] { benchmark::DoNotOptimize(v.ToText(buf, sizeof buf)); };
  auto reference = [&] { benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, -1234567890123LL).ptr); };
  for (auto _ : state) ours();
  lw_bench::ReportRatio(state, "x_ref", NsPerOp(ours), NsPerOp(reference), "field value ToText of a number / to_chars");
}
BENCHMARK(BM_ToTextOfNumber);

}  // namespace

BENCHMARK_MAIN();
