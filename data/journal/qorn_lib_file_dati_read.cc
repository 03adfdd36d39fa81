// Reading journals record by record, past damage.
#include <string.h>

#include <cstring>

#include "data/journal/journal_state_internal.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "foundation/system/checked_copy.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

namespace {
// Bodies shorter than this are walked again rather than remembered.
constexpr i64 kRememberedWalk = 64;
// A record's header (tag and length word), which a record in the file starts with.
constexpr i64 kHeader = records::kRecordHeaderSize;
}  // namespace

bool QornLibFileDATI::ReadHeader(i64 at, u8 header[8]) { return st_->cache.ReadAt(at, header, kHeader) == kHeader; }

namespace {

// Whether the fields in [fields, end) run exactly to end.
bool FieldsRunExactly(const u8* fields, const u8* end) {
  if (!fields || fields >= end) return fields == end;
  return records::FieldsReadToEnd(records::MakeByteRange(fields, end));
}

}  // namespace

// The scans below spend a budget per pass (st_->wholeBudget); a check that refuses a walk for want of it is
// counted, so that an outcome learnt without one is known to hold whatever budget is left above its cost.
void QornLibFileDATI::ForgetScans() {
  st_->scanFrom = st_->scanResult = -1;
  st_->wholeBudget = -1;
  st_->headers.Forget();
  st_->memo.Forget();
}

i64 QornLibFileDATI::InitialBudget() const { return 4 * FileSize + (i64{1} << 20); }

QornLibFileDATI::BudgetMark QornLibFileDATI::MarkBudget() const {
  return {st_->wholeBudget < 0 ? InitialBudget() : st_->wholeBudget, st_->budgetRefusals};
}

i64 QornLibFileDATI::SpentSince(const BudgetMark& mark) const {
  if (st_->budgetRefusals != mark.refusals) return -1;
  return mark.left - (st_->wholeBudget < 0 ? mark.left : st_->wholeBudget);
}

bool QornLibFileDATI::SpendAsRemembered(i64 cost) {
  if (cost == 0) return true;
  if (st_->wholeBudget < 0) st_->wholeBudget = InitialBudget();
  if (cost > st_->wholeBudget) return false;
  st_->wholeBudget -= cost;
  return true;
}

bool QornLibFileDATI::FieldsRunToEnd(i64 at, i32 length, bool budgeted) {
  const i64 body = length - kHeader;
  if (budgeted) {
    if (st_->wholeBudget < 0) st_->wholeBudget = InitialBudget();
    if (body > st_->wholeBudget) {
      ++st_->budgetRefusals;
      return false;
    }
    st_->wholeBudget -= body;
  }
  if (body == 0) return true;
  // The answer depends on the bytes alone: a walk made once serves every pass (the budget above is
  // spent all the same). A short body is walked again sooner than it is looked up.
  const bool remember = body >= kRememberedWalk;
  if (remember) {
    internal::JournalScanMemo::Outcome known;
    if (st_->memo.Lookup(internal::JournalScanMemo::Kind::kWhole, at, &known) && known.to == length) {
      return known.answer != 0;
    }
  }
  // Walked where the read cache holds the body, else in a copy of its own.
  if (const u8* view = st_->cache.View(at + kHeader, body)) {
    const bool whole = FieldsRunExactly(view, view + body);
    if (remember) st_->memo.Remember(internal::JournalScanMemo::Kind::kWhole, at, {length, whole, 0});
    return whole;
  }
  st_->body.resize(static_cast<size_t>(body));
  const bool read = st_->cache.ReadAt(at + kHeader, st_->body.data(), body) == body;
  const bool whole = read && FieldsRunExactly(st_->body.data(), st_->body.data() + body);
  // Records may hold secrets (key files are read here): nothing read stays behind in this buffer.
  explicit_bzero(st_->body.data(), st_->body.size());
  if (read && remember) st_->memo.Remember(internal::JournalScanMemo::Kind::kWhole, at, {length, whole, 0});
  return whole;
}

