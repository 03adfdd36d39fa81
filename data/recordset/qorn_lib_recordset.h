// QornLibRecordset: runs one query against the data server and steps through the answer row by row.
//
// Modes (the query kinds):
//   1  "SQL1": 19 the SQL text (always, empty when none), 18 the parameter text (not empty), 26 the
//      table name (set); sent with the receive time-out, option flag and environment word applied.
//   5  as 1, with 24 'E' 3 (an answer the caller may edit).
//   3  "SQL1" selecting a whole table: 19 "select * from zn.<table>", 20 'E' the limit word (-1). The
//      table name must be a plain identifier: anything else would change the statement, so it is
//      refused (the recordset is empty and the error block says why).
//   4  "BUCK": 3 the bucket name, 20 the limit, '+' "STEP" per step, repeated 7 and 9 texts, 12 text.
//   8  "STEM": 20 the stem name (not empty), 10 'E' 4, '+' "STEP" per step.
//   6  a local step file: the step executor answers from the table's reference-data cache file.
// Answers come as reply sets, one per column holding that column's values one after another (a
// column-major "ARAY": one "COLD" per column, field 2 the number of columns, one field 7 per column),
// or as "DATC" column collections embedded in one record (the only form the pipe road can carry, since
// it installs replies unparsed). A column that ends in the marker "QEOF" ends there.
//
// Failures never throw here: a send that fails, an error answer ("QERR", "QOER", a logical error), an
// empty answer all leave the recordset empty (at its end), with the reasons in the error block (modes
// 1, 4, 5, 8). The change record of recordset_changes.cc is the one thing that throws.
//
// Name lookups without a host fetch the table's definition once and keep it for the recordset's life,
// so a by-name getter in a row loop costs no request per value.
//
// One thread per recordset.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/recordset/qorn_lib_client_datc.h"
#include "data/recordset/recordset_values.h"
#include "data/steps/query_step.h"
#include "foundation/values/rdatetime.h"
#include "foundation/values/rdecimal.h"
#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"

namespace lw::exchange {
class QueryExchangeBillboard;
class QueryExchangeRequestDesc;
}  // namespace lw::exchange
namespace lw::records {
class QornLibColumnDef;
class QornLibClientRecord;
}  // namespace lw::records
namespace lw::transport {
class QornLibHost;
}

namespace lw::data {

class QornLibQueryStepExe;
class QornLibTableDef;

// Flow points of the recordset's refusals.
constexpr u32 kFlowRecordsetTableRefused = 614200001;  // mode 3: the table name is not a plain identifier
constexpr u32 kFlowRecordsetChangeRefused = 614600001;  // a change that would name rows without key values

class QornLibRecordset : public StepRecordset {
 public:
  enum Mode : i32 { kSql = 1, kTable = 3, kBucket = 4, kSqlEditable = 5, kStepFile = 6, kStem = 8 };
  enum State : i32 { kNotFetched = 0, kOnRow = 1, kAtEnd = 2 };
  static constexpr i32 kLabelSize = 132;
  static constexpr i32 kColumnNameSize = 100;  // ColumnName's buffer: names of at most 99 characters
  static constexpr i32 kMaxTableName = 131;    // SetStepQuery's table part
  // LogicalError of the error block BuildWhere throws when a change would name rows without key values.
  static constexpr i32 kChangeWithoutKeys = 2;
  // LogicalError of the error block BuildWhere throws when the server refused a change without saying
  // why (an error reply with no error fields).
  static constexpr i32 kChangeRefusedByServer = 3;

  // unused: a pointer without effect. parameters: the parameter text (null: empty).
  explicit QornLibRecordset(i32 mode, const char* text = nullptr, const char* label = nullptr,
                            const void* unused = nullptr, i32 environment = 0, const char* parameters = nullptr,
                            exchange::QueryExchangeBillboard* billboard = nullptr);
  // For work inside a served exchange request: environment from the header's word, then *environment
  // when given, then field 107 of root; caller identity from the header, then field 110 of root.
  QornLibRecordset(i32 mode, const char* text, const char* label, const u8* requestHeader,
                   records::QornLibClient* root, const i32* environment, exchange::QueryExchangeBillboard* billboard);
  // From a request descriptor: its environment, its pipe name (text), and the caller identity of its
  // header, then of field 110 of its root request.
  QornLibRecordset(i32 mode, const char* text, const char* label, exchange::QueryExchangeRequestDesc* descriptor,
                   exchange::QueryExchangeBillboard* billboard);
  virtual ~QornLibRecordset();
  QornLibRecordset(const QornLibRecordset&) = delete;
  QornLibRecordset& operator=(const QornLibRecordset&) = delete;

