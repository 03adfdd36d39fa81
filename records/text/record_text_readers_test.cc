// The XML and JSON readers of records.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/text/json_render.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/record_json_reader.h"
#include "records/testing/record_test_util.h"
#include "records/text/record_xml_reader.h"
#include "records/testing/text_reader_test_util.h"
#include "records/tools/record_checks.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Row;

// The pointer is good only while s lives. A std::string keeps a NUL behind its data, which the
// calls with a null end depend on.
const u8* U(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// An exact-size heap copy, so that a read one byte past the text is outside its block.
struct Text {
  // No NUL is copied, so a Text goes to a reader only together with its end(). An empty string
  // still gets a one-byte block while size stays 0, which makes begin() equal end().
  explicit Text(const std::string& s) : bytes(new u8[s.size() ? s.size() : 1]), size(s.size()) {
    std::memcpy(bytes.get(), s.data(), s.size());
  }
  const u8* begin() const { return bytes.get(); }
  const u8* end() const { return bytes.get() + size; }
  // Owns the block: the stop positions the readers return point into it and must not be used once
  // the Text is gone.
  std::unique_ptr<u8[]> bytes;
  size_t size;
};

// Number of keys a reader could not place. An untouched client counts as 0, because a reader
// starts the outer "QERR" record only at the first such key. That outer record is not counted
// itself: one bad key gives one embedded "QERR" row, so 1.
i32 ErrorCount(const QornLibClient& errors) {
  if (errors.GetTxLength() == 0) return 0;
  EXPECT_EQ(0, std::memcmp(errors.GetTxBuffer(), "QERR", 4));
  i32 n = 0;
  for (const auto& r : rectest::Rows(errors)) n += r.type == '+' && r.text == "QERR";
  return n;
}

// Built at the first call, then shared by the tests and never freed, so a test must not write to
// it. Adding or renaming a definition here changes which keys count as errors in the case tables
// below.
QornLibClient* PriceDictionary() {
  static QornLibClient* dict = [] {
    auto* d = new QornLibClient;
    rectest::AddDefinition(d, 40, "Price", {"cost"});
    // Begins like "Price" on purpose: the key "price" must still give 40, not 41.
    rectest::AddDefinition(d, 41, "PriceList");
    // "qty" is defined only inside this group, so it resolves within a "line" object and is an
    // error at the top level. The tests expect the key "line" to give a record tagged LINE, while
    // the JSON cases count the key "LINE" as an error.
    QornLibClient group;
    group.StartRecord("DMEG");
    group.AddCString(1100, "LINE");
    group.AddCString(1108, "line");
    rectest::AddDefinition(&group, 1, "qty");
    d->EmbedRecord(&group);
    QornLibClient head;  // a record kind of its own: a 4-character key names it
    head.StartRecord("HEAD");
    rectest::AddDefinition(&head, 2, "clerk");
    d->EmbedRecord(&head);
    return d;
  }();
  return dict;
}

// One text with what it must leave behind. A Row is field number, type character, value as text
// and dictionary name: {40, 'E', "7", "Price"} is field 40 holding the whole number 7. An embedded
// record shows as number 0xFFFFFFFF, type '+', with its tag as the text.
struct XmlCase {
  const char* text;
  std::vector<Row> rows;
  i32 errors;
};

TEST(XmlReader, ElementsGiveFields) {
  // Only plain whole numbers become 'E': "012" stays text, since a number would lose its zero, and
  // so does the ten-digit 1234567890. An empty element gives a null field ('A') for a dictionary
  // name but an error for <f5/>. An unknown element counts once, whatever lies inside it, and a
  // group that received no field leaves no record.
  const XmlCase cases[] = {
      {"<f5>12</f5>", {{5, 'E', "12", ""}}, 0},
      {"<f5>-12</f5>", {{5, 'E', "-12", ""}}, 0},
      {"<f5>012</f5>", {{5, 's', "012", ""}}, 0},
      {"<f5>1234567890</f5>", {{5, 's', "1234567890", ""}}, 0},
      {"<f5>a&lt;b &amp; &#233;</f5>", {{5, 's', "a<b & \xC3\xA9", ""}}, 0},
      {"<f5_x>abc</f5_x>", {{5, 's', "abc", ""}}, 0},
      {"<f5/>", {}, 1},
      {"<price>7</price>", {{40, 'E', "7", "Price"}}, 0},
      {"<COST>seven</COST>", {{40, 's', "seven", "Price"}}, 0},
      {"<price/>", {{40, 'A', "", "Price"}}, 0},
      // Names match whole, so a short element is no abbreviation of a longer definition.
      {"<p>7</p><f1>1</f1>", {{1, 'E', "1", ""}}, 1},
      {"<zz a='1'><f1>1</f1><zz>x</zz></zz><f2>2</f2>", {{2, 'E', "2", ""}}, 1},
      {"<?xml version=\"1.0\"?>\n<f1>1</f1>\r\n<f2>b</f2>", {{1, 'E', "1", ""}, {2, 's', "b", ""}}, 0},
      {"<!-- a <f9>9</f9> comment --><f1>1</f1>", {{1, 'E', "1", ""}}, 0},
      {"<f1>1</f1></outer><f2>2</f2>", {{1, 'E', "1", ""}}, 0},
      {"<line><qty>2</qty></line><f3>x</f3>", {{0xFFFFFFFF, '+', "LINE", ""}, {3, 's', "x", ""}}, 0},
      {"<line><nothing/></line>", {}, 1},
      {"<f1>12", {{1, 'E', "12", ""}}, 0},
      {"<f1", {}, 0},
      {"", {}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    QornLibClient target, errors;
    // The readers add fields to a record that is already open, so the start must come before the
    // call.
    target.StartRecord("DATS");
    Text t(k.text);
    const u8* stop = XmlToRecord(&target, t.begin(), t.end(), PriceDictionary(), &errors);
    // The position need not be the end: an end tag without a start, as in the </outer> case, stops
    // the reader early and leaves <f2> unread.
    EXPECT_GE(stop, t.begin());
    EXPECT_LE(stop, t.end());
    EXPECT_EQ(k.rows, rectest::Rows(target));
    EXPECT_EQ(k.errors, ErrorCount(errors));
    // Holds for the cut-off texts too: whatever was written before the text broke off must form a
    // whole record.
    EXPECT_EQ(1u, IsValidRecord(target));
  }
}

TEST(XmlReader, GroupsBecomeEmbeddedRecordsAndStopAtTheEnclosingEndTag) {
  QornLibClient target;
  target.StartRecord("DATS");
  const std::string text = "<line><qty>2</qty><f9>n</f9></line><f3>x</f3></doc><f4>4</f4>";
  const u8* stop = XmlToRecord(&target, U(text), U(text) + text.size(), PriceDictionary(), nullptr);
  // The reader stops just behind </doc>, the end tag it never saw opened. Turning the position
  // into a string works because text is NUL-terminated.
  EXPECT_EQ(std::string("<f4>4</f4>"), std::string(reinterpret_cast<const char*>(stop)));
  EXPECT_EQ((std::vector<Row>{{1, 'E', "2", "qty"}, {9, 's', "n", ""}}), rectest::EmbeddedRows(target, 0));
  // A NUL-terminated text without an end pointer.
  QornLibClient other;
  other.StartRecord("DATS");
  // The temporary string lives until the end of this statement, so the reader may use its bytes,
  // but the returned position would dangle afterwards. Without a dictionary "f1" still resolves by
  // its number.
  XmlToRecord(&other, U(std::string("<f1>1</f1>")), nullptr, nullptr, nullptr);
  EXPECT_EQ((std::vector<Row>{{1, 'E', "1", ""}}), rectest::Rows(other));
}

// <a> is a name the dictionary lacks and <line> one it has, so nesting is tried with both kinds of
// element. The short texts break off inside a tag, an entity, a comment and an end tag. No rows
// are expected here: only the stop position and a valid record matter.
TEST(XmlReader, DeepAndTruncatedInputEndsInsideTheText) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  std::string groups;
  for (int i = 0; i < 10000; ++i) groups += "<line>";
  for (const std::string& text : {deep, groups, std::string("<f1>1</f1><"), std::string("<f1>&amp"),
                                  std::string("<!-- open"), std::string("</")}) {
    // The nested texts run to 30,000 and 60,000 characters; the first 20 are enough to tell the
    // cases apart in a failure message.
    SCOPED_TRACE(text.substr(0, 20));
    QornLibClient target, errors;
    target.StartRecord("DATS");
    Text t(text);
    const u8* stop = XmlToRecord(&target, t.begin(), t.end(), PriceDictionary(), &errors);
    EXPECT_LE(stop, t.end());
    EXPECT_EQ(1u, IsValidRecord(target));
  }
}

// Laid out like XmlCase, except that a '!' row (an object under a numbered key) has an empty text,
// since the test blanks it before comparing.
struct JsonCase {
  const char* text;
  std::vector<Row> rows;
  i32 errors;
};

TEST(JsonReader, MembersGiveFields) {
  const JsonCase cases[] = {
      {R"({"f3":"x","f4":2.5,"f5":true,"f6":null})",
       {{3, 's', "x", ""}, {4, 'i', "2.500000", ""}, {5, 'E', "1", ""}, {6, 'A', "", ""}}, 0},
      {R"({ "f3" : 'single' , "F4":false })", {{3, 's', "single", ""}, {4, 'E', "0", ""}}, 0},
      {R"({"f3":"a\"b\\c\/d\n"})", {{3, 's', "a\"b\\c/d\n", ""}}, 0},
      {R"({"f3":"\u00e9\u0001\ud83d\ude00\u20ac"})", {{3, 's', "\xC3\xA9\x01\xF0\x9F\x98\x80\xE2\x82\xAC", ""}}, 0},
      {R"({"f3":"\ud800x"})", {{3, 's', "\xEF\xBF\xBDx", ""}}, 0},
      {R"({"f5_s":true,"f6-s":false})", {{5, 's', "1", ""}, {6, 's', "0", ""}}, 0},
      {R"({"price":7,"COST":"x"})", {{40, 'i', "7.000000", "Price"}, {40, 's', "x", "Price"}}, 0},
      {R"({"unknown":{"a":[1,{"b":2}],"c":3},"f1":1})", {{1, 'i', "1.000000", ""}}, 1},
      {R"({"f7":[1,"two",null,[9],{"f1":1}]})",
       {{7, 'i', "1.000000", ""}, {7, 's', "two", ""}, {7, 'A', "", ""}, {7, '!', "", ""}}, 0},
      {R"({"line":{"qty":2},"HEAD":{"clerk":"x"},"LINE":{"f2":3}})", {{0xFFFFFFFF, '+', "LINE", ""}, {0xFFFFFFFF, '+', "HEAD", ""}}, 1},
      {R"({"f1":"abc)", {{1, 's', "abc", ""}}, 0},
      {R"({"f1":12,)", {{1, 'i', "12.000000", ""}}, 0},
      {R"({"f1")", {}, 0},
      {"", {}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    QornLibClient target, errors;
    target.StartRecord("DATS");
    Text t(k.text);
    const u8* stop = JsonToRecord(&target, t.begin(), t.end(), PriceDictionary(), &errors);
    EXPECT_LE(stop, t.end());
    auto rows = rectest::Rows(target);
    for (auto& r : rows) {
      if (r.type == '!') r.text.clear();  // the body's bytes are not text
    }
    EXPECT_EQ(k.rows, rows);
    EXPECT_EQ(k.errors, ErrorCount(errors));
    EXPECT_EQ(1u, IsValidRecord(target));
  }
}

