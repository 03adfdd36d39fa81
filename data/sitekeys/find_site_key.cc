#include "data/sitekeys/find_site_key.h"

#include <climits>
#include <cstdlib>

#include "data/folders/folder_search.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/environment/query_exchange_environment.h"

namespace lw::data {

namespace {

constexpr size_t kFileBudget = 500000;

// The folder with '/' separators and one at its end, when it is absolute and already canonical.
bool CanonicalFolder(const std::string& given, std::string* out) {
  std::string f = given;
  for (char& c : f) {
    if (c == '\\') c = '/';
  }
  if (f.empty() || f[0] != '/') return false;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // The rule that creating and converting keys follow: a folder, its separator included, that holds
  // the longest key file name.
  if (f.size() + 1 > static_cast<size_t>(QornLibKey::kMaxFolderLength)) {
    exchange::ReportFlowPoint(kFlowKeyPathTooLong);
    return false;
  }
  char resolved[PATH_MAX];
  if (!::realpath(f.c_str(), resolved) || f != resolved) return false;
  *out = f == "/" ? f : f + "/";
  return true;
}

// Loads the active keys of the folder in turn; the first valid one, or null. budget: files left to visit.
std::unique_ptr<QornLibKey> ActivePass(const std::string& folder, size_t* budget) {
  const std::vector<std::string> names = FindMatchingFiles(folder + "*.ActiveKey", *budget);
  for (const std::string& name : names) {
    --*budget;
    auto key = std::make_unique<QornLibKey>();
    if (key->Load((folder + name).c_str())) return key;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<QornLibKey> FindSiteKey(exchange::QueryExchangeEnvironment* environment) {
  if (!environment || !environment->billboard() || environment->env_number() == 0) return nullptr;
  environment->Load();
  const std::optional<std::string>& folder = environment->data_folder();
  if (!folder || folder->empty()) return nullptr;
  return FindSiteKeyInFolder(*folder);
}

std::unique_ptr<QornLibKey> FindSiteKeyInFolder(const std::string& given) {
  std::string folder;
  if (!CanonicalFolder(given, &folder)) return nullptr;
  size_t budget = kFileBudget;
  if (auto key = ActivePass(folder, &budget)) return key;
  // Masters: the first that becomes an active key ends the pass (the master is consumed).
  for (const std::string& name : FindMatchingFiles(folder + "*.MasterKey", budget)) {
    QornLibKey master;
    if (master.CreateActiveCopy(folder.c_str(), name.c_str())) break;
  }
  budget = kFileBudget;
  return ActivePass(folder, &budget);
}

}  // namespace lw::data
