/*
 * Keeps, for each thread, a list of its open debug frames and writes them out as records on
 * request. A DebugFrame enters its thread's list on construction and leaves it on destruction,
 * while parameters attach to a frame and are written when it is described. The registry holding
 * the lists is shared through a JovpIndex slot, so its layout is checked before use. Taking or
 * giving back a registry entry needs the lock; opening or closing a frame touches only the calling
 * thread's list. If memory or space runs out, a frame works but is not listed.
 */
#include "exchange/diagnostics/debug_frame.h"

#include <pthread.h>
#include <time.h>

#include <cstring>
#include <new>

#include "exchange/diagnostics/flow_error.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_types.h"
#include "foundation/values/rstring.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

using foundation::JovpIndex;
using records::QornLibClient;

namespace {

// The words are plain fields, and atomic_ref makes each access to them whole. Relaxed order says
// nothing about other memory, so a value read this way does not prove that related words are up to
// date.
template <typename T>
T LoadRelaxed(T& word) {
  return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}
template <typename T>
void StoreRelaxed(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

// Caches the shared registry once it is found or published; nothing here resets it.
std::atomic<DebugFrameRegistry*> g_registry{nullptr};

// A coarse wall clock is enough for a creation time and keeps opening a frame cheap.
i64 NowMs() { return plat::CurrentClock().WallNowCoarse().Milliseconds(); }

// The list alone, for opening and closing frames: a plain thread-local word is read without the
// initialisation check that the entry's destructor brings with it.
thread_local ThreadFrameList* t_list = nullptr;

// The calling thread's registry entry, cached; gives the entry back when the thread ends.
struct ThreadEntry {
  // These three are set together when ThisThreadList takes an entry. A null list means there is
  // nothing to give back.
  DebugFrameRegistry* registry = nullptr;
  ThreadFrameList* list = nullptr;
  u32 threadId = 0;

  ~ThreadEntry() { Release(); }

  // Empties the thread's list but leaves it attached to the entry, so the next thread to take the
  // entry reuses it without allocating. Writing 0 as the thread id is what marks the entry free.
  void Release() {
    if (list == nullptr || registry == nullptr || registry->kind != DebugFrameRegistry::kKind) return;
    std::lock_guard<std::mutex> hold(*registry->lock);
    const u32 used = registry->entriesUsed.load(std::memory_order_acquire);
    for (u32 i = 0; i < used && i < registry->capacity; ++i) {
      DebugFrameRegistry::Entry& e = registry->entries[i];
      if (e.threadId != threadId || e.list != list) continue;
      for (u32 s = 0; s < list->capacity; ++s) StoreRelaxed<DebugFrame*>(list->slots[s], nullptr);
      StoreRelaxed<u32>(list->used, 0);
      StoreRelaxed<u32>(e.threadId, 0);  // readers without the lock look at it
      break;
    }
    list = nullptr;
    t_list = nullptr;
  }
};

thread_local ThreadEntry t_entry;

// A forked child runs on a thread with a new id, which has no entry yet: it forgets the parent's.
void ForgetEntryInChild() {
  // Only thread-local words are touched. The registry lock is left alone, since another thread of
  // the parent may have held it at the fork. With list at null, a later Release in the child does
  // nothing.
  t_list = nullptr;
  t_entry.list = nullptr;
  t_entry.registry = nullptr;
  t_entry.threadId = 0;
}

std::once_flag g_atforkOnce;

DebugFrameRegistry* MakeRegistry() {
  auto* r = new (std::nothrow) DebugFrameRegistry;
  if (r == nullptr) return nullptr;
  r->lock = new (std::nothrow) std::mutex;
  if (r->lock == nullptr) {
    delete r;
    return nullptr;
  }
  return r;
}

// The slot may hold a registry published by another module, so its kind, pointer size and capacity
// must match before its entries are used.
bool OfThisLayout(const DebugFrameRegistry* r) {
  return r->kind == DebugFrameRegistry::kKind && r->pointerSize == sizeof(void*) &&
         r->capacity == DebugFrameRegistry::kCapacity && r->lock != nullptr;
}

// The calling thread's list; with `take`, an entry and a list are taken when the thread has none.
ThreadFrameList* ThisThreadList(bool take) {
  // The usual path: one thread-local read and no lock. Only a call with take set fills this cache;
  // a plain lookup leaves it as it was.
  if (t_list != nullptr) return t_list;
  ThreadEntry& cache = t_entry;
  if (cache.list != nullptr) return t_list = cache.list;
  std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, &ForgetEntryInChild); });
  const u32 tid = plat::CurrentThreadId();
  DebugFrameRegistry* r = ProcessFrameRegistry(take);
  if (r == nullptr) return nullptr;
  if (!take) {
    // Read without the lock: only this thread enters or frees its own entry.
    const u32 used = r->entriesUsed.load(std::memory_order_acquire);
    for (u32 i = 0; i < used && i < r->capacity; ++i) {
      if (LoadRelaxed(r->entries[i].threadId) == tid) return LoadRelaxed(r->entries[i].list);
    }
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(*r->lock);
  const u32 used = r->entriesUsed.load(std::memory_order_acquire);
  DebugFrameRegistry::Entry* mine = nullptr;
  DebugFrameRegistry::Entry* free = nullptr;
  // The scan goes on past a free entry because this thread's own may lie further along, and two
  // entries for one thread would split its frames.
  for (u32 i = 0; i < used && i < r->capacity; ++i) {
    DebugFrameRegistry::Entry& e = r->entries[i];
    if (e.threadId == tid) {
      mine = &e;
      break;
    }
    if (e.threadId == 0 && free == nullptr) free = &e;
  }
  if (mine == nullptr) {
    // With no entry to reuse, the next unused one is taken: if used is 3, entries[3] is claimed
    // and the count becomes 4. A full registry gives null.
    if (free == nullptr && used < r->capacity) {
      free = &r->entries[used];
      r->entriesUsed.fetch_add(1, std::memory_order_acq_rel);
    }
    if (free == nullptr) return nullptr;
    if (free->list == nullptr) {
      auto* list = new (std::nothrow) ThreadFrameList;
      // The thread id is not written yet, so a failed allocation leaves the entry unclaimed.
      if (list == nullptr) return nullptr;
      StoreRelaxed<ThreadFrameList*>(free->list, list);
    }
    StoreRelaxed<u32>(free->threadId, tid);
    mine = free;
  }
  cache.registry = r;
  cache.list = mine->list;
  cache.threadId = tid;
  t_list = mine->list;
  return mine->list;
}

