/*
 * Runs the dump functions over a mall image held in a plain vector and checks the text they write.
 * The fixture lays the image out, tests append records or patch words in it, and a memory stream
 * captures the output as a string. One test also holds a ring's lock from a second thread to check
 * that the dump still finishes.
 */
#include "exchange/crash/mall_dump.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/mall/mall.h"
#include "exchange/mall/mall_layout.h"
#include "exchange/ring/ring_layout.h"
#include "exchange/ring/ring_records.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

using records::QornLibClient;

// A mall image of our own, laid out as a new mall is, with known records in its rings.
class MallDumpTest : public ::testing::Test {
 protected:
  MallDumpTest() : image_(mall::SectionBytes(static_cast<size_t>(::sysconf(_SC_PAGESIZE)))) {
    Mall::LayOut(image_.data(), image_.size());
  }
  // Finds a ring the way the dump does: the header word gives the offset, and the ring is opened
  // there. The memory belongs to image_, so changes made through the ring show up in the next
  // dump.
  Ring RingAtWord(u32 word) {
    u32 at = 0;
    std::memcpy(&at, image_.data() + word, 4);
    return Mall::RingInImage(image_.data(), image_.size(), at);
  }
  // Appends a record with a single text field. textField matters for masking, because whether a
  // text is secret depends on the record's tag and field. A failed assertion ends only this
  // helper, not the calling test.
  void Post(u32 word, const char* tag, const char* text, u32 textField = 1) {
    QornLibClient r;
    r.StartRecord(tag);
    r.AddCString(textField, text);
    Ring ring = RingAtWord(word);
    u32 pos = 0;
    ASSERT_EQ(AppendRecord(ring, r, 0, &pos), 1);
  }
  template <class F>
  std::string Capture(F write) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    write(f);
    // The stream sets text and size reliably only on a flush or close, so it is closed before they
    // are read. The buffer then belongs to the caller and is released with free.
    std::fclose(f);
    std::string out(text, size);
    free(text);
    return out;
  }

  std::vector<u8> image_;
};

TEST_F(MallDumpTest, HeaderAndDirectoryLines) {
  u32 dir = 0x00030004;
  // Little-endian bytes for 16, the value expected on both offset lines below.
  std::memcpy(image_.data() + mall::kDirectoryOffset, "\x10\x00\x00\x00", 4);
  std::memcpy(image_.data() + mall::kDirectoryWords + 4 * 5, &dir, 4);
  const std::string header = Capture([&](FILE* f) { WriteMallHeader(f, image_.data(), image_.size()); });
  EXPECT_NE(header.find("**********************************\nMall "), std::string::npos);
  // The words as they stand: a laid-out mall has its version words still zero.
  EXPECT_NE(header.find("\nVersion=0 [00000000,00000000] Size=" + std::to_string(image_.size()) + " ["),
            std::string::npos)
      << header;
  // The test writes none of these values; they are the defaults that LayOut puts into a new image.
  EXPECT_NE(header.find("\nRunParams.OperatingMode=100 RunParams.h2=1000000 RunParams.h1=2000000 "
                        "RunParams.MsSleepLim=2000 RunParams.MsSleepTime=50\nRunParams.CpuFeatures=00000000\n"),
            std::string::npos)
      << header;
  const std::string rings = Capture([&](FILE* f) { WriteMallRings(f, image_.data(), image_.size()); });
  // An exact match, so it also shows that no other directory word of a new image is printed.
  EXPECT_EQ(rings, "\n\n**********************************\nMall Rings\nDirectory Offset: 16\n5. 3,4\n"
                   "Directory Offset End: 16\n");
}

