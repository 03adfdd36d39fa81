/*
 * Takes one frame from a connected client through ReadExact, extracts the embedded request,
 * records it and asks the handler's AnswerPipe for the reply. ServePipe closes the descriptor
 * after Converse returns, whichever way it ended.
 */
#include "tools/data_server/pipe_protocol.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "tools/data_server/server_io.h"
#include "tools/pipe_frames/pipe_frame_reader.h"

namespace lw::data_server {
namespace {

constexpr size_t kMaxFrame = 64u * 1024 * 1024;

void Converse(int fd, ServeMode mode, RequestHandler& handler) {
  const std::vector<unsigned char> frame =
      pipe_frames::ReadPipeFrame([fd](unsigned char* p, size_t n) { return ReadExact(fd, p, n); }, kMaxFrame);
  std::vector<unsigned char> request, reply;
  if (frame.empty() || !pipe_frames::EmbeddedRequest(frame, &request)) {
    // A stop also makes ReadExact fail, so the event is written only while g_stop is clear.
    if (!g_stop) Event("pipe bad frame");
    return;
  }
  Event("pipe request " + std::string(reinterpret_cast<const char*>(request.data()), 4));
  RecordRequest(request);
  if (mode == ServeMode::kSilent) {
    // Held until the client goes (or we stop).
    unsigned char c;
    while (ReadExact(fd, &c, 1)) {
    }
    return;
  }
  if (mode == ServeMode::kDrop || !handler.AnswerPipe(request, &reply)) return;
  SendAnswer(fd, reply, mode == ServeMode::kDrip);
}

}  // namespace

void ServePipe(int fd, ServeMode mode, RequestHandler& handler) {
  Converse(fd, mode, handler);
  close(fd);
}

}  // namespace lw::data_server
