/*
 * Compares typed field values for equality or inequality and counts the occurrences of one
 * request's field that pass against another's. CountFieldMatches fetches values from both requests
 * and puts the pairs to CompareValues, which tries FieldValue::Equals first and turns to the
 * wildcard matcher only for two unequal texts. Both answer -1 to an unsupported operation before
 * looking at any value.
 */
#include "data/compare/field_compare.h"

#include <string>

#include "data/predicates/internal/value_text.h"
#include "foundation/encoding/wildcard.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {

using foundation::FieldValue;

namespace {

bool SupportedOperation(i32 mode) {
  // The mask drops bits 24 to 30 along with bit 31, so 0x80000005 is tested as 5.
  const i32 operation = static_cast<i32>(static_cast<u32>(mode) & 0xFFFFFFu);
  return operation == kCompareEqual || operation == kCompareNotEqual;
}

// Either text as a pattern for the other, compared whole.
bool EitherMatches(const FieldValue& a, const FieldValue& b) {
  const std::string ta = internal::FullText(a);
  const std::string tb = internal::FullText(b);
  return foundation::MatchWildcard(ta, tb, foundation::LetterCase::kExact) ||
         foundation::MatchWildcard(tb, ta, foundation::LetterCase::kExact);
}

}  // namespace

i32 WildcardMatch(const char* pattern, const char* text) {
  return foundation::MatchWildcard(pattern ? pattern : "", text ? text : "", foundation::LetterCase::kExact) ? 1 : 0;
}

i32 CompareValues(const FieldValue* a, i32 mode, const FieldValue* b) {
  if (!SupportedOperation(mode)) return -1;
  // Stands in for a null pointer on either side, which is thus compared as a default-constructed
  // value.
  FieldValue none;
  const FieldValue& left = a ? *a : none;
  const FieldValue& right = b ? *b : none;
  const bool wild = (static_cast<u32>(mode) & kCompareWildcards) != 0;
  const bool bothTexts = left.IsText() && right.IsText();
  const bool equal = left.Equals(right) != 0;
  const i32 operation = static_cast<i32>(static_cast<u32>(mode) & 0xFFFFFFu);
  if (operation == kCompareEqual) {
    if (equal) return 1;
    return wild && bothTexts && EitherMatches(left, right) ? 1 : 0;
  }
  if (equal) return 0;
  if (!wild || !bothTexts) return 1;
  return EitherMatches(left, right) ? 0 : 1;
}

i32 CountFieldMatches(records::QornLibClient* requestA, i32 fieldA, i32 mode, records::QornLibClient* requestB,
                      i32 fieldB) {
  // An unsupported operation is an error, not a match: answer it before reading anything.
  if (!SupportedOperation(mode)) return -1;
  if (!requestA || !requestB) return 0;
  i32 count = 0;
  for (i32 i = 0;; ++i) {
    FieldValue a;
    if (!requestA->GetFieldValue(static_cast<u32>(fieldA), &a, i)) break;
    for (i32 j = 0;; ++j) {
      FieldValue b;
      // A field missing from requestB ends this loop at j = 0, so nothing matches, even for not
      // equal.
      if (!requestB->GetFieldValue(static_cast<u32>(fieldB), &b, j)) break;
      if (CompareValues(&a, mode, &b) == 1) {
        ++count;
        // One hit is enough, so an occurrence of fieldA counts once; for not equal, some b must
        // differ, not all of them.
        break;
      }
    }
  }
  return count;
}

}  // namespace lw::data