// Inside "line" the key "qty" takes number 1 from the group's own definitions, and "f9" needs
// none. The object under "f5" has no tag to be found by, so it is looked up by its field number.
TEST(JsonReader, NestedObjectsUseTheMatchedDefinitions) {
  QornLibClient target;
  target.StartRecord("DATS");
  const std::string text = R"({"line":{"qty":2,"f9":"n"},"f5":{"f1":1}})";
  JsonToRecord(&target, U(text), U(text) + text.size(), PriceDictionary(), nullptr);
  EXPECT_EQ((std::vector<Row>{{1, 'i', "2.000000", "qty"}, {9, 's', "n", ""}}), rectest::EmbeddedRows(target, 0));
  QornLibClient sub;
  ASSERT_NE(0u, target.GetNumberedSubRecord(5, 0, &sub));
}

TEST(JsonReader, UnknownKeysAreNumberedFromTheDictionaryRange) {
  QornLibClient dict;
  dict.StartRecord("DICT");
  // The range for unknown keys is 500 to 501. "x" takes 500 and "y" 501; "z" finds the range used
  // up and gets 501 again. Each field keeps its key as its name.
  dict.AddLong(1106, 500);
  dict.AddLong(1107, 501);
  QornLibClient target;
  target.StartRecord("DATS");
  const std::string text = R"({"x":1,"y":"b","z":null})";
  JsonToRecord(&target, U(text), U(text) + text.size(), &dict, nullptr);
  EXPECT_EQ((std::vector<Row>{{500, 'i', "1.000000", "x"}, {501, 's', "b", "y"}, {501, 'A', "", "z"}}),
            rectest::Rows(target));
}

