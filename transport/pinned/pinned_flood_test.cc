// A pinned request announced to the LAN, in network namespaces of the test's own, heard by the grid
// peer program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/codec/field_iterator.h"
#include "transport/grid/qorn_lib_grid.h"
#include "transport/pinned/qorn_lib_pinned_request.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/grid_namespace.h"
#include "transport/testing/transport_test_wiring.h"

namespace lw::transport {
namespace {

using testing::GridPeerProcess;
using testing::RunCurrentTestInGridNamespace;

// Writes two lowercase digits per byte, high half first, so 'Q' (0x51) becomes "51". The unsigned
// loop variable keeps a byte of 0x80 or more from giving a negative index.
std::string TextHex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : text) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The walk starts behind the 8-byte record header, so the record must hold at least those 8 bytes.
int CountFields(const std::vector<u8>& record, u32 wanted) {
  int n = 0;
  records::FieldIterator it(record.data() + 8, record.data() + record.size());
  records::FieldView f;
  while (it.Next(&f)) n += f.id == wanted;
  return n;
}

TEST(PinnedFlood, FloodIsHeardByAPeerOnTheHostsGrid) {
  if (RunCurrentTestInGridNamespace()) return;
  GridPeerProcess peer(std::vector<std::string>{"10.77.0.2"});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.Command("join 8209"));
  const std::string query = TextHex("QORNIDQY");
  QornLibGrid* grid = QornLibGrid::Get(8209);
  ASSERT_TRUE(grid && grid->GetInterface(0));
  EXPECT_FALSE(peer.Expect({query}).empty());
  // The query expected just above came from bringing up the grid. Draining it leaves the check
  // after Flood() to be met by what arrives later.
  peer.Drain();
  QornLibHost* host = QornLibHost::Create("udp(x:8209)", 0, nullptr);
  {
    QornLibPinnedRequest req(host, "board", nullptr, nullptr);
    req.SetLong(32, 7);
    req.Flood();
    EXPECT_FALSE(peer.Expect({"heard 8209 10.77.0.2 10.77.0.1 " + query}).empty());
    // Flood() appends its own field 32 and leaves the one SetLong wrote, hence 1 + 1 = 2.
    EXPECT_EQ(CountFields(req.RecordBytes(), 32), 2);  // the writer's, then the flood's
  }
  // The inner block has ended, so the request that was given this host is gone before the host is
  // deleted.
  host->Delete();
  QornLibGrid::ShutdownAll();
}

}  // namespace
}  // namespace lw::transport
