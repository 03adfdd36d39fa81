// The machine-wide mall: the first process to open it creates the section and lays out its header
// and rings; later ones wait until the creator has published the version and use it.
//
// Opening refuses a damaged mall (a ring offset or ring header outside the mapping, a ring size that
// is not a power of two, a data offset other than 64), so that no later access leaves the mapping. Every
// wait on words other processes write is bounded.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exchange/mall/mall_layout.h"
#include "exchange/ring/ring_buffer.h"
#include "exchange/ring/ring_records.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/types.h"

namespace lw::exchange {

// Machine facts the new-mall resource checks read; tests replace them.
struct MachineResources {
  u64 physical_memory = 0;  // 0: unknown
  std::optional<u64> free_disk;  // bytes free to the caller in the current folder
};
MachineResources ReadMachineResources();

struct MallOptions {
  std::function<void(const std::string&)> log;  // the log callback (none: silent)
  std::function<MachineResources()> resources = ReadMachineResources;
  std::string startup_file = "CrashStartupZun.txt";  // removed on a new mall, receives resource lines
  u32 version_wait_ms = 10000;  // then the mall counts as abandoned
  u32 guard_wait_ms = 5000;     // then the run control is read anyway
  bool holder = false;  // this process holds the mall (keeps the holder mutex while it is open)
};

// The names of the objects that go with mall `n` in the namespace of the mall actually opened (global
// or local), so that all processes of one mall meet on the same ones.
struct MallNames {
  static std::string Section(u32 n);
  static std::string Holder(u32 n, bool global);
  static std::string Bucket(const char* suffix, bool global);  // "BUCK0" ... "REPL"
  static std::string ReplyMutex(bool global);
  static std::string ReplyPacing(bool global);
  // The segment in which members of earlier builds kept an index beside mall `n`'s reply ring
  // (exchange/ring/key_index.h); this build makes none and reads the reply ring as every member can.
  static std::string ReplyIndex(u32 n, bool global);
  static constexpr const char* kBuckets[13] = {"BUCK0", "BUCK1", "BUCK2", "BUCK3", "DATI0", "DATI1", "DATI2",
                                               "DATI3", "OTHR0", "OTHR1", "OTHR2", "OTHR3", "REPL"};
};

class Mall {
 public:
  // Opens or creates the mall of number `n` (0: "Global\ZunMall_3"); falls back to the local
  // "ZunMall_3L" when the global namespace is refused. Null on failure, with the reason logged, and
  // when the user's runtime folder cannot be settled (plat::SettleRuntimeFolder): the process would not
  // meet the user's others.
  static std::unique_ptr<Mall> Open(const MallOptions& options, u32 n = 0);
  // The last user removes the name: the next opener lays out a fresh mall.
  ~Mall();

  u8* base() const { return shm_.data(); }
  size_t bytes() const { return shm_.size(); }
  bool created() const { return shm_.created(); }
  bool global() const { return global_; }
  u32 number() const { return number_; }
  // This process's doorbell event and its name (global, else local with the error code).
  const std::string& doorbell_name() const { return doorbell_name_; }
  plat::NamedEvent& bucket(int index) { return buckets_[index]; }
  // The reply pacing event, open for as long as the mall (a client sets it with each acknowledgement).
  plat::NamedEvent& reply_pacing() { return reply_pacing_; }
  const std::string& posix_name() const { return shm_.posix_name(); }

  u32 GetVersion() const;
  // Waits (in 30 ms steps, bounded) until every write guard pair is equal, then reads the triple.
  u32 GetRunControl() const;
  // 0 when all guard pairs were equal in one pass within the bound, else 1.
  i32 WaitWriteGuards() const;
  // The next machine-wide sequence number, never 0.
  u32 NextSequence();

  // The stop times (16-byte system times kept as value, complement, copy): true once they agree.
  bool GetServiceStopTime(u8 out[16]) const;
  bool GetAllStopTime(u8 out[16]) const;
  // One attempt at a 16-byte time triple at `offset`.
  static bool ReadTimeTriple(const u8* base, u32 offset, u8 out[16]);

  // A record buffer into fixed ring `index` (0-7); 0 for another index or a refused record.
  i32 PostFixedRing(u32 index, const records::QornLibClient& record);
  // The next record of fixed ring 3, 5 or 6 at *cursor: bit 0 of the ring read's result.
  i32 ReadFixedRing(u32 index, u32* cursor, records::QornLibClient* record) const;

  Ring MemberRing() const { return RingAtWord(mall::kMemberRingOffset); }
  Ring RequestRing() const { return RingAtWord(mall::kRequestRingOffset); }
  Ring ReplyRing() const { return RingAtWord(mall::kReplyRingOffset); }
  Ring FixedRing(u32 index) const;

  // Reads the triple at `offset`, one attempt: true and *out when it agrees.
  static bool ReadTriple(const u8* base, u32 offset, u32* out);
  // Stores a triple as writers must: copy, complement, value.
  static void WriteTriple(u8* base, u32 offset, u32 value);
  // Lays out a zeroed section as a new mall (all but publishing the version).
  static void LayOut(u8* base, size_t bytes);
  // Whether the mall image of `bytes` at `base` can be used: every ring the header places (and the
  // fixed rings) lies inside the image, apart from the others and from the header.
  static bool ImageLooksSound(u8* base, size_t bytes);
  // A view of the ring whose header is at offset `at` of the image (invalid when it does not fit).
  static Ring RingInImage(u8* base, size_t bytes, u32 at);

 private:
  Mall(plat::SharedMemory shm, const MallOptions& options, bool global, u32 n);
  Ring RingAt(u32 at) const;
  Ring RingAtWord(u32 offset_word) const;
  bool LooksSound() const;
  u32* Word(u32 offset) const { return reinterpret_cast<u32*>(shm_.data() + offset); }

  bool OpenCompanions();

  plat::SharedMemory shm_;
  MallOptions options_;
  bool global_ = true;
  u32 number_ = 0;
  plat::NamedMutex holder_;
  plat::NamedEvent buckets_[13];
  plat::NamedMutex reply_mutex_;
  plat::NamedEvent reply_pacing_;
  plat::NamedEvent doorbell_;
  std::string doorbell_name_;
};

}  // namespace lw::exchange
