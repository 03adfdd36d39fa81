// Bytes of the TCP host protocol that both ends must agree on: the hellos, the negotiation probe and the
// marker the login padding carries (data servers look for it to tell our logins from others).
#pragma once

namespace lw::transport::wire {

inline constexpr char kHelloPlain[] = "QORN";  // level 2: these 4 bytes
inline constexpr char kHelloLevel3[] = "QORC";  // level 3: these 4 bytes and u32 1
inline constexpr char kProbe[] = "QOR?";
inline constexpr char kProbeLevel3[] = "QORC";
// A non-digit then a digit; a digit right after it in the padding is replaced by a letter.
inline constexpr char kPaddingMarker[] = "q7";
inline constexpr int kLoginPaddingField = 40;

}  // namespace lw::transport::wire