// Ten thousand levels must not exhaust the stack: ReadJsonValue enters objects only down to
// kMaxDepth and hands deeper ones to SkipJsonValue. The short texts end inside an escape, a
// literal and a key, or hold no member at all.
TEST(JsonReader, DeepAndMalformedInputEndsInsideTheText) {
  std::string deepObjects;
  for (int i = 0; i < 10000; ++i) deepObjects += "{\"f1\":";
  std::string deepArrays = "{\"f1\":" + std::string(10000, '[');
  std::string deepClosed = deepObjects + "1" + std::string(10000, '}');
  for (const std::string& text : {deepObjects, deepArrays, deepClosed, std::string("{\"f1\":\"\\"),
                                  std::string("{\"f1\":tru"), std::string("{\"\\u12"), std::string("{,,:}")}) {
    SCOPED_TRACE(text.substr(0, 20));
    QornLibClient target, errors;
    target.StartRecord("DATS");
    Text t(text);
    EXPECT_LE(JsonToRecord(&target, t.begin(), t.end(), PriceDictionary(), &errors), t.end());
    // All three readers add to the same target, so its rows are a mixture and only the stop
    // positions are checked.
    EXPECT_LE(JsonToRecordPlain(&target, t.begin(), t.end()), t.end());
    FieldValue v;
    i32 ok = 0;
    EXPECT_LE(ReadJsonValue(t.begin(), t.end(), &ok, &target, &v), t.end());
  }
}

