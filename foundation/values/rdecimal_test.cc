/*
 * Pins down how the 32-bit and 64-bit decimals turn text or wire bytes into parts, and parts back
 * into text, integers and doubles. A value is a sign, an integer part, a count of zeros right
 * after the point and the remaining fraction digits, so 12.0034 is held as 12, 2 and 34. Expected
 * results sit in tables and literals, mostly as printed text, which covers parsing and printing in
 * one check. The tests share no state and can run in any order.
 */
#include "foundation/values/rdecimal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"

using namespace lw::foundation;

namespace {

TEST(RDecimalTest, ParseTable) {
  struct Case {
    const char* text;
    i32 result;
    u32 negative, zeros;
    u64 integer, fraction;
    // The two forms differ only for a fraction that is all zeros: 12.00 is held as zeros 2 and
    // fraction 0, which the 64-bit form prints back and the 32-bit form shortens to 12.
    const char* text64;  // RDecimal64 text form
    const char* text32;  // RDecimal text form
  } cases[] = {
      {"12.0034", 1, 0, 2, 12, 34, "12.0034", "12.0034"},
      {"12.00", 1, 0, 2, 12, 0, "12.00", "12"},
      {"-0.5", 1, 1, 0, 0, 5, "-0.5", "-0.5"},
      {"12x5", 1, 0, 0, 12, 5, "12.5", "12.5"},  // any character serves as the point
      {"1.50", 1, 0, 0, 1, 50, "1.50", "1.50"},
      {"12.3a", 0, 0, 0, 12, 3, "12.3", "12.3"},
      {"", 1, 0, 0, 0, 0, "0", "0"},
      {"4294967295", 1, 0, 0, 4294967295u, 0, "4294967295", "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RDecimal64 d;
    EXPECT_EQ(d.Parse(c.text), c.result);
    EXPECT_EQ(d.negative, c.negative);
    EXPECT_EQ(d.zeros, c.zeros);
    // The parts are checked after a refused parse too: 12.3a returns 0 yet leaves 12 and 3 behind,
    // so a caller must go by the result, not the parts.
    EXPECT_EQ(d.integer, c.integer);
    EXPECT_EQ(d.fraction, c.fraction);
    EXPECT_EQ(d.ToString(), c.text64);

    RDecimal r;
    EXPECT_EQ(r.Parse(c.text), c.result);
    EXPECT_EQ(r.valid, static_cast<u32>(c.result));
    EXPECT_EQ(r.ToString(), c.text32);
  }
}

// Amounts that do not fit the integer part are refused and cleared, never wrapped into another number;
// surplus fraction digits are below the value's precision and are dropped.
TEST(RDecimalTest, ParseOverflow) {
  RDecimal r;
  // One more than 32 unsigned bits hold. Wrapping would also leave integer 0, so it is the result
  // and valid that tell refusal from a wrapped number.
  EXPECT_EQ(r.Parse("4294967296"), 0);
  EXPECT_EQ(r.valid, 0u);
  EXPECT_EQ(r.integer, 0u);

  RDecimal64 d;
  EXPECT_EQ(d.Parse("18446744073709551615"), 1);
  EXPECT_EQ(d.integer, 18446744073709551615u);
  EXPECT_EQ(d.ToString(), "18446744073709551615");  // printed unsigned
  // Had the digits after the overflow still been stored, fraction would be 5 here.
  EXPECT_EQ(d.Parse("18446744073709551616.5"), 0);
  EXPECT_EQ(d.integer, 0u);
  EXPECT_EQ(d.fraction, 0u);

  // Of the 23 fraction digits 19 are kept, as any 19 digits fit a u64. The 32-bit form below keeps
  // nine, and its leading zero is counted in zeros, not among the nine.
  EXPECT_EQ(d.Parse("1.12345678901234567890123"), 1);
  EXPECT_EQ(d.fraction, 1234567890123456789u);
  EXPECT_EQ(r.Parse("1.0123456789012"), 1);
  EXPECT_EQ(r.zeros, 1u);
  EXPECT_EQ(r.fraction, 123456789u);
}

TEST(RDecimalTest, ParseNeverReadsPastTheText) {
  // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const char alphabet[] = "0123456789-.x ";
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 30, ' ');
    // The - 1 leaves out the array's closing NUL, which would otherwise cut some texts short.
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    RDecimal64 d;
    RDecimal r;
    i32 ok = d.Parse(s.c_str());
    r.Parse(s.c_str());
    // Twenty integer digits plus a long fraction do not fit 24 bytes, so this also exercises the
    // shortened output.
    char out[24];
    d.ToText(out, sizeof out);
    ASSERT_LT(std::strlen(out), sizeof out);
    if (ok) {
      RDecimal64 again;
      // The text form reads back to the same value (modulo the point character).
      ASSERT_EQ(again.Parse(d.ToString().c_str()), 1) << s;
      ASSERT_EQ(again.integer, d.integer) << s;
      ASSERT_EQ(again.fraction, d.fraction) << s;
    }
  }
}

