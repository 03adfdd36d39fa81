#include "platform/crypto/ossl_ptr.h"

#include <openssl/err.h>

namespace plat::ossl {

std::string TakeErrorText() {
  unsigned long e = ERR_peek_last_error();  // NOLINT(runtime/int): OpenSSL's own type
  std::string text;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

Status Failure(const char* what) { return Status::Error(std::string(what) + ": " + TakeErrorText()); }

}  // namespace plat::ossl
