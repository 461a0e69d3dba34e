/*
 * Exercises an identifier that several applications on one account share through numbered slot
 * files, while each keeps its own record in its defaults. The fixture points the static
 * BKANSharedUDID at one defaults file and one slot folder; switching the defaults file over the
 * same folder plays another application. Tests prepare slots or defaults, ask for the value, then
 * check the error code and what was written. The last test does the same with real processes
 * started together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/device/BKANSharedUDID.h"
#include "analytics/text/BKANJson.h"
#include "analytics/tools/Hex.h"
#include "foundation/UserDefaults.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Process.h"

namespace brimvale::analytics {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::readFile;
using foundation::Dictionary;
using foundation::Value;

class SharedUDIDTest : public ::testing::Test {
protected:
  void SetUp() override { use(home_.root() / "game-a.plist"); }
  // BKANSharedUDID was given a raw pointer to the defaults, so it has to let go before the fixture
  // destroys them.
  void TearDown() override { BKANSharedUDID::setStorage(nullptr, std::nullopt); }

  // Assigning defaults_ destroys the previous object, so the new pointer is registered at once,
  // before anything asks for a value. The slot folder stays the same on every call.
  void use(const fs::path& defaultsFile) {
    defaults_ = std::make_unique<foundation::UserDefaults>(defaultsFile);
    BKANSharedUDID::setStorage(defaults_.get(), slots());
  }
  fs::path slots() const { return home_.root() / "shared-id"; }
  fs::path slot(int i) const { return slots() / ("org.SharedUDID.slot." + std::to_string(i)); }
  void writeSlot(int i, const std::string& json) { brimvale::testing::writeFile(slot(i), json); }

  // Declared before defaults_ and so destroyed after it, since the defaults file lies inside this
  // home.
  brimvale::testing::ScopedXdgHome home_;
  std::unique_ptr<foundation::UserDefaults> defaults_;
};

TEST_F(SharedUDIDTest, FreshDeviceMakesAValueRecordAndSlotZero) {
  BKANSharedUDID::Error error;
  const std::string value = BKANSharedUDID::valueWithError(&error);
  EXPECT_TRUE(testing::hasShape(value, testing::repeat('h', 40))) << value;
  // Code 0 means success, yet the error is still filled in, with a domain and a description.
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.domain, "org.SharedUDID");
  EXPECT_EQ(error.description, "SharedUDID succesfully retrieved");

  auto record = defaults_->dictionary("SharedUDID");
  ASSERT_TRUE(record);
  EXPECT_EQ(*(*record)["SharedUDID"].get<std::string>(), value);
  EXPECT_TRUE((*record)["SharedUDID_appUID"].is<std::string>());
  EXPECT_TRUE((*record)["SharedUDID_createdTS"].is<foundation::Date>());
  EXPECT_EQ(*(*record)["SharedUDID_slot"].get<std::string>(), "org.SharedUDID.slot.0");
  EXPECT_NE(readFile(slot(0)).find(value), std::string::npos);
  EXPECT_FALSE(fs::exists(slot(1)));

  // The repeated call is answered from memory; the description is what tells the two apart.
  EXPECT_EQ(BKANSharedUDID::valueWithError(&error), value);
  EXPECT_EQ(error.description, "SharedUDID in cache from first call");

  // Another game on the same account takes the same value from the slots and claims slot 1.
  use(home_.root() / "game-b.plist");
  EXPECT_EQ(BKANSharedUDID::valueWithError(&error), value);
  EXPECT_EQ(error.code, 0);
  EXPECT_TRUE(fs::exists(slot(1)));
}

TEST_F(SharedUDIDTest, FirstFreeSlotAfterOtherGamesIsClaimed) {
  // Slots 0 to 5 hold one value and 6 to 9 the other, so it wins by six to four. All ten belong to
  // other applications, which leaves slot 10 as the first free one.
  for (int i = 0; i < 10; ++i)
    writeSlot(i, "{\"SharedUDID\":\"" + std::string(40, i < 6 ? 'a' : 'b') + "\",\"SharedUDID_appUID\":\"other" +
                     std::to_string(i) + "\"}");
  EXPECT_EQ(BKANSharedUDID::value(), std::string(40, 'a'));  // the most frequent value
  EXPECT_TRUE(fs::exists(slot(10)));
  EXPECT_EQ(*defaults_->dictionary("SharedUDID")->at("SharedUDID_slot").get<std::string>(), "org.SharedUDID.slot.10");
}

TEST_F(SharedUDIDTest, StoredValueWinsButADiscrepancyIsReported) {
  // This record names no slot, so the application still has to claim one and writes its own value
  // there. Slot 0 disagrees with the record, which gives code 2 without changing the value
  // returned.
  defaults_->set("SharedUDID", Value(Dictionary{{"SharedUDID", Value(std::string(40, 'c'))}}));
  writeSlot(0, "{\"SharedUDID\":\"" + std::string(40, 'd') + "\"}");
  writeSlot(1, "not json");  // unreadable: empty, so it is the free slot
  BKANSharedUDID::Error error;
  EXPECT_EQ(BKANSharedUDID::valueWithError(&error), std::string(40, 'c'));
  EXPECT_EQ(error.code, 2);
  EXPECT_NE(readFile(slot(1)).find(std::string(40, 'c')), std::string::npos);
}

TEST_F(SharedUDIDTest, OptOutGivesZerosUntilOptingInAgain) {
  const std::string value = BKANSharedUDID::value();
  BKANSharedUDID::setOptOut(true);
  BKANSharedUDID::Error error;
  // The zeros have the length of a real value, so only code 1 marks the opt-out. The real value is
  // kept and comes back unchanged after opting in.
  EXPECT_EQ(BKANSharedUDID::valueWithError(&error), std::string(40, '0'));
  EXPECT_EQ(error.code, 1);
  EXPECT_NE(error.description.find("is opted-out from SharedUDID as of "), std::string::npos) << error.description;
  BKANSharedUDID::setOptOut(false);
  EXPECT_EQ(BKANSharedUDID::valueWithError(&error), value);
  EXPECT_EQ(error.code, 0);

  // A slot that names this game without an opt-out date overrides the local opt-out.
  defaults_->set("SharedUDID_appUID", Value("me"));
  BKANSharedUDID::setOptOut(true);
  writeSlot(5, "{\"SharedUDID\":\"" + value + "\",\"SharedUDID_appUID\":\"me\"}");
  // Slot 5 was written directly as a file, so the cache is cleared to have the next call look at
  // the slots again.
  BKANSharedUDID::clearCache();
  EXPECT_EQ(BKANSharedUDID::valueWithError(&error), value);
  EXPECT_EQ(error.code, 0);
}

TEST_F(SharedUDIDTest, SeparateProcessesStartingTogetherAgree) {
  constexpr int kProcesses = 6;
  std::vector<brimvale::testing::ChildProcess> probes;
  std::vector<fs::path> outputs;
  // Every process gets its own defaults file but the same slot folder, and all are started before
  // the first wait, so that their searches for a value and a slot can overlap.
  for (int i = 0; i < kProcesses; ++i) {
    outputs.push_back(home_.root() / ("out" + std::to_string(i)));
    brimvale::testing::ChildProcess::Options options;
    options.argv = {BRIMVALE_SHARED_ID_PROBE, (home_.root() / ("game" + std::to_string(i) + ".plist")).string(),
                    slots().string()};
    options.output = outputs.back();
    probes.emplace_back(options);
  }
  for (auto& probe : probes) EXPECT_EQ(probe.wait(std::chrono::seconds(60)), 0);
  const std::string first = readFile(outputs[0]);
  // The shape is checked before the comparison, because six empty outputs would agree as well.
  EXPECT_TRUE(testing::hasShape(first, testing::repeat('h', 40) + "\n")) << first;
  for (const auto& out : outputs) EXPECT_EQ(readFile(out), first);
  for (int i = 0; i < kProcesses; ++i) EXPECT_TRUE(fs::exists(slot(i))) << i;  // one slot each
}

}  // namespace
}  // namespace brimvale::analytics
