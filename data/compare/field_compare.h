// Comparisons of values for callers that compare records field by field: wildcard matching of texts,
// equality or inequality of two typed values (optionally letting either text be a pattern for the
// other), and the count of one request's field occurrences that match another request's field.
#pragma once

#include "foundation/values/field_value.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::data {

// Comparison modes: the low 24 bits are the operation, bit 31 lets texts act as wildcard patterns.
constexpr i32 kCompareEqual = 0;
constexpr i32 kCompareNotEqual = 5;
constexpr u32 kCompareWildcards = 0x80000000u;

// 1 when the whole text matches the pattern ('*' any run, '?' any one character; case counts), else 0.
// Null stands for the empty text.
i32 WildcardMatch(const char* pattern, const char* text);

// 1 (the test holds), 0 (it does not) or -1 (an operation other than equal or not equal). Equality is
// FieldValue::Equals (a before b); texts are compared whole.
i32 CompareValues(const foundation::FieldValue* a, i32 mode, const foundation::FieldValue* b);

// The occurrences of fieldA in requestA for which some occurrence of fieldB in requestB passes
// CompareValues; -1 for an unsupported operation (before any field is read).
i32 CountFieldMatches(records::QornLibClient* requestA, i32 fieldA, i32 mode, records::QornLibClient* requestB,
                      i32 fieldB);

}  // namespace lw::data
