// The records a new host connection opens with: the pre-login (the authorise value alone, sent
// unscrambled) and the login. They carry the login texts, the password and the authorise value, so they
// are never traced or logged, and their bytes are wiped once sent.
//
// Thread safety: plain functions.
#pragma once

#include <string>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "transport/authorise_request.h"

namespace lw::transport::internal {

struct LoginSource {
  const std::string* login1 = nullptr;
  const std::string* login2 = nullptr;
  i32 level = 0;
  i32 option = 0;
  const QornLibAuthoriseRequest* auth = nullptr;  // may be null
};

// "LGIN" with field 22 when the authorise value is set (into out, emptied first).
void BuildPreLogin(const QornLibAuthoriseRequest& auth, records::QornLibClient* out);
// The login record; scrambled into "SCRB" when the authorise request holds a key.
void BuildLogin(const LoginSource& source, records::QornLibClient* out);
// 65 to 77 characters of [0-9a-zA-Z] from the system's random source, holding the marker once.
std::string LoginPadding();
// Overwrites the client's transmit bytes.
void WipeTx(records::QornLibClient* client);

}  // namespace lw::transport::internal
