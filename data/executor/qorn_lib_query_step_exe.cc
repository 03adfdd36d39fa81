#include "data/executor/qorn_lib_query_step_exe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "data/definitions/table_def.h"
#include "data/executor/cache_file_head.h"
#include "data/refcache/reference_data_binding.h"
#include "data/steps/query_step.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_column_def.h"
#include "records/codec/compact_value.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibColumnDef;

namespace {

constexpr size_t kBufferSize = 256 * 1024;
// Zero bytes after the buffer: a row's codes are compared sixteen bytes at a time, and the last pair
// of words of a row may reach past the bytes read (those bytes are masked out).
constexpr size_t kBufferSlack = 16;

// A decimal integer within the i32 range, with optional leading blanks and sign, and nothing after it.
bool IntegerText(const char* text, i32* out) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t') ++text;
  const char* digits = (*text == '+' || *text == '-') ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* after = nullptr;
  const i64 v = std::strtoll(text, &after, 10);
  if (errno != 0 || *after != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<i32>(v);
  return true;
}

bool IntegerValue(const FieldValue& value, i32* out) {
  if (value.type == foundation::kFvLong) {
    *out = value.GetLongRaw();
    return true;
  }
  if (value.type == foundation::kFvLong64) {
    const i64 v = value.GetLong64();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<i32>(v);
    return true;
  }
  if (value.IsText()) return IntegerText(value.CStr(), out);
  return false;
}

// The bytes of each compact code of fixed size, as records::compact::ValueSize counts them; 0 for the
// codes with a length of their own (22, 32, 34), which ValueSize measures. A code the reader does not
// know is one byte (it decodes to null).
struct ValueBytes {
  u8 size[256];
  constexpr ValueBytes() : size() {
    for (int code = 0; code < 256; ++code) size[code] = 1;
    size[1] = 2;
    size[2] = 3;
    size[4] = 5;
    size[16] = size[17] = size[18] = 9;
    size[22] = size[32] = size[34] = 0;
  }
  u8 operator[](u8 code) const { return size[code]; }
};
constexpr ValueBytes kValueBytes;

// The bytes of a value of a code with a length of its own (kValueBytes 0); -1 when it runs past end.
inline i64 VaryingSize(const u8* p, const u8* end) {
  const i64 avail = end - p;
  if (p[0] == 34) return avail >= 2 && 2 + p[1] <= avail ? 2 + p[1] : -1;
  return records::compact::ValueSize(p, end);
}

// The integer of a compact integer code (whose bytes the scan has checked); false for other codes.
inline bool CompactInteger(const u8* p, i32* out) {
  switch (p[0]) {
    case 1: *out = p[1]; return true;
    case 2: *out = foundation::LoadU16(p + records::compact::kPayloadAt); return true;
    case 4: *out = foundation::LoadI32(p + records::compact::kPayloadAt); return true;
    case 19: *out = 0; return true;
    case 20: *out = 1; return true;
    case 21: *out = -1; return true;
    default: return false;
  }
}

// Rows of one run of fixed-size values (W words or fewer), passed while they have the run's codes and
// their key is ruled out, as long as p <= last; returns the first row not passed. The run's masks are
// held in registers for the whole stretch.
template <int W>
const u8* PassFixedRows(const u8* p, const u8* last, i64 span, const u8* mask, const u8* want, i64 keyAt,
                        u64 keyMask, u64 keyWant) {
  u64 m[W];
  u64 w[W];
  for (int i = 0; i < W; ++i) {
    m[i] = foundation::LoadU64(mask + 8 * i);
    w[i] = foundation::LoadU64(want + 8 * i);
  }
  for (; p <= last; p += span) {
    u64 differ = 0;
    for (int i = 0; i < W; ++i) differ |= (foundation::LoadU64(p + 8 * i) & m[i]) ^ w[i];
    if (differ != 0 || (foundation::LoadU64(p + keyAt) & keyMask) == keyWant) break;
  }
  return p;
}

// The masks and wants of a run of at most W words, held in registers: zero past the run's bytes.
template <int W>
struct RunCodes {
  u64 mask[W];
  u64 want[W];
  RunCodes(const u8* maskBytes, const u8* wantBytes, i64 span) {
    for (int i = 0; i < W; ++i) {
      mask[i] = 8 * i < span ? foundation::LoadU64(maskBytes + 8 * i) : 0;
      want[i] = foundation::LoadU64(wantBytes + 8 * i) & mask[i];
    }
  }
  bool Differ(const u8* p) const {
    u64 differ = 0;
    for (int i = 0; i < W; ++i) differ |= (foundation::LoadU64(p + 8 * i) & mask[i]) ^ want[i];
    return differ != 0;
  }
};

// Rows of two runs of fixed-size values (W words or fewer each) around one short text (code 34, a
// length byte and at most 255 bytes), passed as PassFixedRows passes rows of one run. keyInSecond says
// in which run the key lies, keyAt where from that run's start. Every row passed starts at or before
// last, a row window before the buffer's end, so that its words and its key's stay inside the buffer.
template <int W>
const u8* PassTextRows(const u8* p, const u8* last, const RunCodes<W>& first, i64 firstSpan, u8 textCode,
                       const RunCodes<W>& second, i64 secondSpan, bool keyInSecond, i64 keyAt, u64 keyMask,
                       u64 keyWant) {
  while (p <= last) {
    const u8* const text = p + firstSpan;
    if (first.Differ(p) || *text != textCode) break;
    const u8* const run = text + 2 + text[1];
    if (second.Differ(run)) break;
    if ((foundation::LoadU64((keyInSecond ? run : p) + keyAt) & keyMask) == keyWant) break;
    p = run + secondSpan;
  }
  return p;
}

template <int W>
const u8* PassTextRowsOf(const u8* p, const u8* last, const u8* masks, const u8* wants, const u16* runStart,
                         const u16* runBytes, u8 textCode, bool keyInSecond, i64 keyAt, u64 keyMask,
                         u64 keyWant) {
  const RunCodes<W> first(masks + runStart[0], wants + runStart[0], runBytes[0]);
  const RunCodes<W> second(masks + runStart[1], wants + runStart[1], runBytes[1]);
  return PassTextRows<W>(p, last, first, runBytes[0], textCode, second, runBytes[1], keyInSecond, keyAt,
                         keyMask, keyWant);
}

}  // namespace