TEST(JsonReader, PlainReaderKeepsLargeNumbers) {
  QornLibClient target;
  target.StartRecord("DATS");
  const std::string text = R"({"f1":"t","f2":7,"f3":2.5,"f4":4294967296,"rows":[{"f1":1},{"f2":"x"},5],"f5":-3})";
  JsonToRecordPlain(&target, U(text), U(text) + text.size());
  auto rows = rectest::Rows(target);
  // Four fields, one record for each of the two objects in "rows", then f5: 4 + 2 + 1 = 7. The
  // bare 5 in the array is skipped.
  ASSERT_EQ(7u, rows.size());
  EXPECT_EQ((Row{1, 's', "t", ""}), rows[0]);
  // A whole number stays 'E' here, where JsonToRecord would give 'i' "7.000000".
  EXPECT_EQ((Row{2, 'E', "7", ""}), rows[1]);
  EXPECT_EQ((Row{3, 'i', "2.500000", ""}), rows[2]);
  EXPECT_EQ(4u, rows[3].id);
  EXPECT_EQ('i', rows[3].type);  // beyond 32 bits: no silent wrap
  EXPECT_EQ("rows", rows[4].text);
  EXPECT_EQ((std::vector<Row>{{1, 'E', "1", ""}}), rectest::EmbeddedRows(target, 0));
  EXPECT_EQ((Row{5, 'E', "-3", ""}), rows[6]);
}

// A long text (the reader reserves the record's room up front) of many rows (each read into a client
// reused from row to row): byte for byte the record written field by field, rows with escapes and
// nested objects included.
TEST(JsonReader, LongArrayOfRowsGivesTheRecordWrittenByHand) {
  std::string text = R"({"f9":"head","rows":[)";
  QornLibClient expected;
  expected.StartRecord("DATS");
  expected.AddCString(9, "head");
  for (u32 i = 0; i < 3000; ++i) {
    if (i) text += ',';
    text += R"({"f1":)" + std::to_string(i) + R"(,"f2":"text )" + std::to_string(i) + R"(","f3":)" +
            std::to_string(i) + R"(.5,"f4":true,"f5":null,"f6":"a\"b")";
    // True for rows 7, 1007 and 2007, so a nested object also turns up long after the row client
    // was first used.
    if (i % 1000 == 7) text += R"(,"f7":{"f1":2})";
    text += '}';
    QornLibClient row;
    row.StartRecord("rows");
    row.AddLong(1, i);
    row.AddCString(2, ("text " + std::to_string(i)).c_str());
    // The JSON holds the same number as digits, "7.5" for row 7. Halves are exact in a double, so
    // both sides have the same bits.
    row.AddDouble(3, i + 0.5);
    row.AddLong(4, 1);
    row.AddNull(5);
    // The escaped quote keeps this text off the direct write: WriteScalarDirect declines it and it
    // goes through a FieldValue. The other scalars of the row are written directly, so both ways
    // must agree within one record.
    row.AddCString(6, "a\"b");
    if (i % 1000 == 7) {
      QornLibClient nested;
      // The plain reader embeds an object inside a row under a tag made from its number, "f7", and
      // not as a numbered field.
      nested.StartRecord("f7");
      nested.AddLong(1, 2);
      row.EmbedRecord(&nested);
    }
    expected.EmbedRecord(&row);
  }
  text += "]}";
  // Keeps the test honest: were the rows made shorter, it would fail here instead of quietly
  // checking a text of less than 65,536 bytes.
  ASSERT_GT(text.size(), 64u << 10);
  Text t(text);
  QornLibClient target;
  target.StartRecord("DATS");
  EXPECT_EQ(t.end(), JsonToRecordPlain(&target, t.begin(), t.end()));
  // Must be an ASSERT: the comparison below reads this many bytes from both buffers.
  ASSERT_EQ(expected.GetTxLength(), target.GetTxLength());
  EXPECT_EQ(0, std::memcmp(expected.GetTxBuffer(), target.GetTxBuffer(), static_cast<size_t>(target.GetTxLength())));
}

