// The client's getters' field range, inline for the getters' files in records/client: the reply record's
// fields when it holds more than its header, else the transmit record's.
#pragma once

#include "records/client/qorn_lib_client.h"
#include "records/codec/record_walk.h"

namespace lw::records {

inline ByteRange QornLibClient::GetterRange() const {
  return wire::GetterRange(rx_.GetRxStart(), rx_.GetRxEnd(), tx_.GetTxBuffer(), tx_.GetTxWritePos());
}

}  // namespace lw::records