  // ---- Setup (before the first fetch) ----
  void SetSql(const char* text);     // mode 1
  void SetBucket(const char* name);  // mode 4
  void SetParameters(const char* text);
  void SetField12Text(const char* text);
  void AddField7Text(const char* text);
  void AddField9Text(const char* text);
  void SetTableName(const char* name);
  void SetEnvironment(i32 environment) { environment_ = environment; }
  void SetHost(transport::QornLibHost* host);
  void SetPipeName(const char* name);
  void SetGlobalId(const i32 id[8]);
  // The own id when set (word 0 or 2 not 0); else the answer's end-of-data value; else zeros.
  void GetGlobalId(i32 out[8]) const;
  // Appended to the step chain; the caller keeps the step.
  void AddStep(QornLibQueryStep* step);
  // 0 clears the option flag, -2 sets it, n > 0 is the receive time-out in seconds of "SQL1" sends.
  void SetOption(i32 n);
  i32 LastSendFlag() const { return lastSend_; }
  // Answer from collections the caller made (taken over): n > 0 rows, else empty at once.
  void AddColumnCollection(QornLibClientDATC* collection);
  void SetLocalRows(i32 n);
  // "?table,field,operator,value": 1 when the step can match no row (the recordset is then empty),
  // else 0. With a host only; a text of another form changes nothing.
  i32 SetStepQuery(const char* text);
  // The folder of reference-data cache files (mode 6, SetStepQuery); the current folder by default.
  void SetCacheFolder(const std::string& folder) { cacheFolder_ = folder; }

  // ---- Stepping and columns ----
  void Fetch();
  // Reads the answer the request object holds as Fetch does after an "SQL1" send: an error answer,
  // reply sets, or embedded "DATC" collections (the rows start over).
  void ReadAnswer();
  i32 IsEof();
  void MoveNext();
  i32 MoveTo(i32 row);
  void FirstRow();
  i32 ColumnIndex(const char* name);
  i32 ColumnCount();
  // 1 when the column has a name, copied into buffer (kColumnNameSize bytes; longer names are cut).
  i32 ColumnName(i32 index, char* buffer);
  i32 HasColumn(const char* name);
  records::QornLibColumnDef* FindColumnDefByName(const char* name);
  records::QornLibColumnDef* FindColumnDefByNumber(i32 n);

  // ---- Values (the current row) ----
  // out is left as it was when the column has no value.
  void GetValue(i32 column, foundation::FieldValue* out);
  // The column numbered by the definition's field number (0-based, as ColumnIndex answers).
  void GetValueForColumn(const records::QornLibColumnDef* column, foundation::FieldValue* out);
  void GetValueByName(const char* name, foundation::FieldValue* out);
  void GetValueByNames(const char* name, const char* second, foundation::FieldValue* out);
  void GetText(const char* name, char* buffer, i32 size);
  void GetText(i32 index, char* buffer, i32 size);
  i32 GetLong(const char* name);
  i32 GetLong(const char* name, const char* second);
  i32 GetLong(i32 index);
  f64 GetDouble(const char* name);
  f64 GetDouble(i32 index);
  foundation::RDecimal64 GetDecimal(const char* name);
  foundation::RDecimal64 GetDecimal(i32 index);
  foundation::RString GetString(const char* name);
  foundation::RString GetString(i32 index);
  foundation::RDateTime GetDateTime(const char* name);
  foundation::RDateTime GetDateTime(i32 index);
  // FieldValue::Equals of the first field `field` of other and the named column's value.
  i32 ColumnEquals(const char* name, records::QornLibClient* other, i32 field);

  // ---- Row records ----
  // Appends the current row: a "ROWP" record when request's record is empty, else into the open record;
  // named fields 18000 + column.
  void WriteRowRecord(records::QornLibClient* request);
  // A "DATS" record of the current row (see recordset_rows.cc).
  void RowToDatsRecord(records::QornLibClientRecord* out, records::QornLibClient* definitions, i32 nameField,
                       i32 flags);

