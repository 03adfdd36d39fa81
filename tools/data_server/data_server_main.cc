// qorn-data-server: the server side of the TCP host protocol, and of the local pipes' frames, so that
// tests meet a real peer (the protocols: host_protocol.h, pipe_protocol.h; the answers: request_handler.h).
//
//   qorn-data-server [options]
//     --listen ADDR        listen address (default 127.0.0.1)
//     --port N             port (default 0: an ephemeral one)
//     --port-file FILE     the port actually used is written here once connections are taken (on the
//                          pipe too); without it, the port is printed
//     --pipe NAME          also serve the pipe "\\.\pipe\NAME" names, in the runtime folder's pipe folder
//     --runtime-folder DIR the runtime folder (default: this user's)
//     --level 2|3          the probe's answer (default 2)
//     --probe-answer TEXT  sent in place of the probe's answer (a wrong or short answer); "none" sends
//                          nothing and holds the connection until the client closes it
//     --key HEX            key that "SCRB" records are unscrambled with
//     --handler NAME       what answers requests: files (default: the --reply and --answer files) |
//                          sqlite (data requests answered from a database, see dispatch/sqlite_dispatcher.h)
//     --seed FILE          SQL run on the sqlite handler's fresh in-memory database
//     --sql-form FORM      sqlite handler: "SQL1" answered as aray (default: a column-major "ARAY") or
//                          datc ("DATC" collections); over the pipe always datc
//     --fault NAME         sqlite handler: "SQL1", "BUCK" and "STEM" answered with a fault: qerr | qoer |
//                          text500 | wide (833 columns)
//     --reply FILE         answer bytes for every request (default: a bare "QEOF")
//     --answer TAG=FILE    answer bytes for requests with that tag
//     --mode MODE          answer (default) | silent (never answer, hold the connection) | drop (close
//                          each connection after its request) | drip (answer one byte every 5 ms) |
//                          refuse (close the connection on the login)
//     --log FILE           every byte received, in arrival order
//     --events FILE        one line per event: "probe", "hello N", "prelogin", "login", "request TAG",
//                          "closed" (the client ended the connection), "pipe request TAG", "pipe bad frame",
//                          "refused <what>" (the sqlite handler refused a request no client may send)
//     --requests FILE      every request record, unscrambled, appended
// Ends on SIGTERM / SIGINT, removing the pipe's socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime_folder.h"
#include "tools/data_server/host_protocol.h"
#include "tools/data_server/pipe_protocol.h"
#include "tools/data_server/request_handler.h"
#include "tools/data_server/server_io.h"
#if LW_HAVE_SQLITE_DISPATCH
#include "tools/data_server/dispatch/sqlite_dispatcher.h"
#endif
#include "transport/pipe_name.h"

namespace {

using namespace lw::data_server;

void OnStop(int) { g_stop = 1; }

[[noreturn]] void Usage(const std::string& what) {
  fprintf(stderr, "qorn-data-server: %s\n", what.c_str());
  exit(2);
}

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Usage("cannot read " + path);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::vector<unsigned char> FromHex(const char* hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    out.push_back(static_cast<unsigned char>(strtoul(pair, nullptr, 16)));
  }
  return out;
}

ServeMode ParseMode(const std::string& m) {
  if (m == "answer") return ServeMode::kAnswer;
  if (m == "silent") return ServeMode::kSilent;
  if (m == "drop") return ServeMode::kDrop;
  if (m == "drip") return ServeMode::kDrip;
  if (m == "refuse") return ServeMode::kRefuse;
  Usage("unknown mode " + m);
}

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string portFile;
  std::string pipe;
  std::string handler = "files";
  std::string seed;
  std::string sqlForm = "aray";
  std::string fault = "none";
  std::vector<unsigned char> reply{'Q', 'E', 'O', 'F', 8, 0, 0, 0};
  std::map<std::string, std::vector<unsigned char>> answers;
  HostSettings host;
  OutputFiles files;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--listen") o.listen = v;
    else if (a == "--port") o.port = atoi(v.c_str());
    else if (a == "--port-file") o.portFile = v;
    else if (a == "--pipe") o.pipe = v;
    else if (a == "--runtime-folder") plat::SetRuntimeFolder(v);
    else if (a == "--level") o.host.level = atoi(v.c_str());
    else if (a == "--probe-answer") o.host.probeAnswer = v;
    else if (a == "--key") o.host.key = FromHex(v.c_str());
    else if (a == "--handler") o.handler = v;
    else if (a == "--seed") {
      std::vector<unsigned char> text = ReadFile(v);
      o.seed.assign(text.begin(), text.end());
    }
    else if (a == "--sql-form") o.sqlForm = v;
    else if (a == "--fault") o.fault = v;
    else if (a == "--reply") o.reply = ReadFile(v);
    else if (a == "--mode") o.host.mode = ParseMode(v);
    else if (a == "--log") o.files.log = v;
    else if (a == "--events") o.files.events = v;
    else if (a == "--requests") o.files.requests = v;
    else if (a == "--answer") {
      if (v.size() < 6 || v[4] != '=') Usage("--answer TAG=FILE");
      o.answers[v.substr(0, 4)] = ReadFile(v.substr(5));
    } else {
      Usage("unknown option " + a);
    }
  }
  return o;
}