bool QornLibFileDATI::ChainCrosses(i64 at, i64 next) {
  internal::JournalScanMemo::Outcome known;
  if (st_->memo.Lookup(internal::JournalScanMemo::Kind::kCrosses, at, &known) && known.to == next &&
      SpendAsRemembered(known.cost)) {
    return known.answer != 0;
  }
  const BudgetMark mark = MarkBudget();
  const bool crosses = ScanForCrossing(at, next);
  const i64 spent = SpentSince(mark);
  if (spent >= 0) st_->memo.Remember(internal::JournalScanMemo::Kind::kCrosses, at, {next, crosses, spent});
  return crosses;
}

bool QornLibFileDATI::ScanForCrossing(i64 at, i64 next) {
  if (st_->wholeBudget < 0) st_->wholeBudget = InitialBudget();
  // Without budget left the record is taken as its fields say.
  if (next - at > st_->wholeBudget) {
    ++st_->budgetRefusals;
    return false;
  }
  st_->wholeBudget -= next - at;
  // Only a sound header can start such a record; the index gives them in order.
  internal::JournalHeaderIndex::Header h;
  internal::JournalHeaderIndex::Cursor cursor;
  for (i64 from = at + 1; st_->headers.Next(&st_->cache, FileSize, from, next, &h, &cursor); from = h.at + 1) {
    if (h.at + h.length > next && FieldsRunToEnd(h.at, h.length, true)) return true;
  }
  return false;
}

bool QornLibFileDATI::WholeAt(i64 at, bool budgeted) {
  u8 header[8];
  return at + kHeader <= FileSize && ReadHeader(at, header) && HeaderValidAt(header, at, FileSize) &&
         FieldsRunToEnd(at, HeaderLength(header), budgeted);
}

bool QornLibFileDATI::IsChainCandidate(i64 at, i32 length, bool wholeRecords) {
  const i64 next = at + length;
  if (wholeRecords) {
    // A record whose fields run to its end, followed by the end of the file or another such record, or
    // by damage when it holds a field and nothing inside it runs on past its end. Taken here, at its
    // start, the scan never walks into a whole record and takes a record embedded in it, or a text that
    // spells one, for one of the journal's. (Eight bytes of text spell an empty record far too often
    // to be taken without a successor.)
    if (!FieldsRunToEnd(at, length, true)) return false;
    return next == FileSize || WholeAt(next, true) || (length > kHeader && !ChainCrosses(at, next));
  }
  // A record that ends exactly at the end of the file has no successor to chain to. The successor need
  // not fit: it may be the torn last record, or one a writer is still writing.
  if (next == FileSize) return true;
  u8 second[8];
  return ReadHeader(next, second) && HeaderPlausible(second);
}

i64 QornLibFileDATI::FirstCandidate(i64 from, i64 limit, bool wholeRecords) {
  // Only a sound header can be a candidate, so only those are tried, in order.
  internal::JournalHeaderIndex::Header h;
  internal::JournalHeaderIndex::Cursor cursor;
  for (i64 at = from; st_->headers.Next(&st_->cache, FileSize, at, limit, &h, &cursor); at = h.at + 1) {
    if (IsChainCandidate(h.at, h.length, wholeRecords)) return h.at;
  }
  return -1;
}

i64 QornLibFileDATI::Resync(i64 from, bool wholeRecords) {
  // What an earlier scan learnt still holds while the bytes and FileSize are the same: no candidate
  // starts in [st_->scanFrom, st_->scanResult), and st_->scanResult is the first one (-1: none to the end). A scan
  // stops where that knowledge begins, so reading a hostile file costs one pass, not one per record.
  // Scans of the other kind know nothing of these candidates.
  if (st_->scanWhole != wholeRecords) {
    st_->scanFrom = st_->scanResult = -1;
    st_->scanWhole = wholeRecords;
  }
  if (st_->scanFrom >= 0 && from >= st_->scanFrom && (st_->scanResult < 0 || from <= st_->scanResult)) return st_->scanResult;
  const i64 limit = (st_->scanFrom >= 0 && from < st_->scanFrom) ? st_->scanFrom : FileSize;
  // Every pass (each finder, ReadLast) makes the same scans again: the outcome of one already made from
  // here, and the budget it spent, stand for it. A scan that found a candidate read nothing past it, so
  // it stands for any limit beyond the candidate; one that found none, only for its own limit.
  const auto kind = wholeRecords ? internal::JournalScanMemo::Kind::kResyncWhole : internal::JournalScanMemo::Kind::kResync;
  internal::JournalScanMemo::Outcome known;
  i64 found = -1;
  if (st_->memo.Lookup(kind, from, &known) && (known.answer >= 0 ? known.answer < limit : known.to == limit) &&
      SpendAsRemembered(known.cost)) {
    found = known.answer;
  } else {
    const BudgetMark mark = MarkBudget();
    found = FirstCandidate(from, limit, wholeRecords);
    const i64 spent = SpentSince(mark);
    if (spent >= 0) st_->memo.Remember(kind, from, {limit, found, spent});
  }
  if (found >= 0) {
    st_->scanFrom = from;
    st_->scanResult = found;
    return st_->scanResult;
  }
  if (st_->scanFrom < 0 || limit != st_->scanFrom) st_->scanResult = -1;
  st_->scanFrom = from;
  return st_->scanResult;
}

