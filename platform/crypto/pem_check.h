// Checks of the PEM texts a signing tool is given, before they are used, so that it can say which file
// is wrong and why: each failure carries OpenSSL's reason. Thread-safe; each call leaves this thread's
// OpenSSL error queue empty.
#pragma once

#include <string>

#include "platform/status.h"
#include "platform/types.h"

namespace plat {

// Every certificate among the PEM blocks of `pem` can be read, and there are at least `least` of them
// (other blocks, such as a key beside them, are passed over as the signer passes them over); *count (may
// be null) is how many were read. The failure names the certificate (first, second, ...) and gives
// OpenSSL's reason.
Status CheckCertificatesPem(const std::string& pem, i32 least, i32* count);

// `pem` holds a private key that can be read without a pass phrase (none is ever asked for).
// *encrypted (may be null) tells a key that is protected by a pass phrase from one that cannot be read.
Status CheckPrivateKeyPem(const std::string& pem, bool* encrypted);

// The private key of `keyPem` belongs to the first certificate of `certPem` (both readable).
Status CheckKeyMatchesCertificate(const std::string& certPem, const std::string& keyPem);

}  // namespace plat
