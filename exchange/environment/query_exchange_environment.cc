/*
 * Looks up the newest entry of one environment through the billboard and copies the fields it
 * knows into the object's members. Unknown fields are skipped, and a member changes only when its
 * field is present. The data folder comes from field 131 or, failing that, from the path in the
 * connection text.
 */
#include "exchange/environment/query_exchange_environment.h"

#include <algorithm>
#include <cstring>

#include "exchange/billboard/billboard.h"
#include "exchange/environment/environment_folder.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange {

void QueryExchangeEnvironment::Load() {
  if (billboard_ == nullptr || number_ == 0) return;
  records::QornLibClient entry;
  if (!billboard_->FindEnvironment(number_, &entry)) return;
  records::QornLibClientDecoder d(entry.GetTxBuffer(), entry.GetTxLength());
  while (d.Next()) {
    const u8* data = d.GetData();
    const i32 length = d.GetLength();
    if (data == nullptr || length < 0) continue;
    auto text = [&] { return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)); };
    switch (d.GetId()) {
      case 102:
        field102_ = records::QornLibClient::FieldToLong(data, length, d.GetType());
        break;
      case 120:
        // An id of any other length is ignored, since the copy needs exactly 16 bytes.
        if (length == 16) std::memcpy(id_, data, 16);
        break;
      case 121:
        field121_ = records::QornLibClient::FieldToLong(data, length, d.GetType());
        break;
      case 130:
        connection_ = text();
        break;
      case 131: {
        std::string folder = text();
        std::replace(folder.begin(), folder.end(), '\\', '/');
        folder_ = folder;
        break;
      }
      case 300:
        text300_ = text();
        break;
      default:
        break;
    }
  }
  // Done after the loop because the fields may come in any order. A folder already held, from
  // field 131 or an earlier Load, is kept.
  if (!folder_ && connection_) {
    if (auto folder = DatabaseFileFolder(*connection_)) folder_ = *folder;
  }
}

i32 QueryExchangeEnvironment::HasId() const {
  for (int i = 0; i < 4; ++i) {
    u32 word;
    std::memcpy(&word, id_ + 4 * i, 4);
    if (word == 0) return 0;
  }
  return 1;
}

}  // namespace lw::exchange
