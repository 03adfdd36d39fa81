/*
 * Passes the box's three texts to the user interface in one call.
 */
#include "launcher/about_dlg.h"

#include "platform/ui.h"

namespace lw::launcher {

void CAboutDlg::DoModal(plat::Ui& ui) const { ui.AboutBox(title, product, notice); }

}  // namespace lw::launcher
