// Readers of the console tools' text (as system_facts.h renders it) into records, and the machine
// inventory built from them. The text is outside input: every reader stays within it and adds at most
// one field per line.
//
// Line reading: a line is the leading run of characters that are neither CR nor LF; the rest starts
// after the one separator character that follows, and its leading white space is removed before the
// next line is taken. A key matches when the line starts with it, ignoring case.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

// "DATS" {130 identifying number, 125 name, 126 UUID, 127 vendor}, each when not empty after trimming;
// returns the fields added. The record object is cleared first.
i32 CspDetailFromText(std::string_view text, records::QornLibClient* record);
// "ARAY" of one "DISK" {123 serial, 124 model} per block of lines (blocks end at a blank line); a block
// without values gives no row. Returns the rows.
i32 DiskDetailFromText(std::string_view text, records::QornLibClient* record);
// "DATS" with 110 = 12 hexadecimal digits per "physical address" line whose value (after the first ':',
// trimmed) has exactly 17 characters. Returns the fields added.
i32 AllMacFromText(std::string_view text, records::QornLibClient* record);
// Starts "TUSH" in the record: 120 the MAC address text (empty when none), 123 / 124 per disk line with
// a value, then 130, 125, 126, 127 from the product text (searched as a whole, values up to the line end).
void InventoryFromTexts(const char* macAddress, std::string_view diskText, std::string_view productText,
                        records::QornLibClient* record);

// The platform queries over this machine's facts.
i32 PlatformGetCspDetail(records::QornLibClient* record);
i32 PlatformGetAllDiskDetail(records::QornLibClient* record);
i32 PlatformGetAllMac(records::QornLibClient* record);

// The process's inventory record, built once on first use (thread-safe).
// MakeMachineInventoryRecord replaces the object's contents by a copy of it; AttachMachineInventory
// embeds it into the object's current record.
void MakeMachineInventoryRecord(records::QornLibClient* record);
void AttachMachineInventory(records::QornLibClient* record);

}  // namespace lw::exchange