// Rows of an array are read with what earlier rows taught the reader about their keys: each row must
// give the bytes it gives when read alone. Rows of several shapes, the same keys at other places and in
// other letter cases, keys numbered from the level's range (afresh in each object), "f<N>" keys, unknown
// keys and nested objects with levels of their own.
TEST(JsonReader, RowsReadTogetherGiveWhatEachGivesAlone) {
  QornLibClient dict;
  rectest::AddDefinition(&dict, 40, "Price", {"cost"});
  QornLibClient rows;
  rows.StartRecord("ROWS");
  // Three numbers, 500 to 502, for the unknown keys of a row. The shape with "x", "y", "z" and "w"
  // has one key more than that. In the next shape "y" comes first and must get 500, not the 501 it
  // had in the row before.
  rows.AddLong(1106, 500);
  rows.AddLong(1107, 502);
  rectest::AddDefinition(&rows, 1, "qty");
  rectest::AddDefinition(&rows, 2, "Name", {"label"});
  QornLibClient line;
  line.StartRecord("LINE");
  // A first number without a last one, drawn on by the unknown keys "q" and "r" in the shapes.
  line.AddLong(1106, 600);
  rectest::AddDefinition(&line, 7, "sku");
  rows.EmbedRecord(&line);
  QornLibClient head;  // a level without numbers for unknown keys: they are errors there
  head.StartRecord("HEAD");
  rectest::AddDefinition(&head, 8, "clerk");
  rows.EmbedRecord(&head);
  dict.EmbedRecord(&rows);
  const std::vector<std::string> shapes = {
      R"({"qty":1,"Name":"a","f3":2.5,"f4":true})",
      R"({"Name":"b","qty":2,"f4":false,"f3":-0.0})",
      R"({"QTY":3,"name":"c","LABEL":"d","f3_s":true})",
      R"({"x":1,"y":"two","qty":4,"z":null,"w":5})",
      R"({"y":1,"x":2})",
      R"({"qty":5,"line":{"sku":"s1","q":1,"r":2},"LINE":{"f9":"n"}})",
      R"({"unknown":[1,2],"qty":6,"f3":1e3,"f3":12345678901234567890})",
      R"({"head":{"clerk":"c","nope":1,"f2":2},"Head":{"nope":[3]}})",
      R"({})",
  };
  // Reads the objects as one "rows" array and returns the bytes behind the first 8, with the error
  // count. Those 8 belong to the enclosing record; without them the results of single rows can be
  // joined and compared with one read of all rows.
  auto read = [&](const std::vector<std::string>& objects) {
    std::string text = R"({"rows":[)";
    for (size_t i = 0; i < objects.size(); ++i) text += (i ? "," : "") + objects[i];
    text += "]}";
    QornLibClient target, errors;
    target.StartRecord("DATS");
    Text t(text);
    EXPECT_EQ(t.end(), JsonToRecord(&target, t.begin(), t.end(), &dict, &errors));
    return std::make_pair(std::vector<u8>(target.GetTxBuffer() + 8, target.GetTxBuffer() + target.GetTxLength()),
                          ErrorCount(errors));
  };
  std::vector<std::string> together;
  std::vector<u8> alone;
  i32 aloneErrors = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < shapes.size(); ++i) {
      // Changes which shape follows which. With nine shapes, round 0 takes 0, 1, 2 and so on,
      // round 1 takes 0, 2, 4, 6, 8, 1, 3, 5, 7, and round 2 repeats 0, 3, 6, so equal shapes
      // return after different neighbours.
      const std::string& row = shapes[(i * (round + 1)) % shapes.size()];
      together.push_back(row);
      const auto [bytes, errors] = read({row});
      alone.insert(alone.end(), bytes.begin(), bytes.end());
      aloneErrors += errors;
    }
  }
  const auto [bytes, errors] = read(together);
  EXPECT_EQ(alone, bytes);
  EXPECT_EQ(aloneErrors, errors);
  // Without any error the comparison above would only say that 0 equals 0.
  EXPECT_GT(errors, 0);
}

