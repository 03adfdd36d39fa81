// QornLibTableDef: the definition of one table of the data server: name, 8-word global id, columns,
// nested definitions, relationships, TVCH entries, a presentation block and a flags word. It comes from
// the data server ("DMET", answered by an "ARAY" of definition records or a "DMEG" record) or from a
// definition text file; a fetch over a host leaves a copy in the host's named objects.
//
// "DMET" request:
//   10 text  table name        fetch by name, BuildRequest
//   18 text  table name        fetch by name on a host
//   14 '8'   global id         fetch by global id (the eight words, little-endian)
//   20 'E'   16                fetch by name, fetch by global id
//
// Reply, record by record: "ARAY" (each embedded record is a definition record), "DMEG" (2 = global id
// when exactly 32 bytes, 10 = name, 21 = flags, embedded records are definition records); any other
// tag ends the walk. Definition records: "DMEG" a nested definition (its name), "DMEF" a column numbered
// by its position, "DMEE" the table's presentation, "DMER" a relationship, "TVCH" an entry; others are
// ignored. Replies are read within their own bytes: a truncated or lying record ends the walk there.
//
// Thread safety: none; a definition is used by one thread. Host copies are never changed once stored.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data/definitions/relationship.h"
#include "data/definitions/tvch.h"
#include "platform/types.h"
#include "records/client/presentation_info.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_column_def.h"

namespace lw::transport {
class QornLibHost;
}

namespace lw::data {

// Eight signed words; word 2 above 0 means the definition has one.
using GlobalId = i32[8];

class QornLibTableDef {
 public:
  explicit QornLibTableDef(i32 environment = 0);
  // Environment, name, global id and a deep copy of the columns (nothing else); null: an empty definition.
  explicit QornLibTableDef(const QornLibTableDef* source);
  virtual ~QornLibTableDef();
  QornLibTableDef(const QornLibTableDef&) = delete;
  QornLibTableDef& operator=(const QornLibTableDef&) = delete;

  // length < 0: the whole text; copying stops early at a NUL. Null: empty.
  void SetName(const char* text, i32 length = -1);
  const char* GetName() const { return name_.c_str(); }
  // 1 when the name is set and equals text ignoring ASCII case.
  i32 NameIs(const char* text) const;
  i32 GetEnvironment() const { return environment_; }
  const i32* GetGlobalId() const { return globalId_; }
  void SetGlobalId(const i32 id[8]);
  u32 GetFlags() const { return flags_; }
  i32 FlagBit0() const { return (flags_ & 1u) ? 1 : 0; }
  i32 FlagBit1() const { return (flags_ & 2u) ? 1 : 0; }
  i32 FlagBit2() const { return (flags_ & 4u) ? 1 : 0; }
  records::PresentationInfo* GetPresentation() const { return presentation_.get(); }

  // ---- Fetches (the reply fills this definition; see ReadDefinition) ----
  // Not bound to a host: its only road is the exchange.
  void FetchByName(const char* name);
  // Nothing for a null or empty name. host may be null (then as unbound).
  void FetchByNameOnHost(const char* name, transport::QornLibHost* host);
  void FetchByGlobalId(const i32 id[8], transport::QornLibHost* host);
  // A "DMET" request with field 10 = name (when not empty), bound to host, for the caller to send.
  std::unique_ptr<records::QornLibClient> BuildRequest(const char* name, transport::QornLibHost* host);
  // Sends the request (Transact with an error block and a default address); on a result of 0 nothing
  // changes. Walks the reply; a request bound to a host leaves a copy of the definition with the host.
  void ReadDefinition(records::QornLibClient* request);
  // The walk of a whole reply (records back to back).
  void ParseReply(const u8* reply, i32 length);
  // One definition record (tag, length, fields).
  void ParseDefinitionRecord(const u8* record, i32 length);

  // A definition text file: 1 when the definition has a column afterwards, else 0 (also when the file
  // cannot be opened). Lines of up to 533 characters (longer ones are read in pieces, each a line);
  // ';' comments; "f10=NAME" names the table; "field=NAME" (any case) adds a column.
  i32 LoadDefinitionFile(const char* path);
  // The same over an open text stream (not closed here).
  i32 LoadDefinitionStream(FILE* stream);

  // ---- Columns and parts ----
  // Appends the column (owned from now on); a negative field number becomes its 0-based position.
  void AddColumn(records::QornLibColumnDef* column);
  void AddNestedTable(QornLibTableDef* table);
  records::QornLibColumnDef* FindColumn(const char* name) const;
  // index < 0: the first column; null past the end.
  records::QornLibColumnDef* ColumnAt(i32 index) const;
  i32 ColumnCount() const { return static_cast<i32>(columns_.size()); }
  // The name of the index-th column among those whose attribute 21 is not 0, else null.
  const char* MarkedColumnName(i32 index) const;
  QornLibTVCH* TVCHAt(i32 index) const;
  i32 TVCHCount() const { return static_cast<i32>(tvch_.size()); }
  QornLibRelationship* RelationshipAt(i32 index) const;
  i32 RelationshipCount() const { return static_cast<i32>(relationships_.size()); }
  QornLibTableDef* NestedAt(i32 index) const;
  i32 NestedCount() const { return static_cast<i32>(nested_.size()); }

 private:
  void ApplyFileLine(const char* line);

  std::unique_ptr<records::PresentationInfo> presentation_;
  std::vector<std::unique_ptr<QornLibRelationship>> relationships_;
  std::vector<std::unique_ptr<QornLibTVCH>> tvch_;
  i32 environment_ = 0;
  std::string name_;
  std::vector<std::unique_ptr<records::QornLibColumnDef>> columns_;
  std::vector<std::unique_ptr<QornLibTableDef>> nested_;
  i32 globalId_[8] = {};
  u32 flags_ = 0;
};

}  // namespace lw::data
