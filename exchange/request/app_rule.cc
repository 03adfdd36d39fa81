/*
 * Keeps a rule's settings and writes its id and executor on demand into the rule's own record, so
 * SetExec counts only when it runs before the first BuildRecord.
 */
#include "exchange/request/app_rule.h"

#include <cstring>

#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_host_description.h"

namespace lw::exchange {

QEAppRule::QEAppRule(const char* text1, const char* text2, i32 ruleId)
    : records::QEAppRule(ruleId), Text1(text1), Text2(text2) {}

// Only the pointer is kept, so the description must stay alive until BuildRecord has read it.
records::QornLibHostDescription* QEAppRule::SetExec(i32 flag, records::QornLibHostDescription* exec) {
  ExecFlag = flag;
  Exec = exec;
  return exec;
}

i32 QEAppRule::SetOption(i32 value) {
  Option = value;
  return value;
}

u8* QEAppRule::BuildRecord() {
  if (Record.GetTxLength() > 0) return Record.GetTxBuffer();
  Record.StartRecord("RULE");
  if (RuleId != 0) Record.AddLong(121, static_cast<u32>(RuleId));
  if (ExecFlag != 0 && Exec != nullptr) {
    records::QornLibClient exec;
    exec.StartRecord("EXEC");
    const records::QornLibHostSpec& connection = Exec->connection;
    // The bounded length keeps a host name that fills its array without a terminator from being
    // read past the end.
    exec.AddString(120, reinterpret_cast<const u8*>(connection.hostName),
                   static_cast<i32>(strnlen(connection.hostName, sizeof connection.hostName)));
    exec.AddLong(122, static_cast<u32>(connection.port));
    Record.EmbedRecord(&exec);
  }
  return Record.GetTxBuffer();
}

}  // namespace lw::exchange