QornLibQueryStepExe::QornLibQueryStepExe(i32 environment, transport::QornLibHost* host)
    : environment_(environment), host_(host) {}

QornLibQueryStepExe::~QornLibQueryStepExe() {
  if (stream_) std::fclose(stream_);
}

void QornLibQueryStepExe::AddColumn(QornLibColumnDef* column) {
  if (!column) return;
  column->SetFieldId(static_cast<i32>(columns_.size()));
  column->SetNext(nullptr);
  if (!columns_.empty()) columns_.back()->SetNext(column);
  columns_.emplace_back(column);
}

QornLibColumnDef* QornLibQueryStepExe::GetColumns() const {
  return columns_.empty() ? nullptr : columns_.front().get();
}

void QornLibQueryStepExe::Open() {
  end_ = 0;
  if (!step_) return End();
  QornLibTableDef table(environment_);
  const i32* id = step_->GetGlobalId();
  if (id[2] > 0) {
    // The step names its table by id: the table's file must already be here.
    if (!host_ || !HasReferenceData(&table, host_, id, folder_)) return End();
  } else {
    // The step names its table through its recordset: the file is fetched when it is not here yet.
    const StepRecordset* recordset = step_->GetRecordset();
    const char* name = recordset ? recordset->GetTableName() : nullptr;
    if (!name || !*name) return End();
    if (!LoadReferenceData(&table, host_, name, folder_)) return End();
  }
  FILE* stream = OpenReferenceData(&table, host_, folder_);
  if (!stream) return End();
  OpenStream(stream);
}

