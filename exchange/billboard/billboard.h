// QueryExchangeBillboard: a process's presence on the exchange. It owns the billboard section (where
// its BillboardArea lives for other processes to read), the mall it opened, the request-address
// template its requests copy, a settings record that describes the process, and the list of the other
// members' "BBED" records read from the mall's member ring. It also carries member signalling: notices
// that wake listening members, doorbell calls that ask all members and wait for answers, and the
// scheduled all-stop; and the environment records of the mall (environment_records.cc).
//
// Threads of the process share one billboard: the member list and the member table have their own
// locks. Everything read from shared memory (records, areas, names, pids) is checked before it is used.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/billboard/billboard_layout.h"
#include "exchange/mall/mall.h"
#include "platform/shared_memory.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

class QueryExchangeBillboard {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // The 32-byte request-address template: sequence, pid, constructing thread, the billboard's address
  // token, four further words. A request's key is a hash of its address, and its reply wakes the client
  // by the key's wake bit, `key & 31` (plat::NamedEvent::PulseFor): SteerKeyBits changes the address's
  // last byte so that requests of one process spread over the 32 bits rather than share one.
  struct AddressTemplate {
    u32 sequence = 0;
    u32 pid = 0;
    u32 tid = 0;
    u32 billboard_token = 0;
    u32 words[4] = {};
  };
  static_assert(sizeof(AddressTemplate) == 32);

  // A member of the member table: filled by the host application (this system only reads it). The
  // area must stay mapped, `area_bytes` long, while it is listed.
  struct Member {
    u32 pid = 0;
    const u8* area = nullptr;
    size_t area_bytes = 0;
  };

  QueryExchangeBillboard();
  virtual ~QueryExchangeBillboard();
  QueryExchangeBillboard(const QueryExchangeBillboard&) = delete;
  QueryExchangeBillboard& operator=(const QueryExchangeBillboard&) = delete;

  // A new billboard with its area already made.
  static std::unique_ptr<QueryExchangeBillboard> Create();
  // Makes the private area (version, size, process id) when the billboard has none.
  void CreateArea();

  // Maps the billboard section, moves the area into it, opens the mall and posts the "BBED" record.
  // Failures go to `log` only.
  void Publish(i32 ignored, LogFn log, i32 ignored2, u32 flags);
  // The process's billboard (slot 64 of the process's slot table), or null.
  static QueryExchangeBillboard* GetProcessBillboard();

  // Settings. SetIdentity works only before Publish.
  void SetIdentity(const char* name, i32 number, const char* text);
  void SetSetting(u32 field, const char* text);
  void SetSettingFlag(u32 field);
  void SetNumber106(i32 number) { number106_ = number; }
  // The settings as a "DATS" record (fields 103, 111, 112, 200 and any other set).
  void GetSettings(records::QornLibClient* out) const;

  // The stop time kept in the area. SetStopTime parses free text; text that does not parse changes
  // nothing (0), else 1.
  void SetStopTimeRaw(u32 high, u32 low);
  i32 SetStopTime(const char* text);

  void PublishRecord();
  // Adds the "BBED" records of members not yet listed (by process id), newest first; drops members
  // whose id text has a newer "gone" record. Only well-formed records are taken.
  void RefreshMembers();
  // The listed member records as embedded records of an "ARAY" record.
  void ListRecords(records::QornLibClient* out);
  i32 MemberRecordCount();
  // A copy of listed member record `index` into `out`; false when there is none.
  bool MemberRecord(i32 index, records::QornLibClient* out);

  // Member table (host application).
  void AddMember(const Member& member);
  // The text `field` of the record kept behind member `index`'s area: 0 when the member, its area or
  // the record is missing or lies outside the member's mapping, else the text getter's result.
  i32 GetMemberText(i32 index, u32 field, char* buffer, i32 size);
  // The area of the member one of whose request-header slots is `header`, or null.
  const u8* FindAreaOfHeader(const u8* header);
  i32 Sync();

  // Member signalling. PostNotice: 1 when posted. CallMembers: 1 and the answer, or 0. CallMembersCollect:
  // minus the number of answers gathered in an "ARAY" in `answers`.
  i32 PostNotice(const records::QornLibClient& record);
  i32 CallMembers(records::QornLibClient* request, records::QornLibClient* answer, i32 timeout_ms, i32 ignored);
  i32 CallMembersCollect(records::QornLibClient* request, records::QornLibClient* answers, i32 timeout_ms,
                         u32 flag_mask);

