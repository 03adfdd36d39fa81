/*
 * Finds the signature at the end of a file from its last bytes, and builds those bytes for a new
 * one. Both directions share the constants of the header, so a change to the layout has to be made
 * in both.
 */
#include "platform/crypto/signed_file_layout.h"

#include <cstring>

namespace plat {

SignatureTail ParseSignatureTail(const u8* tail, size_t tailLength, u64 fileSize, SignatureSpan* span) {
  if (fileSize < kSignatureTailSize || tailLength < kSignatureTailSize) return SignatureTail::kNone;
  const u8* marker = tail + tailLength - kSignatureMarker.size();
  // The marker is tested before the descriptor: without it the file counts as unsigned, not as
  // damaged.
  if (std::memcmp(marker, kSignatureMarker.data(), kSignatureMarker.size()) != 0) return SignatureTail::kNone;
  const u8* d = marker - kSignatureDescriptorSize;
  if (d[0] != 0 || d[1] != 0 || d[2] != kSignatureIdPkcs7 || d[3] != 0 || d[4] != 0 || d[5] != 0 ||
      d[6] != 0 || d[7] != 0)
    return SignatureTail::kMalformed;
  u64 sigLen = (u64{d[8]} << 24) | (u64{d[9]} << 16) | (u64{d[10]} << 8) | u64{d[11]};
  // In a file of 170 bytes the 40-byte tail leaves 130, the largest length accepted. This also
  // keeps the subtraction below from wrapping.
  if (sigLen == 0 || sigLen > fileSize - kSignatureTailSize) return SignatureTail::kMalformed;
  span->signatureLength = sigLen;
  span->payloadLength = fileSize - kSignatureTailSize - sigLen;
  return SignatureTail::kOk;
}

std::vector<u8> BuildSignatureTail(u32 signatureLength) {
  // The zero fill supplies the descriptor bytes that are not set below.
  std::vector<u8> out(kSignatureTailSize, 0);
  out[2] = kSignatureIdPkcs7;
  out[8] = static_cast<u8>(signatureLength >> 24);
  out[9] = static_cast<u8>(signatureLength >> 16);
  out[10] = static_cast<u8>(signatureLength >> 8);
  out[11] = static_cast<u8>(signatureLength);
  std::memcpy(out.data() + kSignatureDescriptorSize, kSignatureMarker.data(), kSignatureMarker.size());
  return out;
}

}  // namespace plat
