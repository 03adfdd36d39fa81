// Transmit-buffer routines: compact-value writers, attaching buffers, raw appends, streamed texts, the
// machine address field and the UTF-8 writer.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "foundation/system/machine_address.h"
#include "foundation/testing/foundation_test_access.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;

// Runs one write on a fresh client and returns the hex of the fields that follow the record
// header, so an expected string lists the written bytes alone. AddCompactLong(2), for instance,
// gives "01 02".
std::string Written(const std::function<void(QornLibClient&)>& write) {
  QornLibClient c;
  c.StartRecord("ROWS");
  write(c);
  // The length word at offset 4 counts the 8-byte header as well, so each row also proves that its
  // write left the word equal to the full record length.
  EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), static_cast<u32>(c.GetTxLength()));
  return Hex(rectest::TxFields(c));
}

// Appends n fill bytes to a prefix in the notation of Bytes. With n = 0 it only turns quoted text
// into plain hex, as the ten-digit row needs.
std::string HexOf(const std::string& prefix, size_t n, char fill) {
  std::vector<u8> v = Bytes(prefix);
  v.insert(v.end(), n, static_cast<u8>(fill));
  return Hex(v);
}

// Pins the exact bytes at each point where the encoding changes form. As text, "12345" is 0x3039
// and goes out as 04 39 30 00 00, while "01234" and "1234" stay text because of the leading zero
// and the length below five digits.
TEST(CompactWritersTest, GoldenBytes) {
  struct {
    const char* name;
    std::function<void(QornLibClient&)> write;
    std::string expected;
  } rows[] = {
      {"long 0", [](auto& c) { c.AddCompactLong(0); }, "13"},
      {"long 1", [](auto& c) { c.AddCompactLong(1); }, "14"},
      {"long 2", [](auto& c) { c.AddCompactLong(2); }, "01 02"},
      {"long 255", [](auto& c) { c.AddCompactLong(255); }, "01 FF"},
      {"long 256", [](auto& c) { c.AddCompactLong(256); }, "04 00 01 00 00"},
      {"long -1", [](auto& c) { c.AddCompactLong(-1); }, "04 FF FF FF FF"},
      {"text 12345", [](auto& c) { c.AddCompactText("12345"); }, "04 39 30 00 00"},
      {"text 123456789", [](auto& c) { c.AddCompactText("123456789"); }, "04 15 CD 5B 07"},
      {"text 01234", [](auto& c) { c.AddCompactText("01234"); }, "22 05 30 31 32 33 34"},
      {"text 1234", [](auto& c) { c.AddCompactText("1234"); }, "22 04 31 32 33 34"},
      {"text 10 digits", [](auto& c) { c.AddCompactText("1234567890"); }, HexOf("22 0A '1234567890'", 0, 0)},
      {"text 12a45", [](auto& c) { c.AddCompactText("12a45"); }, "22 05 31 32 61 34 35"},
      {"text empty", [](auto& c) { c.AddCompactText(""); }, "21"},
      {"text null", [](auto& c) { c.AddCompactText(nullptr); }, "21"},
      {"text 254", [](auto& c) { c.AddCompactText(std::string(254, 'a').c_str()); }, HexOf("22 FE", 254, 'a')},
      {"text 255", [](auto& c) { c.AddCompactText(std::string(255, 'a').c_str()); },
       HexOf("20 FF 00 00 00", 255, 'a')},
      {"value text 255",
       [](auto& c) {
         // AddCompactValue lets the short form hold 255 bytes, while AddCompactText stops at 254.
         // The same length therefore gives 22 FF here and 20 FF 00 00 00 in the row above.
         FieldValue v;
         v.SetString(std::string(255, 'b').c_str());
         c.AddCompactValue(&v);
       },
       HexOf("22 FF", 255, 'b')},
      {"value text 256",
       [](auto& c) {
         // 256 no longer fits in one length byte, so the four-byte form is used, low byte first:
         // 00 01 00 00.
         FieldValue v;
         v.SetString(std::string(256, 'b').c_str());
         c.AddCompactValue(&v);
       },
       HexOf("20 00 01 00 00", 256, 'b')},
      {"value empty text",
       [](auto& c) {
         FieldValue v;
         v.SetString("");
         c.AddCompactValue(&v);
       },
       "21"},
      {"value long 0 takes code 4",
       [](auto& c) {
         // A long held in a FieldValue takes five bytes whatever its value; the shorter forms for
         // 0, 1 and 2 to 255 belong to AddCompactLong.
         FieldValue v;
         v.SetLong(0);
         c.AddCompactValue(&v);
       },
       "04 00 00 00 00"},
      {"value money 0",
       [](auto& c) {
         FieldValue v;
         v.SetMoney(static_cast<i64>(0));
         c.AddCompactValue(&v);
       },
       "13"},
      {"value money 1.5",
       [](auto& c) {
         // Money is held in ten-thousandths: 15000 / 10000.0 = 1.5, which is written as a double
         // and so matches the bytes of the plain double 1.5 below.
         FieldValue v;
         v.SetMoney(static_cast<i64>(15000));
         c.AddCompactValue(&v);
       },
       "10 00 00 00 00 00 00 F8 3F"},
      {"value double 0",
       [](auto& c) {
         FieldValue v;
         v.SetDouble(0.0);
         c.AddCompactValue(&v);
       },
       "13"},
      {"value double 1.5",
       [](auto& c) {
         FieldValue v;
         v.SetDouble(1.5);
         c.AddCompactValue(&v);
       },
       "10 00 00 00 00 00 00 F8 3F"},
      {"value null, date, long64",
       [](auto& c) {
         // One byte per call, four calls in all. A 64-bit integer has a compact form only when its
         // subtype is money, so 1 << 40 is written as FD just like the null, the date and the null
         // pointer.
         FieldValue v;
         v.SetNull();
         c.AddCompactValue(&v);
         v.SetDate(45000.0);
         c.AddCompactValue(&v);
         v.SetLong64(static_cast<i64>(1) << 40);
         c.AddCompactValue(&v);
         c.AddCompactValue(nullptr);
       },
       "FD FD FD FD"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Written(r.write), r.expected);
  }
}

