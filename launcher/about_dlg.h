// The launcher's about box `CAboutDlg`: a title, the product line and the notice, shown modally through
// the user interface, whose backend draws it and closes it with OK. Main thread only.
#pragma once

namespace plat {
class Ui;
}

namespace lw::launcher {

class CAboutDlg {
 public:
  // Shows the box through `ui` and returns when it is closed.
  void DoModal(plat::Ui& ui) const;

  const char* title = "About lumowin";
  const char* product = "LUMO Windows Launcher";
  const char* notice = "Copyright (C) Tavelin. All rights reserved.";
};

}  // namespace lw::launcher
