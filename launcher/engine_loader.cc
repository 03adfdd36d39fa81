// Reading the engine's control lines, finding and checking the engine library, loading it and handing
// it the process.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/base/control_files.h"
#include "launcher/engine_globals.h"
#include "launcher/lumowin_app.h"
#include "launcher/start_watch.h"
#include "platform/exe_path.h"
#include "platform/file_trust.h"
#include "platform/file_type.h"
#include "platform/folder_writer.h"
#include "platform/unique_fd.h"

namespace lw::launcher {

namespace {

// Whether `path` names a library to try: a regular file, or a way the system cannot follow for its
// links, which the open then refuses with the reason (it is not missing, and never passed over for a
// file elsewhere).
bool Candidate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  return errno == ELOOP;
}

// `name` in `folder`: exactly, else the first entry that matches without regard to case.
std::string FindInFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return std::string();
  std::string exact = folder + "/" + name;
  if (Candidate(exact)) return exact;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::string();
  std::string found;
  while (struct dirent* e = readdir(dir)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0 && Candidate(folder + "/" + e->d_name)) {
      found = folder + "/" + e->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::string ResolveModulePath(const std::string& raw_name, const std::string& exe_folder) {
  std::string name = raw_name;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty()) return std::string();
  if (name.find('/') != std::string::npos) {
    std::string full = plat::AbsolutePath(name);
    return Candidate(full) ? full : std::string();
  }
  // The launcher's own folder first, then the current folder; never the loader's search path, so that
  // no library elsewhere on the system can stand in for the engine.
  std::string found = FindInFolder(exe_folder, name);
  if (found.empty()) found = FindInFolder(plat::CurrentFolder(), name);
  return found.empty() ? std::string() : plat::AbsolutePath(found);
}

ModuleFind FindModule(const std::string& name, const std::string& exe_folder, FoundModule* out) {
  out->fd.Reset();
  out->refusal = plat::Status::Ok();
  out->path = ResolveModulePath(name, exe_folder);
  if (out->path.empty()) return ModuleFind::kMissing;
  // The file is judged by where its name was found as well as by the file it leads to: a link that
  // somebody else could have made or changed is not followed, since it would choose which of the
  // maker's engines (an older one, say) is loaded; and whoever else may write the file or a folder
  // above it could change it behind any check.
  plat::Status st = plat::OpenCodeFile(out->path, &out->fd);
  if (st.ok()) {
    st = plat::CheckNobodyElseCanChange(out->fd.Get());
    const std::string real = plat::RealPathOf(out->fd.Get());
    if (!st.ok() && !real.empty() && real != out->path)
      st = plat::Status::Error(st.message() + "; it is reached through the link " + out->path +
                               ", which may instead be removed (rm " + out->path + ") and the file itself put there");
  }
  if (st.ok()) return ModuleFind::kOpened;
  out->fd.Reset();
  // A link to nothing, or a file gone since the look: there is no library under the name.
  if (st.os_error() == ENOENT) return ModuleFind::kMissing;
  out->refusal = st;
  return ModuleFind::kRefused;
}

void CLumowinApp::ReadControlFiles(bool apply_work_path) {
  EngineControl control;
  control.work_path = m_strWorkPath;
  ReadControlFile("lumo_all.ctl", apply_work_path, &control);
  ReadControlFile("lumo.ctl", apply_work_path, &control);
  for (auto& d : control.dlls) m_arrEngineDlls.push_back(std::move(d));
  m_strWorkPath = control.work_path;
}

bool CLumowinApp::LoadEngine() {
  // The lane is the folder the launcher starts in: the work path and the engine's names stay inside it.
  m_strLane = plat::CurrentFolder();
  ReadControlFiles(true);
  if (!m_strWorkPath.empty()) {
    std::string path = m_strWorkPath;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.find('%') != std::string::npos) path = ExpandPathVariables(path, names_);
    m_strWorkPath = path;
    // A folder outside the lane, reached through a link or that others may write, or that cannot be
    // entered, leaves the launcher where it is.
    if (plat::Status st = EnterWorkPath(path); !st.ok()) {
      std::fprintf(stderr, "lumowin: work path %s refused: %s\n", path.c_str(), st.message().c_str());
      steps_.install_trace("ERROR. Work path " + path + " refused: " + st.message());
    }
    steps_.run_update_step();
    ReadControlFiles(false);
  }

