// XML rendering of a record of mixed fields with three levels of embedded records, against libxml2's
// xmlTextWriter writing the same element tree into a memory buffer. Our benchmark also reports
// "x_libxml2" (time per document, ours / libxml2's; 1.0 = as fast) and "x_memcpy" (ours against copying
// the output's size, the memory-bandwidth floor).
// Fair: libxml2's xmlTextWriter writes the same element tree into memory, its ordinary use.
#include <benchmark/benchmark.h>
#include <libxml/xmlwriter.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/xml_render.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

// One level: n fields of four kinds; below the last level, one embedded record per 100 fields.
void Fill(QornLibClient* c, const char* tag, i32 n, i32 levels) {
  c->StartRecord(tag);
  for (i32 i = 1; i <= n; ++i) {
    u32 id = static_cast<u32>(i % 250 + 1);
    switch (i % 4) {
      case 0: c->AddLong(id, static_cast<u32>(i)); break;
      case 1: c->AddCString(id, "text & more"); break;
      case 2: c->AddDouble(id, i * 0.5); break;
      default: c->AddLongPair(id, static_cast<u32>(i), 1); break;
    }
    if (levels > 1 && i % 100 == 0) {
      QornLibClient e;
      Fill(&e, "ITEM", n / 100 + 10, levels - 1);
      c->EmbedRecord(&e);
    }
  }
}

void Ours(const QornLibClient& c, std::string* out) {
  out->clear();
  AppendRecordsXml(out, c.GetTxBuffer(), c.GetTxLength(), 'x', nullptr);
}

// The same tree through libxml2's writer, values formatted as ours are.
void WriteLevel(xmlTextWriterPtr w, const char* tag, i32 n, i32 levels) {
  xmlTextWriterStartElement(w, BAD_CAST tag);
  char name[16];
  char value[64];
  for (i32 i = 1; i <= n; ++i) {
    std::snprintf(name, sizeof name, "f%d", i % 250 + 1);
    switch (i % 4) {
      case 0: std::snprintf(value, sizeof value, "%d", i); break;
      case 1: std::strcpy(value, "text & more"); break;
      case 2: std::snprintf(value, sizeof value, "%f", i * 0.5); break;
      default: std::snprintf(value, sizeof value, "%d,1", i); break;
    }
    xmlTextWriterWriteElement(w, BAD_CAST name, BAD_CAST value);
    if (levels > 1 && i % 100 == 0) WriteLevel(w, "ITEM", n / 100 + 10, levels - 1);
  }
  xmlTextWriterEndElement(w);
}

void Libxml(i32 n, xmlBufferPtr buf) {
  xmlBufferEmpty(buf);
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
  WriteLevel(w, "DATS", n, 3);
  xmlTextWriterFlush(w);
  xmlFreeTextWriter(w);
}

template <typename Fn>
double NsPerDoc(Fn fn) {
  return lw_bench::NsPerCall(fn, std::chrono::milliseconds(200));
}

void BM_XmlRenderOurs(benchmark::State& state) {
  const i32 n = static_cast<i32>(state.range(0));
  QornLibClient c;
  Fill(&c, "DATS", n, 3);
  std::string out;
  for (auto _ : state) {
    Ours(c, &out);
    benchmark::DoNotOptimize(out.data());
  }
  xmlBufferPtr buf = xmlBufferCreate();
  std::vector<char> copy(out.size());
  double ours = NsPerDoc([&] { Ours(c, &out); });
  double lib = NsPerDoc([&] { Libxml(n, buf); });
  double mem = NsPerDoc([&] {
    std::memcpy(copy.data(), out.data(), out.size());
    benchmark::DoNotOptimize(copy.data());
  });
  xmlBufferFree(buf);
  // Expected within about twice the libxml2 writer: one linear pass, like the writer.
  const char* what = n == 20000 ? "XML rendering, 20,000 fields / libxml2 writer"
                                : "XML rendering, 1,000 fields / libxml2 writer";
  lw_bench::ReportRatio(state, "x_libxml2", ours, lib, what, 2.0);
  state.counters["x_memcpy"] = ours / mem;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_XmlRenderLibxml2(benchmark::State& state) {
  const i32 n = static_cast<i32>(state.range(0));
  xmlBufferPtr buf = xmlBufferCreate();
  for (auto _ : state) {
    Libxml(n, buf);
    benchmark::DoNotOptimize(xmlBufferContent(buf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
}

BENCHMARK(BM_XmlRenderOurs)->Arg(1000)->Arg(20000);
BENCHMARK(BM_XmlRenderLibxml2)->Arg(1000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
