// An application rule with its two texts and option, rendered once as a "RULE" request record:
// 121 the rule id (when not 0) and, when the executor switch is set and an executor is named, an
// embedded "EXEC" {120 the executor's host name, 122 its port}.
//
// Thread safety: a rule is used by one thread at a time.
#pragma once

#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/tools/qe_app_rule.h"

namespace lw::exchange {

class QEAppRule : public records::QEAppRule {
 public:
  // Texts may be null (empty).
  QEAppRule(const char* text1, const char* text2, i32 ruleId);
  ~QEAppRule() override = default;

  // Sets the executor switch and the executor; returns the executor.
  records::QornLibHostDescription* SetExec(i32 flag, records::QornLibHostDescription* exec);
  // Returns the value set.
  i32 SetOption(i32 value);
  // The start of the rule's record: written on the first call, the same bytes afterwards.
  u8* BuildRecord();

  foundation::RString Text1;
  foundation::RString Text2;
  i32 Option = -1;
};

}  // namespace lw::exchange
