/*
 * Fills a caller's client with the opening records of a connection and clears the traces they
 * leave in memory. BuildLogin adds the source's fields first, then those of the authorise request,
 * and with a scramble key it appends LoginPadding and scrambles the record as its last step. The
 * padding draws its characters through Below, which takes its bytes from RandomBytes. WipeTx is
 * for the caller to run once the bytes are sent.
 */
#include "transport/host_login.h"

#include <string.h>
#include <unistd.h>

#include <cstring>

#include "platform/clock.h"
#include "records/tools/scrambled_frame.h"
#include "transport/host_wire.h"

namespace lw::transport::internal {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The process clock's random bytes: the kernel's generator in production.
void RandomBytes(u8* out, size_t n) { plat::RandomBytes(std::span<u8>(out, n)); }

// A uniform value below bound from random bytes (rejection sampling keeps it even).
u32 Below(u32 bound) {
  // The largest multiple of bound that fits; bound must not be 0. For 62 it is 4294967292, so the
  // four values from there up are drawn again, as they would favour the remainders 0 to 3.
  const u32 limit = 0xFFFFFFFFu - 0xFFFFFFFFu % bound;
  for (;;) {
    u32 v;
    RandomBytes(reinterpret_cast<u8*>(&v), sizeof v);
    if (v < limit) return v % bound;
  }
}

// A null or empty text adds no field at all, rather than an empty one.
void AddText(records::QornLibClient* out, u32 id, const char* text) {
  if (text && *text) out->AddString(id, reinterpret_cast<const u8*>(text), static_cast<i32>(std::strlen(text)));
}

}  // namespace

void BuildPreLogin(const QornLibAuthoriseRequest& auth, records::QornLibClient* out) {
  out->Clear();
  out->StartRecord("LGIN");
  if (const u8* value = auth.GetAuthoriseValue()) out->AddEightLongs(22, value);
}

void BuildLogin(const LoginSource& source, records::QornLibClient* out) {
  out->Clear();
  out->StartRecord("LGIN");
  if (source.login1) AddText(out, 1, source.login1->c_str());
  if (source.login2) AddText(out, 5, source.login2->c_str());
  out->AddLong(7, static_cast<u32>(getpid()));
  out->AddLong(8, static_cast<u32>(source.level));
  if (source.option > 0) out->AddLong(9, static_cast<u32>(source.option));
  const QornLibAuthoriseRequest* auth = source.auth;
  // Without an authorise request the record is complete here and stays unscrambled.
  if (!auth) return;
  AddText(out, 2, auth->GetUserName());
  AddText(out, 3, auth->GetPassword());
  AddText(out, 20, auth->GetLoginField20());
  const char* field1 = source.login1 && !source.login1->empty() ? source.login1->c_str() : auth->GetLoginField1();
  AddText(out, 1, field1);
  if (auth->GetFlags()) out->AddLong(19, auth->GetFlags());
  if (const u8* value = auth->GetAuthoriseValue()) out->AddEightLongs(22, value);
  // Scrambling has to stay last, so that it takes in every field including the padding.
  if (auth->GetScrambleKey() && auth->GetScrambleKeyLength() > 0) {
    std::string padding = LoginPadding();
    AddText(out, wire::kLoginPaddingField, padding.c_str());
    // explicit_bzero is not optimised away, as a plain memset of a dying buffer may be.
    explicit_bzero(padding.data(), padding.size());
    ScrambleFrame(*out, auth->GetScrambleKeyKind(), auth->GetScrambleKey(), auth->GetScrambleKeyLength());
  }
}

std::string LoginPadding() {
  // 77 is the longest text: 65 plus at most 12 from Below(13).
  char drawn[77];
  for (char& c : drawn) c = kAlphabet[Below(62)];
  const u32 length = 65 + Below(13);
  // Leaves room after the marker: at length 65 the latest start is 60, the marker takes 60 and 61,
  // and 62 to 64 follow.
  const u32 at = Below(length - 4);  // 0 .. length - 5
  drawn[at] = wire::kPaddingMarker[0];
  drawn[at + 1] = wire::kPaddingMarker[1];
  // Keeps a digit from following the marker directly.
  if (drawn[at + 2] >= '0' && drawn[at + 2] <= '9') drawn[at + 2] = static_cast<char>('a' + Below(26));
  std::string text(drawn, length);
  explicit_bzero(drawn, sizeof drawn);
  return text;
}

void WipeTx(records::QornLibClient* client) {
  if (u8* tx = client->GetTxBuffer()) {
    // Covers the present transmit length, so call this before anything shortens or restarts the
    // record.
    const i32 n = client->GetTxLength();
    if (n > 0) explicit_bzero(tx, static_cast<size_t>(n));
  }
}

}  // namespace lw::transport::internal
