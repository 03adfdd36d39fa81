// The pipe request handle's accessors around its job's request object, and the reply lookups.
#include "records/client/qorn_lib_pipe_handle.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "foundation/values/field_value.h"
#include "foundation/collections/rlong_array.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/record_walk.h"

namespace lw::records {

QornLibPipeJob::~QornLibPipeJob() { std::free(nameHeap); }

// A name that fits with its terminator lives in nameInline and nameHeap stays null; a longer one
// goes to the heap. A null name counts as empty. name must not point at the current heap copy,
// which is freed first.
void QornLibPipeJob::SetName(const char* name) {
  std::free(nameHeap);
  nameHeap = nullptr;
  size_t n = name ? std::strlen(name) : 0;
  // Strictly less, which leaves one byte for the terminator.
  if (n < static_cast<size_t>(kNameSize)) {
    if (n) std::memcpy(nameInline, name, n);
    nameInline[n] = 0;
    return;
  }
  nameHeap = static_cast<char*>(std::malloc(n + 1));
  if (nameHeap) {
    std::memcpy(nameHeap, name, n + 1);
  } else {
    // Without memory the job gets an empty name rather than keeping the previous inline one.
    nameInline[0] = 0;
  }
}

// Opens the record that SetProcessControlName then adds its field to, so this call comes first.
// Returns 0 without a job.
i32 QornLibPipeHandle::StartPincRequest() {
  if (!job) return 0;
  job->request.Clear();
  job->request.StartRecord("PINC");
  return 1;
}

void QornLibPipeHandle::SetProcessControlName(const char* name) {
  if (!job) return;
  RString text;
  // The process id keeps the names of different processes apart: process 4711 with "abc" gives
  // "processcontrol.4711.abc", used both as job name and as field 19.
  text.Format("processcontrol.%" PRId32 ".%s", static_cast<i32>(getpid()), name ? name : "");
  job->SetName(text.GetText());
  job->request.AddCString(19, text.GetText());
}

namespace {

// The job's reply record: the receive buffer when it holds fields, else reply set 0 (packed first when
// its values are pending) from its ninth byte. fromSet tells which.
ByteRange ReplyFields(QornLibClient* c, bool* fromSet) {
  *fromSet = false;
  if (c->GetRxFields() && c->GetRxEnd() > c->GetRxFields()) return MakeByteRange(c->GetRxFields(), c->GetRxEnd());
  if (QornLibReplySet* set = c->GetReplySet(0)) {
    const u8* d = set->GetData();
    i32 n = set->GetLength();
    // Eight bytes or fewer are at best a header, so such a set counts as no reply.
    if (d && n > 8) {
      *fromSet = true;
      return FieldsAfterHeader(d, n);
    }
  }
  // An empty range makes the callers' loops end at once, so they need no separate check.
  return {};
}

using Field = FieldView;

// The lengths are compared first because field data has no terminator, and a mere prefix must not
// match. Case is ignored.
bool SameName(const Field& f, const char* name, size_t n) {
  return static_cast<size_t>(f.length) == n && strncasecmp(reinterpret_cast<const char*>(f.data), name, n) == 0;
}

}  // namespace

// The value is reset before anything can fail, so a missing job or field leaves it initialised and
// not with old content.
void QornLibPipeHandle::GetReplyField(u32 id, FieldValue* value, i32 occurrence) {
  if (!value) return;
  value->Release();
  value->Init();
  if (!job) return;
  bool fromSet;
  wire::Found f;
  if (wire::FindNth(ReplyFields(&job->request, &fromSet), id, occurrence, &f)) {
    value->DecodeWire(wire::WireLetter(f.type), f.data, f.length);
  }
}

// In the receive buffer a parameter is either a field 70 directly followed by its value in field
// 71, or a lone field 3. When nothing matches, value keeps what it held.
void QornLibPipeHandle::GetParameter(i32 occurrence, FieldValue* value) {
  if (!value || !job) return;
  bool fromSet;
  ByteRange r = ReplyFields(&job->request, &fromSet);
  if (occurrence < 0) occurrence = 0;
  if (fromSet) {
    // A reply set holds one parameter: field 70 followed by its compact value, or field 3.
    if (occurrence != 0) return;
    FieldIterator it(r);
    Field f;
    if (!it.Next(&f)) return;
    if (f.id == 70) {
      // The compact value is not a field of its own, so it is read from the raw bytes right behind
      // field 70.
      const u8* p = f.next;
      QornLibClient::ReadCompactValue(&p, RangeEnd(r), value);
    } else if (f.id == 3) {
      value->DecodeWire(wire::WireLetter(f.type), f.data, f.length);
    }
    return;
  }
  FieldIterator it(r);
  Field f;
  i32 seen = 0;
  while (it.Next(&f) && f.id != 0) {
    if (f.id == 70) {
      // Looks ahead on a copy: if the next field is not a 71, the main walk has not moved and that
      // field is still examined for itself.
      FieldIterator ahead = it;
      Field g;
      if (ahead.Next(&g) && g.id == 71) {
        it = ahead;
        // Both kinds share one count: in 70, 71, 3, 70, 71 the field 3 is occurrence 1 and the
        // second pair is occurrence 2.
        if (seen++ == occurrence) {
          value->DecodeWire(wire::WireLetter(g.type), g.data, g.length);
          return;
        }
      }
    } else if (f.id == 3) {
      if (seen++ == occurrence) {
        QornLibClient::FieldToValue(f.data, f.length, f.type, value);
        return;
      }
    }
  }
}

// Unlike GetParameter, this sets value to null first, so a failed lookup does not leave old
// content.
void QornLibPipeHandle::GetParameterByName(const char* name, FieldValue* value) {
  if (!value) return;
  value->SetNull();
  if (!name || !*name || !job) return;
  const size_t n = std::strlen(name);
  bool fromSet;
  ByteRange r = ReplyFields(&job->request, &fromSet);
  FieldIterator it(r);
  Field f;
  // The single parameter of a reply set answers to whatever name was asked; the name is not
  // compared.
  if (fromSet) {
    if (!it.Next(&f)) return;
    if (f.id == 70) {
      const u8* p = f.next;
      QornLibClient::ReadCompactValue(&p, RangeEnd(r), value);
    } else if (f.id == 3) {
      value->DecodeWire(wire::WireLetter(f.type), f.data, f.length);
    }
    return;
  }
  // The walk goes on after a field 3, so without a named match the last unnamed parameter is the
  // answer. A matching field 70 without a 71 behind it is passed over.
  while (it.Next(&f)) {
    if (f.id == 70 && SameName(f, name, n)) {
      FieldIterator ahead = it;
      Field g;
      if (ahead.Next(&g) && g.id == 71) {
        value->DecodeWire(wire::WireLetter(g.type), g.data, g.length);
        return;
      }
    } else if (f.id == 3) {
      // An unnamed parameter answers unless a named one matches further on.
      QornLibClient::FieldToValue(f.data, f.length, f.type, value);
    }
  }
}

// Appends the values in reply order, repeats included, and does not empty out first.
void QornLibPipeHandle::CollectField51(RLongArray* out) {
  if (!out || !job) return;
  bool fromSet;
  ByteRange r = ReplyFields(&job->request, &fromSet);
  FieldIterator it(r);
  Field f;
  while (it.Next(&f)) {
    if (f.id == 51) out->Add(QornLibClient::FieldToLong(f.data, f.length, f.type));
  }
}

// Finds the first '+' field whose data begins with the tag. The pointer handed out leads into the
// job's reply and lasts no longer than that buffer. Either output may be null, and both stay
// untouched when 0 is returned.
u32 QornLibPipeHandle::FindReplyRecord(const char* tag, const u8** data, i32* length) {
  if (!job) return 0;
  bool fromSet;
  ByteRange r = ReplyFields(&job->request, &fromSet);
  const u32 t = wire::TagValue(tag);
  FieldIterator it(r);
  Field f;
  while (it.Next(&f)) {
    if (f.type == '+' && wire::TagIs(f.data, t)) {
      if (data) *data = f.data;
      if (length) *length = f.length;
      return 1;
    }
  }
  return 0;
}

}  // namespace lw::records
