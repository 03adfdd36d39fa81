// libFuzzer target: arbitrary bytes as a signed file (built with -DLW_FUZZ=ON and clang). The reader of
// the signature tail, the CMS parser behind it, the opus attribute decoder and the signer reader must
// neither crash nor read out of bounds, and nothing without a trust root may ever verify.
// fuzz-reaches: plat::(anonymous namespace)::RangeRead
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/crypto/code_verifier.h"
#include "platform/crypto/opus_info.h"
#include "platform/unique_fd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::OpusInfo opus;
  (void)plat::ReadOpusInfo(data, size, &opus);

  plat::UniqueFd fd(memfd_create("fuzz-signed-file", MFD_CLOEXEC));
  if (!fd.valid()) return 0;
  if (size > 0 && write(fd.Get(), data, size) != static_cast<ssize_t>(size)) return 0;
  plat::CodeCheck check = plat::CheckCodeSignature(fd.Get(), plat::CodeTrustPolicy{});
  if (check.result == plat::kTrustOk) std::abort();
  plat::CodeSigner signer;
  (void)plat::ReadSignerCertificate(fd.Get(), &signer);
  return 0;
}
