// An application rule as the mesh routing uses it: the rule's id, the host that executes it (used only
// while the host switch is set) and the request object that holds the rule's "RULE" record once built.
//
// Thread safety: a rule is used by one thread at a time.
#pragma once

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibHostDescription;

class QEAppRule {
 public:
  i32 RuleId = 0;  // field 121 of "RULE" when not 0
  i32 ExecFlag = 0;
  QornLibHostDescription* Exec = nullptr;  // "EXEC" names its host and port when ExecFlag is set
  QornLibClient Record;

  QEAppRule() = default;
  explicit QEAppRule(i32 ruleId) : RuleId(ruleId) {}
  virtual ~QEAppRule() = default;
  QEAppRule(const QEAppRule&) = delete;
  QEAppRule& operator=(const QEAppRule&) = delete;
};

}  // namespace lw::records