// A single cursor runs through all the values, so a reader that takes one byte too many or too few
// spoils every check after it.
TEST(CompactWritersTest, WrittenValuesReadBack) {
  QornLibClient c;
  c.StartRecord("ROWS");
  // Covers the one-, two- and five-byte forms and both ends of the i32 range.
  const i32 longs[] = {0, 1, -1, 2, 255, 256, 65535, -2147483647 - 1, 2147483647};
  for (i32 v : longs) c.AddCompactLong(v);
  c.AddCompactText("ab");
  // Five digits without a leading zero travel as a number, which is why this one is read back with
  // GetLongRaw and not as text.
  c.AddCompactText("98765");
  // Both pointers are taken after the last write, since a write that grows the buffer could move
  // it. The 8 skips the record header.
  const u8* p = c.GetTxBuffer() + 8;
  const u8* end = c.GetTxWritePos();
  FieldValue v;
  for (i32 expected : longs) {
    QornLibClient::ReadCompactValue(&p, end, &v);
    EXPECT_EQ(v.GetLongRaw(), expected);
  }
  QornLibClient::ReadCompactValue(&p, end, &v);
  EXPECT_STREQ(v.CStr(), "ab");
  QornLibClient::ReadCompactValue(&p, end, &v);
  EXPECT_EQ(v.GetLongRaw(), 98765);
  EXPECT_EQ(p, end);
}

TEST(TxBufferTest, AttachWithoutCopyHonoursTheLengthWord) {
  std::vector<u8> buf = Bytes("'DATS' 1E 00 00 00 45 01 05 00 00 00 2D 2D 2D 2D 2D 2D");  // says 30 of 20
  QornLibClient c;
  // The length word claims 30 bytes but only 20 are given, so the bytes are attached with nothing
  // counted as written and no record open.
  c.AttachTxBuffer(buf.data(), 20, 0);
  EXPECT_EQ(c.GetTxBuffer(), buf.data());
  EXPECT_EQ(c.GetTxWritePos(), buf.data());
  EXPECT_EQ(c.GetOpenRecordLength(), nullptr);
  EXPECT_EQ(c.GetBufferFlags() & QornLibClient::kBufferExternal, QornLibClient::kBufferExternal);

  // 12 fits within the 20 bytes and is taken as it stands, although the field at offset 8 runs on
  // to 14: the length word decides, not the field boundaries.
  buf[4] = 12;
  c.AttachTxBuffer(buf.data(), 20, 0);
  EXPECT_EQ(c.GetTxWritePos(), buf.data() + 12);
  EXPECT_EQ(c.GetOpenRecordLength(), buf.data() + 4);
  EXPECT_EQ(c.GetTxCapacity(), 20);

  c.AttachTxBuffer(buf.data(), 7, 0);  // too short to be a record
  EXPECT_EQ(c.GetTxLength(), 0);

  // 14 is the 8-byte header plus the 6-byte long field, so the copy made below is a whole record.
  buf[4] = 14;
  QornLibClient d;
  d.AttachTxBuffer(buf.data(), 14, 1);
  EXPECT_NE(d.GetTxBuffer(), buf.data());
  EXPECT_EQ(rectest::TxBytes(d), std::vector<u8>(buf.begin(), buf.begin() + 14));
  // The copy is a record like any written one: writing on extends it.
  d.AddLong(2, 9);
  // 14 copied bytes plus 6 for the new long field.
  EXPECT_EQ(rectest::Le32(d.GetTxBuffer() + 4), 20u);
  i32 v = 0;
  EXPECT_EQ(d.GetLong(1, &v, 0), 1);
  EXPECT_EQ(v, 5);
}

