// A request the wizard page's answer starts: connect to a server and list what it offers, or install
// the chosen entry. The page-request worker owns it once started.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::launcher {

inline constexpr i32 kRequestConnect = 1;
inline constexpr i32 kRequestInstall = 2;

struct ServerRequest {
  i32 m_nId = 0;
  i32 m_nOp = 0;
  std::string m_strUser;
  std::string m_strPass;
  std::string m_strServer;
  std::string m_strKnSystem;
  std::string m_strFolder;
  std::string m_strApiKey;
  i32 m_nTaskPerformed = 0;
};

}  // namespace lw::launcher
