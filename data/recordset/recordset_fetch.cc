// The recordset's construction, setup, the request of each mode, and row stepping.
#include <cstdio>
#include <cstring>

#include "data/executor/qorn_lib_query_step_exe.h"
#include "data/definitions/table_def.h"
#include "data/predicates/http_predicate.h"
#include "data/recordset/qorn_lib_recordset.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/request/request_desc.h"
#include "exchange/request/request_header.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_reply_set.h"
#include "transport/client_binding.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"

namespace lw::data {

using records::QornLibClient;
using records::QornLibReplySet;

namespace {

// Field numbers belong to their record kind: 20 carries the limit in "SQL1" and "BUCK" records but
// the name in a "STEM" record, so a number must be read together with the tag it is sent under.
constexpr u32 kFieldSql = 19;
constexpr u32 kFieldParameters = 18;
constexpr u32 kFieldEditable = 24;
constexpr u32 kFieldTable = 26;
constexpr u32 kFieldLimit = 20;
constexpr u32 kFieldBucket = 3;
constexpr u32 kFieldStemName = 20;
constexpr u32 kFieldStemKind = 10;
constexpr u32 kFieldText7 = 7;
constexpr u32 kFieldText9 = 9;
constexpr u32 kFieldText12 = 12;
constexpr u32 kFieldRootEnvironment = 107;
constexpr u32 kFieldRootIdentity = 110;
constexpr i32 kHeaderIdentityAt = 8;

void AddText(QornLibClient* c, u32 id, const std::string& text) {
  c->AddString(id, reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
}

// A null pointer or fewer than 4 bytes gives false before memcmp runs, so callers may pass
// whatever buffer and length they hold.
bool StartsWithQerr(const u8* p, i32 length) { return p && length >= 4 && std::memcmp(p, "QERR", 4) == 0; }

// The identity the served request's caller sent (field 110, 36 bytes), when present.
void TakeRootIdentity(QornLibClient* root, QornLibClient* request) {
  if (!root) return;
  // Zero-filled so that a shorter field is padded: 20 received bytes leave 16 zero bytes behind
  // them. A longer field is cut to kIdentitySize.
  u8 identity[QornLibClient::kIdentitySize] = {};
  i32 length = 0;
  u8 type = 0;
  const u8* data = root->GetFieldData(kFieldRootIdentity, &length, &type, 0);
  // An absent or empty field returns before SetIdentity, which keeps an identity the constructor
  // has already taken from the request header.
  if (!data || length <= 0) return;
  std::memcpy(identity, data, static_cast<size_t>(length < QornLibClient::kIdentitySize ? length : QornLibClient::kIdentitySize));
  request->SetIdentity(identity);
}

}  // namespace

QornLibRecordset::QornLibRecordset(i32 mode, const char* text, const char* label, const void*, i32 environment,
                                   const char* parameters, exchange::QueryExchangeBillboard* billboard) {
  Init(mode, text, label, environment, billboard);
  if (parameters) parameters_ = parameters;
}

// The environment is chosen by overwriting, so the last source present wins: the header's value,
// then *environment, then field 107 of the root. With 5, 7 and 9 in them the result is 9; without
// the root field it is 7, and with no source at all it is 0.
QornLibRecordset::QornLibRecordset(i32 mode, const char* text, const char* label, const u8* requestHeader,
                                   QornLibClient* root, const i32* environment,
                                   exchange::QueryExchangeBillboard* billboard) {
  i32 env = 0;
  if (requestHeader) env = foundation::LoadI32(requestHeader + exchange::request::kEnvironmentAt);
  if (environment) env = *environment;
  i32 rootEnvironment = 0;
  if (root && root->GetLong(kFieldRootEnvironment, &rootEnvironment, 0)) env = rootEnvironment;
  Init(mode, text, label, env, billboard);
  if (requestHeader) request_.SetIdentity(requestHeader + kHeaderIdentityAt);
  // Runs after the header's identity is set, so that an identity in the root record replaces it.
  TakeRootIdentity(root, &request_);
}

// Takes environment, pipe name and identity from the descriptor. A null descriptor gives
// environment 0 and leaves the other two unset.
QornLibRecordset::QornLibRecordset(i32 mode, const char* text, const char* label,
                                   exchange::QueryExchangeRequestDesc* descriptor,
                                   exchange::QueryExchangeBillboard* billboard) {
  Init(mode, text, label, descriptor ? descriptor->GetEnvironment() : 0, billboard);
  if (!descriptor) return;
  SetPipeName(descriptor->text().c_str());
  if (descriptor->header) request_.SetIdentity(descriptor->header + kHeaderIdentityAt);
  TakeRootIdentity(descriptor->root, &request_);
}

void QornLibRecordset::Init(i32 mode, const char* text, const char* label, i32 environment,
                            exchange::QueryExchangeBillboard* billboard) {
  mode_ = mode;
  // hasText_ keeps a null text apart from an empty one: FetchTable refuses a null name by it and
  // FetchBucket passes nullptr on, while FetchSql sends an empty statement.
  if (text) {
    text_ = text;
    hasText_ = true;
  }
  if (label) {
    // A label longer than label_ is cut, and the request gets the cut form too.
    std::snprintf(label_, sizeof label_, "%s", label);
    request_.SetLabel(label_);
  }
  environment_ = environment;
  billboard_ = billboard;
  if (billboard_) transport::BindBillboard(request_, billboard_);
  // ReadCollections hands this list objects made with new and no code here deletes them, so the
  // list has to own them.
  collections_.SetOwnsElements();
}

QornLibRecordset::~QornLibRecordset() = default;

transport::QornLibHost* QornLibRecordset::GetHost() const {
  return transport::QornLibHost::FromRecordsHost(request_.GetHost());
}

// Changes mode and text but not state_. Since IsEof and MoveNext fetch just in kNotFetched, a
// recordset that has already been fetched does not send the new text by itself.
void QornLibRecordset::SetSql(const char* text) {
  mode_ = kSql;
  hasText_ = text != nullptr;
  text_ = text ? text : "";
}

void QornLibRecordset::SetBucket(const char* name) {
  mode_ = kBucket;
  hasText_ = name != nullptr;
  text_ = name ? name : "";
}

void QornLibRecordset::SetParameters(const char* text) { parameters_ = text ? text : ""; }
void QornLibRecordset::SetField12Text(const char* text) { field12_ = text ? text : ""; }
void QornLibRecordset::AddField7Text(const char* text) { field7_.emplace_back(text ? text : ""); }
void QornLibRecordset::AddField9Text(const char* text) { field9_.emplace_back(text ? text : ""); }

// The flag, not the text, decides whether FetchSql sends field 26: an empty name is still sent, a
// null one withdraws the field.
void QornLibRecordset::SetTableName(const char* name) {
  hasTable_ = name != nullptr;
  table_ = name ? name : "";
}

void QornLibRecordset::SetHost(transport::QornLibHost* host) { request_.SetHost(host); }

// Null or "" clears the name, and FetchSql then leaves the address without a pipe. A name longer
// than pipeName_ is cut.
void QornLibRecordset::SetPipeName(const char* name) {
  std::snprintf(pipeName_, sizeof pipeName_, "%s", name ? name : "");
}

void QornLibRecordset::SetGlobalId(const i32 id[8]) {
  if (id) std::memcpy(globalId_, id, sizeof globalId_);
}

// An id set here goes first, then the value that came with the answer's end of data, then zeros.
// The answer's value is read as eight little-endian words, word 3 from byte 12.
void QornLibRecordset::GetGlobalId(i32 out[8]) const {
  if (GlobalIdSet()) {
    std::memcpy(out, globalId_, sizeof globalId_);
  } else if (const u8* value = request_.GetEndOfDataValue()) {
    for (i32 i = 0; i < 8; ++i) out[i] = foundation::LoadI32(value + 4 * i);
  } else {
    std::memset(out, 0, sizeof globalId_);
  }
}

// The pointer itself is kept and first used when the request is written, so the step must live
// until the fetch has run, which may be as late as the first IsEof.
void QornLibRecordset::AddStep(QornLibQueryStep* step) {
  if (step) steps_.push_back(step);
}

// One number carries two settings: 0 and -2 clear and set the flag, a positive value is the
// receive timeout. Other negative values change nothing.
void QornLibRecordset::SetOption(i32 n) {
  if (n == 0) optionFlag_ = 0;
  else if (n == -2) optionFlag_ = 1;
  else if (n > 0) timeoutOption_ = n;
}

void QornLibRecordset::AddColumnCollection(QornLibClientDATC* collection) {
  if (collection) collections_.Add(collection);
}

// Bit 0 of local_ makes Fetch return before a request is built. With n = 3 the state is
// kNotFetched, so the first IsEof calls Fetch, which just moves to kOnRow; with n = 0 the
// recordset is at its end at once.
void QornLibRecordset::SetLocalRows(i32 n) {
  local_ |= 1u;
  rowCount_ = n;
  if (n > 0) {
    row_ = 0;
    state_ = kNotFetched;
  } else {
    state_ = kAtEnd;
  }
}

// ---- Fetch ----

void QornLibRecordset::Fetch() {
  // Set before the mode is looked at, so that state_ leaves kNotFetched on each path and a second
  // IsEof does not send again. FetchStepFile relies on this value when it finds rows; the failing
  // paths replace it with kAtEnd.
  state_ = kOnRow;
  if (local_ & 1u) return;
  switch (mode_) {
    case kSql:
    case kSqlEditable: return FetchSql();
    case kTable: return FetchTable();
    case kBucket: return FetchBucket();
    case kStepFile: return FetchStepFile();
    case kStem: return FetchStem();
    default: return;  // nothing is sent; no value can be read
  }
}

// Looks for an error in three places: the codes in the error block, the raw received bytes when
// there are more than 4, and otherwise the first reply set. A bare 4-byte "QERR" with no reply set
// is still caught by the middle return.
bool QornLibRecordset::AnswerIsError() {
  if (error_.LogicalError != 0 || error_.ShmmemError != 0) return true;
  const u8* rx = request_.GetRxBuffer();
  const i32 rxLength = rx ? request_.GetRxLength() : 0;
  if (rxLength > 4) return StartsWithQerr(rx, rxLength);
  QornLibReplySet* first = request_.GetReplySet(0);
  if (!first) return StartsWithQerr(rx, rxLength);
  return StartsWithQerr(first->GetData(), first->GetLength());
}

// The fields go out in the order 19, 18, 24, 26, with the optional ones left out when unset. Field
// 19 is sent even when the text is empty.
void QornLibRecordset::FetchSql() {
  request_.Clear();
  request_.StartRecord("SQL1");
  AddText(&request_, kFieldSql, text_);
  if (!parameters_.empty()) AddText(&request_, kFieldParameters, parameters_);
  if (mode_ == kSqlEditable) request_.AddLong(kFieldEditable, 3);
  if (hasTable_) AddText(&request_, kFieldTable, table_);
  if (timeoutOption_ > 0) request_.SetReceiveTimeout(timeoutOption_);
  if (optionFlag_) request_.SetOptionFlag(1);
  request_.SetEnvironment(static_cast<u32>(environment_));
  error_.Reset();
  records::QornLibRequestAddress address;
  address.word0 = 4;
  address.word1 = -1;
  if (pipeName_[0]) address.SetPipeName(pipeName_);
  if (!transport::Transact(&request_, &error_, &address)) {
    // A failed transact leaves bit 0 of the request's status in lastSend_, which is how a caller
    // learns of a receive timeout; a successful one clears it.
    lastSend_ = static_cast<i32>(request_.GetStatus() & 1u);
    state_ = kAtEnd;
    return;
  }
  lastSend_ = 0;
  ReadAnswer();
}

// An answer comes either as reply sets or as "DATC" sub-records. Errors are ruled out first, so
// that the bytes of "QERR" are not taken for a row, and collections are read just when the first
// reply set is empty.
void QornLibRecordset::ReadAnswer() {
  state_ = kOnRow;
  if (AnswerIsError()) {
    state_ = kAtEnd;
    return;
  }
  if (!request_.IsFirstReplySetEmpty()) {
    FirstRow();
    return;
  }
  collections_.RemoveAll();
  // -1 means the row count is unknown. It stays so when no collection is found, and MoveTo then
  // does not use it as a bound.
  rowCount_ = -1;
  ReadCollections();
  if (collections_.GetSize() == 0 || rowCount_ <= 0) {
    state_ = kAtEnd;
    return;
  }
  FirstRow();
}

// The number of sub-records is not known beforehand, so the loop asks for index 0, 1, 2 and so on
// until GetSubRecord fails.
void QornLibRecordset::ReadCollections() {
  for (i32 i = 0;; ++i) {
    QornLibClient record;
    if (billboard_) transport::BindBillboard(record, billboard_);
    if (!request_.GetSubRecord("DATC", i, &record, 1)) break;
    auto* collection = new QornLibClientDATC();
    collection->Load(&record);
    // The first collection's count stands for the whole answer, and MoveNext ends every column by
    // it.
    if (i == 0) rowCount_ = collection->RowCount();
    collections_.Add(collection);
  }
}

void QornLibRecordset::FetchTable() {
  // The name goes into the statement itself, so only a plain identifier may: any other text could
  // change what the statement does.
  const bool plain = hasText_ && text_.find('.') == std::string::npos &&
                     QornZunHttpPredicate::IsSafeColumnName(text_);
  if (!plain) {
    // A refusal is made visible twice, in the flow record and in error_, because no request goes
    // out that could bring an error back.
    exchange::ReportFlowPoint(kFlowRecordsetTableRefused);
    error_.Reset();
    std::snprintf(error_.Routine, sizeof error_.Routine, "%s", "Fetch");
    error_.SetDetailText("table name is not a plain identifier");
    state_ = kAtEnd;
    return;
  }
  request_.Clear();
  request_.StartRecord("SQL1");
  AddText(&request_, kFieldSql, "select * from zn." + text_);
  request_.AddLong(kFieldLimit, static_cast<u32>(limit_));
  // The transact fills a block of its own, so error_ keeps its earlier content and a failure here
  // shows just as kAtEnd.
  records::QornLibErrorBlock own;
  if (transport::Transact(&request_, &own, nullptr) == 1 && !request_.IsFirstReplySetEmpty()) {
    FirstRow();
  } else {
    state_ = kAtEnd;
  }
}

void QornLibRecordset::WriteSteps() {
  for (QornLibQueryStep* step : steps_) step->Write(&request_);
}

// The limit is sent even when it is -1, as four 0xFF bytes. Steps follow in the order they were
// added, then the texts of fields 7, 9 and 12.
void QornLibRecordset::FetchBucket() {
  request_.Clear();
  request_.StartRecord("BUCK");
  request_.AddCString(kFieldBucket, hasText_ ? text_.c_str() : nullptr);
  request_.AddLong(kFieldLimit, static_cast<u32>(limit_));
  WriteSteps();
  for (const std::string& t : field7_) AddText(&request_, kFieldText7, t);
  for (const std::string& t : field9_) AddText(&request_, kFieldText9, t);
  if (!field12_.empty()) AddText(&request_, kFieldText12, field12_);
  error_.Reset();
  if (transport::Transact(&request_, &error_, &address_) == 1 && !request_.IsFirstReplySetEmpty()) {
    FirstRow();
  } else {
    state_ = kAtEnd;
  }
}

// No request is built here: rows come from the executor, which is made anew for each fetch. Step
// and cache folder have to be set before Open uses them, and just the first step added is passed
// on.
void QornLibRecordset::FetchStepFile() {
  executor_ = std::make_unique<QornLibQueryStepExe>(environment_, GetHost());
  executor_->SetStep(steps_.empty() ? nullptr : steps_.front());
  executor_->SetCacheFolder(cacheFolder_);
  executor_->Open();
  row_ = 0;
  if (executor_->IsEnd()) state_ = kAtEnd;
}

// Unlike the statement of FetchSql, an empty name is left out of the record altogether.
void QornLibRecordset::FetchStem() {
  request_.Clear();
  request_.StartRecord("STEM");
  if (!text_.empty()) AddText(&request_, kFieldStemName, text_);
  request_.AddLong(kFieldStemKind, 4);
  WriteSteps();
  request_.SetEnvironment(static_cast<u32>(environment_));
  error_.Reset();
  if (transport::Transact(&request_, &error_, &address_) == 1 && !request_.IsFirstReplySetEmpty()) {
    FirstRow();
  } else {
    state_ = kAtEnd;
  }
}

// ---- Stepping ----

void QornLibRecordset::FirstRow() {
  row_ = 0;
  state_ = kOnRow;
  if (collections_.GetSize() > 0) {
    if (rowCount_ <= 0) state_ = kAtEnd;
    return;
  }
  for (i32 i = 0; i < request_.GetReplySetCount(); ++i) {
    QornLibReplySet* set = request_.GetReplySet(i);
    if (!set) break;
    if (!set->SeekColumn(0)) state_ = kAtEnd;
  }
}

// The first call is what sends the request, so options, steps and host must be set before it.
i32 QornLibRecordset::IsEof() {
  if (state_ == kNotFetched) Fetch();
  return state_ == kAtEnd ? 1 : 0;
}

void QornLibRecordset::MoveNext() {
  ResetValues();
  // A step on an unfetched recordset fetches and then moves on, landing on row 1. Calling IsEof
  // first, as the usual loop does, is what makes row 0 visible.
  if (state_ == kNotFetched) Fetch();
  if (state_ == kAtEnd) return;
  // Counted before the end is known, so after the last of 3 rows the index is 3.
  ++row_;
  if (mode_ == kStepFile && executor_) {
    executor_->ReadBlock();
    if (executor_->IsEnd()) state_ = kAtEnd;
    return;
  }
  if (collections_.GetSize() > 0) {
    if (row_ >= rowCount_) state_ = kAtEnd;
    return;
  }
  const i32 sets = request_.GetReplySetCount();
  if (sets == 0 || !request_.GetReplySet(0)) {
    state_ = kAtEnd;
    return;
  }
  // Array replies (kind 2) are moved to their next element and then sought to row_, and both must
  // succeed. Other kinds take row_ in NextColumn directly.
  const bool array = request_.GetReplyKind() == 2;
  for (i32 i = 0; i < sets; ++i) {
    QornLibReplySet* set = request_.GetReplySet(i);
    if (!set) break;
    // A column may end with the marker "QEOF": a cursor standing on it is past the last value.
    if (!set->NextColumn(array ? 0 : row_) || (array && !set->SeekColumn(row_))) state_ = kAtEnd;
  }
  if (!array && request_.IsFirstReplySetEmpty()) state_ = kAtEnd;
}

// Moves forward only. The current row gives 1 even at the end, an earlier row gives 0. With a
// known count of 2, MoveTo(5) is refused without a step; with an unknown count it walks to the end
// and stays there.
i32 QornLibRecordset::MoveTo(i32 row) {
  if (state_ == kNotFetched) Fetch();
  if (row == row_) return 1;
  if (row < row_ || (rowCount_ >= 0 && row >= rowCount_)) return 0;
  if (state_ == kAtEnd) return 0;
  while (row_ < row && state_ != kAtEnd) MoveNext();
  return row_ == row && state_ != kAtEnd ? 1 : 0;
}

}  // namespace lw::data
