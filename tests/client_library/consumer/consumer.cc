// A program outside the tree that uses the installed client library: it sends one request over a local
// pipe and prints the tag of the reply.
//   consumer socket RUNTIME PIPE   prints the socket path the pipe name maps to
//   consumer ask RUNTIME PIPE      prints "reply <tag>" (or "reply none") and exits 0
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/runtime_folder.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_transact.h"
#include "transport/pipe_name.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  plat::SetRuntimeFolder(argv[2]);
  const std::string mode = argv[1];
  if (mode == "socket") {
    std::string path;
    if (!lw::transport::PipeSocketPath(plat::PipeFolder(), argv[3], &path)) return 3;
    std::printf("%s\n", path.c_str());
    return 0;
  }
  lw::records::QornLibClient client;
  client.StartRecord("HELO");
  client.AddCString(1, "from a program outside the tree");
  lw::records::QornLibRequestAddress address;
  address.flags = lw::records::QornLibRequestAddress::kOwnPipe;
  address.SetPipeName(argv[3]);
  if (lw::transport::Transact(&client, nullptr, &address) != 1) return 4;
  const unsigned char* reply = client.GetRxBuffer();
  if (reply == nullptr || client.GetRxLength() < 4) {
    std::printf("reply none\n");
  } else {
    std::printf("reply %.4s\n", reinterpret_cast<const char*>(reply));
  }
  return 0;
}
