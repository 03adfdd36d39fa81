// ClientReply: the reply side of a client. The receive buffer a transport installs a reply into (or reads
// one into piece by piece), the reply-set table ("ARAY" rows or received records) and the "ARAY" column
// definitions, the receive buffers a new reply replaced (rows may still borrow them), and what
// GetSubRecord remembers of its last walk. The client (qorn_lib_client.h) forwards to it.
//
// The receive buffer may start in the transmit side's inline block (client_writer.h says why the block
// belongs there): the calls that place the buffer are given that side, to borrow the block and to learn
// whether buffers live on the heap. Not copyable.
#pragma once

#include <memory>
#include <vector>

#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/client/client_writer.h"
#include "records/client/reply_set_table.h"

namespace lw::records {

class QornLibReplySet;
class QornLibColumnDef;

class ClientReply {
 public:
  // Out of line: the column chain holds a type this header only names.
  ClientReply();
  ~ClientReply();
  ClientReply(const ClientReply&) = delete;
  ClientReply& operator=(const ClientReply&) = delete;

  // Room for n more bytes behind the receive end. False when no block could be had.
  bool Grow(i32 n, ClientWriter& home);
  // A new heap receive buffer of length (> 0) bytes that is the reply from now on; the one it replaces
  // is kept until Clear. Null, with the reply emptied, when length <= 0 or no block could be had.
  u8* NewBuffer(i32 length, ClientWriter& home);
  // block: received bytes to add at the end. 0 when there are none, 1 when they were added (and an
  // "ARAY" reply parsed again), -1 when the buffer could not hold them.
  i32 Append(ByteRange block, ClientWriter& home);
  // Room for n bytes (n > 0) at the end of the received bytes, of which the first `written` were
  // written at the room given before and are kept. Null when the arguments are out of range, or when the
  // buffer cannot grow (*failed is then set). The buffer grows at least by its own size.
  u8* Room(i32 n, i32 written, ClientWriter& home, bool* failed);
  // Takes the n bytes written at Room's place as received (0 when n is 0 or more than the room, else 1).
  i32 Commit(i32 n);
  // No received bytes any more; the buffer stays.
  void Empty() { end_ = start_; }

  // Frees the receive buffer when it is a heap block of its own (the client goes).
  void Release(const ClientWriter& home);
  // True when ending this side frees nothing: no receive buffer of its own, no retired block, column,
  // remembered walk or anything in the reply-set table (defined where the client's destructor asks it).
  bool HoldsNothing(const ClientWriter& home) const;
  // Forgets the receive buffer without freeing it (the buffers were declared somebody else's).
  void Forget(ClientWriter& home);
  // Back to the constructed values without releasing anything: buffers, retired blocks, reply sets and
  // columns are forgotten, not freed.
  void ResetMembers();
  // For reuse: reply sets, retired blocks, columns and the remembered walk go; the buffer stays, empty.
  void Clear();
  // Clear's common road (defined where the client clears itself): true when the side held none of what
  // Clear lets go of and is now cleared; false, with nothing changed, when Clear must run.
  bool ClearIfHoldingNothing();

  u8* GetRxStart() const { return start_; }
  // The receive buffer, or the data of reply set 0 when there is none.
  u8* GetRxBuffer();
  u8* GetRxFields() const { return start_ ? start_ + 8 : nullptr; }
  i32 GetRxLength();
  i32 GetRxFieldsLength() const;
  u8* GetRxEnd() const { return end_; }
  i32 GetRxCapacity() const { return capacity_; }
  bool StartsAt(const u8* block) const { return start_ == block; }

  // Inline: a column read row after row asks for every row's set, and a row read before is one index.
  QornLibReplySet* GetReplySet(i32 index) const {
    if (QornLibReplySet* made = replySets_.Made(index)) return made;
    return replySets_.Get(index);
  }
  i32 GetReplySetCount() const { return replySets_.Count(); }
  i32 IsFirstReplySetEmpty() const;
  // Takes ownership of set (a heap object) at index >= 0, growing the table on demand; a different set
  // already there is deleted. A negative index stores and takes nothing.
  void SetReplySet(i32 index, QornLibReplySet* set);
  i32 GetReplyKind() const { return replyKind_; }
  void SetReplyKind(i32 kind) { replyKind_ = kind; }
  // The first column of the "ARAY" reply; GetNext walks the rest in column order.
  QornLibColumnDef* GetColumnDefs() const { return columns_.empty() ? nullptr : columns_.front().get(); }
  // Appends a column definition to the end of the chain (takes ownership); returns its index.
  i32 AppendColumnDef(QornLibColumnDef* column);
  QornLibReplySet* FindReplySetByColumn(const char* name);
  // The row count an "ARAY" reply declares (its field 2); the table holds only the rows really sent.
  i32 GetDeclaredRowCount() const;
  // After received bytes were added at the buffer's end: an "ARAY" reply's columns and rows.
  void ParseArrayReply();

  // The index-th (0 = first) '+' record among the fields r whose tag is tag (any tag when null or
  // empty): its bytes in *found, header first. r lies behind a record header (the 8 bytes before it are
  // read). Remembers the hit, and on long ranges the place of every 2000th match, for the next call.
  bool FindSubRecord(ByteRange r, const char* tag, i32 index, ByteRange* found);
  // Forgets FindSubRecord's remembered positions. Code that changes record bytes in place, without
  // changing the buffer's length, calls it (appends, new replies and Clear are noticed anyway).
  void DropSubRecordCache() {
    hitCache_.reset();
    hitIndex_ = hitOffset_ = 0;
  }
  // which 1: offset + 1 of FindSubRecord's last hit from the walked fields' start; 2: its index; else 0.
  i32 GetSubRecordHit(i32 which) const;

 private:
  // What FindSubRecord remembers of its last walk. It is valid only for the bytes it was made on, so it
  // is keyed by the walked range, the record header in front of it and the tag.
  struct SubRecordCache {
    const u8* base = nullptr;
    i64 length = 0;
    u8 head[8] = {};
    u32 tag = 0;
    bool anyTag = false;
    bool tableBuilt = false;
    std::vector<i32> entries;  // offset of every 2000th match from base
  };

  // Every change of the buffer's start goes through here, so that the transmit side knows whether the
  // inline block is taken.
  void Place(u8* block, ClientWriter& home);

  u8* start_ = nullptr;
  u8* end_ = nullptr;  // one past the last received byte; null without a receive buffer
  i32 capacity_ = 0;
  i32 replyKind_ = 0;  // 2 after an "ARAY" reply was parsed
  // Reply-set table: grows on demand (no fixed slot limit); slots below the count may be empty. "ARAY"
  // rows get their sets when first asked for, so the getters that make them stay const.
  mutable ReplySetTable replySets_;
  // The "ARAY" column definitions in column order; each also links to the next for GetColumnDefs' walk.
  std::vector<std::unique_ptr<QornLibColumnDef>> columns_;
  // Receive buffers replaced by NewBuffer; "ARAY" rows may still borrow them, so they live to Clear.
  std::vector<internal::RecordBlock> retired_;
  // FindSubRecord's last hit, as offsets into the walked buffer so growth cannot leave it dangling.
  i32 hitIndex_ = 0;
  i32 hitOffset_ = 0;
  std::unique_ptr<SubRecordCache> hitCache_;
};

}  // namespace lw::records
