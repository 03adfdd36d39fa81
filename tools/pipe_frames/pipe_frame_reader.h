// Reading one local-pipe frame on the server side, shared by the fixture servers of tools/: the 8-byte
// header (tag, u32 length counting the header, little-endian), then the bytes the length announces. The
// frame's body starts with a 6-byte 'E' field (the environment number) and '+', then the embedded
// request record. A length outside 8..maxFrame is refused before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lw::pipe_frames {

// readExact(unsigned char* p, size_t n) -> bool fills exactly n bytes or says why not (false). Empty when
// the client sent less, or a length outside 8..maxFrame.
template <typename ReadExact>
std::vector<unsigned char> ReadPipeFrame(ReadExact&& readExact, size_t maxFrame) {
  unsigned char header[8];
  if (!readExact(header, sizeof header)) return {};
  uint32_t length;
  std::memcpy(&length, header + 4, 4);
  if (length < 8 || length > maxFrame) return {};
  std::vector<unsigned char> frame(length);
  std::memcpy(frame.data(), header, 8);
  if (length > 8 && !readExact(frame.data() + 8, length - 8)) return {};
  return frame;
}

// The frame's embedded request record (its own length word bounds it, and it must fit in the frame);
// false for a frame without the 'E' field and '+' or whose record is cut short.
inline bool EmbeddedRequest(const std::vector<unsigned char>& frame, std::vector<unsigned char>* record) {
  constexpr size_t kAt = 15;  // header 8, 'E' field 6, '+' 1
  if (frame.size() < kAt + 8 || frame[8] != 'E' || frame[14] != '+') return false;
  uint32_t length;
  std::memcpy(&length, frame.data() + kAt + 4, 4);
  if (length < 8 || length > frame.size() - kAt) return false;
  record->assign(frame.begin() + kAt, frame.begin() + kAt + length);
  return true;
}

// The tag of the embedded request record, or "" when there is none (only its first four bytes are needed).
inline std::string EmbeddedTag(const std::vector<unsigned char>& frame) {
  if (frame.size() < 19 || frame[8] != 'E' || frame[14] != '+') return {};
  return std::string(reinterpret_cast<const char*>(frame.data()) + 15, 4);
}

}  // namespace lw::pipe_frames
