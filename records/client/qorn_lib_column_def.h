// QornLibColumnDef: one column of a table definition: field number, type code, name, limits, search
// flag, universal domain, two free texts and an optional presentation block. Columns live in singly
// linked chains (a table definition's, a step executor's, the chain a client builds from an "ARAY"
// reply's "COLD" records); the chain's owner deletes every column.
//
// Records:
//   "COLD"  field 3 = name (an embedded record)
//   "DMEF"  10 'E' field number, 11 text name, 12 'E' type code, 13 'E' attribute 13, 14 universal
//           domain, 15 and 17 texts, 21 attribute 21 (non-zero marks a key column), 30 'E' maximum,
//           31 'E' minimum, 60 search, and an embedded "DMEE" for the presentation block.
//
// Thread safety: none; a column belongs to the owner of its chain.
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"
#include "records/client/definition_text.h"
#include "records/client/presentation_info.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibClient;

// Universal domains whose values are not searched (internal identity numbers, latitude, longitude, prime
// numbers): 0 for them, 1 for every other number.
inline i32 UniversalDomainIsSearchable(i32 number) {
  return (number == 6 || number == 10 || number == 11 || number == 29) ? 0 : 1;
}

class QornLibColumnDef {
 public:
  static constexpr u32 kHasMinimum = 1;
  static constexpr u32 kHasMaximum = 2;

  QornLibColumnDef() = default;
  // A deep copy of source (a default column for null); the copy's next link is none.
  explicit QornLibColumnDef(const QornLibColumnDef* source);
  QornLibColumnDef(const QornLibColumnDef& other) : QornLibColumnDef(&other) {}
  QornLibColumnDef& operator=(const QornLibColumnDef& other);
  // Virtual so that the owning chain deletes columns of any derived kind through the base pointer.
  virtual ~QornLibColumnDef();

  // Replaces the name. A leading quotation mark is skipped. length < 1: up to the first NUL or quotation
  // mark; else at most length characters, stopping early at a NUL. Returns the characters used: the
  // skipped mark, the name and, without a length, a closing mark that follows it. Null: empty name, 0.
  i32 SetName(const char* text, i32 length);
  // The name from a record field's bytes: never reads past length; an empty field is an empty name.
  void SetNameBytes(const u8* data, i32 length);
  const char* GetName() const { return name_.c_str(); }
  // As SetName, but a null or empty text clears the text (result 0).
  i32 SetText17(const char* text, i32 length);
  i32 SetText15(const char* text, i32 length);
  const char* GetText17() const { return TextOrNull(text17_); }
  const char* GetText15() const { return TextOrNull(text15_); }

  // Stores the type code; 1 and 4 make kind 1 (limits compared as integers), 513 and 514 kind 2, others
  // leave the kind.
  void SetType(i32 type);
  i32 GetType() const { return type_; }
  i32 GetKind() const { return kind_; }
  // The field number (-1: not set; a chain gives such a column its 0-based position).
  i32 GetFieldId() const { return fieldId_; }
  void SetFieldId(i32 id) { fieldId_ = id; }
  i32 GetColumnIndex() const { return columnIndex_; }
  void SetColumnIndex(i32 index) { columnIndex_ = index; }
  QornLibColumnDef* GetNext() const { return next_; }
  void SetNext(QornLibColumnDef* next) { next_ = next; }

  i32 GetAttribute13() const { return attribute13_; }
  void SetAttribute13(i32 v) { attribute13_ = v; }
  i32 GetAttribute21() const { return attribute21_; }
  void SetAttribute21(i32 v) { attribute21_ = v; }
  u32 GetLimitFlags() const { return limitFlags_; }
  i32 GetMinimum() const { return minimum_; }
  i32 GetMaximum() const { return maximum_; }
  void SetMinimum(i32 v) { minimum_ = v; limitFlags_ |= kHasMinimum; }
  void SetMaximum(i32 v) { maximum_ = v; limitFlags_ |= kHasMaximum; }
  i32 HasLimits() const { return (limitFlags_ & 3u) == 3u ? 1 : 0; }
  u32 GetSearch() const { return search_; }
  void SetSearch(u32 v) { search_ = v; }
  i32 GetUniversalDomain() const { return domain_; }
  void SetUniversalDomain(i32 v) { domain_ = v; }
  PresentationInfo* GetPresentation() const { return presentation_.get(); }
  // The presentation block, made when absent.
  PresentationInfo* Presentation();

  // 1 when search bit 0 is set; else 1 for a universal domain above 0 that is searchable (not 6, 10, 11
  // or 29); else 0.
  i32 IsSearchable() const;
  // 1 when the column has a name equal to text ignoring ASCII case.
  i32 NameIs(const char* text) const;

  // A column attribute text: items "key=value" (reftable=, refvalue=, refdisplay=, present=, prompt=,
  // universal=, search= or a decimal code) separated by commas and blanks, optionally in quotes. Only codes
  // 11, 12, 14, 17 and 60 are applied; any other code leaves its value where it is.
  void ParseAttributes(const char** cursor);
  // One member from text: 11 name, 12 type, 14 domain, 17 text 17, 60 search; others nothing.
  void SetAttribute(i32 code, const char** cursor);
  // Fields 10, 11, 15, 17 and 60 of [fields, fields + length) (no record header).
  void ReadFields(const u8* fields, i32 length);
  // The definition parse of a whole "DMEF" record: 11, 12, 13, 14 (first one wins), 15, 17, 21, 30 and
  // 31 ('E' only), 60 and an embedded "DMEE". Field 10 is not read.
  void ReadDMEF(const u8* record, i32 length);
  // Appends a "COLD" sub-record (field 3 = name) and closes it.
  void WriteCOLD(QornLibClient* request) const;
  // Appends a "DMEF" sub-record: 11 always, 10 when above 0, 12 when not 0, 13 when above 0; closes it.
  void WriteDMEF(QornLibClient* request) const;

 private:
  // The search word from field 60: as many of the value's first 4 bytes as it has, zero-extended.
  void SetSearchBytes(const u8* data, i32 length);

  i32 kind_ = 0;
  QornLibColumnDef* next_ = nullptr;  // not owned
  std::unique_ptr<PresentationInfo> presentation_;
  i32 type_ = 0;
  i32 fieldId_ = -1;
  i32 columnIndex_ = 0;
  i32 attribute13_ = 0;
  u32 limitFlags_ = 0;
  i32 attribute21_ = 0;
  i32 minimum_ = 0;
  i32 maximum_ = 0;
  u32 search_ = 0;
  i32 domain_ = 0;
  std::string name_;
  OptionalText text17_;
  OptionalText text15_;
};

}  // namespace lw::records
