// The machine's disks, product identity and network adapters, read from sysfs and rendered as the
// text that the console tools of the original platform printed ("Key=Value" lists, and the adapter
// listing with "Physical Address" lines), lines ended by CR LF. The tool-text readers (tool_text.h)
// then take them apart as they took apart the tools' output. No program is run.
//
// Where the facts come from, below the facts root (a setting, "/" by default; tests point it at a
// fixture tree):
//   disks    sys/block/<name> entries with a `device` link, except loop, ram, zram, dm-, md, nbd and sr
//            devices; serial from device/serial, serial or device/vpd_pg80; model from device/model
//   product  sys/class/dmi/id: product_serial, product_name, product_uuid, sys_vendor (unreadable
//            values, usually root-only, are left out)
//   adapters sys/class/net/<name>/address of entries with a `device` link (physical adapters)
//
// Thread-safe; every call reads sysfs afresh.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::exchange {

// The facts root. Set it before the first use from several threads.
void SetMachineFactsRoot(const std::string& root);
std::string MachineFactsRoot();

// "wmic path win32_diskdrive get /format:list": per disk a block of lines between blank lines.
std::string DiskDriveListText();
// "wmic csproduct list /format:list".
std::string ProductListText();
// "ipconfig /all": per adapter a header and a "Physical Address" line.
std::string AdapterListText();

// The serial number of a SCSI VPD page 0x80 (unit serial number): page code at byte 1, big-endian
// length at 2-3, ASCII from 4; trimmed. Empty for anything else.
std::string SerialFromVpdPage80(const u8* data, size_t size);

namespace internal {
// A sysfs value as text: at most `limit` bytes of it, cut at the first NUL, CR or LF, trimmed of
// white space. False when the file cannot be read.
bool CleanValue(const char* data, size_t size, std::string* out);
}  // namespace internal

}  // namespace lw::exchange
