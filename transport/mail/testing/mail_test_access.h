// How the tests reach inside the mail client. The functions are defined in the library itself; nothing
// of the product calls them.
#pragma once

#include <ctime>
#include <functional>

#include "transport/mail/smtp_client.h"

namespace lw::transport::testing {

// A mail client's waits, and the clock its Date line is made from (null: the process clock).
void SetSmtpWaits(CJovSmtp* mail, const SmtpWaits& waits);
void SetSmtpClock(CJovSmtp* mail, std::function<std::time_t()> clock);

}  // namespace lw::transport::testing
