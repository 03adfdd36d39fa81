// What the discovery service keeps of what it heard: three lists of kept records ("HOST", "DBID",
// "KNSY"), the program map ("PROG" by sender and instance), and the program record this process
// advertises. One lock guards them all. Safe from any thread.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

enum class KeptKind { kHost, kDbid, kKnSystem };

class DiscoveryStores {
 public:
  // Appends a copy; a list that then holds more than 250 records drops its oldest down to 200.
  void AddKept(KeptKind kind, std::vector<u8> record);
  // Stores under `key`, replacing a record already there; a map holding more than 500 entries is
  // emptied first.
  void AddProgram(const std::string& key, const u8* record, size_t length);

  // Embeds every host record, the description of every program record (in key order), every
  // retailer-system record and every database record into out's open record; returns how many.
  i32 EmbedAll(records::QornLibClient* out);

  // The advertised program record: a copy of `data`, or none again when length < 8.
  void SetProgramRecord(const u8* data, i32 length);
  // A copy of the advertised program record; false (out untouched) when there is none.
  bool ProgramRecord(std::vector<u8>* out);

  size_t KeptCount(KeptKind kind);
  size_t ProgramCount();

 private:
  std::deque<std::vector<u8>>& List(KeptKind kind);

  std::mutex g_semDiscovery;
  std::deque<std::vector<u8>> g_arrHostRecords;
  std::deque<std::vector<u8>> g_arrDbidRecords;
  std::deque<std::vector<u8>> g_arrKnSystemRecords;
  std::map<std::string, std::vector<u8>> g_mapPrograms;
  std::vector<u8> g_pProgramRecord;
};

// The process's stores (made on first use, never destroyed: the read thread lives as long as the process).
DiscoveryStores& TheDiscoveryStores();

// Clears `out` and writes a named description of one kept program record: known fields under their
// names, field 200 as the dotted text "FromIP", embedded records and other fields copied. Records of
// fewer than 4 bytes, and records of 8 or more that are not well formed, leave `out` empty.
void DescribeProgramRecord(records::QornLibClient* out, const u8* record, i32 length);

}  // namespace lw::launcher