// A client refilled by copy record after record: each copy drops what the last call left (reply,
// owned reply, end of data, transport flags), whether or not it held anything to let go of, and the
// records go into the room already held once the client has grown past the inline block.
TEST(TxBufferTest, CopyingAttachClearsWhatTheLastCallLeftAndKeepsTheRoom) {
  // The header's E8 03 is 1000, matching the vector's size, so the whole block counts as one
  // record.
  std::vector<u8> big(1000, 0x2D);
  const std::vector<u8> head = Bytes("'BIGR' E8 03 00 00");
  std::copy(head.begin(), head.end(), big.begin());
  const std::vector<u8> small = Bytes("'DATS' 0E 00 00 00 45 01 05 00 00 00");
  QornLibClient c;
  c.AttachTxBuffer(big.data(), static_cast<i32>(big.size()), 1);
  ASSERT_EQ(rectest::TxBytes(c), big);
  // Taken after the large copy has made the buffer grow; each later small copy must land at this
  // address with this capacity.
  u8* const room = c.GetTxBuffer();
  const i32 capacity = c.GetTxCapacity();
  struct Leftover {
    const char* name;
    std::function<void(QornLibClient&)> leave;
  };
  const std::vector<Leftover> leftovers = {
      {"nothing", [](QornLibClient&) {}},
      {"a reply", [&](QornLibClient& x) { x.SetReply(small.data(), static_cast<i32>(small.size())); }},
      {"an owned reply", [](QornLibClient& x) { x.AttachOwnedReply(new QornLibClient); }},
      {"end of data", [](QornLibClient& x) { x.SetEndOfDataValue(reinterpret_cast<const u8*>("ab"), 2); }},
      {"transport flags", [](QornLibClient& x) { x.SetTransportFlags(1); }},
  };
  // The same client goes through all the rows, so each one starts from what the previous copy
  // left.
  for (const Leftover& l : leftovers) {
    l.leave(c);
    c.AttachTxBuffer(const_cast<u8*>(small.data()), static_cast<i32>(small.size()), 1);
    EXPECT_EQ(rectest::TxBytes(c), small) << l.name;
    EXPECT_EQ(c.GetTxBuffer(), room) << l.name;
    EXPECT_EQ(c.GetTxCapacity(), capacity) << l.name;
    EXPECT_EQ(c.GetOpenRecordLength(), room + 4) << l.name;
    EXPECT_EQ(c.GetRxLength(), 0) << l.name;
    EXPECT_EQ(c.GetOwnedReply(), nullptr) << l.name;
    EXPECT_EQ(c.GetEndOfData(), 0u) << l.name;
    EXPECT_EQ(c.GetTransportFlags(), 0u) << l.name;
  }
  // The copy is the open record: writing on extends it.
  c.AddLong(2, 9);
  EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), 20u);
}

