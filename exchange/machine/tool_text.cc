/*
 * Turns text printed by console tools into records of numbered fields: product details, one row
 * per disk, adapter addresses, and a combined machine inventory. The readers share one line
 * splitter and a case-blind key match, but the inventory searches the product text as a whole. The
 * Platform functions fetch a text and parse it on each call. The inventory is built on first use
 * and then shared by the whole process, so later changes to the machine do not show in it.
 */
#include "exchange/machine/tool_text.h"

#include <mutex>
#include <string>

#include "exchange/machine/system_facts.h"
#include "foundation/system/machine_address.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view line, std::string_view key) {
  // Keeps the loop inside the line, and lets callers cut the key off with substr after a match.
  if (line.size() < key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (Lower(line[i]) != Lower(key[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the tool's output apart line by line.
class ToolLines {
 public:
  explicit ToolLines(std::string_view text) : rest_(text) {}
  // The next line and how many separator and white-space characters were removed after it (more than
  // 2 means a blank line follows, with CR LF line ends).
  bool Next(std::string_view* line, size_t* removed) {
    if (rest_.empty()) return false;
    size_t n = 0;
    while (n < rest_.size() && rest_[n] != '\r' && rest_[n] != '\n') ++n;
    *line = rest_.substr(0, n);
    // Steps over one separator, or none at the end of the text. An empty line still consumes its
    // separator, so each call shortens rest_ and the caller's loop ends. With "A\r\n\r\nB", n is
    // 1, skip goes from 2 to 5 and removed is 4.
    size_t skip = n < rest_.size() ? n + 1 : n;
    const size_t after = skip;
    while (skip < rest_.size() && IsSpace(rest_[skip])) ++skip;
    *removed = (after - n) + (skip - after);
    rest_.remove_prefix(skip);
    return true;
  }

 private:
  std::string_view rest_;
};

void AddText(records::QornLibClient* record, u32 id, std::string_view value) {
  record->AddString(id, reinterpret_cast<const u8*>(value.data()), static_cast<i32>(value.size()));
}

// A length of 8 or less is taken as a record that was started but has no field yet, which is how
// empty disk rows are dropped.
bool HasFields(records::QornLibClient& record) { return record.GetTxRecordLength() > 8; }

struct Inventory {
  std::once_flag once;
  records::QornLibClient* record = nullptr;  // kept for the life of the process
};

// Allocated once and not deleted, so no destructor runs at exit while another thread may still
// read the inventory.
Inventory& ProcessInventory() {
  static Inventory* inventory = new Inventory;
  return *inventory;
}

records::QornLibClient* BuiltInventory() {
  Inventory& inv = ProcessInventory();
  // Concurrent first callers wait here until the record is filled. Every caller then gets the same
  // object, so it must not be changed afterwards.
  std::call_once(inv.once, [&inv] {
    auto* record = new records::QornLibClient;
    InventoryFromTexts(foundation::GetMacAddress(), DiskDriveListText(), ProductListText(), record);
    inv.record = record;
  });
  return inv.record;
}

}  // namespace

i32 CspDetailFromText(std::string_view text, records::QornLibClient* record) {
  record->Clear();
  record->StartRecord("DATS");
  struct Key {
    std::string_view key;
    u32 id;
  };
  static const Key kKeys[] = {{"IdentifyingNumber=", 130}, {"Name=", 125}, {"UUID=", 126}, {"Vendor=", 127}};
  i32 added = 0;
  ToolLines lines(text);
  std::string_view line;
  size_t removed = 0;
  // Fields are added in text order, and a repeated key adds its field again.
  while (lines.Next(&line, &removed)) {
    for (const Key& k : kKeys) {
      if (!StartsWithNoCase(line, k.key)) continue;
      const std::string_view value = Trim(line.substr(k.key.size()));
      if (!value.empty()) {
        AddText(record, k.id, value);
        ++added;
      }
      break;
    }
  }
  return added;
}

i32 DiskDetailFromText(std::string_view text, records::QornLibClient* record) {
  record->Clear();
  record->StartRecord("ARAY");
  records::QornLibClient row;
  row.StartRecord("DISK");
  i32 rows = 0;
  // One row object serves all blocks. For "Model=M1", "SerialNumber=S1", "Status=OK" and a blank
  // line, the Status line reports 4 removed characters, so the row with M1 and S1 is embedded and
  // a new one started.
  auto closeRow = [&] {
    if (HasFields(row)) {
      record->EmbedRecord(&row);
      ++rows;
    }
    row.Clear();
    row.StartRecord("DISK");
  };
  ToolLines lines(text);
  std::string_view line;
  size_t removed = 0;
  while (lines.Next(&line, &removed)) {
    // A blank line after this one ends the block: the row is closed before this line is looked at.
    if (removed > 2) closeRow();
    if (StartsWithNoCase(line, "SerialNumber=")) {
      const std::string_view value = line.substr(13);
      if (!value.empty()) AddText(&row, 123, value);
    } else if (StartsWithNoCase(line, "Model=")) {
      const std::string_view value = line.substr(6);
      if (!value.empty()) AddText(&row, 124, value);
    }
  }
  // The last block may end with the text and no blank line, so its row can still be open here.
  if (HasFields(row)) {
    record->EmbedRecord(&row);
    ++rows;
  }
  return rows;
}

i32 AllMacFromText(std::string_view text, records::QornLibClient* record) {
  record->Clear();
  record->StartRecord("DATS");
  i32 added = 0;
  ToolLines lines(text);
  std::string_view line;
  size_t removed = 0;
  while (lines.Next(&line, &removed)) {
    if (!StartsWithNoCase(line, "physical address")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view value = Trim(line.substr(colon + 1));
    // Six pairs and five separators make 17 characters, so the highest index read below, 3 * 5 + 1
    // = 16, is in range. "00-11-22-33-44-55" becomes "001122334455".
    if (value.size() != 17) continue;
    char digits[12];
    for (size_t g = 0; g < 6; ++g) {
      digits[2 * g] = value[3 * g];
      digits[2 * g + 1] = value[3 * g + 1];
    }
    AddText(record, 110, std::string_view(digits, sizeof digits));
    ++added;
  }
  return added;
}

// Does not clear the record first, unlike the detail readers. Disk values are added flat in line
// order and untrimmed, with no row per disk.
void InventoryFromTexts(const char* macAddress, std::string_view diskText, std::string_view productText,
                        records::QornLibClient* record) {
  record->StartRecord("TUSH");
  record->AddCString(120, macAddress != nullptr ? macAddress : "");
  ToolLines lines(diskText);
  std::string_view line;
  size_t removed = 0;
  while (lines.Next(&line, &removed)) {
    if (StartsWithNoCase(line, "SerialNumber=")) {
      if (line.size() > 13) AddText(record, 123, line.substr(13));
    } else if (StartsWithNoCase(line, "Model=")) {
      if (line.size() > 6) AddText(record, 124, line.substr(6));
    }
  }
  if (productText.empty()) return;
  struct Key {
    std::string_view key;
    u32 id;
  };
  static const Key kKeys[] = {{"IdentifyingNumber=", 130}, {"Name=", 125}, {"UUID=", 126}, {"Vendor=", 127}};
  for (const Key& k : kKeys) {
    // Unlike the line readers, this search is case-sensitive and takes only the first occurrence;
    // fields follow the table's order.
    const size_t at = productText.find(k.key);
    // A key at the very start of the output does not count (it is not after a line break).
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view value = productText.substr(at + k.key.size());
    size_t end = 0;
    while (end < value.size() && value[end] != '\r' && value[end] != '\n') ++end;
    value = value.substr(0, end);
    while (!value.empty() && IsSpace(value.back())) value.remove_suffix(1);
    // Leading white space stays and an empty value is added too: in "\r\nIdentifyingNumber= ID
    // \r\n" the key is at 2, the value starts at 20 and becomes " ID".
    AddText(record, k.id, value);
  }
}

i32 PlatformGetCspDetail(records::QornLibClient* record) {
  if (record == nullptr) return 0;
  return CspDetailFromText(ProductListText(), record);
}

i32 PlatformGetAllDiskDetail(records::QornLibClient* record) {
  if (record == nullptr) return 0;
  return DiskDetailFromText(DiskDriveListText(), record);
}

i32 PlatformGetAllMac(records::QornLibClient* record) {
  if (record == nullptr) return 0;
  return AllMacFromText(AdapterListText(), record);
}

void MakeMachineInventoryRecord(records::QornLibClient* record) {
  // Comes before the null check, so a call with a null record still builds the inventory.
  records::QornLibClient* inventory = BuiltInventory();
  if (record == nullptr || inventory == nullptr) return;
  // A copy of the inventory's bytes becomes the object's current record.
  record->AttachTxBuffer(inventory->GetTxBuffer(), inventory->GetTxLength(), 1);
}

void AttachMachineInventory(records::QornLibClient* record) {
  records::QornLibClient* inventory = BuiltInventory();
  if (record == nullptr || inventory == nullptr) return;
  record->EmbedRecord(inventory);
}

}  // namespace lw::exchange
