// The bodies of the fuzz programs of the machine facts readers, shared with their bounded mutation tests
// in ctest: any bytes as the tools' texts and as a VPD page must be read within their bounds and give
// records that every reader can walk.
#pragma once

#include <string_view>

#include "exchange/machine/system_facts.h"
#include "exchange/machine/tool_text.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/record_checks.h"

namespace lw::exchange::testing_util {

inline void MachineTextsOneInput(const u8* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  records::QornLibClient r;
  const i32 fields = CspDetailFromText(text, &r);
  if (fields < 0 || fields > static_cast<i32>(size) || !IsValidRecord(r)) __builtin_trap();
  const i32 rows = DiskDetailFromText(text, &r);
  if (rows < 0 || rows > static_cast<i32>(size) || !IsValidRecord(r)) __builtin_trap();
  const i32 macs = AllMacFromText(text, &r);
  if (macs < 0 || macs > static_cast<i32>(size) || !IsValidRecord(r)) __builtin_trap();
  // The first half as the disk text, the rest as the product text.
  records::QornLibClient inventory;
  InventoryFromTexts("00-11-22-33-44-55", text.substr(0, size / 2), text.substr(size / 2), &inventory);
  if (!IsValidRecord(inventory)) __builtin_trap();
  const std::string serial = SerialFromVpdPage80(data, size);
  if (serial.size() + 4 > size && !serial.empty()) __builtin_trap();
}

}  // namespace lw::exchange::testing_util