TEST(TxBufferTest, AppendRawAndStreamedTextKeepEveryLengthWord) {
  QornLibClient c;
  c.StartRecord("OUTR");
  c.OpenSubRecord("INNR");
  // From here the open length word is the text's own, and INNR's is parked until EndStreamedText.
  // The two appends bring the text to 6 + 5 = 11, the 0B in the expected bytes.
  u8* text = c.BeginStreamedText(4);
  ASSERT_NE(text, nullptr);
  c.AppendRaw(reinterpret_cast<const u8*>("hello "), 6);
  c.AppendRaw(reinterpret_cast<const u8*>("world"), 5);
  // Has to come before the next field: it makes INNR the open sub-record again, so field 5 counts
  // towards INNR's 1F and not towards the text.
  c.EndStreamedText();
  c.AddLong(5, 1);
  c.CloseSubRecord();
  c.AddLong(6, 2);
  // OUTR: header, '+' INNR{ 's' 4 "hello world", 'E' 5 }, 'E' 6.
  EXPECT_EQ(Hex(rectest::TxBytes(c)),
            Hex(Bytes("'OUTR' 2E 00 00 00 2B 'INNR' 1F 00 00 00 73 04 0B 00 00 00 'hello world' "
                      "45 05 01 00 00 00 45 06 02 00 00 00")));
  FieldValue v;
  QornLibClient inner;
  ASSERT_EQ(c.GetSubRecord("INNR", 0, &inner, 0), 1u);
  char buf[32];
  EXPECT_EQ(inner.GetText(4, buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "hello world");

  // Without an enclosing sub-record, CloseSubRecord ends the text as well.
  QornLibClient d;
  d.StartRecord("DATS");
  d.BeginStreamedText(1);
  d.AppendRaw(reinterpret_cast<const u8*>("abc"), 3);
  // No sub-record was parked, so closing only ends the text. Field 2 then adds to the record, 8 +
  // 9 + 6 = 23 (0x17), while the text's length stays 3.
  d.CloseSubRecord();
  d.AddLong(2, 7);
  EXPECT_EQ(Hex(rectest::TxBytes(d)), Hex(Bytes("'DATS' 17 00 00 00 73 01 03 00 00 00 'abc' 45 02 07 00 00 00")));
}

TEST(TxBufferTest, MacAddressField) {
  MacAddressSources s;
  s.list_adapters = [](std::vector<plat::AdapterInfo>* out) {
    *out = {{"eth0", {0xa4, 0xbb, 0x6d, 0x0f, 0x10, 0xfe}}};
    return plat::Status::Ok();
  };
  s.fallback_addresses = [] { return std::vector<std::string>{}; };
  lw::foundation::testing::SetMacAddressSources(&s);
  // Drops the remembered address so that the next lookup asks the sources just set.
  lw::foundation::testing::ForgetMacAddress();
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddMacAddress(1, 0);
  // Compact form 1 leaves out the hyphens, turning 17 characters into 12.
  c.AddMacAddress(2, 1);
  char buf[32];
  EXPECT_EQ(c.GetText(1, buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "A4-BB-6D-0F-10-FE");
  EXPECT_EQ(c.GetText(2, buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "A4BB6D0F10FE");

  s.list_adapters = [](std::vector<plat::AdapterInfo>* out) {
    out->clear();
    return plat::Status::Ok();
  };
  lw::foundation::testing::SetMacAddressSources(&s);
  lw::foundation::testing::ForgetMacAddress();
  // With no adapter and no fallback address the field is still written, as empty text, so GetText
  // finds it and returns 1.
  c.AddMacAddress(3, 1);
  EXPECT_EQ(c.GetText(3, buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "");
  // The sources are a local of this test; resetting them and forgetting the address keeps both out
  // of tests that run later.
  lw::foundation::testing::SetMacAddressSources(nullptr);
  lw::foundation::testing::ForgetMacAddress();
}

// Takes code points on both sides of the changes in sequence length, such as 0x7FF (two bytes) and
// 0x800 (three). A surrogate, a value above 0x10FFFF and a negative one all come out as EF BF BD,
// the replacement character U+FFFD.
TEST(TxBufferTest, Utf8WriterCoversEveryPlane) {
  struct {
    i32 cp;
    const char* bytes;
  } rows[] = {
      {0x41, "41"},          {0xE9, "C3 A9"},       {0x7FF, "DF BF"},          {0x800, "E0 A0 80"},
      {0x20AC, "E2 82 AC"},  {0xFFFF, "EF BF BF"},  {0x1F600, "F0 9F 98 80"},  {0x10FFFF, "F4 8F BF BF"},
      {0xD800, "EF BF BD"},  {0x110000, "EF BF BD"}, {-5, "EF BF BD"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.cp);
    u8 out[8];
    u8* p = out;
    // The call moves p past what it wrote, so p - out is the sequence length.
    QornLibClient::WriteUtf8Char(&p, r.cp);
    EXPECT_EQ(Hex(out, static_cast<size_t>(p - out)), r.bytes);
  }
}

}  // namespace
