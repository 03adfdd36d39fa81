// The message loop of an engine that handed back a window: the GTK main loop with the thread's message
// queue as one of its sources and window-system input offered to the application first.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "platform/app_runner.h"
#include "platform/gui/backend/gtk_backend.h"
#include "platform/win_messages.h"

namespace plat::gtk {

namespace {

struct LoopState {
  App* app = nullptr;
  GMainLoop* loop = nullptr;
  i32 quit_code = 0;
  bool quit = false;
};

// Windows virtual-key numbers for the keys engines look at: engines written for Windows test them.
u32 VirtualKeyOf(guint keyval) {
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 'A' + (keyval - GDK_KEY_a);
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 'A' + (keyval - GDK_KEY_A);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return '0' + (keyval - GDK_KEY_0);
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return 0x60 + (keyval - GDK_KEY_KP_0);
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return 0x70 + (keyval - GDK_KEY_F1);
  switch (keyval) {
    case GDK_KEY_BackSpace: return 0x08;
    case GDK_KEY_Tab: return 0x09;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return 0x0D;
    case GDK_KEY_Escape: return 0x1B;
    case GDK_KEY_space: return 0x20;
    case GDK_KEY_Page_Up: return 0x21;
    case GDK_KEY_Page_Down: return 0x22;
    case GDK_KEY_End: return 0x23;
    case GDK_KEY_Home: return 0x24;
    case GDK_KEY_Left: return 0x25;
    case GDK_KEY_Up: return 0x26;
    case GDK_KEY_Right: return 0x27;
    case GDK_KEY_Down: return 0x28;
    case GDK_KEY_Insert: return 0x2D;
    case GDK_KEY_Delete: return 0x2E;
    default: return 0;
  }
}

// Offers window-system input to the application first (the engine's pre-translate hook); what it does
// not consume goes on to GTK.
void OnGdkEvent(GdkEvent* event, gpointer data) {
  auto* state = static_cast<LoopState*>(data);
  Message m;
  bool consumed = false;
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      u32 vk = VirtualKeyOf(event->key.keyval);
      if (vk == 0) break;
      m.message = event->type == GDK_KEY_PRESS ? WM_KEYDOWN : WM_KEYUP;
      m.wParam = vk;
      m.time = event->key.time;
      consumed = Host().pre_translate(*state->app, &m);
      guint32 ch = gdk_keyval_to_unicode(event->key.keyval);
      if (!consumed && event->type == GDK_KEY_PRESS && ch >= 0x20 && ch < 0x100) {
        Message c = m;
        c.message = WM_CHAR;
        c.wParam = ch;
        consumed = Host().pre_translate(*state->app, &c);
      }
      break;
    }
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      if (event->button.button != 1) break;
      m.message = event->type == GDK_BUTTON_PRESS ? WM_LBUTTONDOWN : WM_LBUTTONUP;
      m.time = event->button.time;
      m.pt_x = static_cast<i32>(event->button.x_root);
      m.pt_y = static_cast<i32>(event->button.y_root);
      consumed = Host().pre_translate(*state->app, &m);
      break;
    default:
      break;
  }
  if (!consumed) gtk_main_do_event(event);
}

gboolean OnQueueReady(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<LoopState*>(data);
  Message m;
  while (Host().queue_peek(&m)) {
    if (m.message == WM_QUIT) {
      state->quit_code = static_cast<i32>(static_cast<u32>(m.wParam));
      state->quit = true;
      g_main_loop_quit(state->loop);
      return G_SOURCE_CONTINUE;  // removed by RunMessageLoop
    }
    // Posted thread messages have no window to go to: offering them is their dispatch.
    Host().pre_translate(*state->app, &m);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

i32 RunMessageLoop(App& app) {
  LoopState state;
  state.app = &app;
  state.loop = g_main_loop_new(nullptr, FALSE);
  guint source = g_unix_fd_add(Host().queue_wake_fd(), G_IO_IN, OnQueueReady, &state);
  gdk_event_handler_set(OnGdkEvent, &state, nullptr);
  OnQueueReady(0, G_IO_IN, &state);
  if (!state.quit) g_main_loop_run(state.loop);
  gdk_event_handler_set([](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
  g_source_remove(source);
  g_main_loop_unref(state.loop);
  return state.quit_code;
}

}  // namespace plat::gtk
