// Debug frames: what a thread is doing right now. A region opens a DebugFrame on entry (usually a local),
// attaches tracked parameters that point at its own variables, and the frame closes when the region
// ends. Every open frame sits in its thread's list in the process-wide DebugFrameRegistry, which all
// modules of the process find through slot 109 of the slot table; reports (flow log, pre-crash report,
// events) describe the current thread's open frames as "DBUG" records.
//
// Layouts are this build's native ones (64-bit pointers), with the kind words and capacities that
// identify them: a registry whose kind word is not 3 (a module of another layout) is left alone.
//
// Threads: a frame is made and destroyed on one thread; only that thread changes its list's slots, so
// opening and closing need no lock once the thread has its list (cached per thread). Taking and giving
// back a registry entry runs under the registry's lock; the entry is given back when the thread ends,
// so threads that come and go never use up the 366 entries.
#pragma once

#include <atomic>
#include <mutex>

#include "foundation/values/rdatetime_types.h"
#include "platform/types.h"

namespace lw::foundation {
class FieldValue;
}

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class DebugFrame;
struct DebugFrameParam;

// Describe callback of a frame: (its context, the record being written, the frame's running index).
// C++ exceptions it throws are swallowed; a fault inside it is a crash like any other.
using DebugFrameCallback = void (*)(void* context, records::QornLibClient* record, i32 index);
// Value callback of a computed parameter (value kind 8): fills the emptied value.
using DebugParamValueFn = void (*)(DebugFrameParam* param, foundation::FieldValue* out);

// Value kinds of a tracked parameter: how Describe writes it.
enum DebugValueKind : u32 {
  kDebugValueLong = 1,        // const i32*
  kDebugValueText = 2,        // const char*, NUL-terminated or bounded by textCapacity
  kDebugValueRecord = 3,      // QornLibClient*: its records embedded
  kDebugValueDouble = 4,      // const f64*
  kDebugValueLong5 = 5,       // const i32*
  kDebugValueFieldValue = 6,  // FieldValue*: its text (at most 199 characters)
  kDebugValueRString = 7,     // const RString*
  kDebugValueComputed = 8,    // valueCallback fills a FieldValue; its text (at most 1199 characters)
};

// A tracked parameter, made by the code that owns the value (usually on the stack beside the frame).
struct DebugFrameParam {
  DebugFrame* owner = nullptr;   // the frame whose slot holds it
  u32 kind = 2;                  // parameter kind word
  u32 fieldId = 0;               // record field the value is written under
  const char* name = nullptr;    // with a name the value is written as a named field
  u32 valueKind = 0;             // DebugValueKind
  const void* value = nullptr;
  u32 textCapacity = 0;          // a text value's buffer size; 0 = read up to its NUL
  DebugParamValueFn valueCallback = nullptr;

  DebugFrameParam() = default;
  DebugFrameParam(u32 field, const char* fieldName, u32 valueKindWord, const void* valuePointer, u32 capacity = 0)
      : fieldId(field), name(fieldName), valueKind(valueKindWord), value(valuePointer), textCapacity(capacity) {}
  ~DebugFrameParam();
  DebugFrameParam(const DebugFrameParam&) = delete;
  DebugFrameParam& operator=(const DebugFrameParam&) = delete;
};

class DebugFrame {
 public:
  static constexpr u32 kParamSlots = 32;
  static constexpr u32 kNameSize = 32;
  static constexpr u32 kFullParamFlowPoint = 998170206;

  // Registers the frame in the calling thread's list (when there is room). A null name is empty; a name
  // longer than 31 characters is cut.
  explicit DebugFrame(const char* name);
  // Removes the frame from its thread's list; parameters still attached are detached.
  ~DebugFrame();
  DebugFrame(const DebugFrame&) = delete;
  DebugFrame& operator=(const DebugFrame&) = delete;

  // Puts the parameter into the first free slot; with all 32 used it reports flow point 998170206
  // (code 0, kind 2) and does not add it.
  void AddParam(DebugFrameParam* param);
  // Clears the slot holding the parameter; its index, or 32 when it is not in this frame.
  u32 RemoveParam(DebugFrameParam* param);
  void SetCallback(void* context, DebugFrameCallback callback) {
    context_ = context;
    callback_ = callback;
  }
  // The frame as a "DBUG" record in `record` (cleared first): named field 80 "QeName" when the name is
  // not empty, named time 81 "CreateDt" for kind word 2 and above, the callback's fields, then the used
  // parameters in slot order. Kind word 0 leaves the record empty.
  void Describe(records::QornLibClient* record, i32 index) const;

  const char* name() const { return name_; }
  u32 kind() const { return kind_; }
  // Older frames carry kind word 1 (no creation time); 0 marks a frame that describes as nothing.
  void SetKindWord(u32 kind) { kind_ = kind; }
  // The local time the constructor took.
  foundation::SystemTime CreationTime() const;
  DebugFrameParam* ParamSlot(u32 index) const { return index < paramsUsed_ ? params_[index] : nullptr; }

 private:
  u32 kind_ = 2;
  char tag_[4] = {'D', 'B', 'U', 'G'};
  char name_[kNameSize];  // NUL-terminated; bytes behind the NUL are not read
  i32 reserved_ = -1;
  // Slots at or above paramsUsed_ are free and not read, so that opening a frame clears nothing.
  u32 paramsUsed_ = 0;
  DebugFrameParam* params_[kParamSlots];
  DebugFrameCallback callback_ = nullptr;
  void* context_ = nullptr;
  i64 createdMs_ = 0;  // epoch milliseconds; turned into local calendar time only when described
  i64 createdReserved_ = 0;
};

// One thread's open frames.
struct ThreadFrameList {
  static constexpr u32 kKind = 3;
  static constexpr u32 kCapacity = 366;
  u32 kind = kKind;
  u32 capacity = kCapacity;
  u32 used = 0;  // slots at or above this index are all free (kept by the owning thread)
  u32 reserved[5] = {};
  DebugFrame* slots[kCapacity] = {};
};

struct DebugFrameRegistry {
  static constexpr u32 kKind = 3;
  static constexpr u32 kCapacity = 366;
  struct Entry {
    u32 threadId;  // 0 = free
    u32 reserved;
    ThreadFrameList* list;  // kept when the entry is freed, for the next thread that takes it
  };
  u32 kind = kKind;
  u32 capacity = kCapacity;
  std::atomic<u32> entriesUsed{0};  // grows, never shrinks: entries below it have been taken once
  u32 pointerSize = sizeof(void*);  // a module of another layout is told apart by this word too
  u32 reserved[2] = {};
  std::mutex* lock = nullptr;  // shared by every module of the process
  Entry entries[kCapacity] = {};

  // The calling thread's list, or null when it has none (never creates one). Creates the registry when
  // the process has none yet.
  static ThreadFrameList* GetThreadFrames();
};

// The registry of the process, created (and published in slot 109) when `create` and there is none.
// Null when there is none, it cannot be made or it is not of this layout.
DebugFrameRegistry* ProcessFrameRegistry(bool create);

// Describes the calling thread's open frames, last slot first, with running indices from 0: for each,
// `visit(record, context)` after Describe. Stops early when visit returns false. The record is reused.
void ForEachThreadFrame(records::QornLibClient* record, bool (*visit)(records::QornLibClient*, void*),
                        void* context);

}  // namespace lw::exchange
