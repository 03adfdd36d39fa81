/*
 * Feeds hand-made messages to the recorder and reads back the records it built. The fixture fills
 * an in-memory set of controls and hands it to the recorder; a test registers tags, records
 * messages, then decodes the embedded records into field rows to compare. Records pile up within a
 * test because nothing clears the recorder, so expected counts are running totals and the newest
 * record is the last.
 */
#include "exchange/diagnostics/message_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/testing/exchange_test_util.h"
#include "platform/win_messages.h"

namespace lw::exchange {
namespace {

using testing_util::FieldRow;
using testing_util::Fields;

// Each handle has bits above the low 32, so one narrowed on its way to the tag lookup would no
// longer match.
constexpr uintptr_t kDialog = 0x7000000000001000u;  // handles are pointer-wide
constexpr uintptr_t kEdit = 0x7000000000002000u;
constexpr uintptr_t kCheck = 0x7000000000003000u;
constexpr uintptr_t kPassword = 0x7000000000004000u;
constexpr uintptr_t kOther = 0x7000000000005000u;

class Recorder : public ::testing::Test {
 protected:
  Recorder() : recorder_(&controls_) {
    controls_.Put(kDialog, {0, 0, "Dialog", 0, false});
    controls_.Put(kEdit, {kDialog, 10, "ab", 0, false});
    controls_.Put(kCheck, {kDialog, 11, "Remember", 1, false});
    controls_.Put(kPassword, {kDialog, 12, "secret", 0, true});
    controls_.Put(kOther, {kDialog, 13, "other", 0, false});
  }

  // The FLOM records so far, each as its fields.
  std::vector<std::vector<FieldRow>> Messages() {
    std::vector<std::vector<FieldRow>> out;
    records::QornLibClient& r = recorder_.record();
    EXPECT_EQ(testing_util::Tag(r), "FLOD");
    for (const auto& e : testing_util::Embedded(r.GetTxBuffer(), r.GetTxLength())) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data()), 4), "FLOM");
      out.push_back(Fields(e.data(), static_cast<i32>(e.size())));
    }
    return out;
  }

  static plat::Message Msg(uintptr_t hwnd, u32 message, uintptr_t w = 0, intptr_t l = 0, u32 time = 500) {
    plat::Message m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = w;
    m.lParam = l;
    m.time = time;
    return m;
  }

  // Declared before recorder_, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse.
  InMemoryDialogControls controls_;
  MessageRecorder recorder_;
};

// With no dialog set AddControl returns early, so kEdit has no tag and its character message is
// dropped.
TEST_F(Recorder, ControlsBeforeTheDialogAreNotRegistered) {
  recorder_.AddControl(10, 5);
  const plat::Message m = Msg(kEdit, plat::WM_CHAR, 'a');
  recorder_.Record(&m);
  EXPECT_TRUE(Messages().empty());
}

// Runs one table through a single recorder. In the first row 'a' becomes 97 in field 111 and
// 0x1E0001 becomes 1966081 in 112. The password rows expect neither 111 nor 120, though wParam is
// not 0 and the control has text.
TEST_F(Recorder, MessageTable) {
  recorder_.SetDialog(kDialog, 1);
  recorder_.AddControl(10, 2);
  recorder_.AddControl(11, 3);
  recorder_.AddControl(12, 4);
  recorder_.AddControl(13, 0);  // tag 0: registered but never recorded
  recorder_.AddControl(99, 9);  // no such control
  struct Row {
    plat::Message msg;
    std::vector<FieldRow> fields;  // empty: nothing recorded
  } rows[] = {
      {Msg(kEdit, plat::WM_CHAR, 'a', 0x1E0001),
       {{100, "", "2", 'E'}, {110, "", "258", 'E'}, {111, "", "97", 'E'}, {112, "", "1966081", 'E'},
        {113, "", "500", 'E'}, {120, "", "ab", 's'}}},
      {Msg(kCheck, plat::WM_LBUTTONUP), {{100, "", "3", 'E'}, {110, "", "514", 'E'}, {113, "", "500", 'E'}, {121, "", "1", 'E'}}},
      {Msg(kEdit, plat::WM_RBUTTONUP), {{100, "", "2", 'E'}, {110, "", "517", 'E'}, {113, "", "500", 'E'}}},
      {Msg(kPassword, plat::WM_CHAR, 's'), {{100, "", "4", 'E'}, {110, "", "258", 'E'}, {113, "", "500", 'E'}}},
      {Msg(kPassword, plat::WM_KEYDOWN, 0x53, 1), {{100, "", "4", 'E'}, {110, "", "256", 'E'}, {112, "", "1", 'E'}, {113, "", "500", 'E'}}},
      {Msg(kDialog, 7), {{100, "", "1", 'E'}, {110, "", "7", 'E'}, {113, "", "500", 'E'}}},
      {Msg(kDialog, 537, 0x8000, 0, 9), {{100, "", "1", 'E'}, {110, "", "537", 'E'}, {111, "", "32768", 'E'}, {113, "", "9", 'E'}}},
      {Msg(kEdit, plat::WM_MOUSEMOVE), {}},
      {Msg(kEdit, plat::WM_TIMER), {}},
      {Msg(kOther, plat::WM_CHAR, 'o'), {}},
      {Msg(0x1234, plat::WM_CHAR, 'x'), {}},
  };
  size_t expected = 0;
  for (const Row& row : rows) {
    recorder_.Record(&row.msg);
    const auto messages = Messages();
    // A dropped message must leave the count as it was; a recorded one must raise it by exactly
    // one.
    if (row.fields.empty()) {
      EXPECT_EQ(messages.size(), expected) << row.msg.message;
      continue;
    }
    ++expected;
    ASSERT_EQ(messages.size(), expected) << row.msg.message;
    EXPECT_EQ(messages.back(), row.fields) << row.msg.message;
  }
  recorder_.Record(nullptr);
  EXPECT_EQ(Messages().size(), expected);
}

// The same key-up is recorded twice and only the control's text changes in between, so the text
// has to be read at the time of Record. The 150 characters meet a 100-byte buffer, which holds 99
// and the NUL.
TEST_F(Recorder, TextIsReadOnlyWhenThereIsSomeAndCutTo99Characters) {
  recorder_.SetDialog(kDialog, 1);
  recorder_.AddControl(10, 2);
  controls_.Find(kEdit)->text = "";
  plat::Message m = Msg(kEdit, plat::WM_KEYUP, 0x41);
  recorder_.Record(&m);
  controls_.Find(kEdit)->text = std::string(150, 't');
  recorder_.Record(&m);
  controls_.Find(kCheck)->check = 0;
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  // Text is added after the time, so the time being the last field shows that 120 is absent.
  EXPECT_EQ(messages[0].back().id, 113u);  // no 120 for an empty text
  EXPECT_EQ(messages[1].back().text, std::string(99, 't'));
  // A later registration replaces the tag; an unchecked box gives no 121.
  recorder_.AddControl(11, 8);
  recorder_.AddControl(11, 6);
  m = Msg(kCheck, plat::WM_LBUTTONUP);
  recorder_.Record(&m);
  EXPECT_EQ(Messages().back(), (std::vector<FieldRow>{{100, "", "6", 'E'}, {110, "", "514", 'E'}, {113, "", "500", 'E'}}));
}

}  // namespace
}  // namespace lw::exchange