  // ---- Changes ("DATI" change records) ----
  // 1 when the table definition has at least one key column; a snapshot node is added for each key
  // column found among the answer's columns.
  i32 TakeSnapshot();
  void BeginEdit();
  void BeginInsert();
  void SetValue(const char* name, const foundation::FieldValue* value);
  // Sends the change record. Throws a heap QornLibErrorBlock* (the catcher owns it; see
  // AdoptErrorBlock) when it cannot be sent, and when an edit or a delete would reach rows without a
  // value for every key column.
  void BuildWhere();
  // 1 when a delete was sent.
  i32 Delete();

  // ---- State ----
  i32 GetState() const { return state_; }
  i32 GetMode() const { return mode_; }
  i32 GetEnvironment() const { return environment_; }
  i32 GetRowIndex() const { return row_; }
  i32 GetRowCount() const { return rowCount_; }
  ChangeMode GetChangeMode() const { return changeMode_; }
  const records::QornLibErrorBlock& GetErrorBlock() const { return error_; }
  records::QornLibClient& Request() { return request_; }
  const char* GetLabel() const { return label_; }
  // The SQL text, table, bucket or stem name the recordset was made with; null when none.
  const char* GetQueryText() const { return hasText_ ? text_.c_str() : nullptr; }
  const RecordsetValueList& Values() const { return values_; }
  // StepRecordset
  const char* GetTableName() const override { return hasTable_ ? table_.c_str() : nullptr; }
  transport::QornLibHost* GetHost() const override;

 private:
  void Init(i32 mode, const char* text, const char* label, i32 environment,
            exchange::QueryExchangeBillboard* billboard);
  void FetchSql();
  void FetchTable();
  void FetchBucket();
  void FetchStepFile();
  void FetchStem();
  void WriteSteps();
  bool AnswerIsError();
  void ReadCollections();
  bool GlobalIdSet() const { return globalId_[0] != 0 || globalId_[2] != 0; }
  // The table definition of name lookups (ColumnIndex step 3, TakeSnapshot); null when none.
  const QornLibTableDef* TableDefinition();
  // The answer's columns: the request's chain, or the executor's in mode 6.
  records::QornLibColumnDef* AnswerColumns() const;
  // The answer's value of the column in the current row (no value list): executor, collection or
  // reply set.
  void ReadAnswerValue(i32 column, foundation::FieldValue* out);
  void ResetValues() { values_.Clear(); }
  // A value read by name into a fresh value starting as null.
  void ReadNamed(const char* name, foundation::FieldValue* out);

  std::string text_;
  bool hasText_ = false;
  i32 limit_ = -1;
  i32 row_ = -1;
  char label_[kLabelSize] = {};
  records::QornLibErrorBlock error_;
  records::QornLibRequestAddress address_;
  exchange::QueryExchangeBillboard* billboard_ = nullptr;
  i32 state_ = kNotFetched;
  u32 local_ = 0;
  i32 timeoutOption_ = 0;
  i32 optionFlag_ = 0;
  i32 lastSend_ = 0;
  i32 environment_ = 0;
  char pipeName_[records::QornLibRequestAddress::kPipeNameSize] = {};
  i32 globalId_[8] = {};
  std::string table_;
  bool hasTable_ = false;
  i32 mode_ = 0;
  ChangeMode changeMode_ = ChangeMode::kNone;
  std::string parameters_;
  i32 rowCount_ = -1;
  std::vector<std::string> field7_;
  std::vector<std::string> field9_;
  std::string field12_;
  std::vector<QornLibQueryStep*> steps_;  // the step chain, not owned
  std::unique_ptr<QornLibQueryStepExe> executor_;
  std::vector<std::unique_ptr<QornLibQueryStep>> querySteps_;  // made by SetStepQuery
  RecordsetValueList values_;
  DatcArray collections_;
  // The definition fetched for name lookups without a host: fetched once, kept.
  std::unique_ptr<QornLibTableDef> fetchedDefinition_;
  bool definitionFetched_ = false;
  std::string cacheFolder_;
  records::QornLibClient request_;
};

// Takes ownership of an error block BuildWhere threw: `catch (records::QornLibErrorBlock* e) { auto
// owned = AdoptErrorBlock(e); ... }`.
inline std::unique_ptr<records::QornLibErrorBlock> AdoptErrorBlock(records::QornLibErrorBlock* thrown) {
  return std::unique_ptr<records::QornLibErrorBlock>(thrown);
}

}  // namespace lw::data