void WriteText(QornLibClient* record, const DebugFrameParam& p, const char* text, i32 length) {
  const u8* data = reinterpret_cast<const u8*>(text != nullptr ? text : "");
  if (p.name != nullptr) {
    record->AddNamedString(p.fieldId, p.name, data, length);
  } else {
    record->AddString(p.fieldId, data, length);
  }
}

// Writes one parameter in the form its kind asks for. A missing number, record or callback writes
// no field, while a missing text, field value or RString writes an empty one.
void WriteParam(QornLibClient* record, DebugFrameParam* p) {
  switch (p->valueKind) {
    case kDebugValueLong:
    case kDebugValueLong5: {
      if (p->value == nullptr) return;
      i32 v;
      // Copying the bytes puts no alignment demand on the untyped value pointer.
      std::memcpy(&v, p->value, sizeof v);
      if (p->name != nullptr) {
        record->AddNamedLong(p->fieldId, p->name, v);
      } else {
        record->AddLong(p->fieldId, static_cast<u32>(v));
      }
      return;
    }
    case kDebugValueText: {
      // With a textCapacity of 8 and no terminator in the buffer, 8 characters are written. A
      // capacity of 0 means the size is unknown, and then the text must be terminated.
      const auto* text = static_cast<const char*>(p->value);
      // A buffer of known size is never read past its end, terminated or not.
      const size_t n = text == nullptr ? 0 : p->textCapacity > 0 ? strnlen(text, p->textCapacity) : std::strlen(text);
      WriteText(record, *p, text, static_cast<i32>(n));
      return;
    }
    case kDebugValueRecord:
      if (p->value != nullptr) record->EmbedRecord(static_cast<QornLibClient*>(const_cast<void*>(p->value)));
      return;
    case kDebugValueDouble: {
      if (p->value == nullptr) return;
      f64 v;
      std::memcpy(&v, p->value, sizeof v);
      if (p->name != nullptr) {
        record->AddNamedDouble(p->fieldId, p->name, v);
      } else {
        record->AddDouble(p->fieldId, v);
      }
      return;
    }
    case kDebugValueFieldValue: {
      char text[200] = {};
      if (p->value != nullptr) {
        static_cast<foundation::FieldValue*>(const_cast<void*>(p->value))->ToText(text, sizeof text);
      }
      WriteText(record, *p, text, static_cast<i32>(std::strlen(text)));
      return;
    }
    case kDebugValueRString: {
      const auto* s = static_cast<const foundation::RString*>(p->value);
      if (s == nullptr) {
        WriteText(record, *p, "", 0);
      } else {
        WriteText(record, *p, s->GetText(), s->GetLength());
      }
      return;
    }
    case kDebugValueComputed: {
      if (p->valueCallback == nullptr) return;
      // The callback fills a temporary value that lasts only until its text has been written.
      foundation::FieldValue value;
      p->valueCallback(p, &value);
      char text[1200] = {};
      value.ToText(text, sizeof text);
      WriteText(record, *p, text, static_cast<i32>(std::strlen(text)));
      return;
    }
    default:
      return;
  }
}

}  // namespace

