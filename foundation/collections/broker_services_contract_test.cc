// What the broker, the transports and the data side rely on of the foundation library, one row a
// promise. The detailed behaviour of each service is tested beside it; this table pins the points the
// higher layers build on, so that a change to one of them shows up as a broken promise here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "foundation/collections/rlong_array.h"
#include "foundation/collections/rptr_array.h"
#include "foundation/collections/rstring_map.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/system/checked_copy.h"
#include "foundation/system/pre_crash_report.h"
#include "foundation/system/rslock.h"
#include "foundation/system/rslock_system2.h"
#include "foundation/system/rslock_tid.h"
#include "foundation/system/rsplatform.h"
#include "foundation/values/base32.h"
#include "foundation/values/md5.h"
#include "foundation/values/rdatetime.h"
#include "foundation/values/rdecimal.h"
#include "foundation/values/rstring.h"
#include "foundation/values/unique_id.h"
#include "platform/thread_id.h"

namespace lw::foundation {
namespace {

// One row of the table: the sentence printed when the row fails, and a predicate that answers
// whether the promise holds.
struct Promise {
  const char* what;
  std::function<bool()> holds;
};

// Refused copies report through the pre-crash writer: the test's writer counts them and keeps the capacity.
int g_reports = 0;
// Holds the capacity of the latest report only; earlier ones are overwritten.
i32 g_reported_capacity = 0;
// Receives five arguments because the writer's signature demands them; only the third, the
// capacity, matters to the rows.
void CountReport(const char*, const void*, i32 capacity, const void*, i32) {
  ++g_reports;
  g_reported_capacity = capacity;
}

// Only judges the arguments and copies nothing, so rows may pass addresses that could never be
// written.
bool CopyAnswer(void* target, const void* source, i32 length) { return CheckCopyArgs("contract", target, source, length); }

// Rows run from top to bottom in one test and share the report counters, so a row that counts must
// compare with its own starting value.
const Promise kPromises[] = {
    // Checked copy.
    {"a copy of 0 bytes is accepted without further test, even from null",
     [] { return CopyAnswer(nullptr, nullptr, 0); }},
    {"null target or source, negative or over-long lengths are refused, each with a report of capacity -2",
     [] {
       char a[4] = {}, b[4] = {};
       // Taken at the start of the row because other refusals in this table raise the same
       // counter.
       const int before = g_reports;
       // Each refused copy must answer false for the chain to go on; an accepted one stops it
       // early and leaves the count below before + 4. The capacity compared afterwards is that of
       // the last call, the one with the over-long length.
       const bool refused = !CopyAnswer(nullptr, b, 1) && !CopyAnswer(a, nullptr, 1) && !CopyAnswer(a, b, -1) &&
                            !CopyAnswer(a, b, kCheckedCopyMaxLength + 1);
       return refused && g_reports == before + 4 && g_reported_capacity == -2;
     }},
    {"a range that wraps the address space is refused, not truncated to 32 bits",
     [] {
       char b[4] = {};
       // The target is the third address from the top, so 8 bytes from there run past the end:
       // adding 8 wraps round to address 5.
       return !CopyAnswer(reinterpret_cast<void*>(~uintptr_t{0} - 2), b, 8);
     }},
    {"CheckedCopy copies accepted arguments and answers whether it did",
     [] {
       // The four letters fill the array without a terminator, hence memcmp rather than a string
       // comparison.
       char a[4] = {}, b[4] = {'q', 'o', 'r', 'n'};
       return CheckedCopy(a, b, 4) && std::memcmp(a, b, 4) == 0 && !CheckedCopy(a, nullptr, 4);
     }},
    {"the bounded check refuses a length above the capacity",
     [] {
       char a[4] = {}, b[8] = {};
       // Length 8 against capacity 4 is refused, while length 4 against capacity 4 passes: the
       // limit itself is allowed.
       return !CheckCopyArgsBounded("contract", a, 4, b, 8) && CheckCopyArgsBounded("contract", a, 4, b, 4);
     }},
    // Slots.
    {"slot numbers: 64 billboard, 92 error hook, 96 counters, 109 debug frames, 112 stack walk, 116 pool",
     [] {
       // The numbers are written out rather than taken from the constants, so renumbering a slot
       // fails here.
       return JovpIndex::kSlotBillboard == 64 && JovpIndex::kSlotFlowErrorHook == 92 &&
              JovpIndex::kSlotCounterList == 96 && JovpIndex::kSlotDebugFrames == 109 &&
              JovpIndex::kSlotStackWalkSemaphore == 112 && JovpIndex::kSlotEnvironmentPool == 116;
     }},
    {"a slot holds a whole pointer of this process",
     [] {
       // Static storage gives an address that stays valid after the lambda returns.
       static int object;
       // The slot's earlier content is put back before the row returns, so no later user of the
       // slot finds the test object's address in it.
       const uintptr_t before = JovpIndex::GetSlot(JovpIndex::kSlotEnvironmentPool);
       JovpIndex::SetSlot(JovpIndex::kSlotEnvironmentPool, reinterpret_cast<uintptr_t>(&object));
       const bool ok = JovpIndex::GetSlot(JovpIndex::kSlotEnvironmentPool) == reinterpret_cast<uintptr_t>(&object);
       JovpIndex::SetSlot(JovpIndex::kSlotEnvironmentPool, before);
       return ok;
     }},
    // Platform object and locks.
    {"CompareExchange64 answers 1 and stores on a match, 0 and leaves the word otherwise",
     [] {
       // The low half is 1 and the high half 2. The arguments after the word are new low, new
       // high, expected low, expected high: the first call matches 1 and 2 and stores 5 and 6; the
       // second still expects 1 and 2, finds 5 and 6, and must change nothing.
       alignas(8) u64 w = 0x0000000200000001ull;
       return RSPlatform::CompareExchange64(&w, 5, 6, 1, 2) == 1 && w == 0x0000000600000005ull &&
              RSPlatform::CompareExchange64(&w, 7, 8, 1, 2) == 0 && w == 0x0000000600000005ull;
     }},
    {"RSLock's word holds the lock object's address while held and 0 after",
     [] {
       RSLockWord word = 0;
       bool held;
       {
         // The inner scope ends the lock's life, so the word can be read once while held and once
         // after release.
         RSLock lock(&word);
         held = word == reinterpret_cast<RSLockWord>(&lock);
       }
       return held && word == 0;
     }},
    {"RSLockSystem2's owner value is the process id low and the thread id high",
     [] {
       alignas(8) u64 w = 0;
       RSLockSystem2 lock(&w, 1);
       // The word is split by hand, low 32 bits and high 32 bits, to fix the layout itself and not
       // just the lock's own view of it.
       return lock.IsHeld() == 1 && (w & 0xFFFFFFFFu) == plat::CurrentProcessId() &&
              (w >> 32) == plat::CurrentThreadId();
     }},
    {"RSLockSystem2 passes at once for the owning thread and frees only what it took",
     [] {
       alignas(8) u64 w = 0;
       RSLockSystem2 outer(&w, 1);
       { RSLockSystem2 inner(&w, 1); }
       // The inner lock is gone by now, yet the word must still name this thread, because the
       // outer lock took it and the inner one only passed through.
       return w == RSLockSystem2::CurrentOwnerValue() && RSLockSystem2(&w, 0).TryLock(1) == 1;
     }},
    {"an owner word at 4 mod 8 is taken as two 32-bit halves: thread id first, process id second",
     [] {
       // The array starts on an 8-byte boundary, so w[1] lies at 4 mod 8 and the owner value
       // covers w[1] and w[2].
       alignas(8) u32 w[4] = {};
       RSLockTidWord lock(&w[1], 1);
       return lock.IsHeld() == 1 && w[1] == plat::CurrentThreadId() && w[2] == plat::CurrentProcessId();
     }},
    // Identity and values.
    {"EncodeBase32: (8n+4)/5 characters of the alphabet A-Z379845",
     [] {
       u8 bytes[20];
       std::memset(bytes, 0xFF, sizeof bytes);
       // Zero-filled and longer than either result, so the text ends properly; the longer encoding
       // comes second and covers the first one completely.
       char text[40] = {};
       EncodeBase32(bytes, 16, text);
       const std::string t16(text);
       EncodeBase32(bytes, 20, text);
       // By the formula 16 bytes give (128 + 4) / 5 = 26 characters and 20 bytes give (160 + 4) /
       // 5 = 32, with no remainder bits in the second case.
       const std::string t20(text);
       // All ones: every whole group is the last letter '5'; 16 bytes end in 3 bits + 2 zero bits: 28, '9'.
       return t16.size() == 26 && t20.size() == 32 && t16.substr(0, 25) == std::string(25, '5') && t16[25] == '9';
     }},
    {"MakeUniqueIdString gives 32 characters, different each time",
     [] {
       RString a = MakeUniqueIdString(), b = MakeUniqueIdString();
       return a.GetLength() == 32 && b.GetLength() == 32 && a != b;
     }},
    {"RDateTime::GetText has a '.' before the seconds",
     [] {
       SystemTime st;
       st.year = 2026;
       st.month = 12;
       st.day = 14;
       st.hour = 20;
       st.minute = 5;
       st.second = 9;
       // Single-digit minutes and seconds show the zero padding: 5 and 9 become 05 and 09.
       return std::string(RDateTime(st).GetText().GetText()) == "14-Dec-2026 20:05.09";
     }},
    {"RDecimal64::Parse reads sign, digits, point and digits",
     [] {
       RDecimal64 d;
       char text[40];
       d.Parse("-12.50");
       d.ToText(text, sizeof text);
       // Searching backwards from position 0 tests for a prefix, so the number of trailing zeros
       // after -12.5 is left open.
       return std::string(text).rfind("-12.5", 0) == 0;
     }},
    {"MD5 of \"abc\" (RFC 1321)",
     [] {
       MD5Context md5;
       md5.Update("abc", 3);
       // The digest is read only after Finalize; the buffer takes 32 hex digits and a terminator.
       md5.Finalize();
       char hex[33];
       md5.GetHexDigest(hex);
       return std::string(hex) == "900150983cd24fb0d6963f7d28e17f72";
     }},
    // Collections.
    {"RPtrArray grows by 10",
     [] {
       RPtrArray<int*> a;
       int x = 0;
       a.Add(&x);
       // A single Add already brings the capacity to 10 while the size counts just the one
       // element.
       return a.GetCapacity() == 10 && a.GetSize() == 1 && a.GetAt(0) == &x;
     }},
    {"RLongArray: GetAt past the end is 0, SetAt there does nothing",
     [] {
       RLongArray a;
       // 600 values need two blocks of 512, so index 513 is read from the second block, and 600 is
       // the first index past the end.
       for (i32 i = 0; i < 600; ++i) a.Add(i);
       a.SetAt(700, 5);
       return a.GetAt(513) == 513 && a.GetAt(600) == 0 && a.GetCount() == 600;
     }},
    {"RStringMap finds keys exactly: \"ab\" does not find \"abc\"",
     [] {
       RStringMap m;
       m.SetAt("abc", 7, 0);
       // The stored 7 is not 0, so a hit on the prefix "ab" could not be mistaken for the 0 of an
       // absent key.
       return m.Lookup("abc", nullptr) == 7 && m.Lookup("ab", nullptr) == 0;
     }},
};

// The counting writer must be in place before the first row, since the refusal row relies on its
// counts. EXPECT_TRUE lets the loop go on after a broken promise, so one run lists every failure
// and the previous writer is put back.
TEST(BrokerServicesContractTest, EveryPromiseHolds) {
  PreCrashReportFn previous = SetPreCrashReportWriter(&CountReport);
  for (const Promise& p : kPromises) EXPECT_TRUE(p.holds()) << p.what;
  SetPreCrashReportWriter(previous);
}

}  // namespace
}  // namespace lw::foundation