void QornLibQueryStepExe::OpenStream(FILE* stream) {
  if (stream_ && stream_ != stream) std::fclose(stream_);
  stream_ = stream;
  end_ = 0;
  columns_.clear();
  columnCount_ = 0;
  keyColumn_ = -1;
  dataOffset_ = dataLength_ = dataUsed_ = 0;
  bufferStart_ = bufferEnd_ = 0;
  haveShape_ = false;
  if (!stream_ || !ReadHead()) return End();
  if (columnCount_ > kMaxColumns) return End();
  if (fseeko(stream_, static_cast<off_t>(dataOffset_), SEEK_SET) != 0) return End();
  ChooseKeyColumn();
  ReadBlock();
}

bool QornLibQueryStepExe::ReadHead() {
  u8 head[kHeadSize];
  const size_t n = std::fread(head, 1, sizeof head, stream_);
  CacheFileHead found;
  const bool read = ReadCacheFileHead(head, static_cast<i64>(n), &found, [this](const u8* record, i32 length) {
    auto column = std::make_unique<QornLibColumnDef>();
    column->ReadDMEF(record, length);
    AddColumn(column.release());
  });
  columnCount_ = found.columnCount;
  dataOffset_ = found.dataOffset;
  dataLength_ = found.dataLength;
  return read;
}

void QornLibQueryStepExe::ChooseKeyColumn() {
  keyColumn_ = -1;
  if (!step_) return;
  operandText_ = step_->GetRight();
  operandIsInteger_ = IntegerText(operandText_.c_str(), &operandNumber_);
  const i32 selector = step_->GetGlobalId()[5];
  if (selector > 0) {
    keyColumn_ = selector - 1;
  } else {
    for (const auto& column : columns_) {
      if (!step_->GetLeft().empty() && column->NameIs(step_->GetLeft().c_str())) keyColumn_ = column->GetFieldId();
    }
  }
  // A key the rows do not hold matches nothing.
  if (keyColumn_ >= columnCount_) keyColumn_ = -1;
}

i32 QornLibQueryStepExe::FillWindow(i32 want) {
  size_t have = bufferEnd_ - bufferStart_;
  if (have >= static_cast<size_t>(want)) return want;
  if (buffer_.size() < kBufferSize + kBufferSlack) buffer_.resize(kBufferSize + kBufferSlack);
  std::memmove(buffer_.data(), buffer_.data() + bufferStart_, have);
  bufferStart_ = 0;
  bufferEnd_ = have;
  // Never read past the row data: what follows field 13 is not rows.
  const i64 unread = dataLength_ - dataUsed_ - static_cast<i64>(have);
  size_t room = kBufferSize - have;
  if (unread < static_cast<i64>(room)) room = static_cast<size_t>(unread > 0 ? unread : 0);
  if (room > 0) bufferEnd_ += std::fread(buffer_.data() + bufferEnd_, 1, room, stream_);
  have = bufferEnd_ - bufferStart_;
  return have < static_cast<size_t>(want) ? static_cast<i32>(have) : want;
}

void QornLibQueryStepExe::RefreshOperand() {
  if (!step_ || step_->GetRight() == operandText_) return;
  operandText_ = step_->GetRight();
  operandIsInteger_ = IntegerText(operandText_.c_str(), &operandNumber_);
}