// Objects are written straight into the target as they are read: the bytes must be those of each
// object read into a fresh client of its own and embedded ('+' for a record kind, '!' for a numbered
// field), for nested rows, empty rows, rows of mixed shapes, long texts and wide numbers, and also into a
// target whose own settings differ from a fresh client's (they apply to its own fields only).
TEST(JsonReader, ObjectsGiveTheRecordsEmbeddedFromClientsOfTheirOwn) {
  const std::string text = R"({"f9":"head","line":[{"qty":1,"f2":"a"},{},{"qty":2,"f5":{"f1":7}},)"
                           R"({"f3":{"f1":1,"f2":{}},"f300":")" + std::string(200, 'x') + R"("}],)"
                           R"("Price":{"f1":2},"HEAD":{"clerk":"c"},"f4":{},"qty":"top"})";
  struct Settings {
    i32 compactText;
    i32 plainNames;
    u32 duplicateCheck;
  };
  for (const Settings& set : {Settings{1, 0, 0}, Settings{0, 0, 0}, Settings{1, 1, 0}, Settings{1, 0, 1}}) {
    SCOPED_TRACE(::testing::Message() << set.compactText << set.plainNames << set.duplicateCheck);
    // Used for expected and target alike, before the record is started. The row clients below are
    // left as they come, because embedded records must not take on the target's settings.
    auto configure = [&](QornLibClient* c) {
      c->SetCompactText(set.compactText);
      c->SetPlainNames(set.plainNames);
      c->SetDuplicateCheck(set.duplicateCheck);
      c->StartRecord("DATS");
    };
    QornLibClient expected;
    configure(&expected);
    expected.AddNamedCString(9, "", "head");
    {
      QornLibClient row;
      row.StartRecord("LINE");
      row.AddNamedDouble(1, "qty", 1);
      row.AddNamedCString(2, "", "a");
      expected.EmbedRecord(&row);
    }
    {
      QornLibClient row;
      // An empty object still gives a record, unlike an XML group without fields.
      row.StartRecord("LINE");
      expected.EmbedRecord(&row);
    }
    {
      QornLibClient row, nested;
      row.StartRecord("LINE");
      row.AddNamedDouble(1, "qty", 2);
      // An object under a numbered key is tagged DATS and embedded with its number, although the
      // row around it is tagged LINE.
      nested.StartRecord("DATS");
      nested.AddNamedDouble(1, "", 7);
      row.EmbedRecordWithId(5, &nested);
      expected.EmbedRecord(&row);
    }
    {
      QornLibClient row, outer, inner;
      row.StartRecord("LINE");
      outer.StartRecord("DATS");
      outer.AddNamedDouble(1, "", 1);
      inner.StartRecord("DATS");
      outer.EmbedRecordWithId(2, &inner);
      row.EmbedRecordWithId(3, &outer);
      // A field number above 255 and a long text, behind an object that holds another, empty one.
      row.AddNamedCString(300, "", std::string(200, 'x').c_str());
      expected.EmbedRecord(&row);
    }
    {
      // The pieces are embedded in the order of the text, since the bytes are compared. The
      // closing "qty" has no counterpart here: it is the one expected error.
      QornLibClient price, head, empty;
      price.StartRecord("DATS");
      price.AddNamedDouble(1, "", 2);
      expected.EmbedRecordWithId(40, &price);
      head.StartRecord("HEAD");
      head.AddNamedCString(2, "clerk", "c");
      expected.EmbedRecord(&head);
      empty.StartRecord("DATS");
      expected.EmbedRecordWithId(4, &empty);
    }
    QornLibClient target, errors;
    configure(&target);
    Text t(text);
    EXPECT_EQ(t.end(), JsonToRecord(&target, t.begin(), t.end(), PriceDictionary(), &errors));
    EXPECT_EQ(1, ErrorCount(errors));  // "qty" names nothing at the top level
    EXPECT_EQ(0u, target.GetWriteFault());
    ASSERT_EQ(expected.GetTxLength(), target.GetTxLength());
    EXPECT_EQ(0, std::memcmp(expected.GetTxBuffer(), target.GetTxBuffer(), static_cast<size_t>(target.GetTxLength())));
  }
}

