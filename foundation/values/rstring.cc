#include "foundation/values/rstring.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/system/allocation.h"
#include "foundation/values/field_value.h"
#include "foundation/values/field_value_convert_clocale.h"
#include "foundation/shared/jovp_index.h"
#include "platform/clock.h"

namespace lw::foundation {

// Block layout: {length, capacity, reference count} as i32, then capacity + 1 bytes of text room. The
// reference count is only changed under the string lock; it is read through atomic_ref so a sharer that
// checks "am I alone?" without the lock does not race with one that drops its share.
struct RString::Block {
  i32 length;
  i32 capacity;
  i32 refs;
};

namespace {

using Block = RString::Block;  // NOLINT(misc-unused-using-decls)

constexpr i32 kHeader = 12;
constexpr i32 kFormatStackSize = 2048;
constexpr i32 kFormatHeapSize = 3000000;
constexpr i32 kGrowthCapLimit = 100000000;

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The string lock: one per process, made on first use and never freed. It is published so that every
// module of the process that links this class shares it; the marker word precedes the mutex as in the
// published layout.

namespace {

struct StringLock {
  u32 marker;
  std::recursive_mutex mutex;
};

std::atomic<StringLock*> g_string_lock{nullptr};
std::atomic<u32> g_string_lock_spin{0};

// The lock is published in the process's slot table, so modules that carry their own copy of this class
// share one lock with the program.
StringLock* FindPublishedStringLock() {
  return reinterpret_cast<StringLock*>(JovpIndex::GetSlot(JovpIndex::kSlotStringLock));
}

// Publishes `mine` unless another module got there first; returns the lock to use.
StringLock* PublishStringLock(StringLock* mine) {
  const uintptr_t found =
      JovpIndex::CompareExchangeSlot(JovpIndex::kSlotStringLock, 0, reinterpret_cast<uintptr_t>(mine));
  return found == 0 ? mine : reinterpret_cast<StringLock*>(found);
}

StringLock* InitRStringLock() {
  const u32 me = static_cast<u32>(syscall(SYS_gettid));
  u32 expected = 0;
  while (!g_string_lock_spin.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
    expected = 0;
    plat::SleepMs(1);
  }
  StringLock* lock = g_string_lock.load(std::memory_order_acquire);
  if (!lock) {
    lock = FindPublishedStringLock();
    if (!lock) {
      void* mem = AllocateBlock(sizeof(StringLock));
      if (!mem) std::abort();  // nothing of the library can run without it
      std::memset(mem, 0, sizeof(StringLock));
      lock = new (mem) StringLock;
      lock->marker = 1;
      StringLock* winner = PublishStringLock(lock);
      if (winner != lock) {
        lock->~StringLock();
        FreeBlock(lock);
        lock = winner;
      }
    }
    g_string_lock.store(lock, std::memory_order_release);
  }
  expected = me;
  g_string_lock_spin.compare_exchange_strong(expected, 0, std::memory_order_release);
  return lock;
}

std::recursive_mutex& StringMutex() {
  StringLock* lock = g_string_lock.load(std::memory_order_acquire);
  if (!lock) lock = InitRStringLock();
  return lock->mutex;
}

using Guard = std::lock_guard<std::recursive_mutex>;

char* Text(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }

std::atomic_ref<i32> Refs(Block* b) { return std::atomic_ref<i32>(b->refs); }

// Called under the string lock.
void DropRef(Block* b) {
  if (!b) return;
  if (Refs(b).fetch_sub(1, std::memory_order_acq_rel) - 1 < 1) FreeBlock(b);
}

// A block for n bytes of text with reserve spare bytes; the large-reserve fall-back may lower *reserve.
// Null when the sizes do not fit or the heap refuses. Text is not filled in.
Block* NewBlock(i32 n, i32* reserve) {
  if (n < 0 || static_cast<i64>(n) + *reserve + kHeader + 1 > INT32_MAX) return nullptr;
  void* mem = AllocateBlock(static_cast<size_t>(*reserve) + kHeader + 1 + static_cast<size_t>(n));
  if (!mem && *reserve >= 5001) {
    mem = AllocateBlock(static_cast<size_t>(n) + 113);
    if (mem) *reserve = 100;
  }
  if (!mem) return nullptr;
  Block* b = static_cast<Block*>(mem);
  b->refs = 1;
  b->capacity = n + *reserve;
  b->length = n;
  return b;
}

Block* ExactBlock(i32 n) {
  if (n < 0 || n > INT32_MAX - kHeader - 1) return nullptr;
  Block* b = static_cast<Block*>(AllocateBlock(static_cast<size_t>(n) + kHeader + 1));
  if (!b) return nullptr;
  b->refs = 1;
  b->capacity = n;
  b->length = n;
  return b;
}

const char kEmptyText[1] = {0};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Construction and assignment

RString::RString(const RString& other) {
  if (!other.block_) return;
  Guard g(StringMutex());
  Refs(other.block_).fetch_add(1, std::memory_order_relaxed);
  block_ = other.block_;
}

RString::RString(RString&& other) noexcept : block_(other.block_) {
  other.block_ = nullptr;
  other.cached_valid_ = 0;
}

RString::RString(const char* text) {
  if (text && *text) Assign(text, static_cast<i32>(std::min<size_t>(std::strlen(text), INT32_MAX)));
}

RString::RString(const char* data, i32 n) {
  if (data && n > 0) Assign(data, n);
}

RString::RString(const FieldValue& value) { AssignValue(value); }

RString::RString(FILE* stream) {
  if (!stream) return;
  const i64 pos = std::ftell(stream);
  if (pos >= 0 && std::fseek(stream, 0, SEEK_END) == 0) {
    const i64 end = std::ftell(stream);
    std::fseek(stream, pos, SEEK_SET);
    i64 size = end - pos;
    if (size <= 0) return;
    // The length is an i32: a larger stream is refused rather than wrapped.
    if (size > INT32_MAX - kHeader - 1 - reserve_) return;
    char* buf = GetBufferForWrite(static_cast<i32>(size));
    if (!buf) return;
    size_t got = std::fread(buf, 1, static_cast<size_t>(size), stream);
    ReleaseBuffer(static_cast<i32>(got));
    if (got == 0) Empty();
    return;
  }
  // Not seekable (a pipe): read what comes, within the same limit.
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
    i32 before = GetLength();
    Append(chunk, static_cast<i32>(got));
    if (GetLength() == before) {  // refused: too long
      Assign(nullptr, 0);
      return;
    }
  }
}

RString::~RString() {
  if (!block_) return;
  Guard g(StringMutex());
  DropRef(block_);
}

RString& RString::operator=(const RString& other) {
  if (block_ == other.block_) return *this;  // self, or already sharing
  cached_valid_ = 0;
  Guard g(StringMutex());
  if (other.block_) Refs(other.block_).fetch_add(1, std::memory_order_relaxed);
  DropRef(block_);
  block_ = other.block_;
  return *this;
}

RString& RString::operator=(RString&& other) noexcept {
  if (this == &other) return *this;
  cached_valid_ = 0;
  if (block_) {
    Guard g(StringMutex());
    DropRef(block_);
  }
  block_ = other.block_;
  other.block_ = nullptr;
  other.cached_valid_ = 0;
  return *this;
}

RString& RString::operator=(const char* text) {
  if (!text) {
    Assign(nullptr, 0);
  } else {
    Assign(text, static_cast<i32>(std::min<size_t>(std::strlen(text), INT32_MAX)));
  }
  return *this;
}

void RString::Assign(const char* begin, const char* end) {
  if (!begin || !end || end <= begin) {
    Assign(nullptr, 0);
    return;
  }
  Assign(begin, static_cast<i32>(std::min<std::ptrdiff_t>(end - begin, INT32_MAX)));
}

void RString::Assign(const char* data, i32 n) {
  cached_valid_ = 0;
  Guard g(StringMutex());
  Block* fresh = nullptr;
  if (data && n > 0) {
    fresh = NewBlock(n, &reserve_);
    if (!fresh) return;  // the heap refused: keep the old text, the string stays valid
    // Copied before the old block goes, so data may point into this string's own text.
    std::memcpy(Text(fresh), data, static_cast<size_t>(n));
    Text(fresh)[n] = 0;
  }
  DropRef(block_);
  block_ = fresh;
}

void RString::SetLong(i32 v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Assign(buf, static_cast<i32>(r.ptr - buf));
  cached_ = v;
  cached_valid_ = 1;
}

// ---------------------------------------------------------------------------------------------------------
// Copy-on-write

// Makes the block private. False when a shared block could not be copied (the heap refused): the caller
// must then leave the text alone, since the block belongs to other strings too.
bool RString::DetachForWrite() {
  cached_valid_ = 0;
  if (!block_ || Refs(block_).load(std::memory_order_acquire) < 2) return true;
  Guard g(StringMutex());
  if (Refs(block_).load(std::memory_order_relaxed) < 2) return true;
  Block* old = block_;
  Block* fresh = nullptr;
  if (old->length >= 1) {
    fresh = ExactBlock(old->length);
    if (!fresh) return false;
    std::memcpy(Text(fresh), Text(old), static_cast<size_t>(old->length));
    Text(fresh)[old->length] = 0;
  }
  block_ = fresh;
  DropRef(old);
  return true;
}

void RString::Detach() { (void)DetachForWrite(); }

// ---------------------------------------------------------------------------------------------------------
// Appending

void RString::Append(const char* data, i32 n) {
  cached_valid_ = 0;
  if (!data || n < 1) return;
  Guard g(StringMutex());
  if (!block_) {
    Assign(data, n);
    return;
  }
  if (!DetachForWrite()) return;
  if (!block_) {  // the private copy of an empty shared block is no block
    Assign(data, n);
    return;
  }
  Block* b = block_;
  const i64 new_length = static_cast<i64>(b->length) + n;
  if (new_length < b->capacity) {
    std::memmove(Text(b) + b->length, data, static_cast<size_t>(n));
    b->length = static_cast<i32>(new_length);
    Text(b)[b->length] = 0;
    return;
  }
  if (reserve_ == 0) reserve_ = 100;
  if (new_length > INT32_MAX - kHeader - 1 - static_cast<i64>(reserve_)) return;  // refused
  Block* fresh = NewBlock(static_cast<i32>(new_length), &reserve_);
  if (!fresh) return;
  // A string that keeps growing gets a reserve of a third of its size (plus 1000), so repeated appends
  // copy the text a bounded number of times.
  const i32 third = fresh->capacity / 3;
  if (reserve_ < third && fresh->capacity < kGrowthCapLimit) reserve_ = third + 1000;
  if (reserve_ == 100) reserve_ = 5000;
  std::memcpy(Text(fresh), Text(b), static_cast<size_t>(b->length));
  std::memcpy(Text(fresh) + b->length, data, static_cast<size_t>(n));
  Text(fresh)[new_length] = 0;
  block_ = fresh;
  DropRef(b);
}

void RString::Append(const char* text) {
  if (text && *text) Append(text, static_cast<i32>(std::min<size_t>(std::strlen(text), INT32_MAX)));
}

RString& RString::operator+=(const char* text) {
  Append(text);
  return *this;
}

RString& RString::operator+=(const RString& other) {
  if (!other.IsEmpty()) {
    // Appending a string to itself reads the text it is growing; keep a share of the block alive.
    RString keep(other);
    Append(keep.GetData(), keep.GetLength());
  }
  return *this;
}

RString& RString::operator+=(char c) {
  Append(&c, 1);
  return *this;
}

void RString::AppendSpaces(i32 n) {
  static const char kBlanks[] = "                         ";  // 25
  if (n < 1) return;
  for (i32 i = 0; i < n / 25; ++i) Append(kBlanks, 25);
  for (i32 i = 0; i < (n % 25) / 5; ++i) Append(kBlanks, 5);
  for (i32 i = 0; i < n % 5; ++i) Append(kBlanks, 1);
}

void RString::Prepend(const char* data, i32 n) {
  cached_valid_ = 0;
  if (n < 0) n = data ? static_cast<i32>(std::min<size_t>(std::strlen(data), INT32_MAX)) : 0;
  if (!data || n == 0) return;
  Guard g(StringMutex());
  const i32 old_length = GetLength();
  if (static_cast<i64>(old_length) + n > INT32_MAX - kHeader - 1) return;
  Block* fresh = ExactBlock(old_length + n);
  if (!fresh) return;
  std::memcpy(Text(fresh), data, static_cast<size_t>(n));
  if (old_length) std::memcpy(Text(fresh) + n, Text(block_), static_cast<size_t>(old_length));
  Text(fresh)[old_length + n] = 0;
  DropRef(block_);
  block_ = fresh;
}

// ---------------------------------------------------------------------------------------------------------
// Access

i32 RString::GetLength() const { return block_ ? block_->length : 0; }

i32 RString::IsEmpty() const { return !block_ || block_->length < 1; }

const char* RString::GetData() const { return block_ ? Text(block_) : nullptr; }

const char* RString::GetText() const { return block_ ? Text(block_) : kEmptyText; }

i32 RString::GetCapacity() const { return block_ ? block_->capacity : 0; }

char RString::GetAt(i32 i) const {
  if (i < 0 || i >= GetLength()) return 0;
  return Text(block_)[i];
}

i32 RString::CountChar(char c) const {
  i32 n = 0;
  const char* p = GetText();
  for (i32 i = 0, len = GetLength(); i < len; ++i) n += p[i] == c;
  return n;
}

i32 RString::AsLong() {
  if (cached_valid_) return cached_;
  if (IsEmpty()) return 0;
  cached_ = ParseI32Clamped(GetText());
  cached_valid_ = 1;
  return cached_;
}

f64 RString::AsDouble() const { return IsEmpty() ? 0.0 : ParseDoubleC(GetText()); }

// Every operation leaves a NUL after the text, so this only acts on a block that someone filled through
// GetBufferForWrite without ReleaseBuffer. It never writes into a shared block.
void RString::EnsureTerminated() {
  if (!block_ || Text(block_)[block_->length] == 0) return;
  if (!DetachForWrite() || !block_) return;
  Text(block_)[block_->length] = 0;
}

char* RString::GetBufferForWrite(i32 n) {
  cached_valid_ = 0;
  if (n < 0) n = GetLength();
  if (!DetachForWrite()) return nullptr;
  if (block_ && block_->capacity >= n) return Text(block_);
  Guard g(StringMutex());
  const i32 old_length = GetLength();
  Block* fresh = NewBlock(n, &reserve_);
  if (!fresh) return nullptr;
  fresh->length = old_length;
  if (old_length) std::memcpy(Text(fresh), Text(block_), static_cast<size_t>(old_length));
  Text(fresh)[old_length] = 0;
  DropRef(block_);
  block_ = fresh;
  return Text(fresh);
}

void RString::ReleaseBuffer(i32 new_length) {
  cached_valid_ = 0;
  if (!block_) return;
  if (new_length < 0) new_length = static_cast<i32>(strnlen(Text(block_), static_cast<size_t>(block_->capacity)));
  if (new_length > block_->capacity) new_length = block_->capacity;
  block_->length = new_length;
  Text(block_)[new_length] = 0;
}

// ---------------------------------------------------------------------------------------------------------
// Comparison

namespace {

i32 Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int CaseBlindCompare(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(ToLowerAscii(a[i]));
    int cb = static_cast<unsigned char>(ToLowerAscii(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace

i32 RString::Compare(const char* text) const {
  if (IsEmpty()) return (!text || !*text) ? 0 : 1;
  if (!text) return 1;
  return Sign(std::strcmp(GetText(), text));
}

i32 RString::Compare(const RString& other) const {
  const bool a = IsEmpty(), b = other.IsEmpty();
  if (a && b) return 0;
  if (a || b) return 1;
  return Sign(std::strcmp(GetText(), other.GetText()));
}

i32 RString::CompareNoCase(const char* text) const {
  if (IsEmpty()) return text ? 1 : 0;
  if (!text || !*text) return 1;
  return CaseBlindCompare(GetText(), text, static_cast<size_t>(-1));
}

i32 RString::CompareNoCase(const char* text, i32 n) const {
  if (IsEmpty()) return text ? 1 : 0;
  if (!text) return 1;
  if (n <= 0) return 0;
  return CaseBlindCompare(GetText(), text, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------------------------------------
// Search and extraction

i32 RString::Find(const char* text) const {
  if (IsEmpty() || !text) return -1;
  const char* hit = std::strstr(GetText(), text);
  return hit ? static_cast<i32>(hit - GetText()) : -1;
}

RString RString::Mid(i32 start) const {
  if (start < 0) start = 0;
  if (start >= GetLength()) return RString();
  return RString(GetText() + start, GetLength() - start);
}

RString RString::Left(i32 n) const {
  if (n < 1) return RString();
  if (n >= GetLength()) return *this;
  return RString(GetText(), n);
}

RString RString::Right(i32 n) const {
  if (n < 1) return RString();
  if (n >= GetLength()) return *this;
  return RString(GetText() + GetLength() - n, n);
}

RString RString::SpanIncluding(const char* set) const {
  if (IsEmpty() || !set) return RString();
  return RString(GetText(), static_cast<i32>(std::strspn(GetText(), set)));
}

RString RString::SpanExcluding(const char* set) const {
  if (IsEmpty()) return RString();
  return RString(GetText(), static_cast<i32>(std::strcspn(GetText(), set ? set : "")));
}

// ---------------------------------------------------------------------------------------------------------
// In-place changes

void RString::Empty() {
  cached_valid_ = 0;
  if (!block_) return;
  if (Refs(block_).load(std::memory_order_acquire) >= 2) {
    // Copying a shared text only to throw it away is pointless: just give up the share.
    Guard g(StringMutex());
    DropRef(block_);
    block_ = nullptr;
    return;
  }
  block_->length = 0;
  Text(block_)[0] = 0;
}

void RString::DropRight(i32 n) {
  cached_valid_ = 0;
  if (n < 1 || !block_) return;
  if (!DetachForWrite() || !block_) return;
  block_->length = n >= block_->length ? 0 : block_->length - n;
  Text(block_)[block_->length] = 0;
}

void RString::TrimLeft() {
  if (!DetachForWrite() || !block_) return;
  Guard g(StringMutex());
  char* t = Text(block_);
  i32 skip = 0;
  while (skip < block_->length && IsCSpace(static_cast<unsigned char>(t[skip]))) ++skip;
  if (skip == 0) return;
  std::memmove(t, t + skip, static_cast<size_t>(block_->length - skip));
  block_->length -= skip;
  t[block_->length] = 0;
}

void RString::TrimRight() {
  if (!DetachForWrite() || !block_) return;
  char* t = Text(block_);
  i32 n = block_->length;
  while (n > 0 && IsCSpace(static_cast<unsigned char>(t[n - 1]))) --n;
  block_->length = n;
  t[n] = 0;
}

void RString::MakeLower() {
  if (!DetachForWrite() || !block_) return;
  char* t = Text(block_);
  for (i32 i = 0; i < block_->length; ++i) t[i] = ToLowerAscii(t[i]);
}

void RString::MakeUpper() {
  if (!DetachForWrite() || !block_) return;
  char* t = Text(block_);
  for (i32 i = 0; i < block_->length; ++i) t[i] = ToUpperAscii(t[i]);
}

void RString::MakeReverse() {
  if (GetLength() < 2 || !DetachForWrite() || !block_) return;
  char* t = Text(block_);
  for (i32 i = 0, j = block_->length - 1; i < j; ++i, --j) std::swap(t[i], t[j]);
}

void RString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void RString::FormatV(const char* format, va_list args) {
  if (!format) return;
  CLocaleScope c_locale;
  char stack_buf[kFormatStackSize];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(stack_buf, sizeof stack_buf, format, args);
  if (n >= 0 && n < kFormatStackSize) {
    va_end(again);
    Assign(stack_buf, n);  // an empty output empties the string
    return;
  }
  // Too long for the stack buffer: one heap buffer, with the fixed ceiling on the output's size.
  if (n >= 0 && n < kFormatHeapSize) {
    char* heap_buf = static_cast<char*>(AllocateBlock(static_cast<size_t>(n) + 1));
    if (heap_buf) {
      int m = std::vsnprintf(heap_buf, static_cast<size_t>(n) + 1, format, again);
      if (m == n) Assign(heap_buf, m);
      FreeBlock(heap_buf);
    }
  }
  va_end(again);
}

// ---------------------------------------------------------------------------------------------------------
// Typed values

void RString::AssignValue(const FieldValue& v) {
  char buf[400];
  i32 n = 0;
  const char* bytes = buf;
  auto fixed = [&](f64 d) { n = FormatFixed6(d, buf, sizeof buf); };
  switch (v.type) {
    case kFvUnset:
    case kFvNull:
      break;
    case kFvLong:
      n = static_cast<i32>(std::to_chars(buf, buf + sizeof buf, v.GetLongRaw()).ptr - buf);
      break;
    case kFvLong64:
      if (v.subtype == kFvsMoney) {
        n = FormatMoneyText(v.GetLong64(), buf, sizeof buf);
      } else {
        n = static_cast<i32>(std::to_chars(buf, buf + sizeof buf, v.GetLong64()).ptr - buf);
      }
      break;
    case kFvDouble:
      fixed(v.GetDoubleRaw());
      break;
    case kFvBrokenTime:
    case kFvSystemTime:
      // Date structures keep no text bytes, whatever their subtype says: their text is the rendering.
    {
      FieldValue copy(v);  // ToText may normalise the value it renders
      n = copy.ToText(buf, sizeof buf);
      break;
    }
    default:
      switch (v.subtype) {
        case kFvsMoney:
          n = FormatMoneyText(v.GetLong64(), buf, sizeof buf);
          break;
        case kFvsInteger:
          n = static_cast<i32>(std::to_chars(buf, buf + sizeof buf, v.GetLongRaw()).ptr - buf);
          break;
        case kFvsFloat:
          fixed(v.GetDoubleRaw());
          break;
        case kFvsBinary:
        case kFvsOleDate:
        case kFvsText:
        case kFvsStamp:
        case kFvsBytes262:
        case kFvsPreformatted:
        case kFvsBytes518:
        case kFvsTextVariant:
          // The bytes the value holds (a bit string's length field counts bits).
          if (v.GetByteCount() > 0) {
            bytes = reinterpret_cast<const char*>(v.GetStoredBytes());
            n = bytes ? v.GetByteCount() : 0;
          }
          break;
        default:
          break;
      }
  }
  // Assign copies before releasing, so a value whose bytes live in this string's block is fine.
  Assign(bytes, n);
}

}  // namespace lw::foundation
