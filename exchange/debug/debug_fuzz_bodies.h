// The fuzz bodies of the debug object's readers of outside bytes: the control file, and debug requests as
// they come out of the mall's request ring. Shared by the libFuzzer entries and the bounded mutation
// test that runs in ctest.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

#include "exchange/debug/control_file.h"
#include "exchange/debug/query_exchange_debug.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_head.h"

namespace lw::exchange::testing_util {

// A whole control file, and its first line on its own.
inline void ControlFileOneInput(const u8* data, size_t size) {
  CrashPoint point;
  const char* text = reinterpret_cast<const char*>(data);
  const void* newline = size > 0 ? std::memchr(data, '\n', size) : nullptr;
  ParseCrashPointLine(text, newline != nullptr ? static_cast<const u8*>(newline) - data : size, &point);
  if (size == 0) return;
  FILE* file = fmemopen(const_cast<u8*>(data), size, "r");
  if (file == nullptr) return;
  CrashPointList list;
  ReadControlFile(file, &list);
  std::fclose(file);
  for (const CrashPoint& p : list.Snapshot()) {
    if (p.routine.size() > CrashPoint::kNameMax || p.detail.size() > CrashPoint::kNameMax || p.limit <= 0) {
      __builtin_trap();
    }
  }
}

// A debug request: with the first byte even the bytes are a whole record, else the body of a "DATS"
// record (as a ring of record mode 0 hands them over). Served by a debug object without a mall, which
// allows crash point requests (they are set, never checked).
inline void RequestDispatchOneInput(const u8* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return;
  records::QornLibClient request;
  if ((data[0] & 1) == 0) {
    std::vector<u8> bytes(data + 1, data + size);
    request.AttachTxBuffer(bytes.data(), static_cast<i32>(bytes.size()), 1);
  } else {
    constexpr size_t kHeader = records::wire::kRecordHeaderBytes;
    std::vector<u8> bytes(kHeader + size - 1);
    std::memcpy(bytes.data(), "DATS", 4);
    records::wire::StoreRecordLength(bytes.data(), static_cast<u32>(bytes.size()));
    std::memcpy(bytes.data() + kHeader, data + 1, size - 1);
    request.AttachTxBuffer(bytes.data(), static_cast<i32>(bytes.size()), 1);
  }
  QueryExchangeDebug::Options options;
  options.control_file = "";
  QueryExchangeDebug debug(nullptr, options);
  debug.AllowRemoteCrashPoints(true);
  IgnoreEntry entry;
  entry.text = "fuzz";
  debug.ignore_list().Add(entry);
  debug.DispatchRequest(request);
  for (const CrashPoint& p : debug.crash_points().Snapshot()) {
    if (p.routine.empty() || p.routine.size() > CrashPoint::kNameMax || p.detail.size() > CrashPoint::kNameMax ||
        p.limit <= 0) {
      __builtin_trap();
    }
  }
}

}  // namespace lw::exchange::testing_util
