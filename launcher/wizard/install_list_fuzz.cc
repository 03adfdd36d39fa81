// Login and install-list bodies come from any server the user names.
// fuzz-reaches: lw::launcher::(anonymous namespace)::FieldText
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/server_login.h"
#include "launcher/wizard/trace_mask.h"
#include "records/client/qorn_lib_client.h"
#include "foundation/values/rstring.h"
#include "records/text/xml_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lw::records::QornLibClient reply;
  if (lw::launcher::ReadRecordBody(bytes, &reply)) {
    lw::launcher::ForEachListedLane(&reply, [](const lw::launcher::ListedLane& lane) {
      if (lane.name.empty() || lane.name.size() > 199 || lane.password.size() > 49) __builtin_trap();
    });
    char key[1200];
    reply.GetText(601, key, sizeof key, 0);
    // What the trace and the page make of it.
    (void)ToXml(reply, 0);
    lw::records::QornLibClient page;
    page.StartRecord("DATS");
    page.EmbedRecord(&reply);
    (void)lw::launcher::ReplyJson(&page);
  }
  // Response header blocks are masked before they are traced.
  (void)lw::launcher::MaskSecretHeaders(bytes);
  return 0;
}
