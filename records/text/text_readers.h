// Text readers of records: the block text file ("TAG" line, then "number=value" or "name=value" lines,
// blocks parted by empty lines, ";" comments) read into an "ARAY" record of embedded records. The
// client entry points are TextFileToArray and ParsePositionalParameters (SetFromVariant is in
// variant_loader.h).
//
// Files come from people and other tools: lines are read whole (no fixed buffer, so a long value never
// spills into a spurious next line), only their first kMaxLineBytes are kept, and nothing in a file can
// make the reader loop or grow without bound.
#pragma once

#include <cstdio>
#include <string>

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
}  // namespace lw::foundation

namespace lw::records::internal {

constexpr size_t kMaxLineBytes = 16u << 20;
constexpr i32 kMaxDictionaryName = 199;

// Reads one line (without its LF) into *line; false at the end of the stream. Bytes beyond maxBytes are
// read and dropped.
class LineReader {
 public:
  explicit LineReader(FILE* stream, size_t maxBytes = kMaxLineBytes) : stream_(stream), max_(maxBytes) {}
  bool Next(std::string* line);

 private:
  FILE* stream_;
  size_t max_;
  char buf_[65536];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace lw::records::internal

namespace lw::records {

class QornLibClient;

// Replaces the client's transmit record by an "ARAY" record of blocks read from a text stream (format 1
// only).
void TextFileToArray(QornLibClient& client, FILE* stream, i32 format, QornLibClient* dictionary);
// Parameters 1..6 (below count) from the client's field 20 "p1=a&p2=b" text, then from its fields 1..6.
void ParsePositionalParameters(QornLibClient& client, FieldValue* parameters, i32 count);

}  // namespace lw::records