TEST(RDecimalTest, ToTextRoomRules) {
  RDecimal r;
  r.negative = 1;
  r.integer = 3;
  r.zeros = 1;
  r.fraction = 7;
  struct Case {
    // The size includes the NUL: -3.07 needs 6. With 5 the whole fraction goes, since a cut -3.0
    // would read as a different number.
    u32 size;
    const char* text;
  } cases[] = {{16, "-3.07"}, {6, "-3.07"}, {5, "-3"}, {3, "-3"}, {2, "-"}, {1, ""}};
  for (const Case& c : cases) {
    char out[16];
    // The filler makes a missing terminator show up as trailing z characters.
    std::memset(out, 'z', sizeof out);
    r.ToText(out, c.size);
    EXPECT_STREQ(out, c.text) << c.size;
  }
}

TEST(RDecimalTest, FromWire) {
  RDecimal r;
  i32 e = -42;
  r.SetFromWire(reinterpret_cast<const u8*>(&e), 4, 'E');
  EXPECT_EQ(r.valid, 1u);
  EXPECT_EQ(r.ToString(), "-42");
  r.SetFromWire(reinterpret_cast<const u8*>(&e), 3, 'E');  // too short for its letter
  EXPECT_EQ(r.valid, 0u);

  i64 money = -123450;  // -12.3450 in 1/10000 units
  RDecimal m(reinterpret_cast<const u8*>(&money), 8, 'I');
  EXPECT_EQ(m.valid, 1u);
  EXPECT_EQ(m.ToString(), "-12.3450");

  const char* text = "7.25 and more";
  // The length of 4 ends the text at 7.25. The same bytes under the letter A are refused below, so
  // the letter decides how they are read.
  RDecimal s(reinterpret_cast<const u8*>(text), 4, 's');
  EXPECT_EQ(s.valid, 1u);
  EXPECT_EQ(s.ToString(), "7.25");
  RDecimal a(reinterpret_cast<const u8*>(text), 4, 'A');
  EXPECT_EQ(a.valid, 0u);
}

