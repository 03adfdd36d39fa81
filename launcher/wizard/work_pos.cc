#include "launcher/wizard/work_pos.h"

namespace lw::launcher {

FoundList::~FoundList() {
  for (WorkPos* p : m_arrFound) delete p;
  for (WorkPos* p : m_arrReplaced) delete p;
}

size_t FoundList::AddFoundPos(WorkPos* entry) {
  std::lock_guard<std::mutex> lock(m_semFound);
  for (size_t i = 0; i < m_arrFound.size(); ++i) {
    WorkPos* e = m_arrFound[i];
    if (e->m_strHost == entry->m_strHost && e->m_nKind.load() == entry->m_nKind.load() &&
        e->m_nPort == entry->m_nPort && e->m_strName == entry->m_strName && e->m_strKeyPath == entry->m_strKeyPath &&
        // Folders and kits on different drives are different places even when nothing else tells
        // them apart (an unnamed folder or kit has no host, name or key path).
        e->m_strFolder == entry->m_strFolder && e->m_szDrive == entry->m_szDrive) {
      // The old entry is not freed: a worker may still hold it.
      m_arrReplaced.push_back(e);
      m_arrFound[i] = entry;
      return i;
    }
  }
  m_arrFound.push_back(entry);
  return m_arrFound.size() - 1;
}

FoundList& TheFoundList() {
  static FoundList* list = new FoundList;
  return *list;
}

DnsScanState& TheDnsScanState() {
  static DnsScanState* state = new DnsScanState;
  return *state;
}

}  // namespace lw::launcher