// Finds the registry, or with create makes and publishes one. The cached pointer is tried first,
// then the shared slot. When nothing is found nothing is cached, so a later call tries again.
DebugFrameRegistry* ProcessFrameRegistry(bool create) {
  DebugFrameRegistry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) {
    r = reinterpret_cast<DebugFrameRegistry*>(JovpIndex::GetSlot(JovpIndex::kSlotDebugFrames));
    if (r == nullptr && create) {
      DebugFrameRegistry* made = MakeRegistry();
      if (made == nullptr) return nullptr;
      const uintptr_t won =
          JovpIndex::CompareExchangeSlot(JovpIndex::kSlotDebugFrames, 0, reinterpret_cast<uintptr_t>(made));
      // An exchange result of 0 is not proof enough, so the slot is read back. If it does not hold
      // the new registry, that one is deleted and won supplies the other side's pointer, or null.
      if (won == 0 && JovpIndex::GetSlot(JovpIndex::kSlotDebugFrames) == reinterpret_cast<uintptr_t>(made)) {
        r = made;
      } else {
        // Another module (or thread) published first, or the slot table cannot be opened.
        delete made->lock;
        delete made;
        r = reinterpret_cast<DebugFrameRegistry*>(won);
      }
    }
    if (r == nullptr) return nullptr;
    g_registry.store(r, std::memory_order_release);
  }
  // The check runs on each call because the pointer is cached before its layout is known to fit.
  return OfThisLayout(r) ? r : nullptr;
}

// May create the registry but takes no entry, so a thread without an entry gets null.
ThreadFrameList* DebugFrameRegistry::GetThreadFrames() {
  if (ProcessFrameRegistry(true) == nullptr) return nullptr;
  return ThisThreadList(false);
}

DebugFrame::DebugFrame(const char* name) {
  // One library call: the copy stops at the name's NUL and pads the rest of the 31 bytes.
  if (name != nullptr) {
    std::strncpy(name_, name, kNameSize - 1);
  } else {
    name_[0] = 0;
  }
  name_[kNameSize - 1] = 0;
  createdMs_ = NowMs();
  ThreadFrameList* list = t_list;
  if (list == nullptr) [[unlikely]] list = ThisThreadList(true);
  if (list == nullptr) return;
  const u32 used = list->used;
  // The first empty slot is taken. With used at 3 and slot 1 empty, the frame goes into slot 1 and
  // used stays 3. If every slot is full, the frame stays unlisted.
  for (u32 i = 0; i < list->capacity; ++i) {
    if (LoadRelaxed(list->slots[i]) != nullptr) continue;
    StoreRelaxed<DebugFrame*>(list->slots[i], this);
    if (i >= used) StoreRelaxed<u32>(list->used, i + 1);
    return;
  }
}

