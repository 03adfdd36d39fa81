// JSON rendering: the wizard's worked example byte for byte, the value and grouping tables, the dialect's
// edge cases, and hostile records that must still give text a strict JSON parser accepts.
#include "records/text/json_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/text/internal/json_escape.h"
#include "records/client/qorn_lib_client.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

// Builds the string from the stated length and not up to a zero byte, so a stray NUL in the
// rendered text would show up in a comparison.
std::string S(const RString& r) { return std::string(r.GetText(), static_cast<size_t>(r.GetLength())); }

// Gives the record as an editable copy, header included; the malformed-input test inserts a byte
// into it and cuts it short.
std::string Bytes(const QornLibClient& c) {
  return std::string(reinterpret_cast<const char*>(c.GetTxBuffer()), static_cast<size_t>(c.GetTxLength()));
}

// Renders the client's record with the given options.
std::string Render(const QornLibClient& c, QornLibClient* options, i32 level = 0) {
  return S(RecordToJsonText(c.GetTxBuffer(), c.GetTxLength(), options, level));
}

// An options record for one rendering. The mode is written even when it is 0, the raw field number
// only when it is not 0, so the default leaves that option absent. Tests append further options
// through `c` after construction.
struct Options {
  QornLibClient c;
  explicit Options(i32 mode, i32 rawField = 0) {
    c.StartRecord("DATS");
    c.AddLong(kJsonMode, static_cast<u32>(mode));
    if (rawField) c.AddLong(kJsonRawJsonField, static_cast<u32>(rawField));
  }
};

// Sets six fields only; the others keep what SystemTime starts with, and the "packed" rows below
// count on a millisecond part of 0.
SystemTime Time(int y, int mo, int d, int h, int mi, int s) {
  SystemTime t;
  t.year = static_cast<u16>(y);
  t.month = static_cast<u16>(mo);
  t.day = static_cast<u16>(d);
  t.hour = static_cast<u16>(h);
  t.minute = static_cast<u16>(mi);
  t.second = static_cast<u16>(s);
  return t;
}

// A '$' marker around a wide 'E' field (2001, 2002) or a wide 's' field (2000).
void MarkerLong(QornLibClient* c, u32 id, i32 v) {
  // 0xC5 is 'E' (0x45) with the high bit set, which marks the wide form with a four-byte field
  // number. Marker, type, number and value make 1 + 1 + 4 + 4 = 10 bytes, copied in the host's
  // byte order.
  u8 b[10] = {'$', 0xC5};
  std::memcpy(b + 2, &id, 4);
  std::memcpy(b + 6, &v, 4);
  c->AppendRaw(b, sizeof b);
}
void MarkerText(QornLibClient* c, u32 id, const std::string& text) {
  // 0xF3 is 's' (0x73) with the high bit set. The four-byte number is followed by a four-byte text
  // length, so an empty text still takes 10 bytes.
  std::string b = "$\xF3";
  b.append(reinterpret_cast<const char*>(&id), 4);
  u32 n = static_cast<u32>(text.size());
  b.append(reinterpret_cast<const char*>(&n), 4);
  b += text;
  c->AppendRaw(reinterpret_cast<const u8*>(b.data()), static_cast<i32>(b.size()));
}

// The wizard's reply: named Opcode / TaskPerformed and one embedded "DATS" record.
void WizardReply(QornLibClient* reply) {
  // The outer fields carry names and the inner ones do not, so one reply shows both kinds of
  // label. Field 9 comes twice in the inner record to produce a nested array.
  reply->StartRecord("DATS");
  reply->AddNamedLong(100, "Opcode", 2);
  reply->AddNamedLong(101, "TaskPerformed", 1);
  QornLibClient inner;
  inner.StartRecord("DATS");
  inner.AddLong(1, 7);
  inner.AddCString(2, "Bread");
  inner.AddDouble(3, 12.5);
  SystemTime t = Time(2024, 3, 5, 14, 7, 9);
  inner.AddTime(4, &t);
  inner.AddLongPair(5, 950, 0);
  inner.AddCString(9, "Bun");
  inner.AddCString(9, "Roll");
  reply->EmbedRecord(&inner);
}