// Plain decimals are read without the general number parse: the value must be the very double the
// general parse gives, bit for bit, and every other form goes on to the general parse.
TEST(JsonReader, NumbersReadAsTheGeneralParseReadsThem) {
  // Picked around the limits of a double: 15 and 16 digits, and 9007199254740993, which is 2^53 +
  // 1 and has no exact double. "1-2" and "12.5.5" are numbers only in their first part, and
  // "1e999" is out of range.
  std::vector<std::string> numbers = {"0", "-0", "0.0", "-0.0", "1", "-1", "0.1", "0.3", "2.5", "12345.5",
                                      "123456789012345", "-123456789012345", "1234567890123456", "0.000001",
                                      "1.234567890123456789", "9007199254740993", "0.1000000000000000000001",
                                      "00012.50", "1.", ".5", "1e3", "1E-3", "-1.5e300", "1e999", "+7.25", "1-2",
                                      "12.5.5", "3.1415926535897932384626", "0.30000000000000004",
                                      "0.0000000000000000000001", "0.00000000000000000000001"};
  // And a sweep of digits and points, long and short, against the general parse.
  u32 seed = 12345;
  // A fixed seed gives the same numbers in each run. The unsigned product wraps, and callers shift
  // by 16 because the low bits of such a generator repeat quickly.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    std::string n = (next() >> 16) % 3 == 0 ? "-" : "";
    const u32 digits = 1 + (next() >> 16) % 20;
    // Runs from 0 to digits, and both ends give a number without a point: 0 is refused in the loop
    // and digits is never reached. With 3 digits and point 1 the form is d.dd.
    const u32 point = (next() >> 16) % (digits + 1);
    for (u32 d = 0; d < digits; ++d) {
      if (d == point && d > 0) n += '.';
      n += static_cast<char>('0' + (next() >> 16) % 10);
    }
    numbers.push_back(n);
  }
  for (const std::string& n : numbers) {
    SCOPED_TRACE(n);
    const std::string text = "{\"f1\":" + n + "}";
    QornLibClient dict;
    rectest::AddDefinition(&dict, 1, "one");
    QornLibClient target;
    target.StartRecord("DATS");
    JsonToRecord(&target, U(text), U(text) + text.size(), &dict, nullptr);
    // The general parse: from_chars over the token, a leading '+' passed over.
    const char* b = n.c_str() + (n[0] == '+' ? 1 : 0);
    f64 expected = 0;
    // Stops at the first character that does not fit, so "1-2" gives 1 and "12.5.5" gives 12.5.
    // For "1e999" it sets ec, and the case ends in the branch below.
    const auto r = std::from_chars(b, n.c_str() + n.size(), expected);
    FieldValue v;
    const bool found = target.GetFieldValue(1, &v, 0) > 0;
    if (r.ec != std::errc() || r.ptr == b) {
      EXPECT_FALSE(found && v.type == kFvDouble) << "no number, no double";
      continue;
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(kFvDouble, v.type);
    const f64 got = v.GetDoubleRaw();
    // Compares bits because 0.0 == -0.0 is true and would hide a lost sign.
    EXPECT_EQ(0, std::memcmp(&got, &expected, sizeof got)) << got << " " << expected;
  }
}

TEST(JsonReader, KeysAndValuesByThemselves) {
  u32 number = 9;
  char name[88];
  const std::string numbered = "\"f12_s\"";
  EXPECT_EQ(U(numbered) + numbered.size(), ReadJsonKey(U(numbered), U(numbered) + numbered.size(), &number, name));
  EXPECT_EQ(12u, number);
  const std::string longKey = "\"" + std::string(200, 'k') + "\"";
  ReadJsonKey(U(longKey), U(longKey) + longKey.size(), &number, name);
  EXPECT_EQ(0u, number);
  // 87 characters and the NUL fill name exactly; the rest of the 200 is dropped.
  EXPECT_EQ(87u, std::strlen(name));

  struct Case {
    const char* text;
    u32 type;
    const char* asText;
  } cases[] = {{"null", kFvNull, ""}, {"true", kFvLong, "1"}, {"-5", kFvLong, "-5"}, {"1.5", kFvDouble, "1.5"},
               {"\"a\\tb\"", kFvBytes, "a\tb"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    FieldValue v;
    i32 ok = 0;
    std::string text = k.text;
    // A scalar needs only the value, so the record may be null. The object further down is the
    // reverse: its members go to the record and the value is null.
    ReadJsonValue(U(text), U(text) + text.size(), &ok, nullptr, &v);
    EXPECT_EQ(1, ok);
    EXPECT_EQ(k.type, v.type);
  }
  QornLibClient record;
  record.StartRecord("DATS");
  const std::string object = R"({"f1":1,"name":{"f2":"x"}})";
  i32 ok = 0;
  ReadJsonValue(U(object), U(object) + object.size(), &ok, &record, nullptr);
  EXPECT_EQ(1, ok);
  auto rows = rectest::Rows(record);
  ASSERT_EQ(2u, rows.size());
  // "name" carries no field number, so the object becomes an embedded record tagged with the key's
  // first four characters.
  EXPECT_EQ("name", rows[1].text);

  const std::string skip = R"({"a":[1,","],"b":{"c":"}"}},"next")";
  // Starts behind the '{'. The skip passes over "a":[1,","] because its commas lie in brackets or
  // quotes, takes the comma after the ']' and ends on the opening quote of "b".
  const u8* p = U(skip) + 1;
  SkipJsonValue(&p, U(skip) + skip.size());
  EXPECT_EQ('"', *p);
}