void QornLibQueryStepExe::MakeKeyProbe() {
  keyProbe_ = false;
  if (!haveShape_ || keyColumn_ < 0 || keyColumn_ >= columnCount_ || !operandIsInteger_) return;
  const u8 code = shapeCode_[keyColumn_];
  const i64 v = operandNumber_;
  // The code byte, then the value's bytes in the order the row holds them (little-endian).
  auto fits = [&](i64 low, i64 high, u64 mask) {
    keyMask_ = v >= low && v <= high ? mask : 0;
    keyWant_ = v >= low && v <= high ? (code | (static_cast<u64>(v) << 8)) & mask : 1;
  };
  switch (code) {
    case 1: fits(0, 0xFF, 0xFFFF); break;
    case 2: fits(0, 0xFFFF, 0xFFFFFF); break;
    case 4:
      keyMask_ = 0xFFFFFFFFFFull;
      keyWant_ = code | (static_cast<u64>(static_cast<u32>(operandNumber_)) << 8);
      break;
    case 19: fits(0, 0, 0xFF); break;
    case 20: fits(1, 1, 0xFF); break;
    case 21:
      keyMask_ = v == -1 ? 0xFF : 0;
      keyWant_ = v == -1 ? code : 1;
      break;
    default: return;  // not an integer: the key is decoded and compared as before
  }
  keyProbe_ = true;
}

// Inlined: it runs once per row of the scan.
[[gnu::always_inline]] inline bool QornLibQueryStepExe::MatchesShape(const u8* row, const u8* windowEnd, const u8** next, const u8** key) const {
  if (!haveShape_) return false;
  // The row is a run of fixed-size values, a value of varying length, another run, ... A run's codes
  // are compared at their places from its start, independently of each other; only the start of the
  // next run waits for the length of the value between them.
  const u8* base = row;
  const u8* keyAt = nullptr;
  i32 c = 0;
  for (i32 s = 0;; ++s) {
    const i32 stop = shapeRunEnd_[s];  // the value of varying length after the run, or the column count
    const i64 span = shapeRunBytes_[s];
    if (span + (stop < columnCount_ ? 1 : 0) > windowEnd - base) return false;
    // The run's bytes against its codes, a word at a time: the mask keeps only the code bytes.
    const u8* const mask = shapeMask_ + shapeRunStart_[s];
    const u8* const want = shapeWant_ + shapeRunStart_[s];
    u64 differ = 0;
    constexpr i64 kWord = sizeof(u64);
    for (i64 j = 0; j < span; j += 2 * kWord) {
      differ |= (foundation::LoadU64(base + j) & foundation::LoadU64(mask + j)) ^ foundation::LoadU64(want + j);
      differ |= (foundation::LoadU64(base + j + kWord) & foundation::LoadU64(mask + j + kWord)) ^
                foundation::LoadU64(want + j + kWord);
    }
    if (differ != 0) return false;
    if (keyColumn_ >= c && keyColumn_ < stop) keyAt = base + shapeOffset_[keyColumn_];
    if (stop >= columnCount_) {
      *next = base + span;
      *key = keyAt;
      return true;
    }
    const u8* const at = base + span;
    if (*at != shapeCode_[stop]) return false;
    const i64 size = VaryingSize(at, windowEnd);
    if (size < 0) return false;
    if (keyColumn_ == stop) keyAt = at;
    base = at + size;
    c = stop + 1;
  }
}