// accept() only tells whether the text parses and throws nothing; the scoped trace puts the text
// itself into the failure message.
void ExpectStrictJson(const std::string& text) {
  SCOPED_TRACE(text);
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(JsonRender, WorkedExampleInBothLineForms) {
  QornLibClient reply;
  WizardReply(&reply);
  // Mode 3 wraps the record in a "data" object. The reply has no field 220, so naming it as the
  // raw JSON field must leave the output unchanged.
  Options wizard(3, 220);
  EXPECT_EQ(Render(reply, &wizard.c),
            "{ \"data\": {\"Opcode\":2,\"TaskPerformed\":1,\"DATS\":[ \n{\"f1\":7,\"f2\":\"Bread\",\"f3\":12.500000,"
            "\"f4\":\"2024-03-05T14:07:09\",\"f5\":\"950,0\",\"f9\":[ \n\"Bun\"\n,\"Roll\"\n]}\n]}}");

  // Added to the same options record, so the second rendering differs from the first by this
  // option alone.
  wizard.c.AddLong(kJsonLineBreaks, 1);
  std::string broken = Render(reply, &wizard.c);
  const std::string head = "{ \"data\": {\n\"Opcode\":2,\n  \"TaskPerformed\":1,\"DATS\":[ \n";
  EXPECT_EQ(broken.substr(0, head.size()), head);
  EXPECT_NE(broken.find("{\"f1\":7,\n  \"f2\":\"Bread\""), std::string::npos) << broken;
  EXPECT_EQ(broken.substr(broken.size() - 5), "\n]\n}}");
  ExpectStrictJson(broken);
}

// Numbers are counted for the first 1400 distinct ones only, narrow and wide alike: a number first met
// after that is written where it stands, however often it comes.
TEST(JsonRender, CountOfNumbersStopsAtItsLimit) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(7, 1);
  for (u32 n = 1000; n < 2400; ++n) c.AddLong(n, 0);  // 1000..2398 fill the table with 7; 2399 is left out
  // Number 7 was counted first and still gathers, as does 1000. Numbers 8 and 2399 were first met
  // with the table full, so their repeats stay in place as duplicate members.
  c.AddLong(7, 2);
  c.AddLong(8, 3);
  c.AddLong(8, 4);
  c.AddLong(2399, 5);
  c.AddLong(1000, 6);
  std::string text;
  AppendRecordJson(&text, c.GetTxBuffer(), c.GetTxLength(), 'j', 0);
  const std::string tail = "\"f2398\":0,\"f2399\":0,\"f8\":3,\"f8\":4,\"f2399\":5,\"f1000\":[ \n0\n,6\n],\"f7\":[ \n1\n,2\n]}";
  // Must stop the test: with a shorter text the unsigned subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string head = "{\"f1001\":0,\"f1002\":0,";  // 1000 and 7 went among the members
  EXPECT_EQ(text.compare(0, head.size(), head), 0);

  // Many wide numbers, some above 65535, each repeat found wherever it is kept.
  QornLibClient wide;
  wide.StartRecord("DATS");
  // 70000 and 70001 do not fit in 16 bits, so these fields show that a large number is matched by
  // its full value.
  wide.AddLong(70000, 1);
  wide.AddLong(300, 2);
  for (u32 n = 400; n < 800; ++n) wide.AddLong(n, 0);
  wide.AddLong(300, 3);
  wide.AddLong(70000, 4);
  wide.AddLong(70001, 5);
  wide.AddLong(70001, 6);
  wide.AddLong(799, 7);
  // AppendRecordJson adds to what the string already holds, so the first record's text has to go.
  text.clear();
  AppendRecordJson(&text, wide.GetTxBuffer(), wide.GetTxLength(), 'j', 0);
  // Groups stand in reverse order of their last members. The repeats arrive as 300, 70000, 70001,
  // 799, so 799 leads and 300 closes, although 70000 was the first field of all.
  const std::string wideTail =
      "\"f798\":0,\"f799\":[ \n0\n,7\n],\"f70001\":[ \n5\n,6\n],\"f70000\":[ \n1\n,4\n],\"f300\":[ \n2\n,3\n]}";
  ASSERT_GE(text.size(), wideTail.size());
  EXPECT_EQ(text.substr(text.size() - wideTail.size()), wideTail) << text.substr(text.size() - 200);
}

// Six decimals as the C library prints them, near rounding ties and across magnitudes.
TEST(JsonRender, DoublesPrintAsTheCLibraryDoes) {
  // 5e-7 is half of the last printed place and 4.9999995e-7 lies just under it, so a wrong
  // rounding shows at once. The negative zero and the tiny negative values must keep their sign,
  // as in "-0.000000".
  std::vector<f64> values = {0.0, -0.0, 0.5, 1e-7, 5e-7, -5e-7, 4.9999995e-7, 0.0000015, 2.5e-6, 123.4567885,
                             99999999.9999995, 1e8, 1e8 - 1e-7, 123456789.123456789, 1e300, -1e-300, 0.1, 1.0 / 3};
  // A fixed seed gives the same values on every run. The xorshift steps need a nonzero start,
  // since zero would stay zero.
  u64 seed = 88172645463325252ull;
  for (i32 i = 0; i < 3000; ++i) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2^53, so unit
    // lies in [0, 1).
    const f64 unit = static_cast<f64>(seed >> 11) / 9007199254740992.0;
    // Three kinds of value in turn: spread evenly over -1e8 to 1e8, scaled by a power of two from
    // -30 to 29, and multiples of 5e-7. Odd multiples, such as 3 * 5e-7 = 0.0000015, fall at a
    // rounding tie of the sixth decimal. The signed cast there comes before the subtraction, which
    // would otherwise wrap.
    switch (i % 3) {
      case 0: values.push_back((unit - 0.5) * 2e8); break;
      case 1: values.push_back(std::ldexp(unit, static_cast<i32>(seed % 60) - 30)); break;
      default: values.push_back(static_cast<f64>(static_cast<i64>(seed % 200000000) - 100000000) * 5e-7); break;
    }
  }
  for (f64 v : values) {
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddDouble(1, v);
    // The longest case is 1e300: 301 digits before the point, 7 characters after them and 7 around
    // the number make 315, plus the terminator.
    char expected[400];
    std::snprintf(expected, sizeof expected, "{\"f1\":%.6f}", v);
    std::string text;
    AppendRecordJson(&text, c.GetTxBuffer(), c.GetTxLength(), 'j', 0);
    EXPECT_EQ(text, expected) << v;
  }
}