  const std::string exe_folder = plat::ExeFolder();
  for (auto it = m_arrEngineDlls.rbegin(); it != m_arrEngineDlls.rend(); ++it) {
    std::string name = ExpandPathVariables(*it, names_);
    if (name.empty()) continue;
    LoadResult r = TryLoad(name);
    if (r == LoadResult::kRefused) return false;
    if (r == LoadResult::kLoaded) return true;
  }
  for (const char* name : {"lumo.dll", "lite.dll"}) {
    LoadResult r = TryLoad(name);
    if (r == LoadResult::kRefused) return false;
    if (r == LoadResult::kLoaded) return true;
  }
  return true;
}

plat::Status CLumowinApp::EnterWorkPath(const std::string& path) {
  std::string below;
  if (m_strLane.empty() || !PathInsideFolder(m_strLane, path, &below)) {
    return plat::Status::FromErrno(EPERM, "it leaves the lane " + m_strLane);
  }
  // The lane is the folder this process started in (still the current one), not whatever its path
  // leads to by now.
  plat::HeldFolder lane;
  if (plat::Status st = plat::HeldFolder::OpenCurrent(m_strLane, &lane); !st.ok()) return st;
  plat::HeldFolder work;
  if (plat::Status st = lane.Sub(below, false, &work); !st.ok()) return st;
  if (::fchdir(work.fd()) != 0) return plat::ErrnoStatus("cannot enter " + path);
  return plat::Status::Ok();
}

CLumowinApp::LoadResult CLumowinApp::TryLoad(const std::string& name) {
  // A name with a folder in it stays inside the lane, whatever its dots.
  if (name.find_first_of("/\\") != std::string::npos) {
    std::string below;
    if (m_strLane.empty() || !PathInsideFolder(m_strLane, plat::AbsolutePath(name), &below)) {
      std::fprintf(stderr, "lumowin: engine %s not loaded: it is outside the lane %s\n", name.c_str(),
                   m_strLane.c_str());
      steps_.install_trace("ERROR. Engine " + name + " not loaded: it is outside the lane " + m_strLane);
      return LoadResult::kNotLoaded;
    }
  }
  FoundModule found;
  switch (FindModule(name, plat::ExeFolder(), &found)) {
    case ModuleFind::kMissing:
      return LoadResult::kNotLoaded;
    case ModuleFind::kRefused:
      // As at the search: a file refused for its owner or its way is never passed over for the next
      // name (which might be a file the user is then asked about), and never the user's to accept.
      std::fprintf(stderr, "lumowin: %s was neither checked nor loaded, and the start ends: %s\n", found.path.c_str(),
                   found.refusal.message().c_str());
      EndStart(StartExit::kNoEngine);
      return LoadResult::kRefused;
    case ModuleFind::kOpened:
      break;
  }
  const std::string& path = found.path;
  // One descriptor for the check and the load: the bytes verified are the bytes loaded, whatever is
  // put under the path in between. A file verified at the search and unchanged since (same device,
  // inode, size, modification and change times, and nobody else can write it) is loaded from the very
  // descriptor the search checked, and not read a second time.
  VerifiedFileId checked = CurrentFileId(found.fd.Get());
  if (searched_.fd.valid() && path == searched_.path && checked == searched_.id && checked.size >= 0) {
    found.fd = std::move(searched_.fd);
  }
  plat::UniqueFd& fd = found.fd;
  bool seen_good = false;
  for (const auto& id : verified_) seen_good = seen_good || (id == checked && id.size >= 0);
  i32 signature = seen_good ? 1 : steps_.verify_signature_fd(fd.Get(), path, &checked);
  if (signature != 1) {
    bool accepted = false;
    for (const auto& id : accepted_) accepted = accepted || (id == checked && id.size >= 0);
    if (!accepted) {
      if (!ConfirmUntrusted(signature)) return LoadResult::kRefused;
      accepted_.push_back(checked);
    }
  }

  if (steps_.between_check_and_load) steps_.between_check_and_load(path);
  plat::Status st = m_hEngine.LoadOpenFile(fd.Get(), path);
  if (!st.ok()) {
    std::fprintf(stderr, "lumowin: %s\n", st.ToString().c_str());
    return LoadResult::kNotLoaded;
  }
  return LoadResult::kLoaded;
}

