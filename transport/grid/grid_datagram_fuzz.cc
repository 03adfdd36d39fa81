// libFuzzer target: the datagrams peers send to a grid and the answers to server discovery, as one
// datagram from the LAN (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::transport::QornLibGrid::OnNodeEntry
// fuzz-reaches: lw::transport::QornLibGrid::OnIdentity
// fuzz-reaches: lw::transport::QornLibGrid::OnQueryReply
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transport/grid/grid_wire.h"
#include "transport/grid/qorn_lib_grid.h"

namespace {

class FuzzGrid : public lw::transport::QornLibGrid {
 public:
  FuzzGrid() : QornLibGrid(8209) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace grid = lw::transport::grid;
  if (size > grid::kReceiveSize) return 0;
  // An exact-size copy, so that a read past the datagram is caught.
  std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const i32 n = static_cast<i32>(size);
  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_addr.s_addr = 0x0200000A;

  // Nodes and entries: the input is a run of datagrams, each starting at a "QORN" (an identity, then
  // entries for it), fed twice so that the second round refreshes and meets duplicates.
  FuzzGrid g;
  for (int round = 0; round < 2; ++round) {
    size_t start = 0;
    while (start < size) {
      size_t end = start + 4;
      while (end + 4 <= size && std::memcmp(copy.get() + end, "QORN", 4) != 0) ++end;
      if (end + 4 > size) end = size;
      std::unique_ptr<u8[]> one(new u8[end - start]);
      std::memcpy(one.get(), copy.get() + start, end - start);
      g.HandleDatagram(nullptr, one.get(), static_cast<i32>(end - start), sender);
      start = end;
    }
  }
  if (g.CountNodes() > lw::transport::QornLibGrid::kMaxNodes) std::abort();
  if (g.StoredBytes() > lw::transport::QornLibGrid::kMaxStoreBytes) std::abort();

  // Query replies: every delivered reply lies inside the datagram.
  const u8* record = nullptr;
  i32 recordLength = 0;
  if (grid::SplitGridDatagram(copy.get(), n, &record, &recordLength)) {
    grid::ReadQueryReply(record, recordLength, sender.sin_addr.s_addr, [&](u32, const u8* bytes, i32 length) {
      if (length < 0 || (length > 0 && (bytes < copy.get() || bytes + length > copy.get() + size))) std::abort();
    });
  }

  grid::DiscoveryAnswer answer;
  if (grid::ReadDiscoveryAnswer(copy.get(), n, &answer) && answer.name.size() > size) std::abort();
  return 0;
}