TEST(JsonRender, ValueTable) {
  struct Row {
    const char* what;
    // A plain function pointer, which the lambdas convert to because they capture nothing.
    void (*write)(QornLibClient*);
    i32 dateForm;  // option 112; 0 = absent
    const char* expected;
  };
  // In the int64 row the low word comes first, so 0 and 0x80000000 make the smallest 64-bit value.
  // In the text row E9 and 92 do not form UTF-8, so each is widened alone: E9 becomes C3 A9, and
  // 92 becomes an apostrophe.
  static const Row rows[] = {
      {"null", [](QornLibClient* c) { c->AddNull(1); }, 0, "{\"f1\":null}"},
      {"byte", [](QornLibClient* c) { c->AddByte(1, 200); }, 0, "{\"f1\":200}"},
      {"long", [](QornLibClient* c) { c->AddLong(1, static_cast<u32>(-5)); }, 0, "{\"f1\":-5}"},
      {"int64", [](QornLibClient* c) { c->AddInt64(1, 0, 0x80000000u); }, 0, "{\"f1\":-9223372036854775808}"},
      {"double", [](QornLibClient* c) { c->AddDouble(1, -0.5); }, 0, "{\"f1\":-0.500000}"},
      {"NaN", [](QornLibClient* c) { c->AddDouble(1, std::nan("")); }, 0, "{\"f1\":null}"},
      {"infinity", [](QornLibClient* c) { c->AddDouble(1, -HUGE_VAL); }, 0, "{\"f1\":null}"},
      {"decimal", [](QornLibClient* c) { c->AddDecimalText(1, "12.50"); }, 0, "{\"f1\":12.500000}"},
      {"pair", [](QornLibClient* c) { c->AddLongPair(1, 1, 0xFFFFFFFFu); }, 0, "{\"f1\":\"1,-1\"}"},
      {"three", [](QornLibClient* c) {
         // Twelve bytes of type 'M' are three 32-bit numbers, which come out as one quoted,
         // comma-separated string like the pair.
         u32 w[3] = {1, 2, 3};
         c->AddField(1, 'M', w, 12);
       }, 0, "{\"f1\":\"1,2,3\"}"},
      {"four", [](QornLibClient* c) {
         u32 w[4] = {1, 2, 3, 4};
         c->AddFourLongs(1, w);
       }, 0, "{\"f1\":\"1,2,3,4\"}"},
      {"eight", [](QornLibClient* c) {
         u32 w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         c->AddEightLongs(1, w);
       }, 0, "{\"f1\":\"1,2,3,4,5,6,7,8\"}"},
      {"text", [](QornLibClient* c) { c->AddCString(1, "a\"b\\c/d\n\x01\xE9\x92"); }, 0,
       "{\"f1\":\"a\\\"b\\\\c\\/d\\n\\u0001\xC3\xA9'\"}"},
      {"time", [](QornLibClient* c) {
         SystemTime t = Time(2024, 3, 5, 14, 7, 9);
         c->AddTime(1, &t);
       }, 2, "{\"f1\":\"2024-03-05 14:07:09\"}"},
      {"time at midnight", [](QornLibClient* c) {
         // Under date form 1 a time of midnight leaves only the date in the text.
         SystemTime t = Time(2024, 3, 5, 0, 0, 0);
         c->AddTime(1, &t);
       }, 1, "{\"f1\":\"2024-03-05\"}"},
      {"time, bar form", [](QornLibClient* c) {
         // The bar form writes numbers without leading zeros. AddTime leaves the last two places
         // blank, while the packed type below fills the first of them with its milliseconds.
         SystemTime t = Time(2024, 3, 5, 14, 7, 9);
         c->AddTime(1, &t);
       }, 9, "{\"f1\":\"2024|3|5|14|7|9||\"}"},
      {"packed", [](QornLibClient* c) {
         SystemTime t = Time(2024, 3, 5, 14, 7, 9);
         c->AddDateTime(1, &t);
       }, 0, "{\"f1\":\"2024-03-05T14:07:09.000\"}"},
      {"packed, year bits 33", [](QornLibClient* c) {
         SystemTime t = Time(1974, 12, 31, 0, 0, 0);
         c->AddDateTime(1, &t);
       }, 9, "{\"f1\":\"1974|12|31|0|0|0|0|\"}"},
      {"r", [](QornLibClient* c) { c->AddField(1, 'r', "x", 1); }, 0, "{\"f1\":\"??????\"}"},
      {"0", [](QornLibClient* c) { c->AddField(1, '0', "abcd", 4); }, 0, "{\"f1\":\"??????\"}"},
      {"1", [](QornLibClient* c) { c->AddField(1, '1', "abcdefgh", 8); }, 0, "{\"f1\":\"??????\"}"},
      {"2", [](QornLibClient* c) { c->AddField(1, '2', "abcdefghabcdefgh", 16); }, 0, "{\"f1\":\"??????\"}"},
      {"unknown type in an array", [](QornLibClient* c) {
         c->AddField(1, 'r', "x", 1);
         c->AddField(1, 'r', "y", 1);
       }, 0, "{\"f1\":[ \n??????\n,??????\n]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QornLibClient c;
    c.StartRecord("DATS");
    row.write(&c);
    // A field the client refused to write would otherwise look like a rendering error in the
    // comparison below.
    ASSERT_EQ(c.GetWriteFault(), 0u);
    QornLibClient options;
    options.StartRecord("DATS");
    // A form of 0 leaves the option out altogether, so those rows exercise the default, which puts
    // a 'T' between date and time.
    if (row.dateForm) options.AddLong(kJsonDateForm, static_cast<u32>(row.dateForm));
    EXPECT_EQ(Render(c, &options), row.expected);
  }
}

TEST(JsonRender, StringEscapeMatchesTheValueEscapeForEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // In the rising run before this, each high byte is followed by the next higher one (C2 by C3,
  // say), which never makes a well-formed sequence. All of them are therefore stray bytes, and
  // only this tail holds real UTF-8.
  all += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x82";  // well-formed UTF-8, then a cut sequence
  FieldValue v;
  v.SetBytes(all.data(), static_cast<u32>(all.size()));
  FieldValue escaped;
  v.EscapeJson(&escaped);
  std::string ours;
  internal::AppendString(&ours, reinterpret_cast<const u8*>(all.data()), static_cast<i32>(all.size()));
  EXPECT_EQ(ours, std::string(escaped.CStr(), static_cast<size_t>(escaped.GetByteCount())));
  // AppendString writes the surrounding quotes too, so its output is a complete JSON value that
  // the parser can take alone.
  ExpectStrictJson(ours);
  // Every byte at every place of a word inside plain text, and a UTF-8 sequence across each word edge:
  // texts are copied word by word up to the first byte that needs escaping.
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 10; ++at) {
      // Twenty bytes make two full words of eight and a rest of four, so both the word copy and
      // the byte loop behind it run when the changed byte is itself plain.
      std::string t(20, 'p');
      t[at] = static_cast<char>(b);
      texts.push_back(t);
    }
  }
  // At offsets 6 and 7 the three bytes of the sequence straddle the end of the first eight.
  for (size_t at = 0; at < 10; ++at) texts.push_back(std::string(at, 'p') + "\xe2\x82\xac" + std::string(12, 'q'));
  for (const std::string& t : texts) {
    FieldValue tv;
    tv.SetBytes(t.data(), static_cast<u32>(t.size()));
    FieldValue te;
    tv.EscapeJson(&te);
    std::string text;
    internal::AppendString(&text, reinterpret_cast<const u8*>(t.data()), static_cast<i32>(t.size()));
    ASSERT_EQ(text, std::string(te.CStr(), static_cast<size_t>(te.GetByteCount()))) << "text " << ::testing::PrintToString(t);
    // A name escapes byte by byte as its bytes one at a time do (a lone high byte is never UTF-8).
    std::string name;
    internal::AppendName(&name, t.data(), t.size());
    std::string byByte;
    // A single byte is too short for the word copy, so this result comes from the byte-by-byte
    // path alone and serves as the reference for the call on the whole text.
    for (char c : t) internal::AppendName(&byByte, &c, 1);
    // A whole sequence is copied as it is, while its bytes given singly are each widened, so the
    // two results rightly differ there. The ten texts with a lone E2 are left out along with them.
    if (t.find("\xe2") == std::string::npos) {
      ASSERT_EQ(name, byByte) << "name " << ::testing::PrintToString(t);
    }
  }
}

