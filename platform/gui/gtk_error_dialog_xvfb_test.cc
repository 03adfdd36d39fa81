// Runs of the real GTK start-up error dialog on a private X server: the texts and the buttons are
// checked in the widget tree, a screenshot is kept under the build folder (artifacts/), and the dialog
// is answered with Exit, then with About, whose box is shown and closed with OK. Skips when Xvfb cannot
// be started.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gui/gtk_message_box.h"
#include "platform/ui.h"
#include "platform/testing/xvfb_server.h"
#include "platform/win_messages.h"

// GTK keeps process-wide caches that it never frees; they are not leaks of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

struct Seen {
  std::vector<std::string> labels;
  std::vector<std::string> visibleButtons;
  std::string screenshot;
  std::string title;
  i32 answer = plat::kErrorDialogExit;  // the response given once the dialog is seen
  bool answered = false;
};

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void Collect(GtkWidget* w, Seen* seen) {
  if (GTK_IS_LABEL(w) && gtk_widget_get_visible(w)) seen->labels.push_back(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_BUTTON(w) && gtk_widget_get_visible(w) && gtk_button_get_label(GTK_BUTTON(w)))
    seen->visibleButtons.push_back(gtk_button_get_label(GTK_BUTTON(w)));
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c; c = c->next) Collect(GTK_WIDGET(c->data), seen);
    g_list_free(children);
  }
}

// Runs once the dialog is up: records what it shows, saves the screen and gives the chosen answer.
gboolean Inspect(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* t = tops; t; t = t->next)
    if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) dialog = GTK_WIDGET(t->data);
  g_list_free(tops);
  if (!dialog) return G_SOURCE_CONTINUE;
  Collect(dialog, seen);
  seen->title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
  while (gtk_events_pending()) gtk_main_iteration();
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot && !seen->screenshot.empty()) gdk_pixbuf_save(shot, seen->screenshot.c_str(), "png", nullptr, NULL);
  if (shot) g_object_unref(shot);
  gtk_dialog_response(GTK_DIALOG(dialog), seen->answer);
  seen->answered = true;
  return G_SOURCE_REMOVE;
}


TEST(GtkErrorDialogTest, ShowsMessagesAndButtonsAnswersExitOrAboutAndShowsTheAboutBox) {
  plat::testing::XvfbServer x("800x600x24");
  if (x.display().empty()) GTEST_SKIP() << "Xvfb could not be started here";
  setenv("DISPLAY", x.display().c_str(), 1);
  gtk_disable_setlocale();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  Seen seen;
  if (const char* build = getenv("LW_BUILD_DIR")) {
    std::filesystem::create_directories(std::string(build) + "/artifacts");
    seen.screenshot = std::string(build) + "/artifacts/error_dialog.png";
  }
  g_timeout_add(300, Inspect, &seen);
  i32 answer = plat::GtkErrorDialog("Lumo Init did not create screens", "Error code is 7", true);
  EXPECT_TRUE(seen.answered);
  EXPECT_EQ(answer, plat::kErrorDialogExit);
  EXPECT_NE(std::find(seen.labels.begin(), seen.labels.end(), "Lumo Init did not create screens"), seen.labels.end());
  EXPECT_NE(std::find(seen.labels.begin(), seen.labels.end(), "Error code is 7"), seen.labels.end());
  EXPECT_NE(std::find(seen.visibleButtons.begin(), seen.visibleButtons.end(), "Online Support"),
            seen.visibleButtons.end());
  EXPECT_NE(std::find(seen.visibleButtons.begin(), seen.visibleButtons.end(), "Exit"), seen.visibleButtons.end());
  EXPECT_TRUE(Has(seen.visibleButtons, "_About lumowin..."));
  EXPECT_EQ(seen.title, "Tavelin POS");
  if (!seen.screenshot.empty()) {
    EXPECT_TRUE(std::filesystem::exists(seen.screenshot));
  }

  // The About command answers with its command number; the about box closes with OK.
  Seen about;
  about.answer = plat::kErrorDialogAbout;
  g_timeout_add(300, Inspect, &about);
  EXPECT_EQ(plat::GtkErrorDialog("m1", "m2", false), plat::kErrorDialogAbout);
  EXPECT_TRUE(about.answered);
  EXPECT_FALSE(Has(about.visibleButtons, "Online Support"));

  Seen box;
  box.answer = plat::IDOK;
  g_timeout_add(300, Inspect, &box);
  plat::GtkAboutBox("About lumowin", "LUMO Windows Launcher", "the notice");
  EXPECT_TRUE(box.answered);
  EXPECT_EQ(box.title, "About lumowin");
  EXPECT_TRUE(Has(box.labels, "LUMO Windows Launcher"));
  EXPECT_TRUE(Has(box.labels, "the notice"));
  EXPECT_TRUE(Has(box.visibleButtons, "_OK"));
}

}  // namespace