TEST(RDecimalTest, NumbersOut) {
  RDecimal r;
  ASSERT_EQ(r.Parse("12.5"), 1);
  EXPECT_EQ(r.ToScaledInt(2), 1250);
  // The fraction is cut, not rounded: rounding 12.5 would give 13.
  EXPECT_EQ(r.ToScaledInt(0), 12);
  EXPECT_DOUBLE_EQ(r.ToDouble(), 12.5);
  EXPECT_EQ(r.ToMicros(), 12500000);
  EXPECT_EQ(r.ToLong(nullptr), 0);
  ASSERT_EQ(r.Parse("-0.05"), 1);
  EXPECT_EQ(r.ToScaledInt(2), -5);  // the sign applies
  ASSERT_EQ(r.Parse("4000000000"), 1);
  EXPECT_EQ(r.ToScaledInt(2), 2147483647);  // saturated, not wrapped
  ASSERT_EQ(r.Parse("-17"), 1);
  i32 v = 0;
  EXPECT_EQ(r.ToLong(&v), 1);
  EXPECT_EQ(v, -17);

  r.SetDouble(2.25);
  EXPECT_EQ(r.ToString(), "2.250000");
  r.SetDouble(1e300);  // "%f" text far beyond 33 characters
  EXPECT_EQ(r.valid, 0u);

  RDecimal64 d("-12.0034");
  char buf[32];
  d.IntegerText(buf, sizeof buf);
  EXPECT_STREQ(buf, "-12");
  d.FractionText(buf, sizeof buf);
  EXPECT_STREQ(buf, "0034");
  // The lowest i64 has no positive counterpart in i64, so its sign cannot be removed by plain
  // negation. It is written as a subtraction because 9223372036854775808 is too large for a signed
  // literal.
  EXPECT_EQ(RDecimal64(i64{-9223372036854775807 - 1}).ToString(), "-9223372036854775808");
}

TEST(RDecimalTest, Predicates) {
  RDecimal64 neg_zero("-0.00");
  EXPECT_TRUE(neg_zero.IsZero());
  EXPECT_FALSE(neg_zero.IsNegative());
  EXPECT_FALSE(neg_zero.IsPositive());
  RDecimal r;
  ASSERT_EQ(r.Parse("-0.00"), 1);
  EXPECT_TRUE(r.IsNegative());  // the 32-bit form reports the stored sign
  EXPECT_FALSE(r.IsPositive());
}

TEST(RDecimalTest, ArithmeticGoesThroughSixDigits) {
  RDecimal64 a("1.5"), b("2.25");
  EXPECT_EQ(a.Add(b).ToString(), "3.750000");
  EXPECT_EQ(a.Subtract(b).ToString(), "-0.750000");
  RDecimal64 m;
  a.Multiply(b, &m);
  EXPECT_EQ(m.ToString(), "3.375000");
  a.MultiplyInt(3, &m);
  EXPECT_EQ(m.ToString(), "4.500000");
  // Division by zero yields 0 instead of trapping; DivideByInt below does the same in place.
  EXPECT_EQ(b.DivideInt(0).ToString(), "0");
  EXPECT_EQ(b.DivideInt(4).ToString(), "0.562500");
  RDecimal64 c = a;
  c.AddTo(b);
  EXPECT_TRUE(c.Equal(RDecimal64("3.75")));
  c.DivideByInt(0);
  EXPECT_TRUE(c.IsZero());
  EXPECT_TRUE(a.Less(b));
  EXPECT_TRUE(b.GreaterThanDouble(2.2));
  EXPECT_FALSE(b.AtLeastDouble(2.26));
}

