/*
 * Tests the sysfs listings together with the readers that take their text apart, so most
 * expectations are on record fields and not on the text. The fixture builds a small sysfs tree in
 * a temporary folder and points the process-wide facts root at it, then puts the root back when
 * each test ends. Tests without the fixture cover the serial page decoder on raw bytes and a root
 * with nothing below it.
 */
#include "exchange/machine/system_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "exchange/machine/tool_text.h"
#include "exchange/testing/exchange_test_util.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

namespace fs = std::filesystem;
using testing_util::FieldRow;
using testing_util::Fields;

// The stream is binary so that the VPD page's bytes reach the file unchanged, and it is closed at
// the end of the statement, before anything reads the file.
void WriteMakingFolders(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A sysfs tree: disks sda (serial and model files), vda (serial in the VPD page), sdb (no values),
// loop0 (a loop device with values), sdc (values but no device link); adapters eth0 (physical),
// veth0 and lo (no device link); product facts with an unreadable serial.
class FixtureTree : public ::testing::Test {
 protected:
  FixtureTree() {
    const std::string r = root_.path();
    // Returns the device folder, so values written there are seen through the `device` link, as in
    // sysfs.
    auto disk = [&](const std::string& name, bool link) {
      const std::string dev = r + "/sys/devices/" + name;
      fs::create_directories(dev);
      fs::create_directories(r + "/sys/block/" + name);
      // The target is relative to the folder that holds the link: from sys/block/sda, two levels
      // up is sys, which leads to sys/devices/sda.
      if (link) fs::create_directory_symlink("../../devices/" + name, r + "/sys/block/" + name + "/device");
      return dev;
    };
    std::string d = disk("sda", true);
    WriteMakingFolders(d + "/serial", "  S123  \n");
    WriteMakingFolders(d + "/model", "DISK MODEL ONE   \n");
    d = disk("vda", true);
    // The explicit size 10 is needed because the bytes start with a NUL: 4 of header and the 6
    // that the length field states. The trailing space is part of the serial field and must be
    // trimmed away.
    WriteMakingFolders(d + "/vpd_pg80", std::string("\x00\x80\x00\x06V9876 ", 10));
    WriteMakingFolders(d + "/model", "Disk Model Two\n");
    disk("sdb", true);
    d = disk("loop0", true);
    WriteMakingFolders(d + "/serial", "LOOPSERIAL\n");
    WriteMakingFolders(d + "/model", "Loop\n");
    disk("sdc", false);
    // The serial sits directly under the block entry, the second place looked at, so only the
    // missing `device` link keeps this disk out.
    WriteMakingFolders(r + "/sys/block/sdc/serial", "NOLINK\n");

    auto adapter = [&](const std::string& name, const std::string& address, bool link) {
      const std::string dir = r + "/sys/class/net/" + name;
      WriteMakingFolders(dir + "/address", address + "\n");
      if (link) {
        fs::create_directories(r + "/sys/devices/pci/" + name);
        fs::create_directory_symlink(r + "/sys/devices/pci/" + name, dir + "/device");
      }
    };
    adapter("eth0", "52:54:00:ab:cd:ef", true);
    adapter("veth0", "aa:bb:cc:dd:ee:ff", false);
    adapter("lo", "00:00:00:00:00:00", false);

    const std::string dmi = r + "/sys/class/dmi/id";
    fs::create_directories(dmi + "/product_serial");  // a folder: unreadable whoever we are
    WriteMakingFolders(dmi + "/product_name", "Fixture Box\n");
    WriteMakingFolders(dmi + "/product_uuid", "0a1b2c3d-0000-1111-2222-333344445555\n");
    WriteMakingFolders(dmi + "/sys_vendor", "Fixture Vendor\n");
    SetMachineFactsRoot(r);
  }
  // The root outlives the test object, so it is reset here, before root_ itself is destroyed.
  ~FixtureTree() override { SetMachineFactsRoot("/"); }

  testing_util::TempFolder root_;
};

TEST_F(FixtureTree, DisksGiveOneRowEachWithValues) {
  records::QornLibClient r;
  // Only sda and vda give rows. The text has a block for sdb too, since it has a device link, but
  // with no values it adds no row; loop0 and sdc are left out of the text.
  ASSERT_EQ(PlatformGetAllDiskDetail(&r), 2);
  EXPECT_EQ(testing_util::Tag(r), "ARAY");
  const auto rows = testing_util::Embedded(r.GetTxBuffer(), r.GetTxLength());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Fields(rows[0].data(), static_cast<i32>(rows[0].size())),
            (std::vector<FieldRow>{{124, "", "DISK MODEL ONE", 's'}, {123, "", "S123", 's'}}));
  EXPECT_EQ(Fields(rows[1].data(), static_cast<i32>(rows[1].size())),
            (std::vector<FieldRow>{{124, "", "Disk Model Two", 's'}, {123, "", "V9876", 's'}}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows[0].data()), 4), "DISK");
  EXPECT_EQ(DiskDriveListText().find("loop0"), std::string::npos);
  EXPECT_EQ(DiskDriveListText().find("NOLINK"), std::string::npos);
}