  // The scheduled all-stop: marks this process exempt, then, once the mall's all-stop time has come,
  // ends the other members that are verified to be what their records say.
  void AllStopCheck();

  // Environment records (environment_records.cc). All need the mall.
  i32 RegisterEnvironment(records::QornLibClient* record);
  i32 FindEnvironment(i32 number, records::QornLibClient* out);
  i32 FindRequestEnvironment(records::QornLibClient* request, records::QornLibClient* out);
  i32 ListEnvironments(records::QornLibClient* out);
  i32 ListEnvironmentsOfId(const u8 id[16], records::QornLibClient* out);
  // The data folder of an environment with a trailing '/', or the empty text.
  void GetEnvironmentFolder(i32 number, std::string* out);
  void GetRequestEnvironmentFolder(records::QornLibClient* request, std::string* out);

  // State.
  bool published() const { return published_; }
  Mall* mall() const { return mall_.get(); }
  u8* area() const { return area_; }
  const char* id_text() const { return id_text_; }
  const std::string& section_name() const { return section_name_; }
  const std::string& section_posix_name() const { return section_.posix_name(); }
  const std::string& doorbell_name() const;
  const std::string& event_name() const { return event_name_; }
  const AddressTemplate& address_template() const { return template_; }
  // The next request sequence number of this billboard (atomic).
  u32 NextAddressSequence();
  u32 flags() const { return flags_; }
  u64 mall_serial() const { return mall_serial_; }
  // The billboard's eight record buffers (for the request side); index 0-7.
  records::QornLibClient& buffer(int index) { return buffers_[index & 7]; }

  // Load shedding (read by the serving loop).
  i32 shedding_mode = 1;
  i32 shedding_max_level = 50;
  i32 shedding_percent[2][10] = {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
                                 {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}};
  // Bit 0: mall holder.
  u32 mode = 0;

  // Options of the mall this billboard opens (tests point the start-up file elsewhere).
  void SetMallOptions(const MallOptions& options) { mall_options_ = options; }

 private:
  struct Setting {
    u32 field;
    bool number;
    std::string text;
  };
  void Log(const std::string& line) const;
  bool OpenSection();
  void OpenMall();
  const Setting* FindSetting(u32 field) const;
  void PutSetting(u32 field, bool number, const std::string& text);
  void BuildRecord(records::QornLibClient* out) const;
  bool VerifiedMember(const std::string& id, u32 pid);
  // Sets the doorbell `name` of the member with id text `id`, through an event kept open per member.
  void RingMemberDoorbell(const std::string& id, const std::string& name);
  // The (id, doorbell) of every listed member that `select` picks.
  std::vector<std::pair<std::string, std::string>> Doorbells(
      const std::function<bool(records::QornLibClient&)>& select);

  char id_text_[49] = {};
  u32 token_ = 0;
  AddressTemplate template_;
  bool published_ = false;
  u32 flags_ = 0;
  i32 number106_ = 0;
  LogFn log_;
  std::vector<Setting> settings_;
  std::unique_ptr<u8[]> private_area_;
  u8* area_ = nullptr;
  plat::SharedMemory section_;
  std::string section_name_;
  std::string event_name_;
  plat::NamedEvent event_;
  MallOptions mall_options_;
  std::unique_ptr<Mall> mall_;
  u64 mall_serial_ = 0;  // tells this billboard's mall apart from earlier ones at the same address

  records::QornLibClient buffers_[8];
  std::mutex members_lock_;
  std::vector<std::unique_ptr<records::QornLibClient>> members_;
  // Doorbells opened so far, by member id text: opening one by name costs more than a whole call.
  std::mutex bells_lock_;
  std::map<std::string, std::pair<std::string, plat::NamedEvent>> bells_;
  std::mutex table_lock_;
  std::vector<Member> table_;
};

// The flow flags and installation id of the process billboard's mall, for the flow log (a
// FlowFlagsProvider, set at start-up by WireClientLibrary); false while the process has no billboard with
// a mall.
bool BillboardFlowFlags(u32* flow_flags, u8 installation_id[16]);

}  // namespace lw::exchange
