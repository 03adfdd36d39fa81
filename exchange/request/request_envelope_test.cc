// The envelope head written in one pass, checked byte for byte against the same fields written through
// the record writer (the bytes servers of every build read), with the request record appended after it.
#include "exchange/request/request_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/ring/envelope_fields.h"
#include "exchange/ring/ring_layout.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange::internal {
namespace {

// One envelope to encode both ways. The named flag separates a missing name, written as "?", from
// an empty one, written as a text of length 0.
struct Case {
  const char* what;
  bool collecting;
  bool named;
  std::string name;
  std::string text;
  std::string request_file;
  size_t record_fill;  // bytes of the carried record's text field; 0: no record embedded
  u32 environment;
  u32 flags;
};

std::vector<u8> Record(size_t fill) {
  records::QornLibClient r;
  r.StartRecord("DATI");
  // The temporary string lives until AddString returns, and the vector returned below is a copy
  // that doesn't depend on r.
  r.AddString(8, reinterpret_cast<const u8*>(std::string(fill, 'x').data()), static_cast<i32>(fill));
  return {r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength()};
}

TEST(RequestEnvelope, HeadAndRecordAreTheRecordWritersBytes) {
  ExchangeAddress address, reply_to;
  // Each word differs and the two addresses share none, so swapped words or swapped addresses
  // change the bytes.
  for (u32 i = 0; i < 8; ++i) {
    address.words[i] = 0x01020304u * (i + 1);
    reply_to.words[i] = 0xA0B0C0D0u + i;
  }
  // The texts lie on both sides of the 127-byte limit: a 127-byte name still takes the compact
  // form, a 300-byte file name the long one. A record_fill of 0 goes with a side file, so there
  // the embedding mark is absent.
  const Case cases[] = {
      {"plain", false, true, "orders.open", "", "", 180, 0, 0},
      {"no name", false, false, "", "", "", 180, 7, 64},
      {"empty name sent as given", false, true, "", "", "", 180, 0, 0},
      {"longest compact name", false, true, std::string(127, 'n'), "", "", 12, 0xFFFFFFFFu, 1},
      {"collecting, caller text", true, true, "all", std::string(99, 't'), "", 300, 3, 0},
      {"side file, no record", false, true, "big", "", "/spool/req-1", 0, 0, 0},
      {"side file name past the compact form", false, false, "", "why", std::string(300, 'p'), 0, 0, 0},
      {"record past the compact form", false, true, "x", "", "", 5000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> record = c.record_fill > 0 ? Record(c.record_fill) : std::vector<u8>();
    const u8 carried[4] = {'D', 'A', 'T', 'I'};

    // The reference has to add its fields in the order WriteEnvelopeHead uses, because the
    // comparison is by bytes and not by field.
    records::QornLibClient want;
    want.StartRecordU32(c.collecting ? TagWord("QERM") : TagWord("QERQ"));
    want.AddString(kEnvelopeTag, carried, 4);
    if (c.named) {
      want.AddCString(kEnvelopeName, c.name.c_str());
    } else {
      want.AddString(kEnvelopeName, reinterpret_cast<const u8*>("?"), 1);
    }
    want.AddLong(kEnvelopeEnvironment, c.environment);
    want.AddString(kEnvelopeAddress, reinterpret_cast<const u8*>(address.words), 32);
    want.AddString(kEnvelopeReplyTo, reinterpret_cast<const u8*>(reply_to.words), 32);
    want.AddLong(kEnvelopeFlags, c.flags);
    if (!c.text.empty()) want.AddCString(kEnvelopeCallerText, c.text.c_str());
    if (!c.request_file.empty()) want.AddCString(kEnvelopeRequestFile, c.request_file.c_str());
    if (!record.empty()) want.EmbedRecordBytes(record.data(), static_cast<i32>(record.size()));
    ASSERT_EQ(want.GetWriteFault(), 0u);

    EnvelopeContent content;
    content.envelope_tag = c.collecting ? TagWord("QERM") : TagWord("QERQ");
    std::memcpy(content.carried_tag, carried, 4);
    // An empty std::string still gives a non-null data pointer, which keeps the empty name apart
    // from the null that means no name.
    if (c.named) {
      content.name = c.name.data();
      content.name_length = c.name.size();
    }
    content.environment = c.environment;
    content.address = &address;
    content.reply_to = &reply_to;
    content.flags = c.flags;
    content.text = c.text.data();
    content.text_length = c.text.size();
    content.request_file = c.request_file.data();
    content.request_file_length = c.request_file.size();
    content.embedded_length = record.size();
    // The 16 spare bytes give a small overrun room inside the vector, so that the bound check
    // reports it instead of the heap being damaged.
    std::vector<u8> got(EnvelopeHeadBound(content) + 16, 0xEE);
    const size_t head = WriteEnvelopeHead(content, got.data());
    ASSERT_LE(head, EnvelopeHeadBound(content));
    got.resize(head);
    // Head and record are joined as two pieces of one body. Comparing the whole also checks the
    // length word, which counts both.
    got.insert(got.end(), record.begin(), record.end());
    EXPECT_EQ(got, std::vector<u8>(want.GetTxBuffer(), want.GetTxBuffer() + want.GetTxLength()));
  }
}

}  // namespace
}  // namespace lw::exchange::internal