bool CLumowinApp::HandOver() {
  if (!m_hEngine.loaded()) {
    // Said before any dialog: the dialog's text is the engine's, and the install road has none.
    std::fprintf(stderr, "lumowin: no engine was loaded in %s (lumo.dll, lite.dll or a library lumo.ctl names)\n",
                 plat::CurrentFolder().c_str());
    start_exit_ = StartExit::kNoEngine;
    return EngineInitFailed("", "");
  }

  auto init2 = reinterpret_cast<LwPosInit2Fn>(m_hEngine.Symbol("PosInit2"));
  auto init = reinterpret_cast<LwPosInitFn>(m_hEngine.Symbol("PosInit"));
  auto control = reinterpret_cast<LwPosControlFn>(m_hEngine.Symbol("PosControl"));
  auto pre = reinterpret_cast<LwPosPreTranslateMessageFn>(m_hEngine.Symbol("PosPreTranslateMessage"));

  auto prepare = [&] {
    m_pfnPreTranslate.store(pre);
    if (control != nullptr) {
      control(LW_CTL_RESTART_BUFFER, m_szRestartArgs, LW_RESTART_BUFFER_SIZE);
      control(LW_CTL_CALLBACK, reinterpret_cast<void*>(&LauncherEngineCallback), 0);
    }
  };

  if (init2 != nullptr) {
    prepare();
    // The engine's own loop runs inside: the start is handed over.
    DisarmStartWatch();
    init2(0, m_lpCmdLine.c_str(), reinterpret_cast<LwWindow**>(&m_pMainWnd));
    return false;
  }
  if (init != nullptr) {
    steps_.trim_error_file();
    prepare();
    intptr_t result = init(0, m_lpCmdLine.c_str(), nullptr);
    DisarmStartWatch();
    // -2 ends quietly whatever the engine did with the main window during the call.
    if (result == LW_POSINIT_QUIET_STOP) return false;
    if (result != 0) {
      if (m_pMainWnd.load() == nullptr) m_pMainWnd.store(NewWindowObject(static_cast<LwHandle>(result)));
      return true;
    }
    return FailedPosInit(control);
  }
  start_exit_ = StartExit::kNoStartFunction;
  // The dialog's first line stays the one support knows; the second and standard error say which
  // functions were looked for and what to do.
  const std::string missing = m_hEngine.path() + " exports neither PosInit2 nor PosInit, so it cannot be started";
  const std::string fix = "put the maker's engine (lumo.dll from its installation kit) in its place";
  std::fprintf(stderr, "lumowin: %s: it is not an engine for this launcher; %s\n", missing.c_str(), fix.c_str());
  return EngineInitFailed("Init function not found in lumo.dll",
                          "Neither PosInit2 nor PosInit, the functions an engine starts with, is exported by " +
                              m_hEngine.path() + "; " + fix + ".");
}

bool CLumowinApp::FailedPosInit(LwPosControlFn control) {
  start_exit_ = StartExit::kEngineStartFailed;
  if (control == nullptr) return EngineInitFailed("Lumo Init did not create screens", "");

  i32 status = 0;
  control(LW_CTL_FINAL_STATUS, &status, sizeof status);
  // One guard byte behind what the engine is given, and the text read with a bound, so that an engine
  // that fills the buffer cannot make us read past it.
  char buffer[LW_MESSAGE_BUFFER_SIZE + 1];
  std::memset(buffer, 0, sizeof buffer);
  control(LW_CTL_MESSAGE1, buffer, LW_MESSAGE_BUFFER_SIZE);
  std::string msg1(buffer, strnlen(buffer, LW_MESSAGE_BUFFER_SIZE - 1));
  std::memset(buffer, 0, sizeof buffer);
  control(LW_CTL_MESSAGE2, buffer, LW_MESSAGE_BUFFER_SIZE);
  std::string msg2(buffer, strnlen(buffer, LW_MESSAGE_BUFFER_SIZE - 1));

  steps_.write_error_record(m_lpCmdLine, status, msg1, msg2);
  if (status >= 100 && status <= 199) return false;
  if (msg1.empty() && msg2.empty() && status > 0) msg2 = "Error code is " + std::to_string(status);
  if (msg1.empty()) msg1 = "Lumo Init did not create screens";
  return EngineInitFailed(msg1, msg2);
}

bool CLumowinApp::EngineInitFailed(const std::string& msg1, const std::string& msg2) {
  if (m_bEngineMissing) return false;
  if (g_nEngineFlags.load() & 1) return false;
  steps_.show_error_dialog(msg1.empty() ? std::string("Unable to find and load dlls") : msg1, msg2);
  return false;
}

}  // namespace lw::launcher
