/*
 * Runs the page dialog: a GTK window around a WebKit view, driven by a main loop that lasts until
 * a result is set. Run builds the window, starts the load and hands itself to the client, which
 * then calls back through the PageWindow methods. Timer ticks are posted to the thread's message
 * queue, and the queue's wake descriptor brings them back through OnQueue to the client. Script
 * calls and delayed functions finish later, so they share a flag that tells whether the window
 * object still exists.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/gui/backend/gtk_backend.h"
#include "platform/gui/gtk_page_dialog.h"
#include "platform/ui.h"
#include "platform/win_messages.h"

namespace plat::gtk {

namespace {

constexpr int kDefaultWidth = 1120;
constexpr int kDefaultHeight = 780;
// The page keeps the top-left margin of the original layout; its right and bottom edges follow the
// window.
constexpr int kMarginLeft = 10;
constexpr int kMarginTop = 11;

// Calls the named page function with one string and reports which of the four cases happened. The
// name is looked up as a property of the page's window object, never evaluated as code.
constexpr const char* kCallBody =
    "if (typeof window[fn] !== 'function') return {k: 'missing'};"
    "const r = window[fn](arg);"
    "if (r === null) return {k: 'null'};"
    "if (r === undefined) return {k: 'value', v: ''};"
    "return {k: 'value', v: String(r)};";

// The wizard's window icon: a blue tile with a white bar, drawn here so that no file is needed. The
// launcher has no main window while the page dialog runs, so the dialog carries the icon itself.
GdkPixbuf* WizardIcon() {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
  if (icon == nullptr) return nullptr;
  // Colours are packed as red, green, blue, alpha: 0x1f5fa8ff is red 1f, green 5f, blue a8, fully
  // opaque.
  gdk_pixbuf_fill(icon, 0x1f5fa8ffu);
  // A sub-pixbuf shares its parent's pixels, so filling it paints the icon itself. The bar is
  // centred: (48 - 28) / 2 = 10 across and (48 - 8) / 2 = 20 down.
  GdkPixbuf* bar = gdk_pixbuf_new_subpixbuf(icon, 10, 20, 28, 8);
  if (bar != nullptr) {
    gdk_pixbuf_fill(bar, 0xffffffffu);
    g_object_unref(bar);
  }
  return icon;
}

// One object serves one Run. GTK and WebKit callbacks hold a raw pointer to it, so the destructor
// must detach or destroy their sources; the asynchronous work that may outlast it holds alive_
// instead.
class GtkPageWindow : public PageWindow {
 public:
  explicit GtkPageWindow(PageDialogClient& client) : client_(client), alive_(std::make_shared<bool>(true)) {}

  // The flag is cleared first so that late completions skip their callbacks. Destroying the window
  // emits "destroy", which enters OnDestroyed and quits loop_; the loop is therefore released
  // last.
  ~GtkPageWindow() override {
    *alive_ = false;
    if (timer_) g_source_remove(timer_);
    if (queue_source_) g_source_remove(queue_source_);
    if (cancel_) {
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
    }
    if (window_ && !window_gone_) gtk_widget_destroy(window_);
    if (loop_) g_main_loop_unref(loop_);
  }

  i32 Run() {
    const PageRequest& request = client_.Request();
    loop_ = g_main_loop_new(nullptr, FALSE);
    cancel_ = g_cancellable_new();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), request.title.empty() ? "Tavelin Sorvel" : request.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), kDefaultWidth, kDefaultHeight);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    if (GdkPixbuf* icon = WizardIcon()) {
      // The window keeps its own reference to the icon, so ours is dropped right after.
      gtk_window_set_icon(GTK_WINDOW(window_), icon);  // large and small: GTK scales the one image
      g_object_unref(icon);
    }
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #ffffff; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_widget_set_margin_start(GTK_WIDGET(view_), kMarginLeft);
    gtk_widget_set_margin_top(GTK_WIDGET(view_), kMarginTop);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroyed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
    // The source sits in the default main context, so messages are also dispatched while a nested
    // loop, such as the folder chooser's, is running.
    queue_source_ = g_unix_fd_add(Host().queue_wake_fd(), G_IO_IN, OnQueue, this);

    // Set before the load starts, because OnLoadChanged and Document both read it.
    inline_ = !request.html_parts.empty();
    webkit_web_view_load_uri(view_, inline_ ? "about:blank" : request.url.c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    client_.OnInitDialog(this);
    // Handles messages that are already waiting. These, or OnInitDialog, may end the dialog, and
    // quitting a loop that has not started has no effect, so the result is tested before running
    // it.
    OnQueue(0, G_IO_IN, this);
    if (result_ == 0) g_main_loop_run(loop_);
    client_.OnDestroy();
    // Messages set aside in held_ go back only when this dialog has stopped dispatching; otherwise
    // it could pick them up again.
    Host().repost_held_messages(held_);
    return result_;
  }

  // A new timer replaces the old one, and a period of zero or less becomes 1 ms.
  void StartTimer(i32 period_ms) override {
    if (timer_) g_source_remove(timer_);
    timer_ = g_timeout_add(static_cast<guint>(period_ms > 0 ? period_ms : 1), OnTick, this);
  }

  // Inline content counts as ours only at stage 2, after our HTML has finished loading. A loaded
  // address is judged by its current URI against the trusted origin, so a redirect or a followed
  // link to another origin turns it foreign. While loading or after a failure there is no
  // document.
  PageDocument Document() override {
    if (!loaded_ || failed_) return PageDocument::kNone;
    if (inline_) return inline_stage_ == 2 ? PageDocument::kOurs : PageDocument::kNone;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && UriHasOrigin(uri, client_.Request().trusted_origin) ? PageDocument::kOurs : PageDocument::kForeign;
  }

  void CallFunction(const std::string& name, const std::string& argument,
                    std::function<void(const PageCallResult&)> done) override {
    // The dictionary entries become the script variables fn and arg. Passing them as values means
    // quotes or line breaks in the argument need no escaping.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "fn", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "arg", g_variant_new_string(argument.c_str()));
    // OnCallDone owns and frees this, also when the call fails or is cancelled.
    auto* call = new Pending{alive_, std::move(done)};
    webkit_web_view_call_async_javascript_function(view_, kCallBody, -1, g_variant_builder_end(&args), nullptr,
                                                    nullptr, cancel_, OnCallDone, call);
  }

  void After(i32 ms, std::function<void()> fn) override {
    // The source id is not kept, so the destructor cannot remove this timeout; the alive flag
    // stops it instead. The destroy notifier frees the record when the source goes.
    auto* later = new Later{alive_, std::move(fn)};
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), OnLater, later,
                       [](gpointer p) { delete static_cast<Later*>(p); });
  }

  // Blocks in a nested main loop. The path is written only when a folder was chosen, and a
  // cancelled or closed chooser leaves it untouched and returns false.
  bool PickFolder(std::string* path) override {
    GtkWidget* chooser = gtk_file_chooser_dialog_new("Select Folder", GTK_WINDOW(window_),
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    bool chosen = false;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        *path = name;
        g_free(name);
        chosen = true;
      }
    }
    gtk_widget_destroy(chooser);
    return chosen;
  }

  void ShowNotice(const std::string& text) override {
    g_printerr("lumowin: %s\n", text.c_str());
    // Does not block: the box is shown and destroys itself on its response. It has no parent once
    // the window is gone.
    GtkWidget* box = gtk_message_dialog_new(window_gone_ ? nullptr : GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "lumowin");
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  }

  void EndDialog(i32 result) override {
    // Zero means still open, so the first non-zero result wins. After EndDialog(1), the
    // EndDialog(2) that comes from destroying the window leaves 1 in place.
    if (result_ == 0) result_ = result;
    if (loop_) g_main_loop_quit(loop_);
  }

 private:
  // Holding the flag by shared_ptr keeps it readable after the window object has been destroyed.
  struct Pending {
    std::shared_ptr<bool> alive;
    std::function<void(const PageCallResult&)> done;
  };
  struct Later {
    std::shared_ptr<bool> alive;
    std::function<void()> fn;
  };

  // Decodes the object that kCallBody returns: k names the case and v carries the text. No value
  // at all means the script threw or the call was cancelled, and both are reported as
  // kScriptError.
  static void OnCallDone(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Pending> call(static_cast<Pending*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
    PageCallResult r;
    if (value == nullptr) {
      r.outcome = PageCallOutcome::kScriptError;
    } else {
      JSCValue* kind = jsc_value_object_get_property(value, "k");
      char* k = jsc_value_to_string(kind);
      std::string ks = k ? k : "";
      g_free(k);
      g_object_unref(kind);
      if (ks == "missing") {
        r.outcome = PageCallOutcome::kNoFunction;
      } else if (ks == "null") {
        r.outcome = PageCallOutcome::kUnconvertible;
      } else {
        r.outcome = PageCallOutcome::kValue;
        JSCValue* v = jsc_value_object_get_property(value, "v");
        char* text = jsc_value_to_string(v);
        r.text = text ? text : "";
        g_free(text);
        g_object_unref(v);
      }
      g_object_unref(value);
    }
    if (error) g_error_free(error);
    // The window object may be gone by now, so nothing before this test touches it.
    if (*call->alive) call->done(r);
  }

  static gboolean OnLater(gpointer data) {
    auto* later = static_cast<Later*>(data);
    if (*later->alive) later->fn();
    return G_SOURCE_REMOVE;
  }

  // Posts a message instead of calling the client, so ticks take their turn among the other queued
  // messages.
  static gboolean OnTick(gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    Message m;
    m.hwnd = self->client_.Handle();
    m.message = WM_TIMER;
    m.wParam = 1;
    Host().queue_post(m);
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnQueue(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    // Once a result is set, messages stay in the queue for whoever reads it after the dialog.
    if (self->result_ == 0) Host().dispatch_page_dialog_messages(self->client_, *self, &self->held_);
    return G_SOURCE_CONTINUE;
  }

  // Enter and Escape neither end the dialog nor reach the page.
  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer) {
    switch (event->keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
      case GDK_KEY_Escape:
        return TRUE;
      default:
        return FALSE;
    }
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    // The client may refuse to close, and then the dialog simply goes on.
    if (self->client_.OnCloseRequest()) self->EndDialog(2);
    return TRUE;  // the window goes when the dialog ends, not before
  }

  static void OnDestroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    // Keeps the destructor from destroying the window a second time.
    self->window_gone_ = true;
    self->EndDialog(2);
  }

  // Walks the inline stages at each finished load: 0 is the blank page, 1 our HTML on its way, 2
  // our HTML shown, 3 anything after it. The finish of about:blank writes the parts and moves 0 to
  // 1, the finish of that load moves 1 to 2, and a further load moves 2 to 3 for good.
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->loaded_ = false;
      // Each load starts with a clean slate, so an earlier failure does not hide a later good
      // page.
      self->failed_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->loaded_ = true;
      // The inline parts are written once, into the blank document the dialog opened with.
      if (self->inline_ && self->inline_stage_ == 0 && !self->failed_) {
        self->inline_stage_ = 1;
        std::string html;
        for (const std::string& part : self->client_.Request().html_parts) html += part;
        webkit_web_view_load_html(view, html.c_str(), "about:blank");
      } else if (self->inline_ && self->inline_stage_ == 1) {
        self->inline_stage_ = 2;
      } else if (self->inline_ && self->inline_stage_ == 2) {
        self->inline_stage_ = 3;  // navigated away from our document: it is no longer ours
      }
    }
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    // WebKit reports a load as finished even after it failed, so this flag is what tells the two
    // apart. Returning FALSE leaves WebKit's own error handling in place.
    static_cast<GtkPageWindow*>(data)->failed_ = true;
    return FALSE;
  }

  // Borrowed, not owned: the client has to outlive the window object.
  PageDialogClient& client_;
  std::shared_ptr<bool> alive_;
  GMainLoop* loop_ = nullptr;
  GCancellable* cancel_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  guint timer_ = 0;
  guint queue_source_ = 0;
  std::vector<Message> held_;
  bool inline_ = false;
  int inline_stage_ = 0;
  bool loaded_ = false;
  bool failed_ = false;
  bool window_gone_ = false;
  i32 result_ = 0;
};

}  // namespace

i32 RunPageDialog(PageDialogClient& client) {
  // The window lives on the stack, so its sources and widgets are released before the caller
  // receives the result.
  GtkPageWindow window(client);
  return window.Run();
}

}  // namespace plat::gtk