// Records of plain fields are written in one pass; once a number repeats, every field is written by the
// general walk instead. Both must give the same bytes: the same fields with a repeated number added
// render as before, with only that number's group in front of the closing brace.
TEST(JsonRender, PlainFieldsRenderAlikeWhenANumberRepeats) {
  // One function fills both records, so that they can differ only in the repeated field added
  // afterwards. Numbers need not rise within a record: 6 follows 70000 here.
  auto fill = [](QornLibClient* c) {
    c->StartRecord("ITEM");
    c->AddLong(1, 0);
    c->AddLong(2, static_cast<u32>(-5));
    c->AddLong(3, 1234567);
    c->AddLong(4, 12345678);
    c->AddLong(5, 0xFFFFFFFFu);
    c->AddLong(300, 99999);
    c->AddLong(70000, 7);
    c->AddDouble(6, 12.5);
    c->AddDouble(7, -0.0);
    c->AddDouble(8, 1e20);
    c->AddDouble(9, -98765.4321);
    c->AddDouble(10, std::numeric_limits<double>::quiet_NaN());
    c->AddCString(11, "");
    c->AddCString(12, "item \"q\" \\ / \n\t\x01\x7f");
    c->AddCString(13, "a text of more than thirty-two bytes, \"quoted\"");
    c->AddCString(14, "caf\xC3\xA9 \xE9");
    c->AddText(15, "short");
    c->AddNamedLong(16, "Name", 3);
    c->AddNamedLong(17, "a\"b", 4);
    c->AddNamedCString(18, "a name far longer than the fifty-four bytes a group name keeps", "v");
    c->AddNamedCString(19, "t\xC3\xA9xt", "x\"y");
    c->AddNamedDouble(400, "Price", 2.25);
  };
  QornLibClient once;
  fill(&once);
  QornLibClient repeated;
  fill(&repeated);
  // 5000 is a number that the shared fields do not use, so the repeat gathers nothing but these
  // two values.
  repeated.AddLong(5000, 1);
  repeated.AddLong(5000, 2);
  const std::string group = ",\"f5000\":[ \n1\n,2\n]}";
  const std::string plain = Render(once, nullptr);
  // Taking off the closing brace needs at least one character; on an empty text size() - 1 would
  // wrap.
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(Render(repeated, nullptr), plain.substr(0, plain.size() - 1) + group);
  // 'J' labels members by name and 'j' by number, so both kinds of label are compared between the
  // two ways of writing.
  for (u8 style : {u8{'J'}, u8{'j'}}) {
    const std::string bare = S(RecordToJson(once.GetTxBuffer(), once.GetTxLength(), style, 0, nullptr));
    EXPECT_EQ(S(RecordToJson(repeated.GetTxBuffer(), repeated.GetTxLength(), style, 0, nullptr)),
              bare.substr(0, bare.size() - 1) + group);
  }
  ExpectStrictJson(plain);
}