i32 QornLibFileDATI::ReadNext(records::QornLibClient* request, i32 skipDeleted, i64* positionOut) {
  if (st_->fd < 0 || !request) return 0;
  // Each pass over the file (a read that starts behind where the last one ended) has a budget of its
  // own for reading bodies that decide where records are.
  if (st_->pos < st_->budgetMark) st_->wholeBudget = -1;
  u8 header[8];
  for (;;) {
    if (st_->pos + kHeader > FileSize || !ReadHeader(st_->pos, header)) return 0;
    if (!HeaderValidAt(header, st_->pos, FileSize)) {
      const i64 candidate = Resync(st_->pos + 1, true);
      if (candidate < 0) {
        ++ResyncFailures;
        return 0;
      }
      ++Resyncs;
      st_->pos = candidate;
      continue;
    }
    const i32 length = HeaderLength(header);
    const i64 next = st_->pos + length;
    // A record followed by the end of the file, or by another whole record, is delivered as it stands.
    // One followed by damage may be whole, with what looks like records inside it its own fields; or
    // its header may be torn, its length running over records written after it, and then a record
    // starting inside its span runs on past its end. Only in that case is the read taken up inside it.
    if (next + kHeader <= FileSize && !WholeAt(next, true) &&
        (!FieldsRunToEnd(st_->pos, length, false) || ChainCrosses(st_->pos, next))) {
      const i64 candidate = Resync(st_->pos + 1, true);
      if (candidate >= 0 && candidate < next) {
        ++Resyncs;
        st_->pos = candidate;
        continue;
      }
    }
    if (skipDeleted && IsDeletedTag(header)) {
      st_->pos = next;
      continue;
    }
    // The record buffers take no record above the checked-copy limit; such a record is passed over.
    if (length > foundation::kCheckedCopyMaxLength) {
      st_->pos = next;
      continue;
    }
    const i64 body = length - kHeader;
    // The record goes to the request from the read cache when the cache holds it whole, else through a
    // buffer of its own. The header is the one checked above.
    const u8* whole = st_->cache.View(st_->pos, length);
    if (whole && std::memcmp(whole, header, kHeader) == 0) {
      request->AttachTxBuffer(const_cast<u8*>(whole), length, 1);
    } else {
      if (!st_->record.Reserve(static_cast<size_t>(length) + 1)) return 0;
      u8* bytes = st_->record.data();
      std::memcpy(bytes, header, kHeader);
      // A record that no longer arrives whole (the file was cut under us) is not delivered.
      if (body > 0 && st_->cache.ReadAt(st_->pos + kHeader, bytes + kHeader, body) != body) return 0;
      request->AttachTxBuffer(bytes, length, 1);
    }
    if (request->GetTxLength() != length) return 0;
    if (positionOut) *positionOut = st_->pos;
    st_->pos = next;
    st_->budgetMark = st_->pos;
    ++RecordsRead;
    BytesRead += body;
    const i32 b = static_cast<i32>(body);
    if (b > MaxRecord) MaxRecord = b;
    if (b < MinRecord) MinRecord = b;
    return 1;
  }
}

}  // namespace lw::data
