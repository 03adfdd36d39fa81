// ClientAttachment: what a layer above the records keeps with one client.
//
// A client owns at most one attachment and never looks inside it; the layer that made it finds it again
// with a cast of its own. The client drops it when it goes and when its members are reset, so an
// attachment holds only what it may lose at those moments (pointers it does not own, for one).
#pragma once

namespace lw::records {

class ClientAttachment {
 public:
  ClientAttachment() = default;
  ClientAttachment(const ClientAttachment&) = delete;
  ClientAttachment& operator=(const ClientAttachment&) = delete;
  virtual ~ClientAttachment() = default;
};

}  // namespace lw::records
