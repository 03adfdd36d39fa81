/*
 * Hands out tagged handles for page dialogs and sorts the calling thread's queue by them: the open
 * dialog's messages reach its client, the application's are held and reposted afterwards.
 */
#include "platform/page_dialog.h"

#include <atomic>

#include "platform/win_messages.h"

namespace plat {

uintptr_t NewPageDialogHandle() {
  // The first handle is 0x7A6E0001; the mask keeps the count out of the tag bits.
  static std::atomic<u32> next{1};
  return kPageDialogHandleTag | (next.fetch_add(1) & 0xFFFFu);
}

void DispatchPageDialogMessages(PageDialogClient& client, PageWindow& window, std::vector<Message>* held) {
  MessageQueue& queue = ThisThreadQueue();
  Message m;
  while (queue.Peek(&m)) {
    if (m.hwnd == client.Handle()) {
      if (m.message == WM_CLOSE) {
        if (client.OnCloseRequest()) window.EndDialog(2);
      } else {
        client.OnMessage(m);
      }
    } else if (!IsPageDialogHandle(m.hwnd)) {
      held->push_back(m);
    }
  }
}

void RepostHeldMessages(const std::vector<Message>& held) {
  for (const Message& m : held) ThisThreadQueue().Post(m);
}

void DropPageDialogMessages(uintptr_t handle) {
  MessageQueue& queue = ThisThreadQueue();
  std::vector<Message> keep;
  Message m;
  while (queue.Peek(&m)) {
    if (m.hwnd != handle) keep.push_back(m);
  }
  // Reposted only once the queue is empty: posting inside the loop would keep feeding Peek.
  RepostHeldMessages(keep);
}

}  // namespace plat