TEST_F(FixtureTree, OnlyPhysicalAdaptersGiveAnAddress) {
  records::QornLibClient r;
  ASSERT_EQ(PlatformGetAllMac(&r), 1);
  // The listing shows the address with dashes and capitals; the record holds it with the dashes
  // removed.
  EXPECT_EQ(Fields(r), (std::vector<FieldRow>{{110, "", "525400ABCDEF", 's'}}));
}

TEST_F(FixtureTree, ProductFactsLeaveOutWhatCannotBeRead) {
  records::QornLibClient r;
  // Three of the five keys in the list reach the record: product_serial is a folder, which the
  // reader refuses, and product_version is not in the tree.
  ASSERT_EQ(PlatformGetCspDetail(&r), 3);
  EXPECT_EQ(Fields(r), (std::vector<FieldRow>{{125, "", "Fixture Box", 's'},
                                              {126, "", "0a1b2c3d-0000-1111-2222-333344445555", 's'},
                                              {127, "", "Fixture Vendor", 's'}}));
}

TEST_F(FixtureTree, InventoryOfTheFixture) {
  records::QornLibClient r;
  // The adapter address is passed as ready text and comes out unchanged, dashes included, unlike
  // the field made by PlatformGetAllMac.
  InventoryFromTexts("52-54-00-AB-CD-EF", DiskDriveListText(), ProductListText(), &r);
  EXPECT_EQ(testing_util::Tag(r), "TUSH");
  EXPECT_EQ(Fields(r), (std::vector<FieldRow>{{120, "", "52-54-00-AB-CD-EF", 's'},
                                              {124, "", "DISK MODEL ONE", 's'},
                                              {123, "", "S123", 's'},
                                              {124, "", "Disk Model Two", 's'},
                                              {123, "", "V9876", 's'},
                                              {125, "", "Fixture Box", 's'},
                                              {126, "", "0a1b2c3d-0000-1111-2222-333344445555", 's'},
                                              {127, "", "Fixture Vendor", 's'}}));
}

// Compares two results with each other and not with the fixture's values, so it also holds if the
// process inventory was already built before this test.
TEST_F(FixtureTree, TheProcessInventoryIsBuiltOnce) {
  records::QornLibClient a;
  MakeMachineInventoryRecord(&a);
  EXPECT_EQ(testing_util::Tag(a), "TUSH");
  SetMachineFactsRoot("/nonexistent");  // later calls reuse the first build
  records::QornLibClient b;
  // Gives the second record other content first; the byte comparison below then also shows that
  // the call replaces what was there and does not append.
  b.StartRecord("XXXX");
  b.AddLong(1, 2);
  MakeMachineInventoryRecord(&b);
  ASSERT_EQ(a.GetTxLength(), b.GetTxLength());
  EXPECT_EQ(std::memcmp(a.GetTxBuffer(), b.GetTxBuffer(), static_cast<size_t>(a.GetTxLength())), 0);
  records::QornLibClient event;
  event.StartRecord("TUEV");
  AttachMachineInventory(&event);
  const auto embedded = testing_util::Embedded(event.GetTxBuffer(), event.GetTxLength());
  ASSERT_EQ(embedded.size(), 1u);
  // The event must carry the inventory byte for byte as a single embedded record.
  EXPECT_EQ(embedded[0], std::vector<u8>(a.GetTxBuffer(), a.GetTxBuffer() + a.GetTxLength()));
}

// The literals are split after the length byte because a hex escape takes every hex digit that
// follows, and "AB12" would be swallowed by it. In the row with length 01 00, the page claims 256
// bytes but only 2 follow the header, so the serial is "XY".
TEST(SystemFacts, VpdSerialPage) {
  struct Row {
    std::string bytes;
    std::string serial;
  } rows[] = {
      {std::string("\x00\x80\x00\x05" "AB12 ", 9), "AB12"},
      {std::string("\x00\x83\x00\x05" "AB12 ", 9), ""},      // another page
      {std::string("\x00\x80\x00", 3), ""},                  // short
      {std::string("\x00\x80\x01\x00" "XY", 6), "XY"},       // length past the data: cut to it
      {std::string("\x00\x80\x00\x04" "A\0B\n", 8), "A"},    // ends at the first NUL
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SerialFromVpdPage80(reinterpret_cast<const u8*>(r.bytes.data()), r.bytes.size()), r.serial);
  }
}

TEST(SystemFacts, AMissingTreeGivesEmptyAnswers) {
  testing_util::TempFolder empty;
  // The folder exists but has no sys below it, so opening each listing folder fails and the lists
  // hold no entries.
  SetMachineFactsRoot(empty.path());
  records::QornLibClient r;
  EXPECT_EQ(PlatformGetAllDiskDetail(&r), 0);
  EXPECT_EQ(PlatformGetAllMac(&r), 0);
  EXPECT_EQ(PlatformGetCspDetail(&r), 0);
  // This test has no fixture to restore the root. The checks above are EXPECTs, which carry on
  // after a failure, so this line is still reached.
  SetMachineFactsRoot("/");
}

}  // namespace
}  // namespace lw::exchange