void QornLibQueryStepExe::ReadBlock() {
  if (!stream_ || columnCount_ <= 0 || columnCount_ > kMaxColumns) return End();
  RefreshOperand();
  MakeKeyProbe();
  const bool canMatch = keyColumn_ >= 0 && step_ && step_->GetOperator() == QornLibQueryStep::kEqual;
  for (;;) {
    const i64 remaining = dataLength_ - dataUsed_;
    if (remaining <= 0) return End();
    const i32 want = remaining < kRowWindow ? static_cast<i32>(remaining) : kRowWindow;
    const i32 have = FillWindow(want);
    if (have <= 0) return End();
    // Every byte of row data still to come is in the buffer (or the file ended early): rows are then
    // scanned up to the buffer's end; otherwise only while a whole row window is buffered.
    const bool lastPiece = have < want || static_cast<i64>(bufferEnd_ - bufferStart_) >= remaining;
    const u8* const base = buffer_.data();
    const u8* const bufferEnd = base + bufferEnd_;
    const u8* p = base + bufferStart_;
    auto consume = [&](const u8* upTo) {
      dataUsed_ += upTo - (base + bufferStart_);
      bufferStart_ = static_cast<size_t>(upTo - base);
    };
    while (p < bufferEnd) {
      // Rows of the shape the probe rules out (all of them when no row can match), while a whole row
      // window lies ahead: their extent and key only. The row the loop stops at goes the long way.
      if (haveShape_ && (keyProbe_ || !canMatch)) {
        const u64 mask = canMatch ? keyMask_ : 0;
        const u64 want = canMatch ? keyWant_ : 1;
        const i64 span = shapeRunBytes_[0];
        if (shapeRunEnd_[0] >= columnCount_ && span > 0 && span <= 64 && bufferEnd - p >= kRowWindow) {
          // Rows of fixed size: a stride, the key at one place (the masks' parts reach 16 bytes past
          // the run, the rows the window behind them).
          const u8* const last = bufferEnd - kRowWindow;
          const i64 keyAt = canMatch ? shapeOffset_[keyColumn_] : 0;
          switch ((span + 7) / 8) {
            case 1: p = PassFixedRows<1>(p, last, span, shapeMask_, shapeWant_, keyAt, mask, want); break;
            case 2: p = PassFixedRows<2>(p, last, span, shapeMask_, shapeWant_, keyAt, mask, want); break;
            case 3: p = PassFixedRows<3>(p, last, span, shapeMask_, shapeWant_, keyAt, mask, want); break;
            case 4: p = PassFixedRows<4>(p, last, span, shapeMask_, shapeWant_, keyAt, mask, want); break;
            case 5: p = PassFixedRows<5>(p, last, span, shapeMask_, shapeWant_, keyAt, mask, want); break;
            case 6: p = PassFixedRows<6>(p, last, span, shapeMask_, shapeWant_, keyAt, mask, want); break;
            case 7: p = PassFixedRows<7>(p, last, span, shapeMask_, shapeWant_, keyAt, mask, want); break;
            default: p = PassFixedRows<8>(p, last, span, shapeMask_, shapeWant_, keyAt, mask, want); break;
          }
        }
        const i32 textAt = shapeRunEnd_[0];
        if (textAt < columnCount_ && shapeCode_[textAt] == 34 && shapeRunEnd_[1] >= columnCount_ &&
            shapeRunBytes_[0] <= 32 && shapeRunBytes_[1] <= 32 && bufferEnd - p >= kRowWindow) {
          // Rows of two runs around a short text (a name or code column): the same, run by run.
          const u8* const last = bufferEnd - kRowWindow;
          const bool keyInSecond = canMatch && keyColumn_ > textAt;
          const i64 keyAt = canMatch ? shapeOffset_[keyColumn_] : 0;
          const i64 words = (std::max(shapeRunBytes_[0], shapeRunBytes_[1]) + 7) / 8;
          if (words <= 2) {
            p = PassTextRowsOf<2>(p, last, shapeMask_, shapeWant_, shapeRunStart_, shapeRunBytes_, 34, keyInSecond,
                                  keyAt, mask, want);
          } else if (words == 3) {
            p = PassTextRowsOf<3>(p, last, shapeMask_, shapeWant_, shapeRunStart_, shapeRunBytes_, 34, keyInSecond,
                                  keyAt, mask, want);
          } else {
            p = PassTextRowsOf<4>(p, last, shapeMask_, shapeWant_, shapeRunStart_, shapeRunBytes_, 34, keyInSecond,
                                  keyAt, mask, want);
          }
        }
        const u8* q = nullptr;
        const u8* key = nullptr;
        // A key's eight bytes may reach past the row: the buffer's slack keeps them inside it.
        while (bufferEnd - p >= kRowWindow && MatchesShape(p, p + kRowWindow, &q, &key) &&
               (!key || (foundation::LoadU64(key) & mask) != want)) {
          p = q;
        }
        if (p >= bufferEnd) break;
      }
      const i64 avail = bufferEnd - p;
      if (avail < kRowWindow && !lastPiece) break;
      // A row longer than the window, or cut off by the data's end, is not decoded further.
      const u8* const windowEnd = avail < kRowWindow ? bufferEnd : p + kRowWindow;
      // First pass: the row's extent, and its key value only; the other values are decoded for a row
      // that matches (or, when no row can match, for none).
      const u8* q = p;
      const u8* key = nullptr;
      if (!MatchesShape(p, windowEnd, &q, &key)) {
        // Measured value by value; the row's codes and places become the shape the next rows are
        // compared with (only once the whole row is measured: a row cut short leaves no shape).
        haveShape_ = false;
        const u8* base = p;
        i32 runs = 0;
        i32 runStart = 0;  // the run's place in the masks
        auto closeRun = [&](i32 end, i64 bytes) {
          shapeRunEnd_[runs] = static_cast<u8>(end);
          shapeRunBytes_[runs] = static_cast<u16>(bytes);
          shapeRunStart_[runs] = static_cast<u16>(runStart);
          runStart += static_cast<i32>(bytes) + 16;  // the last words' reach stays inside the run's part
          ++runs;
        };
        std::memset(shapeMask_, 0, sizeof shapeMask_);
        std::memset(shapeWant_, 0, sizeof shapeWant_);
        for (i32 c = 0; c < columnCount_; ++c) {
          if (q >= windowEnd) return End();
          i64 size = kValueBytes[*q];
          const bool varies = size == 0;
          if (varies) {
            size = VaryingSize(q, windowEnd);
            if (size < 0) return End();
          } else if (size > windowEnd - q) {
            return End();
          }
          if (c == keyColumn_) key = q;
          shapeOffset_[c] = static_cast<u16>(q - base);
          shapeCode_[c] = *q;
          if (varies) {
            closeRun(c, q - base);
          } else {
            shapeMask_[runStart + (q - base)] = 0xFF;
            shapeWant_[runStart + (q - base)] = *q;
          }
          q += size;
          if (varies) base = q;
        }
        closeRun(columnCount_, q - base);
        haveShape_ = true;
        MakeKeyProbe();
      }
      const u8* const row = p;
      p = q;
      if (!canMatch || !key) continue;
      // An integer key against an integer operand needs no value object.
      i32 number = 0;
      if (operandIsInteger_ && CompactInteger(key, &number) && number != operandNumber_) continue;
      if (!slots_[keyColumn_]) slots_[keyColumn_] = std::make_unique<FieldValue>();
      const u8* k = key;
      records::QornLibClient::ReadCompactValue(&k, windowEnd, slots_[keyColumn_].get());
      if (!ValueMatches(slots_[keyColumn_].get())) continue;
      const u8* v = row;
      for (i32 c = 0; c < columnCount_; ++c) {
        if (!slots_[c]) slots_[c] = std::make_unique<FieldValue>();
        records::QornLibClient::ReadCompactValue(&v, windowEnd, slots_[c].get());
      }
      consume(p);
      return;
    }
    consume(p);
  }
}

void QornLibQueryStepExe::GetValue(i32 index, FieldValue* out) const {
  if (!out) return;
  if (index < 0 || index >= kMaxColumns || !slots_[index]) return out->SetNull();
  out->Assign(*slots_[index]);
}

i32 QornLibQueryStepExe::ValueMatches(const FieldValue* value) const {
  if (!value || !step_ || step_->GetOperator() != QornLibQueryStep::kEqual) return 0;
  const std::string& right = step_->GetRight();
  i32 key = 0;
  i32 wanted = 0;
  // The scan asks once per row: the operand read at Open answers while it is the same text.
  const bool rightIsInteger = right == operandText_ ? operandIsInteger_ : IntegerText(right.c_str(), &wanted);
  if (right == operandText_) wanted = operandNumber_;
  if (rightIsInteger && IntegerValue(*value, &key)) return key == wanted ? 1 : 0;
  if (value->IsText()) return right == value->CStr() ? 1 : 0;
  FieldValue copy(*value);
  char text[128];
  copy.ToText(text, sizeof text);
  return right == text ? 1 : 0;
}

}  // namespace lw::data
