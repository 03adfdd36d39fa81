#include "platform/pipe_socket.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace plat {
namespace {

// A listening socket in a private folder: a connection waits in its backlog, so nothing has to accept.
class PipeSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path().string() + "/lwpipe-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    folder_ = templ;
    opened_ = UniqueFd(open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(opened_.valid());
    byOpened_ = "/proc/self/fd/" + std::to_string(opened_.Get()) + "/";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // Bound through the folder's descriptor: a name too long to follow the folder's path still fits.
  void Listen(const std::string& name) {
    const std::string path = byOpened_ + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LE(path.size(), MaxSocketPathLength());
    std::memcpy(addr.sun_path, path.data(), path.size());
    listener_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_.valid());
    ASSERT_EQ(0, bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(listener_.Get(), 4));
  }

  std::string folder_;
  UniqueFd opened_;
  std::string byOpened_;
  UniqueFd listener_;
};

// The connection goes through the folder's descriptor whatever its number; only a way through the
// descriptor too long for a socket address takes the socket's path instead.
TEST_F(PipeSocketTest, ConnectsThroughTheFolderDescriptorOrElseThePath) {
  ASSERT_LT(opened_.Get(), 100);
  // The long name fits behind the opened descriptor's own (shorter) way, not behind descriptor 123's.
  const std::string longName = std::string(MaxSocketPathLength() - byOpened_.size() - 5, 'n') + ".sock";
  const std::string shortName = "s.sock";
  const std::string nowhere = folder_ + "/nowhere/" + shortName;
  struct Case {
    int lowest;  // the least number the folder's descriptor may have
    const std::string& name;
    const std::string path;  // the socket's path as given: only the long name's leads to it
  } cases[] = {{0, shortName, nowhere},
               {42, shortName, nowhere},
               {123, shortName, nowhere},
               {123, longName, byOpened_ + longName}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lowest) + " " + c.name);
    Listen(c.name);
    const UniqueFd dir(fcntl(opened_.Get(), F_DUPFD_CLOEXEC, c.lowest));
    ASSERT_TRUE(dir.valid());
    UniqueFd out;
    EXPECT_EQ(PipeConnect::kConnected, ConnectPipeSocketAt(dir.Get(), c.name, c.path, &out));
    EXPECT_TRUE(out.valid());
    unlink((folder_ + "/" + c.name).c_str());
  }
}

}  // namespace
}  // namespace plat
