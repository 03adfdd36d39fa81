// Transmit records loaded from typed values: Base64 text, raw bytes and posstring text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/encoding/base64.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"
#include "records/text/posstring.h"
#include "records/text/variant_loader.h"

using namespace lw::foundation;
using namespace lw::records;

using rectest::TxBytes;

namespace {

// A small sound record with one number and one text field, returned as raw bytes for the cases to
// encode, cut short or damage.
std::vector<u8> SampleRecord() {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 7);
  c.AddCString(2, "abc");
  return TxBytes(c);
}

TEST(SetFromVariant, FormsAndOutcomes) {
  const std::vector<u8> record = SampleRecord();
  const std::string base64 = Base64::Encode(0, std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
  std::vector<u8> lying = record;
  // Byte 4 is the low byte of the length word, which follows the four tag bytes.
  lying[4] += 1;  // one more than the bytes there are
  struct Case {
    const char* what;
    i32 form;
    FieldValue value;
    i32 result;
    std::vector<u8> loaded;
  };
  std::vector<Case> cases(7);
  cases[0] = {"Base64 of a record", 0, {}, 1, record};
  cases[0].value.SetString(base64.c_str());
  // An unknown form gives -1, yet the client is cleared all the same, because clearing comes
  // before the form is checked.
  cases[1] = {"another form", 4, {}, -1, {}};
  cases[1].value.SetString(base64.c_str());
  // A null value counts as zero bytes, and an empty transmit record passes as valid, hence 1 with
  // nothing loaded.
  cases[2] = {"no value bytes", 2, {}, 1, {}};
  cases[2].value.SetNull();
  cases[3] = {"Base64 text too short", 0, {}, 0, {}};
  cases[3].value.SetString("QQ");
  // Two characters are below the minimum of three, so the text is refused before any decoding.
  cases[4] = {"five bytes are no record", 2, {}, 0, {}};
  cases[4].value.SetBytes(record.data(), 5);
  cases[5] = {"raw bytes of a record", 2, {}, 1, record};
  cases[5].value.SetBytes(record.data(), static_cast<u32>(record.size()));
  cases[6] = {"a length word past the bytes", 2, {}, 0, {}};
  cases[6].value.SetBytes(lying.data(), static_cast<u32>(lying.size()));
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    QornLibClient client;
    // Gives the client old content, so the cases that expect nothing also prove that it was
    // removed.
    client.StartRecord("JUNK");
    EXPECT_EQ(SetFromVariant(client, c.form, &c.value), c.result);
    EXPECT_EQ(rectest::Hex(TxBytes(client)), rectest::Hex(c.loaded));
  }
}

TEST(SetFromVariant, NumbersAndBitStringsCountTheirBytes) {
  FieldValue v;
  v.SetLong(8);
  QornLibClient c;
  EXPECT_EQ(SetFromVariant(c, 2, &v), 0);  // four bytes are no record
  EXPECT_EQ(c.GetTxLength(), 0);
  v.SetBytes("\x01\x02", 2);
  // SetBytes supplies real data first; only type and length are then changed, so the result rests
  // on the negative count alone.
  v.type = kFvBits;
  v.length = -9;  // a negative bit count is no bytes at all
  EXPECT_EQ(SetFromVariant(c, 2, &v), 1);
  EXPECT_EQ(c.GetTxLength(), 0);
}

TEST(SetFromVariant, PosstringText) {
  FieldValue v;
  v.SetString("f1(abc) f2(5)");
  QornLibClient loaded;
  EXPECT_EQ(SetFromVariant(loaded, 6, &v), 1);
  QornLibClient direct;
  const char* text = "f1(abc) f2(5)";
  // 13 is the length of the text without its NUL.
  FromPosString(direct, reinterpret_cast<const u8*>(text), 13, nullptr);
  EXPECT_EQ(rectest::Hex(TxBytes(loaded)), rectest::Hex(TxBytes(direct)));
  // Without this check the comparison would also hold if both records were empty or a bare 8-byte
  // header.
  EXPECT_GT(loaded.GetTxLength(), 8);
}

}  // namespace