TEST(JsonRender, Grouping) {
  struct Row {
    const char* what;
    i32 mode;
    void (*write)(QornLibClient*);
    const char* expected;
  };
  static const Row rows[] = {
      {"repeats become an array after the plain fields", 0,
       [](QornLibClient* c) {
         // Field 1 comes first in the record but last in the text: a gathered number leaves its
         // place and is written after the plain fields.
         c->AddLong(1, 1);
         c->AddLong(2, 2);
         c->AddLong(1, 3);
       },
       "{\"f2\":2,\"f1\":[ \n1\n,3\n]}"},
      {"a 2001 marker makes an array of one", 0,
       [](QornLibClient* c) {
         // The marker's value is the number of the field it speaks of, so 4 turns field 4 into an
         // array although it occurs once. The marker itself is not written.
         MarkerLong(c, 2001, 4);
         c->AddLong(4, 9);
       },
       "{\"f4\":[ \n9\n]}"},
      {"bit 1024 writes a single member without brackets", 1024,
       [](QornLibClient* c) {
         // 1024 is a flag on top of the mode; the mode proper is still 0 here.
         MarkerLong(c, 2001, 4);
         c->AddLong(4, 9);
       },
       "{\"f4\": \n9\n}"},
      {"a 2002 marker with one member", 0,
       [](QornLibClient* c) {
         // Marker 2002 takes the brackets off an embedded record that stands alone under its name.
         // The next row shows that a second member brings them back.
         MarkerLong(c, 2002, 1);
         QornLibClient e;
         e.StartRecord("ITEM");
         e.AddLong(1, 5);
         c->EmbedRecord(&e);
       },
       "{\"ITEM\": \n{\"f1\":5}\n}"},
      {"two members keep their brackets under 2002", 0,
       [](QornLibClient* c) {
         MarkerLong(c, 2002, 1);
         QornLibClient e;
         e.StartRecord("ITEM");
         e.AddLong(1, 5);
         c->EmbedRecord(&e);
         c->EmbedRecord(&e);
       },
       "{\"ITEM\":[ \n{\"f1\":5}\n,{\"f1\":5}\n]}"},
      {"names grouped without regard to case, named by the last", 0,
       [](QornLibClient* c) {
         c->AddNamedLong(1, "Line", 1);
         c->AddNamedLong(2, "Other", 0);
         c->AddNamedLong(1, "LINE", 2);
       },
       "{\"Other\":0,\"LINE\":[ \n1\n,2\n]}"},
      {"the group collected last goes first", 0,
       [](QornLibClient* c) {
         // Field 2 repeats after field 1 does, so its group is collected last and comes out first.
         c->AddLong(1, 1);
         c->AddLong(2, 2);
         c->AddLong(1, 3);
         c->AddLong(2, 4);
       },
       "{\"f2\":[ \n2\n,4\n],\"f1\":[ \n1\n,3\n]}"},
      {"a repeat behind the field that ends the walk still gathers", 0,
       [](QornLibClient* c) {
         // The later field 1 still counts as a repeat, so this value goes into an array. The later
         // value itself lies behind the stop and is not collected, which leaves an array of one.
         c->AddLong(1, 1);
         c->AddCString(0, "x");  // a text numbered 0 ends the writing
         c->AddLong(1, 3);
       },
       "{\"f1\":[ \n1\n]}"},
      {"field 50 of a DATS record is never gathered", 0,
       [](QornLibClient* c) {
         // The two texts stay in place as separate members with the same key, in contrast to the
         // other repeated numbers above.
         c->AddCString(50, "b5a3c91f2");
         c->AddCString(50, "b1b000001$42|");
       },
       "{\"f50\":\"b5a3c91f2\",\"f50\":\"b1b000001$42|\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QornLibClient c;
    c.StartRecord("DATS");
    row.write(&c);
    Options o(row.mode);
    EXPECT_EQ(Render(c, &o.c), row.expected);
  }
}

TEST(JsonRender, HeaderOnlyAndShortInputPerMode) {
  QornLibClient c;
  c.StartRecord("DATS");
  // Without fields mode 0 gives an empty text and not "{}", so a caller of that mode has to expect
  // text that is not JSON.
  Options plain(0), root(1), bare(2), data(3), error(4);
  EXPECT_EQ(Render(c, &plain.c), "");
  EXPECT_EQ(Render(c, &root.c), "{ \"RootType\":\"DATS\"}");
  // Three bytes are less than the eight-byte header, with or without a buffer behind them. The
  // wrapping modes must still give a complete object, and mode 1 writes null because there is no
  // record name to read.
  for (const u8* p : std::vector<const u8*>{nullptr, c.GetTxBuffer()}) {
    EXPECT_EQ(S(RecordToJsonText(p, 3, &root.c, 0)), "{ \"RootType\":null}");
    EXPECT_EQ(S(RecordToJsonText(p, 3, &data.c, 0)), "{ \"data\": {}}");
    EXPECT_EQ(S(RecordToJsonText(p, 3, &error.c, 0)), "{ \"error\": {}}");
    EXPECT_EQ(S(RecordToJsonText(p, 3, &plain.c, 0)), "");
    EXPECT_EQ(S(RecordToJsonText(p, 3, &bare.c, 0)), "");
  }
  // Mode 2 walks a bare field list.
  c.AddLong(1, 7);
  // Pointer and length both move past the eight-byte header, because mode 2 expects the first
  // field at the start of its input.
  EXPECT_EQ(S(RecordToJsonText(c.GetTxBuffer() + 8, c.GetTxLength() - 8, &bare.c, 0)), "{\"f1\":7}");
  EXPECT_EQ(S(RecordToJsonText(c.GetTxBuffer(), c.GetTxLength(), nullptr, 0)), "{\"f1\":7}");
}

TEST(JsonRender, RootNameDatsNameAndLevels) {
  QornLibClient inner;
  inner.StartRecord("DATS");
  inner.AddLong(1, 1);
  QornLibClient c;
  c.StartRecord("XXXX");
  c.AddLong(2, 2);
  c.EmbedRecord(&inner);

  Options root(1);
  // This name replaces the record's own "XXXX" in RootType, and the embedded record shows it as
  // well.
  root.c.AddCString(kJsonRootName, "Sale");
  root.c.AddCString(kJsonDatsName, "Rows");
  // Nested objects at level 0 repeat the RootType form; the embedded "DATS" takes the option 114 name.
  EXPECT_EQ(Render(c, &root.c),
            "{ \"RootType\":\"Sale\",\"f2\":2,\"Rows\":[ \n{ \"RootType\":\"Sale\",\"f1\":1}\n]}");
  // A positive level forces the plain form and drops option 114.
  EXPECT_EQ(Render(c, &root.c, 1), "{\"f2\":2,\"DATS\":[ \n{\"f1\":1}\n]}");

  Options named(3);
  named.c.AddCString(kJsonRootName, "Inner");
  // In mode 3 the root name adds one more object around the record instead of a RootType member.
  EXPECT_EQ(Render(inner, &named.c), "{ \"data\": {\"Inner\": {\"f1\":1}}}");
}

TEST(JsonRender, EmbeddedRecordNamesAndRawMode) {
  QornLibClient e;
  e.StartRecord("ITEM");
  e.AddLong(1, 1);
  QornLibClient scr;
  scr.StartRecord("SCRB");
  scr.AddCString(1, "a'b");
  QornLibClient appe;
  appe.StartRecord("APPE");
  // The expected text labels this record "f12" after the value of its field 2, not after its
  // record name.
  appe.AddLong(2, 12);
  QornLibClient marked;
  marked.StartRecord("ITEM");
  // The marker inside the record gives it the label "Basket" in place of "ITEM" and does not
  // appear among its members.
  MarkerText(&marked, 2000, "Basket");
  marked.AddLong(1, 3);

  QornLibClient c;
  c.StartRecord("DATS");
  c.EmbedRecord(&appe);
  c.EmbedRecord(&marked);
  c.EmbedRecord(&e);
  c.EmbedRecord(&scr);
  // The same record as two lines above, now behind "SCRB". Its group therefore holds an object and
  // a string: type 'E', number 01, then the value 1 as 01 and three zero bytes, each written as
  // \0. The record header is left out.
  c.EmbedRecord(&e);
  Options o(0);
  // Records before "SCRB" are objects; "SCRB" and every later one are escaped byte strings.
  EXPECT_EQ(Render(c, &o.c),
            "{\"ITEM\":[ \n{\"f1\":1}\n,\"E\\01\\01\\0\\0\\0\"\n],"
            "\"SCRB\":[ \n\"t\\01\\03a\\'b\"\n],"
            "\"Basket\":[ \n{\"f1\":3}\n],\"f12\":[ \n{\"f2\":12}\n]}");
}

TEST(JsonRender, RawJsonField) {
  struct Row {
    const char* raw;
    const char* expected;
  };
  // An object is merged into the record without its outer braces and blanks, and "{}" adds not
  // even a comma. Another valid value stands under the field's number. The last two rows begin
  // with a valid value but have bytes left over after it, so the whole text is quoted as a string.
  static const Row rows[] = {
      {"{\"a\":1}", "{\"f1\":1,\"a\":1}"},
      {" { \"a\" : [1, 2] } ", "{\"f1\":1,\"a\" : [1, 2]}"},
      {"{}", "{\"f1\":1}"},
      {"[1,2]", "{\"f1\":1,\"f220\":[1,2]}"},
      {"1}, \"Opcode\":9, \"x\":{", "{\"f1\":1,\"f220\":\"1}, \\\"Opcode\\\":9, \\\"x\\\":{\"}"},
      {"{\"a\":1}}", "{\"f1\":1,\"f220\":\"{\\\"a\\\":1}}\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddLong(1, 1);
    c.AddCString(220, row.raw);
    Options o(0, 220);
    std::string text = Render(c, &o.c);
    EXPECT_EQ(text, row.expected);
    ExpectStrictJson(text);
  }
}

// Records a server could send: every wizard-mode rendering must parse.
TEST(JsonRender, HostileRecordsStillGiveJson) {
  // The records are allocated here and deleted one by one at the end of the loop that renders
  // them.
  std::vector<QornLibClient*> cases;
  auto add = [&](void (*write)(QornLibClient*)) {
    auto* c = new QornLibClient;
    c->StartRecord("DATS");
    write(c);
    cases.push_back(c);
  };
  add([](QornLibClient* c) {
    // A page reply: Opcode and TaskPerformed, a probe result and an install list.
    c->AddNamedLong(100, "Opcode", 4);
    c->AddNamedLong(101, "TaskPerformed", 1);
    QornLibClient probe;
    probe.StartRecord("DATS");
    probe.AddNamedLong(1, "HttpResponse", 200);
    probe.AddNamedLong(2, "Port", 8099);
    probe.AddNamedCString(3, "Server", "store-1 \"main\"");
    c->EmbedRecord(&probe);
    QornLibClient list;
    list.StartRecord("LIST");
    for (const char* file : {"lumo_all.ctl", "lumo_blank.ctl"}) {
      QornLibClient item;
      item.StartRecord("FILE");
      item.AddNamedCString(1, "Name", file);
      item.AddNamedLong(2, "Size", 1234);
      list.EmbedRecord(&item);
    }
    c->EmbedRecord(&list);
  });
  // Written without escaping, this name would end its key and add a second "Opcode" member to the
  // reply.
  add([](QornLibClient* c) { c->AddNamedLong(1, "a\"b}, \"Opcode\":9, \"x", 1); });
  add([](QornLibClient* c) { c->AddNamedLong(1, "\\\x01\xFF\xC3\xA9", 1); });
  add([](QornLibClient* c) {
    // The names match but for case, so the two fields form a group, and the quote has to be
    // escaped in the group's label too.
    c->AddNamedLong(1, "x\"y", 1);
    c->AddNamedLong(1, "X\"Y", 2);
  });
  add([](QornLibClient* c) { c->AddCString(220, "1}, \"Opcode\":9, \"x\":{"); });
  // The raw object is the record's only field and contributes no members, so the separators must
  // come out right around nothing.
  add([](QornLibClient* c) { c->AddCString(220, "{}"); });
  add([](QornLibClient* c) {
    QornLibClient e;
    // The quote and the zero byte in the record name reach the output as a label and must be
    // escaped there. The record has no fields and is embedded twice.
    e.StartRecord("A\"\0B");
    c->EmbedRecord(&e);
    c->EmbedRecord(&e);
    QornLibClient f;
    f.StartRecord("EMPT");
    c->EmbedRecord(&f);
  });
  add([](QornLibClient* c) {
    QornLibClient e;
    e.StartRecord("ITEM");
    MarkerText(&e, 2000, "n\"}]");
    // A second name marker, this time empty, follows one whose text would close the surrounding
    // objects if it were copied as it is.
    MarkerText(&e, 2000, "");
    c->EmbedRecord(&e);
  });
  add([](QornLibClient* c) {
    // JSON has no form for infinity or NaN, so both must become null inside an array as well.
    c->AddDouble(1, std::numeric_limits<f64>::infinity());
    c->AddDouble(1, std::nan(""));
  });
  add([](QornLibClient* c) {
    // A typed text that claims to be a number must stay quoted.
    const u8 j[] = {'j', 9, 0x00, 5, 128, 1, '1', '}', ',', '"'};
    c->AppendRaw(j, sizeof j);
    const u8 d[] = {'j', 12, 0x00, 6, 40, 2, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F};  // NaN
    c->AppendRaw(d, sizeof d);
  });
  add([](QornLibClient* c) {
    // Deeper than the renderer follows.
    QornLibClient inner;
    inner.StartRecord("LEAF");
    inner.AddLong(1, 1);
    // Each turn wraps the record so far in one more "NEST", so the leaf ends up under 80 of them,
    // with the "DATS" record around it all.
    for (int i = 0; i < 80; ++i) {
      QornLibClient outer;
      outer.StartRecord("NEST");
      outer.EmbedRecord(&inner);
      // Only after the outer record has taken in the inner one may it be cleared. It is then
      // rebuilt from the outer's fields, past the eight-byte header, since StartRecord has already
      // begun a new record.
      inner.Clear();
      inner.StartRecord("NEST");
      inner.AppendRaw(outer.GetTxBuffer() + 8, outer.GetTxLength() - 8);
    }
    c->EmbedRecord(&inner);
  });
  Options wizard(3, 220);
  for (QornLibClient* c : cases) {
    ExpectStrictJson(Render(*c, &wizard.c));
    Options plain(0);
    std::string text = Render(*c, &plain.c);
    // Plain mode gives an empty text for a record without content, and an empty text is not JSON;
    // the wizard mode above has no such exception.
    if (!text.empty()) ExpectStrictJson(text);
    delete c;
  }
}

TEST(JsonRender, MalformedInputEndsTheWalk) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 1);
  c.AddLong(2, 2);
  c.AddLong(2, 3);
  std::string bytes = Bytes(c);
  std::string filler = bytes;
  // Offset 14 is the eight-byte header plus the six bytes of field 1: type, number and a four-byte
  // value.
  filler.insert(14, "-");  // behind field 1: the walk ends there, the gathered members are still written
  Options o(0);
  EXPECT_EQ(S(RecordToJsonText(reinterpret_cast<const u8*>(filler.data()), static_cast<i32>(filler.size()), &o.c, 0)),
            "{\"f1\":1}");
  // Cut inside field 2's value: nothing read past the end.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    // Each cut gets a buffer of exactly its own length, so a read past the end leaves the
    // allocation, where a memory checker can notice it. The text is ignored; the call only has to
    // return.
    std::vector<u8> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    (void)RecordToJsonText(copy.data(), static_cast<i32>(copy.size()), &o.c, 0);
  }
}