#if LW_HAVE_SQLITE_DISPATCH
class SqliteAnswers : public RequestHandler {
 public:
  explicit SqliteAnswers(std::unique_ptr<SqliteDispatcher> d) : d_(std::move(d)) {}
  bool Answer(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) override {
    return d_->Answer(request, reply);
  }
  bool AnswerPipe(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) override {
    return d_->AnswerPipe(request, reply);
  }

 private:
  std::unique_ptr<SqliteDispatcher> d_;
};
#endif

std::unique_ptr<RequestHandler> MakeHandler(Options& o) {
  if (o.handler == "files") return std::make_unique<FileAnswers>(std::move(o.reply), std::move(o.answers));
#if LW_HAVE_SQLITE_DISPATCH
  if (o.handler == "sqlite") {
    std::string error;
    std::unique_ptr<SqliteDispatcher> d = SqliteDispatcher::Open(o.seed, &error);
    if (!d) Usage("seed: " + error);
    if (o.sqlForm != "aray" && o.sqlForm != "datc") Usage("unknown sql form " + o.sqlForm);
    if (o.sqlForm == "datc") d->SetSqlForm(SqliteDispatcher::SqlForm::kCollections);
    if (!d->SetFault(o.fault)) Usage("unknown fault " + o.fault);
    d->SetOnRefusal([](const std::string& what) { Event("refused " + what); });
    return std::make_unique<SqliteAnswers>(std::move(d));
  }
#endif
  Usage("unknown handler " + o.handler);
}

int ListenTcp(const Options& o, int* port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.listen.c_str(), &address.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
    Usage(std::string("cannot listen: ") + strerror(errno));
  }
  socklen_t len = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  *port = ntohs(address.sin_port);
  return listener;
}

// The pipe's socket is made under another name and renamed once it listens, so that the path appears
// only when connections are taken.
int ListenPipe(const std::string& pipeName, std::string* path) {
  if (!plat::MakePrivateFolder(plat::PipeFolder()).ok()) Usage("pipe folder not private: " + plat::PipeFolder());
  if (!lw::transport::PipeSocketPath(plat::PipeFolder(), pipeName.c_str(), path)) Usage("no pipe name: " + pipeName);
  sockaddr_un addr{};
  const std::string temp = *path + ".new";
  if (temp.size() >= sizeof addr.sun_path) Usage("pipe path too long: " + temp);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, temp.c_str(), temp.size());
  unlink(temp.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0 || rename(temp.c_str(), path->c_str()) != 0) {
    Usage(std::string("cannot listen on the pipe: ") + strerror(errno));
  }
  return listener;
}

void PublishPort(const std::string& portFile, int port) {
  if (portFile.empty()) {
    printf("%d\n", port);
    fflush(stdout);
    return;
  }
  // Written whole under another name first, so a reader never sees half a number.
  std::string tmp = portFile + ".tmp";
  if (FILE* f = fopen(tmp.c_str(), "w")) {
    fprintf(f, "%d\n", port);
    fclose(f);
    rename(tmp.c_str(), portFile.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  SetOutputFiles(o.files);
  std::unique_ptr<RequestHandler> handler = MakeHandler(o);
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int port = 0;
  const int tcp = ListenTcp(o, &port);
  std::string pipePath;
  const int pipe = o.pipe.empty() ? -1 : ListenPipe(o.pipe, &pipePath);
  PublishPort(o.portFile, port);

  std::vector<std::thread> workers;
  while (!g_stop) {
    pollfd pf[2] = {{tcp, POLLIN, 0}, {pipe, POLLIN, 0}};
    if (poll(pf, pipe >= 0 ? 2 : 1, 200) <= 0) continue;
    if (pf[0].revents & POLLIN) {
      int fd = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) workers.emplace_back([fd, &o, &handler] { ServeHost(fd, o.host, *handler); });
    }
    if (pipe >= 0 && (pf[1].revents & POLLIN)) {
      int fd = accept4(pipe, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) workers.emplace_back([fd, &o, &handler] { ServePipe(fd, o.host.mode, *handler); });
    }
  }
  close(tcp);
  if (pipe >= 0) {
    unlink(pipePath.c_str());
    close(pipe);
  }
  for (std::thread& t : workers) t.join();
  return 0;
}
