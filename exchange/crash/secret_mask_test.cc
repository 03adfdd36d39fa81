/*
 * Builds records with the client's own writer, masks a copy of the bytes and searches it for plain
 * text. One test checks what must vanish and what must survive, the other runs the masking over
 * every truncation of a record.
 */
#include "exchange/crash/secret_mask.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

using records::QornLibClient;

std::vector<u8> Bytes(QornLibClient& c) {
  return std::vector<u8>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

bool Contains(const std::vector<u8>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(SecretMask, LoginPasswordsFieldSixHundredOneAndConnectionPasswordsAreMasked) {
  QornLibClient login;
  login.StartRecord("LGIN");
  login.AddCString(1, "cashier7");
  login.AddCString(3, "hunter2-login");
  login.AddCString(22, "second-secret");
  QornLibClient env;
  env.StartRecord("ENVR");
  env.AddCString(130, "Server=db1;PWD=conn-secret;Database=pos;password=other-secret");
  // Same PWD= text, but in field 131: only field 130 of an ENVR record is treated as a connection
  // text.
  env.AddCString(131, "PWD=not-a-connection-field");
  QornLibClient outer;
  outer.StartRecord("QERQ");
  outer.AddCString(601, "six-oh-one");
  // Field 3 is secret only under the LGIN tag, so this one must survive.
  outer.AddCString(3, "plain field 3 of another record");
  // Both records are embedded, so their secrets are reached only through the recursion.
  outer.EmbedRecord(&login);
  outer.EmbedRecord(&env);
  std::vector<u8> bytes = Bytes(outer);
  const size_t size = bytes.size();
  MaskRecordSecrets(bytes.data(), static_cast<i32>(bytes.size()));
  EXPECT_EQ(bytes.size(), size);
  for (const char* secret : {"hunter2-login", "second-secret", "conn-secret", "other-secret", "six-oh-one"}) {
    EXPECT_FALSE(Contains(bytes, secret)) << secret;
  }
  for (const char* kept : {"cashier7", "Server=db1;PWD=", "Database=pos", "plain field 3", "PWD=not-a-connection-field"}) {
    EXPECT_TRUE(Contains(bytes, kept)) << kept;
  }
  // "conn-secret" has 11 bytes and gives 11 stars, with the ';' left in place.
  EXPECT_TRUE(Contains(bytes, "PWD=***********;"));
}

TEST(SecretMask, BrokenRecordsAreLeftInBounds) {
  QornLibClient login;
  login.StartRecord("LGIN");
  login.AddCString(3, "pw");
  std::vector<u8> bytes = Bytes(login);
  // There is nothing to compare: the calls must just return. Each copy holds exactly cut bytes, so
  // an access beyond the cut falls outside the vector. Below 8 bytes the size check returns at
  // once; later cuts leave the stated record length larger than what remains.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    std::vector<u8> copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
    MaskRecordSecrets(copy.data(), static_cast<i32>(copy.size()));
  }
  MaskRecordSecrets(nullptr, 10);
}

}  // namespace
}  // namespace lw::exchange