TEST(JsonRender, VariantWithoutOptions) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddNamedLong(1, "Qty", 2);
  SystemTime t = Time(2024, 3, 5, 14, 7, 9);
  c.AddTime(2, &t);
  c.AddCString(120, "x");
  QornLibClient e;
  e.StartRecord("ITEM");
  e.AddLong(1, 1);
  c.EmbedRecord(&e);
  // Added behind the embedded record so that each style below shows its own treatment of a marker:
  // skipped, or written under its own number. There -3 appears unsigned, as 4294967296 - 3 =
  // 4294967293.
  MarkerLong(&c, 2002, 1);
  // Style 'j': no group names, bar dates, always brackets, a marker skipped.
  EXPECT_EQ(S(RecordToJson(c.GetTxBuffer(), c.GetTxLength(), 'j', 0, nullptr)),
            "{\"f1\":2,\"f2\":\"2024|3|5|14|7|9||\",\"f120\":\"x\",\"ITEM\":[ \n{\"f1\":1}\n]}");
  // Style 7: field 120 switches raw mode on for the records after it.
  EXPECT_EQ(S(ToJson(c, 1)),
            "{ \"RootType\":\"DATS\",\"f1\":2,\"f2\":\"2024|3|5|14|7|9||\",\"f120\":\"x\",\"ITEM\":[ \n\"E\\01\\01\\0\\0\\0\"\n]}");
  // Any other style takes a marker as a plain field numbered -3 (an 'E' one is written).
  EXPECT_EQ(S(RecordToJson(c.GetTxBuffer(), c.GetTxLength(), 'x', 0, nullptr)),
            "{\"f1\":2,\"f2\":\"2024|3|5|14|7|9||\",\"f120\":\"x\",\"f4294967293\":1,\"ITEM\":[ \n{\"f1\":1}\n]}");
  // Nine characters cover the brace and the first member with its comma, enough to show that 'J'
  // uses the field's name where 'j' wrote "f1".
  EXPECT_EQ(S(RecordToJson(c.GetTxBuffer(), c.GetTxLength(), 'J', 0, nullptr)).substr(0, 9), "{\"Qty\":2,");
}

}  // namespace