DebugFrame::~DebugFrame() {
  for (u32 i = 0; i < paramsUsed_; ++i) {
    // Parameters may outlive the frame. Clearing their owner keeps their destructors from calling
    // into a frame that is gone.
    if (params_[i] != nullptr && params_[i]->owner == this) params_[i]->owner = nullptr;
  }
  ThreadFrameList* list = t_list;
  if (list == nullptr) list = ThisThreadList(false);
  if (list == nullptr) return;
  u32 used = list->used;
  // The search starts at the top, where a frame that closes in reverse order of opening is found
  // at once.
  for (u32 i = used; i-- > 0;) {
    if (LoadRelaxed(list->slots[i]) != this) continue;
    StoreRelaxed<DebugFrame*>(list->slots[i], nullptr);
    // Only closing the top frame lowers used, and the loop also drops empty slots below it. If
    // slot 3 closes while slot 2 is empty and slot 1 is taken, used goes from 4 to 2.
    if (i + 1 == used) {
      while (used > 0 && LoadRelaxed(list->slots[used - 1]) == nullptr) --used;
      StoreRelaxed<u32>(list->used, used);
    }
    return;
  }
}

DebugFrameParam::~DebugFrameParam() {
  if (owner != nullptr) owner->RemoveParam(this);
}

void DebugFrame::AddParam(DebugFrameParam* param) {
  if (param == nullptr) return;
  for (u32 i = 0; i < kParamSlots; ++i) {
    // Slots from paramsUsed_ up have not been set yet, so each is cleared when the count first
    // reaches it. Holes left by RemoveParam are filled before that.
    if (i == paramsUsed_) {
      ++paramsUsed_;
      params_[i] = nullptr;
    }
    if (params_[i] == nullptr) {
      params_[i] = param;
      param->owner = this;
      return;
    }
  }
  ReportFlowPoint(kFullParamFlowPoint);
}

u32 DebugFrame::RemoveParam(DebugFrameParam* param) {
  for (u32 i = 0; i < paramsUsed_; ++i) {
    // Removed parameters leave null slots. Without the null test, a null argument would match such
    // a slot and be dereferenced.
    if (params_[i] == param && param != nullptr) {
      params_[i] = nullptr;
      if (param->owner == this) param->owner = nullptr;
      return i;
    }
  }
  return kParamSlots;
}

foundation::SystemTime DebugFrame::CreationTime() const { return foundation::EpochMsToSystemTime(createdMs_, 1); }

// Replaces the record's contents with this frame. A kind below 1 leaves the record empty, kind 1
// has no creation time, and 2 or more adds it. The callback's fields come before the parameters.
void DebugFrame::Describe(QornLibClient* record, i32 index) const {
  if (record == nullptr) return;
  record->Clear();
  if (kind_ < 1) return;
  char tag[5];
  std::memcpy(tag, tag_, 4);
  tag[4] = 0;
  record->StartRecord(tag);
  if (name_[0] != 0) record->AddNamedCString(80, "QeName", name_);
  if (kind_ >= 2) {
    const foundation::SystemTime st = CreationTime();
    record->AddNamedTime(81, "CreateDt", &st);
  }
  if (callback_ != nullptr) {
    try {
      callback_(context_, record, index);
    } catch (...) {
      // What the callback managed to write stays; the parameters still follow.
    }
  }
  for (u32 i = 0; i < paramsUsed_; ++i) {
    if (params_[i] != nullptr) WriteParam(record, params_[i]);
  }
}

// Goes from the highest used slot down and stops when visit returns false. The same record is
// cleared and refilled for each frame, so visit must take what it needs before returning. Empty
// slots get no index: with slots 3, 1 and 0 filled, their frames are numbered 0, 1 and 2.
void ForEachThreadFrame(QornLibClient* record, bool (*visit)(QornLibClient*, void*), void* context) {
  ThreadFrameList* list = DebugFrameRegistry::GetThreadFrames();
  if (list == nullptr) return;
  i32 index = 0;
  for (u32 i = list->used; i-- > 0;) {
    const DebugFrame* frame = LoadRelaxed(list->slots[i]);
    if (frame == nullptr) continue;
    frame->Describe(record, index++);
    if (!visit(record, context)) return;
  }
}

}  // namespace lw::exchange
