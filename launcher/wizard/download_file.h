// Downloads of install files and records, and the folders along a file path.
#pragma once

#include <string>

#include "launcher/wizard/install_net.h"

namespace plat {
class HeldFolder;
}

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

class DlgAcco;

inline constexpr i32 kDownloadDone = 1;
inline constexpr i32 kDownloadNoAnswer = 0;       // no connection, or a status outside 2xx
inline constexpr i32 kDownloadInternetError = -1;
inline constexpr i32 kDownloadLocalFailure = -2;  // file not writable, short file, short record

// What the files of one install may still write; each file written takes its bytes off.
struct DownloadBound {
  u64 remaining = ~u64{0};
};

// File mode when `local_path` is not empty, record mode when it is and `record` is given; issue lines
// go to `dialog` when one is given. Credentials are offered only when a server asks for them. A file
// never grows past what `bound` leaves, the free space where it is written, or the length the server
// announced: a body that goes on is cut there, the file removed, and the page told.
// A file goes in as a new file renamed over its name once the whole body came: whatever stood there (a
// link, a hard link, a FIFO) is replaced, never written through, and a failed download leaves it as it
// was. With `local_path`, its folder is made when missing and used only when nobody but root or this
// user may write it.
i32 DownloadFile(const InstallNet& net, const std::string& url, const std::string& api_key, const std::string& user,
                 const std::string& password, const std::string& local_path, records::QornLibClient* record,
                 DlgAcco* dialog, DownloadBound* bound = nullptr);

// File mode into the held `folder`, under the single name `leaf`.
i32 DownloadFile(const InstallNet& net, const std::string& url, const std::string& api_key, const std::string& user,
                 const std::string& password, const plat::HeldFolder& folder, const std::string& leaf,
                 DlgAcco* dialog, DownloadBound* bound = nullptr);

// Creates the folders along `path` ("/" and "\" both separate); 1 when it ends in a file name, 0 when
// it ends with a separator or is empty. Failures are passed over. Folders are made writable by their
// owner only, whatever the umask.
i32 MakeFolders(const std::string& path);

}  // namespace lw::launcher
