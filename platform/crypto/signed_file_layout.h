// Byte layout of a file that carries its own code signature. Pure functions; thread-safe.
//
//   [payload          ] the signed bytes (an ELF object or program: loaders ignore what follows)
//   [signature        ] DER CMS SignedData, detached, over exactly the payload bytes
//   [descriptor, 12 B ] u8 algorithm = 0, u8 hash = 0, u8 id type = 2 (PKCS#7), u8 signer length = 0,
//                       u8 key-id length = 0, u8 pad[3] = 0, u32 signature length, big-endian
//   [marker, 28 B     ] "~Module signature appended~\n"
//
// This is the layout of signed kernel modules, so the usual tools for those can read our files.
#pragma once

#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat {

inline constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
inline constexpr size_t kSignatureDescriptorSize = 12;
inline constexpr size_t kSignatureTailSize = kSignatureDescriptorSize + 28;
inline constexpr u8 kSignatureIdPkcs7 = 2;
static_assert(kSignatureMarker.size() == 28);

enum class SignatureTail {
  kNone,       // no marker: the file is not signed
  kMalformed,  // marker present, but the descriptor or the length does not fit the file
  kOk,
};

struct SignatureSpan {
  u64 payloadLength = 0;  // also the offset of the signature
  u64 signatureLength = 0;
};

// Reads the last kSignatureTailSize bytes of a file of `fileSize` bytes. `tail` may be shorter than
// kSignatureTailSize only when the file is (then the result is kNone).
SignatureTail ParseSignatureTail(const u8* tail, size_t tailLength, u64 fileSize, SignatureSpan* span);

// The descriptor and marker that follow a signature of `signatureLength` bytes.
std::vector<u8> BuildSignatureTail(u32 signatureLength);

}  // namespace plat
