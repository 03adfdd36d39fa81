// lw-flow-probe: a program that uses the client library as any program would and meets three transport
// failures: a local pipe nobody serves, a TCP host that refuses the connection and a mail server that
// refuses the session. It joins the exchange of its shared-memory instance first, so that the flow log
// follows the exchange's flags.
//
//   lw-flow-probe [--shm-instance=P] --folder=DIR --runtime=DIR --startup=FILE --tcp-port=N --smtp=HOST:PORT
//
// Works in DIR (the flow log is written there). Output, one line each: "joined", then "done" at the end;
// "error <what>" and exit code 2 when it cannot set itself up.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "data/wiring/client_wiring.h"
#include "exchange/billboard/billboard.h"
#include "foundation/shared/jovp_index.h"
#include "platform/runtime_folder.h"
#include "platform/shared_memory.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_transact.h"
#include "transport/mail/smtp_client.h"
#include "transport/qorn_lib_host.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool Arg(const char* a, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(a, "--", 2) != 0 || std::strncmp(a + 2, name, n) != 0 || a[2 + n] != '=') return false;
  *value = a + 3 + n;
  return true;
}

void Ask(lw::records::QornLibClient* client, lw::records::QornLibRequestAddress* address) {
  client->Clear();
  client->StartRecord("PRBE");
  client->AddLong(1, 1);
  (void)lw::transport::Transact(client, nullptr, address);
}

}  // namespace

int main(int argc, char** argv) {
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  std::string folder, runtime, startup, tcpPort, smtp;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (Arg(argv[i], "shm-instance", &v)) plat::SetShmInstancePrefix(v);
    if (Arg(argv[i], "folder", &v)) folder = v;
    if (Arg(argv[i], "runtime", &v)) runtime = v;
    if (Arg(argv[i], "startup", &v)) startup = v;
    if (Arg(argv[i], "tcp-port", &v)) tcpPort = v;
    if (Arg(argv[i], "smtp", &v)) smtp = v;
  }
  if (folder.empty() || chdir(folder.c_str()) != 0) {
    Say("error folder");
    return 2;
  }
  plat::SetRuntimeFolder(runtime);

  lw::exchange::MallOptions options;
  if (!startup.empty()) options.startup_file = startup;
  auto billboard = lw::exchange::QueryExchangeBillboard::Create();
  billboard->SetMallOptions(options);
  billboard->Publish(0, nullptr, 0, 0);
  if (billboard->mall() == nullptr) {
    Say("error no mall");
    return 2;
  }
  Say("joined");

  lw::records::QornLibClient client;
  lw::records::QornLibRequestAddress address;
  address.flags = lw::records::QornLibRequestAddress::kOwnPipe;
  address.SetPipeName("\\\\.\\pipe\\lw-flow-probe-unserved");
  Ask(&client, &address);

  lw::transport::QornLibHost* host = lw::transport::QornLibHost::Create(("127.0.0.1:" + tcpPort).c_str(), 0, nullptr);
  client.SetHost(host);
  Ask(&client, nullptr);
  client.SetHost(nullptr);
  host->Delete();

  lw::transport::CJovSmtp mail;
  lw::transport::SetSmtpConsole([](std::string_view) {});
  if (mail.Connect(smtp.c_str())) {
    (void)mail.SetSender("probe@example.org");
    (void)mail.AddTo("ops@example.org");
    mail.SetBody("probe\n");
    (void)mail.Send();
    (void)mail.Disconnect();
  }

  billboard.reset();
  // The slot table of this process goes with it.
  char name[96];
  lw::foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  lw::foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  Say("done");
  return 0;
}
