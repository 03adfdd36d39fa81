// How the tests reach inside the serving side: ExchangeServer names this class its friend.
#pragma once

#include "exchange/server/exchange_server.h"

namespace lw::exchange {

class ExchangeServerTestAccess {
 public:
  // The sweep of the server's list of written reply files, now rather than when it is due.
  static void SweepWrittenReplyFiles(ExchangeServer& server) { server.ForgetTakenReplyFiles(); }
};

}  // namespace lw::exchange
