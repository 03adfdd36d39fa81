/*
 * Shows three modal dialogs and turns the user's choice into the ids the callers expect. Each one
 * builds its widgets, blocks in gtk_dialog_run, destroys the dialog and then drains pending GTK
 * events, so that the window is gone from the screen before the caller goes on. A window closed
 * without a button still yields an answer: MessageBox asks the host for one, and ErrorDialog
 * reports Exit.
 */
#include <gtk/gtk.h>

#include <vector>

#include "platform/gui/backend/gtk_backend.h"
#include "platform/ui.h"
#include "platform/win_messages.h"

namespace plat::gtk {

namespace {

struct Button {
  const char* label;
  i32 id;
};

// The order here is the order on screen and also the index that the default-button flags select.
// Plain OK and unknown types share the default case, so the list is never empty.
std::vector<Button> ButtonsOf(u32 flags) {
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{"_OK", IDOK}, {"_Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{"_Abort", IDABORT}, {"_Retry", IDRETRY}, {"_Ignore", IDIGNORE}};
    case MB_YESNOCANCEL: return {{"_Yes", IDYES}, {"_No", IDNO}, {"_Cancel", IDCANCEL}};
    case MB_YESNO: return {{"_Yes", IDYES}, {"_No", IDNO}};
    case MB_RETRYCANCEL: return {{"_Retry", IDRETRY}, {"_Cancel", IDCANCEL}};
    default: return {{"_OK", IDOK}};
  }
}

GtkMessageType TypeOf(u32 flags) {
  switch (flags & MB_ICONMASK) {
    case MB_ICONERROR: return GTK_MESSAGE_ERROR;
    case MB_ICONQUESTION: return GTK_MESSAGE_QUESTION;
    case MB_ICONWARNING: return GTK_MESSAGE_WARNING;
    case MB_ICONINFORMATION: return GTK_MESSAGE_INFO;
    default: return GTK_MESSAGE_OTHER;
  }
}

}  // namespace

i32 MessageBox(const std::string& title, const std::string& text, u32 flags) {
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, TypeOf(flags), GTK_BUTTONS_NONE,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  std::vector<Button> buttons = ButtonsOf(flags);
  for (const Button& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.label, b.id);
  // The default-button flags step by 0x100, so the shift gives an index: 0x100 becomes 1, which is
  // No in a Yes/No box. An index past the last button sets no default.
  size_t def = (flags & MB_DEFMASK) >> 8;
  if (def < buttons.size()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons[def].id);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // GTK's own responses, such as the one for a closed window, are negative and match no button id.
  for (const Button& b : buttons) {
    if (response == b.id) return b.id;
  }
  return Host().negative_answer(flags);  // the window was closed
}

i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), "Tavelin POS");
  gtk_window_set_default_size(GTK_WINDOW(dialog), 480, 360);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  GtkWidget* first = gtk_label_new(msg1.c_str());
  GtkWidget* second = gtk_label_new(msg2.c_str());
  for (GtkWidget* label : {first, second}) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  }
  gtk_box_pack_start(GTK_BOX(box), first, TRUE, TRUE, 6);
  if (support_visible) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Online Support", kErrorDialogSupport);
  }
  gtk_box_pack_start(GTK_BOX(box), second, TRUE, TRUE, 6);
  // The About command has no window menu to live in here: it is a button set apart from the others.
  GtkWidget* about = gtk_dialog_add_button(GTK_DIALOG(dialog), "_About lumowin...", kErrorDialogAbout);
  // The action area is reached through the button's parent. It is tested first because only a
  // button box can set a child apart as secondary.
  GtkWidget* actions = gtk_widget_get_parent(about);
  if (GTK_IS_BUTTON_BOX(actions)) gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(actions), about, TRUE);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Exit", kErrorDialogExit);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kErrorDialogExit);
  gtk_widget_show_all(dialog);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // Only the two other commands pass through; GTK's negative close responses must not reach the
  // caller.
  if (response == kErrorDialogSupport || response == kErrorDialogAbout) return response;
  return kErrorDialogExit;  // Exit, or the window closed
}

void AboutBox(const std::string& title, const std::string& product, const std::string& notice) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", product.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", notice.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", IDOK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), IDOK);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace plat::gtk
