// lw-fuzz-seeds SOURCE_ROOT: writes seeds for the fuzz entries whose inputs are records, files or images
// that random bytes seldom make: each one made by the writer the real producer uses (the record writer,
// the column file builder), or laid out as the reader's own tests lay it, so that the fuzzer starts from
// inputs that pass the readers' first checks and reach the code behind them. Each seed goes to
// SOURCE_ROOT/<entry>_seeds/<name>; existing files of the same name are replaced.
#include <elf.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/columns/column_file_builder.h"
#include "exchange/billboard/billboard_layout.h"
#include "exchange/environment/env_pool_layout.h"
#include "exchange/ring/ring_buffer.h"
#include "foundation/values/field_value.h"
#include "foundation/values/field_value_convert_variant.h"
#include "records/client/qorn_lib_client.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;
using lw::records::QornLibClient;

fs::path g_root;

void Write(const std::string& entry, const std::string& name, const Bytes& bytes) {
  const fs::path folder = g_root / (entry + "_seeds");
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
    std::exit(1);
  }
}

Bytes Of(const QornLibClient& r) { return Bytes(r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength()); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
void PutU32(Bytes* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}
void PutU64(Bytes* b, u64 v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}
template <typename T>
void Put(Bytes* b, const T& v) {
  const auto* p = reinterpret_cast<const u8*>(&v);
  b->insert(b->end(), p, p + sizeof v);
}
// "45 03 01 00 00 00", with quoted ASCII runs: "74 05 03 'abc'".
Bytes HexBytes(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '\'') {
      const size_t end = text.find('\'', i + 1);
      out.insert(out.end(), text.begin() + static_cast<long>(i + 1), text.begin() + static_cast<long>(end));
      i = end + 1;
    } else {
      out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A plain column file of three columns and four rows, by the builder the data server uses.
Bytes ColumnFile() {
  std::string folder = (fs::temp_directory_path() / "lw_fuzz_seeds_XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) std::exit(1);
  const std::string out = folder + "/out.datc";
  {
    lw::data::QornLibFileDATC_MultipleBuilder b;
    b.SetTempFolder(folder);
    if (b.OpenOutput(out.c_str()) == nullptr) std::exit(1);
    for (const char* name : {"id", "name", "price"}) {
      auto* d = new QornLibClient;
      d->StartRecord("DATC");
      d->AddText(20, name);
      if (b.AddColumn(d) < 0) std::exit(1);
    }
    const char* names[] = {"a", "", "ccc", "dd"};
    for (i32 row = 0; row < 4; ++row) {
      b.AddLong(0, row * 100 - 1);
      b.AddText(1, names[row], static_cast<i32>(std::strlen(names[row])));
      lw::foundation::Variant price;
      price.vt = lw::foundation::kVtR8;
      price.r8 = row + 0.25;
      b.AddValue(2, price);
    }
    if (!b.Finish()) std::exit(1);
  }
  std::ifstream in(out, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  fs::remove_all(folder);
  return bytes;
}

// The columns of a plain column file: each '+' record after the "ARAY" header is a "DATC" record.
std::vector<Bytes> Columns(const Bytes& file) {
  std::vector<Bytes> out;
  for (size_t at = 8; at + 9 <= file.size() && file[at] == '+';) {
    u32 n = 0;
    std::memcpy(&n, file.data() + at + 5, 4);
    if (n < 8 || n > file.size() - at - 1) break;
    out.emplace_back(file.begin() + static_cast<long>(at + 1), file.begin() + static_cast<long>(at + 1 + n));
    at += 1 + n;
  }
  return out;
}

// A reference-data cache file: "DATR", a "DMEF" per column name, the column table (field 6) and the rows
// of compact values (field 13).
Bytes ReferenceCache() {
  auto dmef = [](const std::string& name) {
    Bytes r = {'+', 'D', 'M', 'E', 'F'};
    PutU32(&r, static_cast<u32>(8 + 3 + name.size()));
    r.push_back('t');
    r.push_back(11);
    r.push_back(static_cast<u8>(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    return r;
  };
  Bytes rows;
  for (i32 id = 1; id <= 4; ++id) {
    rows.push_back(4);
    PutU32(&rows, static_cast<u32>(id));
    const std::string text = id % 2 ? "7" : "A";
    rows.push_back(34);
    rows.push_back(static_cast<u8>(text.size()));
    rows.insert(rows.end(), text.begin(), text.end());
  }
  Bytes r = {'D', 'A', 'T', 'R', 0, 0, 0, 0};
  r = Cat(Cat(r, dmef("a")), dmef("b"));
  r.push_back('s');
  r.push_back(6);
  PutU32(&r, 8);
  r.insert(r.end(), 8, 0);
  r.push_back('s');
  r.push_back(13);
  PutU32(&r, static_cast<u32>(rows.size()));
  r = Cat(r, rows);
  const u32 n = static_cast<u32>(r.size());
  std::memcpy(r.data() + 4, &n, 4);
  return r;
}

// A member's area: the kept record the other members read, and two request-header slots.
Bytes MemberArea() {
  using namespace lw::exchange::billboard;
  Bytes area(kAreaSlotsAt + 16, 0);
  QornLibClient kept;
  kept.StartRecord("BBED");
  kept.AddCString(1, "member-7");
  kept.AddCString(5, "kept text");
  kept.AddLong(110, 42);
  const u32 at = 200;
  std::memcpy(area.data() + at, kept.GetTxBuffer(), static_cast<size_t>(kept.GetTxLength()));
  const u32 length = static_cast<u32>(kept.GetTxLength());
  std::memcpy(area.data() + kAreaKeptRecordOffsetAt, &at, 4);
  std::memcpy(area.data() + kAreaKeptRecordLengthAt, &length, 4);
  const u32 slots = 2;
  std::memcpy(area.data() + kAreaSlotCountAt, &slots, 4);
  const i32 offsets[2] = {0, 4};
  std::memcpy(area.data() + kAreaSlotOffsetsAt, offsets, sizeof offsets);
  return area;
}

// An environment pool image as the entry takes it: a sound header for 10 environments, offset entries
// for 32 and 33, slot 5's filter flags, and a name list for slot 5 and the first overflow slot.
Bytes EnvPool() {
  Bytes seed;
  for (u32 v : {1u, 8u, 0u, 42u, 42u, 395968u}) PutU32(&seed, v);
  PutU32(&seed, 395968);
  PutU32(&seed, 395968 + lw::exchange::envpool::kSlotBytes);
  for (int i = 2; i < 16; ++i) PutU32(&seed, 0);
  PutU32(&seed, 1);
  PutU32(&seed, 0xFFFFFFFFu);
  QornLibClient names;
  names.StartRecord("DATS");
  names.AddCString(110, "alpha");
  names.AddCString(110, "gamma");
  for (int copy = 0; copy < 2; ++copy) {
    Bytes list(512, 0);
    std::memcpy(list.data(), names.GetTxBuffer(), static_cast<size_t>(names.GetTxLength()));
    seed = Cat(seed, list);
  }
  return seed;
}

// The first page of a module: an ELF header, program headers (two loads around a note), and the note
// segment holding the version note.
Bytes Module() {
  Bytes note;
  PutU32(&note, 6);  // name size
  PutU32(&note, 8);  // descriptor size
  PutU32(&note, 1);  // type
  for (char c : std::string("RSVER\0\0\0", 8)) note.push_back(static_cast<u8>(c));
  for (u16 part : {u16{3}, u16{1}, u16{4}, u16{15}}) {
    note.push_back(static_cast<u8>(part));
    note.push_back(static_cast<u8>(part >> 8));
  }
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 3;
  const u64 noteAt = sizeof eh + 3 * sizeof(Elf64_Phdr);
  Elf64_Phdr ph[3] = {};
  ph[0].p_type = PT_LOAD;
  ph[0].p_flags = PF_R | PF_X;
  ph[0].p_vaddr = 0x1000;
  ph[0].p_filesz = ph[0].p_memsz = 0x800;
  ph[1].p_type = PT_NOTE;
  ph[1].p_offset = noteAt;
  ph[1].p_vaddr = 0x2000;
  ph[1].p_filesz = ph[1].p_memsz = note.size();
  ph[2].p_type = PT_LOAD;
  ph[2].p_flags = PF_R | PF_W;
  ph[2].p_vaddr = 0x3000;
  ph[2].p_filesz = ph[2].p_memsz = 0x10;
  Bytes image;
  Put(&image, eh);
  for (const Elf64_Phdr& p : ph) Put(&image, p);
  return Cat(image, note);
}

// Records of every kind of field the renderers write: named, typed, dated, decimal, raw JSON, embedded
// records, an "SCR" record among "APPE" records.
std::vector<Bytes> RenderedRecords() {
  QornLibClient appe;
  appe.StartRecord("APPE");
  appe.AddLong(2, 12);
  QornLibClient inner;
  inner.StartRecord("DATS");
  inner.AddLong(1, 7);
  inner.AddCString(9, "Bun");
  inner.AddCString(9, "Roll");
  lw::foundation::SystemTime st{};
  st.year = 2024;
  st.month = 3;
  st.day = 5;
  inner.AddTime(4, &st);
  inner.AddDateTime(5, &st);
  inner.AddDecimalText(6, "-12.5");
  inner.EmbedRecord(&appe);
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddNamedLong(100, "Opcode", 2);
  c.AddNamedLong(101, "TaskPerformed", 1);
  c.AddCString(220, "{\"a\":[1,{\"b\":null}]}");
  c.AddCString(50, "b5a3c91f21b000001$42|");
  lw::foundation::FieldValue v;
  v.SetDouble(1.5);
  c.AddTypedValue(&v);
  c.EmbedRecord(&inner);
  c.EmbedRecord(&inner);
  const u32 words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  c.AddEightLongs(13, words);
  c.AddLongPair(14, 1, 2);
  QornLibClient scr;
  scr.StartRecord("SCRB");
  scr.AddCString(1, "x'y\"z");
  QornLibClient s;
  s.StartRecord("APPT");
  s.AddLong(3, 5);
  s.AddLong(2, 9);
  s.EmbedRecord(&appe);
  s.EmbedRecord(&scr);
  s.EmbedRecord(&appe);
  s.AddCString(120, "on");
  return {Of(c), Of(s)};
}

// An "ARAY" reply as a server writes it: two column records, then rows of compact values, then the end.
Bytes ReplyWithRows() {
  QornLibClient reply;
  reply.StartRecord("ARAY");
  for (const char* name : {"Name", "Qty"}) {
    QornLibClient column;
    column.StartRecord("COLD");
    column.AddText(3, name);
    reply.EmbedRecord(&column);
  }
  reply.AddLong(2, 3);
  reply.AddLong(3, 99);
  const u8 row1[] = {0x22, 3, 'a', 'b', 'c', 0x04, 7, 0, 0, 0};
  const u8 row2[] = {0x22, 1, 'x', 0x13};
  reply.AddString(7, row1, sizeof row1);
  reply.AddString(7, row2, sizeof row2);
  return Of(reply);
}

// A ring image of 256 data bytes holding requests of two keys, one read already.
Bytes RingImage() {
  using lw::exchange::Ring;
  using lw::exchange::RingHeader;
  std::vector<u8> image(sizeof(RingHeader) + 256, 0);
  auto* header = reinterpret_cast<RingHeader*>(image.data());
  Ring::Init(header, image.data() + sizeof(RingHeader), 256);
  Ring ring(header, nullptr, image.data(), image.data() + image.size());
  const u8 first[] = {'Q', 'E', 'R', 'Q', 1, 2, 3, 4, 5};
  const u8 second[] = {'Q', 'E', 'R', 'Q', 9, 8, 7};
  u32 pos = 0;
  ring.Append(first, sizeof first, 0, &pos);
  ring.Append(second, sizeof second, 7, &pos);
  ring.Append(first, sizeof first, 0, &pos);
  u32 cursor = ring.OldestReadable();
  std::vector<u8> out;
  ring.ReadNext(&cursor, &out, 0);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lw-fuzz-seeds SOURCE_ROOT\n");
    return 2;
  }
  g_root = argv[1];

  const Bytes file = ColumnFile();
  Write("data/columns/column_file_fuzz", "three_columns", file);
  const std::vector<Bytes> columns = Columns(file);
  for (size_t i = 0; i < columns.size(); ++i) {
    // The first byte picks the order rows are read in: in turn, then scattered.
    Write("data/recordset/datc_fuzz", "column_" + std::to_string(i), Cat(Bytes{static_cast<u8>(i)}, columns[i]));
  }

  const Bytes cache = ReferenceCache();
  Write("data/executor/step_exe_fuzz", "cache_a_equals_7", Cat(Bytes{0}, cache));
  Write("data/executor/step_exe_fuzz", "cache_b_equals_A", Cat(Bytes{8 | 16}, cache));

  Write("exchange/billboard/member_area_fuzz", "kept_record_and_slots", MemberArea());
  Write("exchange/environment/env_pool_fuzz", "ten_environments", EnvPool());

  const Bytes module = Module();
  Write("exchange/describe/module_version_fuzz", "version_note", module);
  {
    // Load bias, then an address inside the first load segment, then the page.
    Bytes seed;
    PutU64(&seed, 0x10000);
    PutU64(&seed, 0x11234);
    Write("exchange/diagnostics/logical_address_fuzz", "inside_first_load", Cat(seed, module));
  }

  // No patches: the mall as laid out; one patch: a ring header's word changed.
  Write("exchange/mall/mall_image_fuzz", "as_laid_out", Bytes{});
  Write("exchange/mall/mall_image_fuzz", "ring_word", Bytes{1, 3, 0x40, 0, 0, 0});

  // Wire fields: a long, a double, a packed date, a text that is also a date.
  {
    Bytes e = {'E'};
    PutU32(&e, 123456);
    Write("foundation/values/field_value_fuzz", "long", e);
    Bytes d = {'i'};
    Put(&d, 2.5);
    Write("foundation/values/field_value_fuzz", "double", d);
    Bytes t = {'.'};
    PutU32(&t, (16u << 26) | (3u << 22) | (4u << 17) | (10u << 12) | (11u << 6) | 12u);
    Write("foundation/values/field_value_fuzz", "packed_date", t);
    Write("foundation/values/field_value_fuzz", "date_text", Cat(Bytes{'s'}, Of(std::string("2021-03-04 10:11:12"))));
  }

  // A login reply listing two lanes.
  {
    QornLibClient reply;
    reply.StartRecord("ARAY");
    for (u32 n : {1u, 2u}) {
      QornLibClient lane;
      lane.StartRecord("LANE");
      lane.AddLong(100, n);
      lane.AddCString(101, n == 1 ? "Lane one" : "Lane two");
      lane.AddLong(700, 1);
      lane.AddCString(109, "secret");
      reply.EmbedRecord(&lane);
    }
    reply.AddCString(601, "key text");
    Write("launcher/wizard/install_list_fuzz", "two_lanes", Of(reply));
  }

  // Host replies as a server sends them.
  {
    QornLibClient eof;
    eof.StartRecord("QEOF");
    eof.AddLong(1, 5);
    eof.AddCString(11, "0123456789012345678901234567890123456789");
    Write("transport/host_reply_fuzz", "end_of_data", Of(eof));
    QornLibClient aray;
    aray.StartRecord("ARAY");
    aray.AddLong(2, 5000);
    for (int i = 0; i < 4; ++i) aray.AddCString(7, "row");
    Write("transport/host_reply_fuzz", "rows", Of(aray));
    QornLibClient error;
    error.StartRecord("QOER");
    error.AddLong(1, 3);
    Write("transport/host_reply_fuzz", "error", Of(error));
    Write("transport/host_reply_fuzz", "columns_rows_end",
          Of(std::string("COLD\x0C\0\0\0abcdROWA\x08\0\0\0QEOF\x08\0\0\0", 28)));
    // A pipe reply: the first byte gives pieces of 4 bytes and room for the record.
    Write("transport/pipe_reply_fuzz", "rows_in_pieces", Cat(Bytes{0xF3}, Of(aray)));
    Write("transport/pipe_reply_fuzz", "error_whole", Cat(Bytes{0x1F}, Of(error)));
  }
  const std::vector<Bytes> rendered = RenderedRecords();
  for (size_t i = 0; i < rendered.size(); ++i) {
    Write("records/text/json_render_fuzz", "record_" + std::to_string(i), rendered[i]);
    Write("records/text/xml_render_fuzz", "record_" + std::to_string(i), rendered[i]);
  }
  Write("records/client/reply_readers_fuzz", "rows", ReplyWithRows());
  Write("records/client/reply_readers_fuzz", "nested", rendered[0]);
  // The same as the server's bytes, with the end mark behind the rows.
  Write("records/client/reply_readers_fuzz", "rows_and_end",
        HexBytes(
            "'ARAY' 5A 00 00 00 2B 'COLD' 0F 00 00 00 74 03 04 'Name' 2B 'COLD' 0E 00 00 00 74 03 03 'Qty' "
            "45 02 03 00 00 00 45 03 63 00 00 00 73 07 0A 00 00 00 22 03 'abc' 04 07 00 00 00 "
            "73 07 04 00 00 00 21 16 21 3B 73 07 07 00 00 00 22 01 'x' 'QEOF'"));
  Write("exchange/ring/ring_fuzz", "three_requests", RingImage());
  return 0;
}
