// The wizard's JSON text escaping on 1 MiB of mixed text (plain words, quotes, backslashes, line ends,
// two- and three-byte UTF-8) beside RapidJSON's writer with an ASCII target (which also writes every
// non-ASCII character as \uXXXX). Target: ours at most 2 times the reference. Guards against quadratic
// string building more than it chases speed: the page receives a few KiB a second.
// Fair: RapidJSON's writer escapes the same text in its fastest ordinary use (and does more: all non-ASCII as \uXXXX).
#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <string>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "launcher/wizard/json_escape.h"

namespace {

const std::string& MixedText() {
  static const std::string text = [] {
    const char* pieces[] = {"Store 12 ", "\"quoted\" ", "C:\\Tavelin\\Pos ", "line\r\n", "caf\xc3\xa9 ",
                            "\xe2\x82\xac 5 ", "plain words of a server name ", "\t"};
    std::string t;
    size_t i = 0;
    while (t.size() < (1u << 20)) t += pieces[i++ % (sizeof pieces / sizeof pieces[0])];
    t.resize(1u << 20);
    // Never end inside a UTF-8 sequence: RapidJSON refuses broken input.
    while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0x80)) t.pop_back();
    return t;
  }();
  return text;
}

bool RapidEscape(const std::string& text, rapidjson::StringBuffer* buf) {
  buf->Clear();
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> w(*buf);
  return w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void BM_JsonEscape_Ours(benchmark::State& state) {
  const std::string& text = MixedText();
  std::string out;
  for (auto _ : state) {
    out.clear();
    lw::launcher::AppendJsonEscaped(&out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Both sides timed back to back for the headline, so that they see the same machine load.
  rapidjson::StringBuffer buf;
  double ours = lw_bench::NsPerCall(
      [&] {
        out.clear();
        lw::launcher::AppendJsonEscaped(&out, text);
        benchmark::DoNotOptimize(out.data());
      },
      std::chrono::milliseconds(100));
  double rapid = lw_bench::NsPerCall([&] { benchmark::DoNotOptimize(RapidEscape(text, &buf)); },
                                     std::chrono::milliseconds(100));
  lw_bench::Headline("JSON text escaping, 1 MiB vs RapidJSON Writer (ASCII)", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(rapid), ours / rapid, 2.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_JsonEscape_Ref(benchmark::State& state) {
  const std::string& text = MixedText();
  rapidjson::StringBuffer buf;
  for (auto _ : state) {
    if (!RapidEscape(text, &buf)) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_JsonEscape_Ours);
BENCHMARK(BM_JsonEscape_Ref);

}  // namespace

int main(int argc, char** argv) { return lw_bench::RunWithRatios(argc, argv); }
