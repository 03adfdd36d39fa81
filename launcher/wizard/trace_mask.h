// Secrets never reach the install trace: every line is masked before it is written.
#pragma once

#include <string>
#include <vector>

namespace lw::launcher {

inline constexpr const char* kTraceMask = "********";

class TraceMasker {
 public:
  // The key, the password, their XML-escaped forms and the Base64 of "user:pass" are masked; empty
  // secrets are ignored.
  TraceMasker(const std::string& api_key, const std::string& user, const std::string& password);
  void AddSecret(const std::string& secret);
  // Replaces every secret (longest first) and the value of every Authorization or X-Api-Key header line.
  std::string Mask(std::string line) const;

 private:
  std::vector<std::string> secrets_;
};

// Masks the value of Authorization and X-Api-Key header lines in a raw header block.
std::string MaskSecretHeaders(std::string headers);

std::string Base64Encode(const std::string& bytes);
// "&", "<", ">", '"' and "'" as entities: text that goes into the page's HTML.
std::string HtmlEscape(const std::string& text);

}  // namespace lw::launcher