TEST_F(MallDumpTest, RequestRingOnlyForSelectorOneAndQerdOnlyOnRequest) {
  Post(mall::kRequestRingOffset, "QERQ", "a request");
  Post(mall::kRequestRingOffset, "QERD", "a done request");
  // Flags 4 would show everything, yet selector 0 yields not even the heading.
  EXPECT_EQ(Capture([&](FILE* f) { WriteRequestRing(f, image_.data(), image_.size(), 0, 4); }), "");
  const std::string plain = Capture([&](FILE* f) { WriteRequestRing(f, image_.data(), image_.size(), 1, 0); });
  // Ticker is 2 after the two posts, although only one of them is shown: the figures describe the
  // ring, not the filtered output.
  EXPECT_NE(plain.find("Request Ring Dump\nSize=16777216 Ticker=2 ReplyCounter=0 WrapCount=0\n"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find("a request"), std::string::npos);
  EXPECT_EQ(plain.find("a done request"), std::string::npos);
  // First and last match at the same place means exactly one entry was printed.
  EXPECT_EQ(plain.find("*** Entry"), plain.rfind("*** Entry"));
  const std::string all = Capture([&](FILE* f) { WriteRequestRing(f, image_.data(), image_.size(), 1, 4); });
  EXPECT_NE(all.find("a done request"), std::string::npos);
}

TEST_F(MallDumpTest, MemberRingRecordsAreRenderedWithSecretsMasked) {
  // The secret goes into field 3 of this record; the second record's ordinary text must come
  // through unchanged.
  Post(mall::kMemberRingOffset, "LGIN", "hunter2-secret", 3);
  Post(mall::kMemberRingOffset, "MEMB", "member text");
  const std::string text = Capture([&](FILE* f) { WriteMemberRing(f, image_.data(), image_.size()); });
  // Searching backwards from position 0 can match only there, so this checks that the output
  // starts with the heading.
  EXPECT_EQ(text.rfind("\n\n**********************************\nMember Ring Dump\n", 0), 0u);
  EXPECT_NE(text.find("member text"), std::string::npos);
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  EXPECT_NE(text.find("**************"), std::string::npos);
  size_t entries = 0;
  for (size_t at = text.find("*** Entry \n"); at != std::string::npos; at = text.find("*** Entry \n", at + 1)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// Another thread keeps the member ring's lock (as one stopped inside an append would): the dump ends
// within its bound, says it read without the lock, and still shows the records.
TEST_F(MallDumpTest, RingLockKeptByAnotherThreadDoesNotStopTheDump) {
  Post(mall::kMemberRingOffset, "MEMB", "member text");
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    Ring::ScopedLock lock(RingAtWord(mall::kMemberRingOffset));
    holding.set_value();
    released.wait();
  });
  // Without this wait the dump could start first and take the lock itself, and the timeout path
  // would not be tested.
  holding.get_future().wait();
  std::packaged_task<std::string()> dump(
      [&] { return Capture([&](FILE* f) { WriteMemberRing(f, image_.data(), image_.size()); }); });
  std::future<std::string> text = dump.get_future();
  // The dump gets its own thread so that one stuck on the lock shows up as a timeout here instead
  // of hanging the test. 30 seconds leaves ample room over the 500 ms bound.
  std::thread writer(std::move(dump));
  const bool done = text.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before either join: the holder ends only after this, and a dump stuck on the lock
  // could not end without it. The assertion comes after the joins because destroying a joinable
  // std::thread terminates the process.
  release.set_value();
  writer.join();
  holder.join();
  ASSERT_TRUE(done) << "the dump waited for the lock";
  const std::string out = text.get();
  EXPECT_NE(out.find("\n** Ring lock not had within 500 ms: read without it, no entry information\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("member text"), std::string::npos);
  // With the lock free again, the information record is back.
  const std::string free = Capture([&](FILE* f) { WriteMemberRing(f, image_.data(), image_.size()); });
  // A new dump starts with fresh lock state, so the earlier timeout does not carry over.
  EXPECT_EQ(free.find("Ring lock not had"), std::string::npos);
  EXPECT_NE(free.find("<DATS"), std::string::npos) << free;
}

}  // namespace
}  // namespace lw::exchange