TEST(JsonReader, MappedKeysGiveFieldsAndNestedRecords) {
  // Line breaks and blanks between the entries are allowed. "flag=f7:s" turns true into the text
  // "1", and the names in the brackets hold only inside a "line" object.
  const char* mapping = "qty=f5, name=f6,\n flag=f7:s, big=f8,\n line=[item=f1, price=f2_E], other=[]";
  const std::string text =
      R"({"qty":3,"name":"x","flag":true,"big":4294967296,"f9":"direct","line":{"item":"a","price":2},)"
      R"("line":[{"item":"b"}],"nope":{"a":1},"qty":[1,2]})";
  QornLibClient target, errors;
  target.StartRecord("DATS");
  Text t(text);
  EXPECT_EQ(t.end(), JsonToRecordMapped(&target, mapping, t.begin(), t.end(), &errors));
  auto rows = rectest::Rows(target);
  // Five single fields, two "line" records (one from the object, one from the array) and two
  // fields from the "qty" array: 5 + 2 + 2 = 9. "nope" leaves no row and is the one error.
  ASSERT_EQ(9u, rows.size());
  EXPECT_EQ((Row{5, 'E', "3", ""}), rows[0]);
  EXPECT_EQ((Row{6, 's', "x", ""}), rows[1]);
  EXPECT_EQ((Row{7, 's', "1", ""}), rows[2]);
  EXPECT_EQ(8u, rows[3].id);
  EXPECT_EQ('i', rows[3].type);  // beyond 32 bits: no silent wrap
  EXPECT_EQ((Row{9, 's', "direct", ""}), rows[4]);
  EXPECT_EQ("line", rows[5].text);
  EXPECT_EQ((std::vector<Row>{{1, 's', "a", ""}, {2, 'E', "2", ""}}), rectest::EmbeddedRows(target, 0));
  EXPECT_EQ((std::vector<Row>{{1, 's', "b", ""}}), rectest::EmbeddedRows(target, 1));
  EXPECT_EQ((Row{5, 'E', "1", ""}), rows[7]);
  EXPECT_EQ((Row{5, 'E', "2", ""}), rows[8]);
  EXPECT_EQ(1, ErrorCount(errors));
  EXPECT_EQ(1u, IsValidRecord(target));
}

// Only texts make the round trip: JsonToRecord reads numbers as doubles, so a whole-number field
// would come back as 'i' instead of 'E'.
TEST(JsonReader, RenderedRecordsReadBack) {
  QornLibClient r;
  r.StartRecord("DATS");
  r.AddCString(3, "tab\there \"quoted\" back\\slash");
  // JSON allows the bytes 1 and 0x1F in a string only as escapes, so they test the renderer's
  // escaping and the reader's undoing of it. The final 0 ends the C string.
  const char control[] = {'a', 1, 0x1F, 'z', 0};
  r.AddCString(4, control);
  r.AddCString(5, "/slash <tag> & 'apostrophe'");
  RString json = RecordToJsonText(r.GetTxBuffer(), r.GetTxLength(), nullptr, 0);
  SCOPED_TRACE(json.GetText());
  QornLibClient back;
  back.StartRecord("DATS");
  const u8* text = reinterpret_cast<const u8*>(json.GetText());
  // Neither direction has a dictionary, so the fields must find their way back by number alone.
  JsonToRecord(&back, text, text + json.GetLength(), nullptr, nullptr);
  EXPECT_EQ(rectest::Rows(r), rectest::Rows(back));
}

}  // namespace
