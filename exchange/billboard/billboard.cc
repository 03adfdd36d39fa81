/*
 * Puts a process on the exchange and takes it off again. State lives in an area that starts as
 * private memory; Publish moves it into a named shared section, opens the mall and appends a
 * member record telling others the section's name. All writers go through area_, so they work the
 * same before and after that move. Settings are held as text and turned into records on demand, so
 * what is set before Publish goes into the first member record, and later changes reach the ring
 * with the next PublishRecord. The destructor appends a gone record under the same id text and
 * then undoes the registrations made when the mall was opened.
 */
#include "exchange/billboard/billboard.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "exchange/billboard/address_tokens.h"
#include "exchange/billboard/member_sweep.h"
#include "exchange/crash/crash_reports.h"
#include "exchange/ring/ring_records.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/system/rsplatform.h"
#include "foundation/values/rdatetime.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

namespace lw::exchange {

using namespace billboard;

namespace {

void PutU32(u8* at, u32 value) { std::memcpy(at, &value, 4); }

// doorbell_name returns a reference, so the empty answer needs an object that outlives the call.
const std::string kNoName;

}  // namespace

// The id text is six 32-bit words of eight hex digits each, 48 characters, which with the ending
// zero exactly fill id_text_. The third word is the address token, so token 26 shows as 0000001A
// at characters 16 to 23. The token must therefore be registered before the text is formatted.
QueryExchangeBillboard::QueryExchangeBillboard() {
  token_ = RegisterAddressToken(this);
  const u32 pid = plat::CurrentProcessId();
  const u32 tid = plat::CurrentThreadId();
  std::snprintf(id_text_, sizeof id_text_, "%8.8" PRIx32 "%8.8" PRIx32 "%8.8" PRIx32 "%8.8" PRIx32 "%8.8" PRIx32
                "%8.8" PRIx32, foundation::RSPlatform::Random32(), foundation::RSPlatform::Random32(), token_,
                plat::TickCountMs(), pid, tid);
  template_.pid = pid;
  template_.tid = tid;
  template_.billboard_token = token_;
}

// The gone record needs only the id and the state, because readers match it to the earlier record
// by id. It has to be appended while the mall is still open. A billboard that never published has
// nothing to withdraw.
QueryExchangeBillboard::~QueryExchangeBillboard() {
  if (published_ && mall_ != nullptr) {
    records::QornLibClient gone;
    gone.StartRecord("BBED");
    gone.AddCString(kBbedId, id_text_);
    gone.AddLong(kBbedState, static_cast<u32>(kStateGone));
    Ring ring = mall_->MemberRing();
    AppendRecord(ring, gone, 0, nullptr);
  }
  // The slot is emptied only if it still holds this billboard; another one that opened its mall
  // later has put itself there and stays.
  foundation::JovpIndex::CompareExchangeSlot(foundation::JovpIndex::kSlotBillboard,
                                             reinterpret_cast<uintptr_t>(this), 0);
  // The crash reporter holds a bare pointer to the mall, so it is taken back before the mall is
  // destroyed.
  if (mall_ != nullptr && CrashReportMall() == mall_.get()) SetCrashReportMall(nullptr, false);
  mall_.reset();
  if (event_.valid()) {
    event_ = plat::NamedEvent();
    (void)plat::NamedEvent::Unlink(event_name_);
  }
  // After Publish the area lies inside the section, so the pointer is dropped before the mapping
  // goes.
  area_ = nullptr;
  section_.Close(/*unlink_if_last=*/true);
  ReleaseAddressToken(token_);
}

std::unique_ptr<QueryExchangeBillboard> QueryExchangeBillboard::Create() {
  auto b = std::make_unique<QueryExchangeBillboard>();
  b->CreateArea();
  return b;
}

void QueryExchangeBillboard::CreateArea() {
  // Create has usually made the area by the time Publish calls this; making it again would lose
  // what was stored in it, such as a stop time.
  if (area_ != nullptr) return;
  private_area_ = std::make_unique<u8[]>(kAreaBytes);
  std::memset(private_area_.get(), 0, kAreaBytes);
  area_ = private_area_.get();
  PutU32(area_ + kAreaVersionAt, kAreaVersion);
  PutU32(area_ + kAreaSizeAt, kAreaBytes);
  PutU32(area_ + kAreaPidAt, plat::CurrentProcessId());
}

QueryExchangeBillboard* QueryExchangeBillboard::GetProcessBillboard() {
  return reinterpret_cast<QueryExchangeBillboard*>(
      foundation::JovpIndex::GetSlot(foundation::JovpIndex::kSlotBillboard));
}

void QueryExchangeBillboard::Log(const std::string& line) const {
  if (log_) log_(line);
}

const std::string& QueryExchangeBillboard::doorbell_name() const {
  return mall_ != nullptr ? mall_->doorbell_name() : kNoName;
}

u32 QueryExchangeBillboard::NextAddressSequence() {
  // Returns the value after the increment, so a new billboard hands out 1 first.
  return __atomic_add_fetch(&template_.sequence, 1u, __ATOMIC_ACQ_REL);
}

// Tries the global names, then the local ones; a name some live process already holds (a second
// billboard of this process, say) is passed over. A name left by an ended process is taken afresh.
bool QueryExchangeBillboard::OpenSection() {
  const size_t bytes = SectionBytes(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  const std::string pid = std::to_string(plat::CurrentProcessId());
  struct Attempt {
    std::string name;
    const char* failure;
  };
  std::vector<Attempt> names;
  names.push_back({"Global\\ZunBB_" + pid, "Billboard Publish \\Global CreateFileMapping() Error="});
  // With the bare name this gives 1 + 15 global names, then 16 local ones, 32 in all. For pid 123
  // they run from Global\ZunBB_123 through Global\ZunBB_123P to ZunBB2_123P and on to ZunBB2_123_.
  // The all-stop check accepts exactly these forms, so the two must change together.
  for (char c = 'B'; c <= 'P'; ++c) {
    names.push_back({"Global\\ZunBB_" + pid + c, "Billboard Publish \\Global CreateFileMapping() Error="});
  }
  for (char c = 'P'; c <= '_'; ++c) names.push_back({"ZunBB2_" + pid + c, "Billboard Publish CreateFileMapping() Error="});
  for (const Attempt& a : names) {
    plat::SharedMemory shm;
    const plat::Status status = plat::SharedMemory::Open(a.name, bytes, plat::ShmMode::kOpenOrCreate, &shm);
    if (!status.ok()) {
      Log(a.failure + std::to_string(status.os_error()));
      continue;
    }
    if (!shm.created()) {
      shm.Close();
      Log("Billboard publish already exists for my Pid : " + a.name);
      continue;
    }
    section_ = std::move(shm);
    section_name_ = a.name;
    return true;
  }
  section_name_.clear();
  Log("Major problem, unable to create billboard");
  return false;
}

// When no section can be had, the billboard stays unpublished with its private area intact, and
// Publish may be called again. Once the section exists it counts as published, even if the event
// or the mall then fails.
void QueryExchangeBillboard::Publish(i32, LogFn log, i32, u32 flags) {
  if (published_) return;
  flags_ = flags;
  log_ = std::move(log);
  CreateArea();
  if (!OpenSection()) return;
  u8* base = section_.data();
  const u32 pid = plat::CurrentProcessId();
  const u32 at = AreaOffsetFor(pid);
  PutU32(base, 1);
  // Readers find the area through this word; the all-stop check accepts only 64, 128 or 192 here.
  PutU32(base + 4, at);
  std::memcpy(base + at, area_, kAreaBytes);
  area_ = base + at;
  // The private block can go only now that its bytes are copied and area_ points at the shared
  // copy.
  private_area_.reset();
  PutU32(area_ + kAreaSlotCountAt, kRequestSlotCount);
  for (u32 i = 0; i < kAreaSlotOffsetCount; ++i) {
    // Slot i starts i times kRequestSlotBytes in; entries beyond the slots in use hold -1.
    const i32 offset = i < kRequestSlotCount ? static_cast<i32>(i * kRequestSlotBytes) : -1;
    std::memcpy(area_ + kAreaSlotOffsetsAt + 4 * i, &offset, 4);
  }
  published_ = true;

  const std::string ids = std::to_string(pid) + "p" + std::to_string(plat::CurrentThreadId());
  event_name_ = "Global\\Zun.B" + ids;
  plat::Status status = plat::NamedEvent::Create(event_name_, true, false, &event_);
  if (!status.ok()) {
    event_name_ = "Local\\Zun.B" + ids + "e" + std::to_string(status.os_error());
    if (!plat::NamedEvent::Create(event_name_, true, false, &event_).ok()) event_name_.clear();
  }
  // The copy stops one byte short of the field, whose last byte is still zero from CreateArea, so
  // a long name stays terminated. If neither event could be made, the name is empty.
  std::strncpy(reinterpret_cast<char*>(area_ + kAreaEventNameAt), event_name_.c_str(), kAreaEventNameBytes - 1);

  // The mall comes before the record, which carries the mall's doorbell name and goes into its
  // ring.
  OpenMall();
  if (mall_ != nullptr) PublishRecord();
}

// The flow log's view of the exchange: the mall's flow flags and installation id, through the process's
// billboard.
bool BillboardFlowFlags(u32* flow_flags, u8 installation_id[16]) {
  QueryExchangeBillboard* b = QueryExchangeBillboard::GetProcessBillboard();
  if (b == nullptr || b->mall() == nullptr) return false;
  const u8* base = b->mall()->base();
  *flow_flags = __atomic_load_n(reinterpret_cast<const u32*>(base + mall::kFlowFlags), __ATOMIC_ACQUIRE);
  std::memcpy(installation_id, base + mall::kInstallationId, 16);
  return true;
}

void QueryExchangeBillboard::OpenMall() {
  if (mall_ != nullptr) return;
  MallOptions options = mall_options_;
  if (!options.log) options.log = [this](const std::string& line) { Log(line); };
  // Read only here, so mode must be set before Publish.
  options.holder = (mode & 1u) != 0;
  mall_ = Mall::Open(options, 0);
  if (mall_ == nullptr) return;
  // Members killed before us left their billboards and events behind.
  (void)RemoveObjectsOfEndedMembers();
  static std::atomic<u64> serials{0};
  // Serials are counted across the process from 1, so 0 means this billboard has opened no mall.
  mall_serial_ = ++serials;
  // These two name this very mall and billboard, so they are made here and not at start-up with the
  // process-wide registrations (data/wiring/client_wiring.cc, which sets the flow flags provider that
  // reads this mall): a crash report of this process ends with the mall's header and rings, and the
  // process's slot table names its billboard.
  SetCrashReportMall(mall_.get(), false);
  foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotBillboard, reinterpret_cast<uintptr_t>(this));
}

// The pointer leads into settings_ and holds only until a new field is added.
const QueryExchangeBillboard::Setting* QueryExchangeBillboard::FindSetting(u32 field) const {
  for (const Setting& s : settings_) {
    if (s.field == field) return &s;
  }
  return nullptr;
}

// Keeps one entry per field: setting a field again replaces its value and kind in place.
void QueryExchangeBillboard::PutSetting(u32 field, bool number, const std::string& text) {
  for (Setting& s : settings_) {
    if (s.field == field) {
      s.number = number;
      s.text = text;
      return;
    }
  }
  settings_.push_back({field, number, text});
}

void QueryExchangeBillboard::SetIdentity(const char* name, i32 number, const char* text) {
  if (published_) return;
  PutSetting(kBbedName, false, name ? name : "");
  PutSetting(kBbedText, false, text ? text : "");
  PutSetting(kBbedNumberText, true, std::to_string(number));
}

void QueryExchangeBillboard::SetSetting(u32 field, const char* text) { PutSetting(field, false, text ? text : ""); }

void QueryExchangeBillboard::SetSettingFlag(u32 field) { PutSetting(field, true, "1"); }

void QueryExchangeBillboard::GetSettings(records::QornLibClient* out) const {
  out->Clear();
  out->StartRecord("DATS");
  for (const Setting& s : settings_) {
    if (s.number) {
      // Negative numbers travel as their 32-bit pattern, so -1 is added as 0xFFFFFFFF.
      out->AddLong(s.field, static_cast<u32>(std::atoi(s.text.c_str())));
    } else {
      out->AddCString(s.field, s.text.c_str());
    }
  }
}

// Reads area_, so the caller must have made sure there is one.
void QueryExchangeBillboard::BuildRecord(records::QornLibClient* out) const {
  auto cut = [](const std::string& s, size_t n) { return s.substr(0, n); };
  out->Clear();
  out->StartRecord("BBED");
  out->AddCString(kBbedId, id_text_);
  out->AddLong(kBbedState, static_cast<u32>(kStatePresent));
  out->AddLong(kBbedPid, plat::CurrentProcessId());
  const Setting* name = FindSetting(kBbedName);
  out->AddCString(kBbedName, name ? cut(name->text, 131).c_str() : "");
  out->AddFourLongs(kBbedFourNumbers, area_ + kAreaField104At);
  out->AddCString(kBbedSection, section_name_.c_str());
  out->AddLong(kBbedNumber, static_cast<u32>(number106_));
  out->AddCString(kBbedDoorbell, doorbell_name().c_str());
  if (const Setting* s = FindSetting(kBbedText)) out->AddCString(kBbedText, cut(s->text, 87).c_str());
  // Goes out as text here, although GetSettings sends the same setting as a number.
  if (const Setting* s = FindSetting(kBbedNumberText)) out->AddCString(kBbedNumberText, cut(s->text, 87).c_str());
  if (const Setting* s = FindSetting(kBbedListener)) {
    const i32 level = std::atoi(s->text.c_str());
    // Level 0, or text that is no number, leaves the field out altogether.
    if (level != 0) out->AddLong(kBbedListener, static_cast<u32>(level));
  }
  if (flags_ != 0) out->AddLong(kBbedFlags, flags_);
}

void QueryExchangeBillboard::PublishRecord() {
  if (mall_ == nullptr || area_ == nullptr) return;
  records::QornLibClient record;
  BuildRecord(&record);
  Ring ring = mall_->MemberRing();
  AppendRecord(ring, record, 0, nullptr);
  // Raised after the append, so a process that sees the new count can already find the record.
  __atomic_add_fetch(reinterpret_cast<u32*>(mall_->base() + mall::kBoardChanged), 1u, __ATOMIC_ACQ_REL);
}

void QueryExchangeBillboard::SetStopTimeRaw(u32 high, u32 low) {
  if (area_ == nullptr) return;
  PutU32(area_ + kAreaStopHighAt, high);
  PutU32(area_ + kAreaStopLowAt, low);
}

i32 QueryExchangeBillboard::SetStopTime(const char* text) {
  if (area_ == nullptr || text == nullptr) return 0;
  foundation::RDateTime when;
  if (when.Parse(foundation::RString(text)) == 0) return 0;
  const foundation::SystemTime& t = when.Get();
  // Packs the time as bit fields: second in bits 0-5, minute 6-11, hour 12-16, day 17-21, month
  // from 22. 5 March 14:30:15 gives 101, 3246, 207774 and finally 13297551. Within a year, a later
  // time is a larger number.
  const u32 low = ((((static_cast<u32>(t.month) * 32 + t.day) * 32 + t.hour) * 64 + t.minute) * 64) + t.second;
  SetStopTimeRaw(static_cast<u32>(t.year) | kAreaStopSetBit, low);
  return 1;
}

}  // namespace lw::exchange
