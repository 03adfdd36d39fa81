// A program built against the installed client library: it asks a data server over TCP which columns a
// table has, and prints the reply record as JSON.
//
//   lumoclient-example HOST:PORT TABLE
#include <cstdio>
#include <string>

#include "lumoclient_version.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/text/json_render.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lumoclient-example HOST:PORT TABLE\n");
    return 2;
  }
  std::printf("lumoclient %s\n", lumoclient_version());

  // The server, from a connection text (here host:port).
  lw::transport::QornLibHost* host = lw::transport::QornLibHost::Create(argv[1], 0, nullptr);

  // The request: one "DMET" record (the definition of a table) whose field 10 names the table.
  lw::records::QornLibClient client;
  client.SetHost(host);
  client.StartRecord("DMET");
  client.AddCString(10, argv[2]);

  // Sent, and the reply awaited: it lands in the same client.
  lw::records::QornLibErrorBlock status;
  if (lw::transport::Transact(&client, &status, nullptr) != 1) {
    std::fprintf(stderr, "no reply from %s: %s (OS error %d)\n", argv[1], status.LogicalErrorText().GetText(),
                 status.OsError);
    host->Delete();
    return 1;
  }

  // The reply record as JSON, with field names where the record gives them.
  std::string json;
  lw::records::AppendRecordJson(&json, client.GetRxBuffer(), client.GetRxLength(), 'J', 1);
  std::printf("%s\n", json.c_str());
  host->Delete();
  return 0;
}
