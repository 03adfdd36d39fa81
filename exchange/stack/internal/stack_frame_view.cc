/*
 * Decodes a walked record back into plain structs. ReadStackFrames scans the outer record for
 * embedded records tagged STAC and gives the bytes of each to ReadFrame, which runs a decoder of
 * its own over them. Names are copied into the views, so these do not depend on the record's
 * buffer.
 */
#include "exchange/stack/internal/stack_frame_view.h"

#include <cstring>

#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange::internal {

namespace {

bool IsTextType(u8 type) { return type == 's'; }

StackFrameView ReadFrame(const u8* record, i32 length) {
  StackFrameView view;
  records::QornLibClientDecoder fields(record, length);
  while (fields.Next()) {
    switch (fields.GetId()) {
      case 115:
        // The first text field 115 wins; a repeat or a field of another type is passed over.
        if (!view.hasName && IsTextType(fields.GetType())) {
          view.hasName = true;
          view.name.assign(reinterpret_cast<const char*>(fields.GetData()), static_cast<size_t>(fields.GetLength()));
        }
        break;
      case 116:
        if (!view.hasOffset && !IsTextType(fields.GetType())) {
          view.hasOffset = true;
          view.offset = fields.GetLong();
        }
        break;
      case 118:
        // Field 118 carries both the full name (text) and "Beyond" (a number): only the number counts.
        if (!IsTextType(fields.GetType()) && fields.GetLong() != 0) view.beyond = true;
        break;
      default:
        break;
    }
  }
  return view;
}

}  // namespace

std::vector<StackFrameView> ReadStackFrames(const u8* record, i32 length) {
  std::vector<StackFrameView> frames;
  records::QornLibClientDecoder fields(record, length);
  while (fields.Next()) {
    // The length test must come first, since the tag comparison below reads four bytes of the
    // data.
    if (fields.GetType() != '+' || fields.GetLength() < 8) continue;
    if (std::memcmp(fields.GetData(), "STAC", 4) != 0) continue;
    frames.push_back(ReadFrame(fields.GetData(), fields.GetLength()));
  }
  return frames;
}

}  // namespace lw::exchange::internal
