// The frame written in pieces over the client's own bytes must be the frame the record writers build
// (StartRecord, AddLong, EmbedRecord), byte for byte, whatever the client holds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "records/client/qorn_lib_reply_set.h"
#include "transport/pipe_exchange.h"

namespace lw::transport {
namespace {

using records::QornLibClient;

// Copies every piece in order into one string, as the pipe write would send them. The first piece
// points into the frame object, so the frame must still be alive here.
std::string Joined(const PipeFrame& frame) {
  std::string out;
  for (const plat::PipePiece& p : frame.pieces()) out.append(static_cast<const char*>(p.data), p.size);
  return out;
}

// The string is made with an explicit length because a record holds zero bytes, and it is a copy
// because the local frame ends with this call.
std::string Built(QornLibClient* c, const char* tag, u32 field) {
  QornLibClient frame;
  BuildPipeFrame(c, tag, field, &frame);
  return std::string(reinterpret_cast<const char*>(frame.GetTxBuffer()), frame.GetTxLength());
}

TEST(PipeFrameTest, PiecesAreTheFrameTheRecordWritersBuild) {
  // One whole record: an 8-byte header whose length word is 14, then a 6-byte 'E' field 1 holding
  // 5.
  const u8 record[] = {'H', 'E', 'L', 'D', 14, 0, 0, 0, 'E', 1, 5, 0, 0, 0};
  struct Case {
    const char* what;
    std::function<void(QornLibClient*)> fill;
  } cases[] = {
      {"nothing written", [](QornLibClient*) {}},
      {"one record", [](QornLibClient* c) {
         c->StartRecord("DATS");
         c->AddCString(3, "hello");
       }},
      {"two records", [](QornLibClient* c) {
         // Two records of 8 + 6 bytes each get their own '+', so the frame is 14 + 15 + 15 = 44
         // bytes.
         c->StartRecord("DATS");
         c->AddLong(1, 1);
         c->StartRecord("MORE");
         c->AddLong(2, 2);
       }},
      {"bytes after the last whole record", [](QornLibClient* c) {
         c->StartRecord("DATS");
         c->AddLong(1, 1);
         // Four bytes are fewer than a record header, so the walk over the transmit buffer stops
         // before them and they must be missing from both frames.
         c->AppendRaw(reinterpret_cast<const u8*>("junk"), 4);
       }},
      {"a reply held in the receive buffer", [&](QornLibClient* c) {
         c->StartRecord("DATS");
         c->SetReply(record, sizeof record);
       }},
      {"an emptied reply", [&](QornLibClient* c) {
         c->StartRecord("DATS");
         c->SetReply(record, sizeof record);
         c->SetReply(nullptr, 0);
       }},
      {"a reply held as reply set 0", [&](QornLibClient* c) {
         c->StartRecord("DATS");
         auto* set = new records::QornLibReplySet;
         set->SetData(record, sizeof record, true);
         c->SetReplySet(0, set);
       }},
      {"a reply set 0 that is no record", [&](QornLibClient* c) {
         c->StartRecord("DATS");
         auto* set = new records::QornLibReplySet;
         // Only 5 of the 14 bytes are given: the tag is intact, but the header is cut short, so
         // the set must add neither a '+' nor a piece.
         set->SetData(record, 5, true);
         c->SetReplySet(0, set);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    QornLibClient c;
    // Four different bytes, so an environment number stored in the wrong byte order would show.
    c.SetEnvironment(0xA1B2C3D4);
    k.fill(&c);
    for (auto [tag, field] : {std::pair{kOwnPipeTag, kOwnPipeField}, std::pair{kDefaultPipeTag, kDefaultPipeField}}) {
      const PipeFrame frame(&c, tag, field);
      const std::string built = Built(&c, tag, field);
      EXPECT_EQ(Joined(frame), built);
      // The length is summed while the pieces are added and also goes into the frame's header, so
      // it is checked apart from the joined bytes.
      EXPECT_EQ(frame.length(), built.size());
    }
  }
}

}  // namespace
}  // namespace lw::transport