TEST(RDecimalTest, Within) {
  struct Case {
    const char *a, *b;
    // The distance counts in both directions: 1.02 and 1.00 are 0.02 apart and fail in either
    // order. A tolerance of 0 accepts equal values only.
    f64 tol;
    i32 want;
  } cases[] = {{"1.005", "1.000", 0.01, 1}, {"1.02", "1.00", 0.01, 0}, {"1.00", "1.02", 0.01, 0},
               {"1.00", "1.00", 0, 1},      {"1.00", "1.01", 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(RDecimal64(c.a).Within(RDecimal64(c.b), c.tol), c.want) << c.a << " " << c.b;
  }
  EXPECT_EQ(RDecimal64("1.23").NearlyEquals(RDecimal64("1.2345")), 1);
  EXPECT_EQ(RDecimal64("1.23").NearlyEquals(RDecimal64("1.25")), 0);
  EXPECT_EQ(RDecimal64("-1.23").NearlyEquals(RDecimal64("1.23")), 0);
}

TEST(RDecimalTest, RoundText) {
  struct Case {
    const char* value;
    u32 places;
    const char* text;
  } cases[] = {
      {"1.005", 2, "1.01"},      {"9.996", 2, "10.00"},  {"-12.999", 2, "-13.00"}, {"12", 2, "12.00"},
      {"1.004", 2, "1.00"},      {"0.0049", 2, "0.00"},  {"-0.004", 2, "0.00"},    {"-0.005", 2, "-0.01"},
      {"2.5", 0, "3"},           {"1.23456", 4, "1.2346"}, {"1.5", 3, "1.500"},
      {"18446744073709551615.9", 0, "18446744073709551616"},
      {"0.99999999999999999999", 25, "0.9999999999999999999000000"},
      {"0.00000000000000000000005", 22, "0.0000000000000000000001"},
  };
  // Halves go away from zero, and a result of zero loses its sign: -0.005 gives -0.01 but -0.004
  // gives 0.00. The carry may outgrow the u64 integer part, and places beyond the 19 kept digits
  // are filled with zeros.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " to " << c.places);
    std::string out;
    RDecimal64(c.value).RoundText(&out, c.places);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  RDecimal r;
  ASSERT_EQ(r.Parse("-12.999"), 1);
  r.RoundText(&out, 2);
  EXPECT_EQ(out, "-13.00");
  RDecimal64("1.234").RoundText(&out, 40);
  EXPECT_EQ(out, "1.24");
}

TEST(RDecimalTest, RoundTo) {
  RDecimal64 d("1.0009");
  d.RoundTo(2);
  EXPECT_EQ(d.ToString(), "1");
  // A double holds 2.675 as slightly less, which would round to -2.67; the expected -2.68 needs
  // rounding on the decimal digits.
  d.Parse("-2.675");
  d.RoundTo(2);
  EXPECT_EQ(d.ToString(), "-2.68");
  d.Parse("9.999");
  // The carry runs into the integer part and the one zero place is printed, unlike 1.0009 above,
  // which came out as plain 1.
  d.RoundTo(1);
  EXPECT_EQ(d.ToString(), "10.0");
}

TEST(RDecimalTest, ParseAmount) {
  struct Case {
    const char* text;
    i32 ok;
    const char* value;
  } cases[] = {{"$ 1,234.50", 1, "1234.50"}, {"-12", 1, "-12"}, {"$\t-0.5", 1, "-0.5"}, {"1,,2", 0, "0"},
               {"12.5x", 0, "0"},           {"", 0, "0"},      {"$", 0, "0"}};
  for (const Case& c : cases) {
    RDecimal64 d;
    EXPECT_EQ(d.ParseAmount(c.text), c.ok) << c.text;
    // A refused amount reads as 0, so 12.5x leaves nothing behind, whereas Parse keeps the parts
    // it had read. Empty text is refused here but accepted by Parse.
    EXPECT_EQ(d.ToString(), c.value) << c.text;
    RDecimal r;
    EXPECT_EQ(r.ParseAmount(c.text), c.ok) << c.text;
  }
}

}  // namespace

namespace {

TEST(RDecimalTest, StringAndValueFaces) {
  RDecimal64 d("-12.0034");
  RString text = d.ToRString();
  EXPECT_STREQ(text.GetText(), "-12.0034");
  RString rounded;
  d.RoundText(&rounded, 2);
  EXPECT_STREQ(rounded.GetText(), "-12.00");
  RDecimal r;
  ASSERT_EQ(r.ParseAmount(RString("$1,000.5")), 1);
  r.RoundText(&rounded, 2);
  EXPECT_STREQ(rounded.GetText(), "1000.50");

  FieldValue v;
  v.SetString("3.0500");
  RDecimal64 from;
  // The text inside the value keeps its trailing zeros on the way through, so 3.0500 does not
  // become 3.05.
  EXPECT_EQ(from.SetFromValue(&v), 1);
  EXPECT_EQ(from.ToString(), "3.0500");
  EXPECT_EQ(from.SetFromValue(nullptr), 0);
}

}  // namespace
