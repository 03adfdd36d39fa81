/*
 * Checks the masking of known secrets and of header values, then the HTML escaping and Base64
 * against fixed results.
 */
#include "launcher/wizard/trace_mask.h"

#include <gtest/gtest.h>

namespace lw::launcher {
namespace {

TEST(TraceMaskTest, EveryFormOfEverySecretIsMasked) {
  TraceMasker m("k&<ey>", "user", "pa'ss");
  // Holds the key raw and escaped, the password raw and with both apostrophe spellings, and the
  // Base64 login. The user name alone is not a secret and must survive.
  std::string line = "key k&<ey> xml k&amp;&lt;ey&gt; pw pa'ss pa&apos;ss pa&#39;ss basic " +
                     Base64Encode("user:pa'ss") + " user stays";
  std::string masked = m.Mask(line);
  for (const char* secret : {"k&<ey>", "k&amp;&lt;ey&gt;", "pa'ss", "pa&apos;ss", "pa&#39;ss"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(masked.find(Base64Encode("user:pa'ss")), std::string::npos);
  EXPECT_NE(masked.find("user stays"), std::string::npos);
}

TEST(TraceMaskTest, LongestSecretFirstAndEmptySecretsIgnored) {
  // Masking "abc" first would leave "********def" and reveal the rest of the longer secret.
  TraceMasker m("abc", "", "abcdef");
  EXPECT_EQ(m.Mask("xabcdefx"), std::string("x") + kTraceMask + "x");
  TraceMasker none("", "", "");
  EXPECT_EQ(none.Mask("nothing to hide"), "nothing to hide");
}

TEST(TraceMaskTest, HeaderValuesMasked) {
  // Covers a header name in lower case and a block whose first line has a prefix; the Host line
  // must stay as it is.
  std::string raw = "Request: POST / HTTP/1.1\r\nAuthorization: Basic Zm9vOmJhcg==\r\nx-api-key: K\r\nHost: h\r\n";
  std::string masked = MaskSecretHeaders(raw);
  EXPECT_EQ(masked, std::string("Request: POST / HTTP/1.1\r\nAuthorization: ") + kTraceMask + "\r\nx-api-key: " +
                        kTraceMask + "\r\nHost: h\r\n");
  // Here the header follows the prefix directly and has no line end, so the value runs to the end
  // of the text.
  EXPECT_EQ(MaskSecretHeaders("Request: X-Api-Key: K"), std::string("Request: X-Api-Key: ") + kTraceMask);
}

TEST(HtmlEscapeTest, Table) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // Lengths 0 to 3 cover no output, two padding signs, one, and none.
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
}

}  // namespace
}  // namespace lw::launcher
