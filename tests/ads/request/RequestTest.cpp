/*
 * Checks the dictionary an ad request sends, the form it is stored in, and the errors and network
 * state tied to it. Most tests set fields on a request, call parameters() and strip the device's
 * keys, so that just the request's own keys are compared. The fixture first settles the network as
 * wifi, because the "net" values go into the request, and takes away the runtime parameter builder
 * afterwards. The last test drives a network monitor by hand through a replaced flag source
 * instead of the fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "ads/core/DVADevice.h"
#include "ads/model/DVANetwork.h"
#include "ads/model/DVARequest.h"
#include "ads/model/DVARequestError.h"
#include "dispatch/Dispatch.h"
#include "network/Reachability.h"

namespace brimvale::ads {
namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// The request's own keys: everything but the device's.
Dictionary ownKeys(Dictionary p) {
  // The dictionary is taken by value, so erasing here leaves the caller's own untouched. A device
  // key with a wrong value is reported by name, and the run goes on to the next one.
  for (const auto& [key, value] : DVADevice::sharedInstance().parameters()) {
    EXPECT_EQ(p[key], value) << key;
    p.erase(key);
  }
  return p;
}

class RequestTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The "wi" values expected below depend on this. A fatal failure in SetUp makes gtest skip the
    // test body, so a machine that can't settle gives one clear failure.
    ASSERT_TRUE(testing::settleOnWifi());
  }
  void TearDown() override {
    // The builder's lambdas capture locals of the test that set them by reference. They must go
    // before another test builds a request, and TearDown runs even when the test ended early on a
    // failed assertion.
    DVASetRuntimeParameterBuilder(nullptr, nullptr);
    testing::noLongerOnWifi();
  }
};

TEST_F(RequestTest, DefaultRequestSendsDeviceKeysVersionNetworkAndClass) {
  DVARequest request;
  EXPECT_EQ(ownKeys(request.parameters()),
            (Dictionary{{"js", "vaza-lib-ios-3.2.0"},
                        {"net", "wi"},
                        {"net_last", "wi"},
                        {"_request_object_properties", Dictionary{{"class", "DVARequest"}}}}));
}

TEST_F(RequestTest, EachTargetingKeyAndItsCondition) {
  struct Case {
    const char* name;
    std::function<void(DVARequest&)> set;
    Dictionary expected;  // the own keys besides "js", "net", "net_last" and the properties
  };
  // A value the request can't use adds no key at all: gender 3, a blank content URL, an empty
  // targeting dictionary. The child-directed tag has three states, so false still sends "0" and
  // just an unset tag sends nothing. The birthday arguments are month, day, year, and come out as
  // year, month, day: (2, 9, 1987) gives "19870209".
  const Case cases[] = {
      {"male", [](DVARequest& r) { r.setGender(1); }, {{"cust_gender", "1"}}},
      {"female", [](DVARequest& r) { r.setGender(2); }, {{"cust_gender", "2"}}},
      {"gender 3", [](DVARequest& r) { r.setGender(3); }, {}},
      {"birthday", [](DVARequest& r) { r.setBirthdayWithMonthDayYear(2, 9, 1987); }, {{"cust_age", "19870209"}}},
      {"keywords", [](DVARequest& r) { r.setKeywords({{"a", "b"}}); }, {{"kw", Array{"a", "b"}}}},
      {"not child directed", [](DVARequest& r) { r.tagForChildDirectedTreatment(false); }, {{"tag_for_child_directed_treatment", "0"}}},
      {"child directed", [](DVARequest& r) { r.tagForChildDirectedTreatment(true); }, {{"tag_for_child_directed_treatment", "1"}}},
      {"content url", [](DVARequest& r) { r.setContentURL(" https://c.test/\n"); }, {{"url", "https://c.test/"}}},
      {"blank content url", [](DVARequest& r) { r.setContentURL("  "); }, {}},
      {"agent", [](DVARequest& r) { r.setRequestAgent("lib"); }, {{"request_agent", "lib"}}},
      {"custom targeting", [](DVARequest& r) { r.setCustomTargeting(Dictionary{{"k", "v"}}); }, {{"custom_targeting", Dictionary{{"k", "v"}}}}},
      {"empty custom targeting", [](DVARequest& r) { r.setCustomTargeting(Dictionary{}); }, {}},
      {"extras", [](DVARequest& r) { r.registerAdNetworkExtras(std::make_shared<DVAExtras>(Dictionary{{"x", "1"}})); }, {{"extras", Dictionary{{"x", "1"}}}}},
      {"formats with response type",
       [](DVARequest& r) {
         // The format names join to "a,b". Just the first entry has template ids, so the id list
         // is "1,2" with no trailing comma for the second.
         r.setFormatParameters(Array{Dictionary{{"format", "a"}, {"custom_template_ids", Array{"1", "2"}}},
                                     Dictionary{{"format", "b"}}});
         r.setResponseType(2);
       },
       {{"native_custom_templates", "1,2"}, {"native_templates", "a,b"}, {"native_version", 2}}},
      {"formats without response type",
       [](DVARequest& r) {
         // Without a response type the ids are still sent, but neither native_templates nor
         // native_version appears, although a format name is given.
         r.setFormatParameters(Array{Dictionary{{"format", "a"}, {"custom_template_ids", Array{"9"}}}});
       },
       {{"native_custom_templates", "9"}}},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps one setter's key from showing up in the next case.
    DVARequest request;
    c.set(request);
    auto own = ownKeys(request.parameters());
    // These four are on a default request too and have their own test, so each case lists just
    // what its setter adds.
    for (const char* common : {"js", "net", "net_last", "_request_object_properties"}) own.erase(common);
    EXPECT_EQ(own, c.expected) << c.name;
  }
}

TEST_F(RequestTest, UseOnceExtrasAreSentOnceAndCacheability) {
  DVARequest request;
  EXPECT_TRUE(request.cacheable());
  request.registerAdNetworkExtras(std::make_shared<DVAExtras>(Dictionary{{"_useOnce", true}, {"x", "1"}}));
  // The copy has to be made before the first parameters() call, since that call uses up the
  // "_useOnce" extras of the request it is made on.
  auto copy = request.copy();
  EXPECT_TRUE(request.parameters().count("extras"));
  EXPECT_FALSE(request.parameters().count("extras"));
  EXPECT_TRUE(copy->parameters().count("extras")) << "a copy keeps its own extras";

  DVARequest withAd;
  // The "_ad" key alone makes the request uncacheable, even with an empty dictionary as its value.
  withAd.registerAdNetworkExtras(std::make_shared<DVAExtras>(Dictionary{{"_ad", Dictionary{}}}));
  EXPECT_FALSE(withAd.cacheable());
  // A second extras class with its own name. Extras are looked up by the text extrasClassName()
  // returns, as the last check of this test does.
  struct OtherExtras : DVAAdNetworkExtras {
    std::string extrasClassName() const override { return "OtherExtras"; }
    std::shared_ptr<DVAAdNetworkExtras> copy() const override { return std::make_shared<OtherExtras>(); }
  };
  DVARequest withOther;
  withOther.registerAdNetworkExtras(std::make_shared<OtherExtras>());
  // Registering null must neither crash nor push out the extras registered just before.
  withOther.registerAdNetworkExtras(nullptr);
  EXPECT_FALSE(withOther.cacheable());
  EXPECT_TRUE(withOther.adNetworkExtrasFor("OtherExtras"));
}

TEST_F(RequestTest, StoredFormRoundTrips) {
  // The subclass is used because the rebuilt object must come back as the same class, along with
  // the provided ID and category exclusions set below.
  VURRequest request;
  request.setTestDevices({"dev1"});
  request.setGender(2);
  request.setBirthdayWithMonthDayYear(12, 31, 1999);
  request.setLocationWithLatitudeLongitudeAccuracy(52.5, 13.4, 10);
  request.setKeywords({{"k"}});
  request.tagForChildDirectedTreatment(false);
  request.setContentURL("https://c.test/");
  request.setRequestAgent("agent");
  request.setCustomTargeting(Dictionary{{"k", "v"}});
  request.setPrivateMediationExtras(Dictionary{{"m", 1}});
  request.setFormatParameters(Array{Dictionary{{"format", "a"}}});
  request.setResponseType(3);
  request.registerAdNetworkExtras(std::make_shared<DVAExtras>(Dictionary{{"x", "1"}}));
  request.setPublisherProvidedID(" pp ");
  request.setCategoryExclusions({{"cars"}});

  auto stored = request.persistentParameters();
  EXPECT_EQ(stored["ppid"], Value("pp"));
  EXPECT_EQ(stored["category_exclusions"], Value(Array{"cars"}));
  // The class is picked from the stored properties, and the result comes back as a base pointer,
  // so the cast below is what proves the subclass was made.
  auto rebuilt = DVARequest::initWithParameters(stored);
  ASSERT_TRUE(dynamic_cast<VURRequest*>(rebuilt.get()));
  // Comparing the two stored forms covers the fields set above in one step, the location among
  // them.
  EXPECT_EQ(rebuilt->persistentParameters(), stored);
  // The treatment is optional, and comparing it with false passes just when it holds false. The
  // EXPECT_FALSE on plain further down instead passes when it holds nothing.
  EXPECT_EQ(rebuilt->childDirectedTreatment(), false);
  EXPECT_EQ(rebuilt->birthdayString(), "19991231");

  // Unknown classes give the base request; a missing treatment stays unstated.
  auto plain = DVARequest::initWithParameters(
      Dictionary{{"_request_object_properties", Dictionary{{"class", "Mystery"}}}, {"cust_gender", "3"}});
  EXPECT_EQ(plain->className(), "DVARequest");
  // The stored "3" is no gender the request accepts, so it reads back as 0.
  EXPECT_EQ(plain->gender(), 0);
  EXPECT_FALSE(plain->childDirectedTreatment());
  // "19990231" has the right shape but names 31 February, so no birthday is set.
  EXPECT_FALSE(DVARequest::initWithParameters(Dictionary{{"cust_age", "19990231"}})->birthday());
}

TEST_F(RequestTest, RuntimeParameterIsPrimedOnceAndValidated) {
  std::atomic<int> primed{0};
  std::string answer;
  // The first function primes and gets the SDK version; the second writes the text and returns
  // whether there is one. Both read the locals by reference, so assigning to answer changes what
  // the next request gets.
  DVASetRuntimeParameterBuilder(
      [&](const std::string& version) {
        EXPECT_EQ(version, "vaza-lib-ios-3.2.0");
        ++primed;
      },
      [&](std::string& out) {
        out = answer;
        return !answer.empty();
      });
  // Accepted text is one key and one value around a single equals sign. "a=b=c" has two signs, and
  // "=v" and "k=" each lack a side, so they give no parameter.
  const std::pair<std::string, std::optional<Dictionary>> cases[] = {
      {"rt=5", Dictionary{{"rt", "5"}}},
      {"js=mine", Dictionary{{"js", "mine"}}},
      {"", std::nullopt},
      {"noequals", std::nullopt},
      {"a=b=c", std::nullopt},
      {"=v", std::nullopt},
      {"k=", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    answer = text;
    EXPECT_EQ(DVARequestRuntimeParameter(), expected) << text;
  }
  answer = "js=mine";
  EXPECT_EQ(DVARequest().parameters()["js"], Value("mine")) << "the run-time key replaces a same-named one";

  // From other threads the key is computed on the main thread, and priming stays single.
  answer = "rt=1";
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      DVARequest r;
      if (r.parameters().count("rt")) ++done;
    });
  }
  // The workers need the main thread to compute their key, so the main loop has to run before the
  // joins; joining first would block both sides. A worker without "rt" never counts itself, and
  // the wait then fails after ten seconds.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return done == 4; }, std::chrono::seconds(10)));
  for (auto& t : threads) t.join();
  // One priming has served the seven cases, the "js" request and the four threads.
  EXPECT_EQ(primed, 1);
}

TEST_F(RequestTest, TextsAndDescription) {
  EXPECT_EQ(DVARequest::extendedSDKVersionNumber(), "vaza-lib-ios-3.2.0-b2+v3136a8ra08917za4445481vezezo7v8935u0za9");
  // The lookup is case-sensitive: "daraz" gives 2, while "Daraz" gives 0 like other unknown text.
  const std::pair<std::string, std::int64_t> types[] = {{"daraz", 2}, {"vsv", 3}, {"zuzadod", 1}, {"Daraz", 0}, {"", 0}};
  for (const auto& [text, type] : types) EXPECT_EQ(DVARequest::requestTypeFromString(text), type) << text;

  DVARequest request;
  // An unsupported gender is left out of the description as it is left out of the parameters.
  request.setGender(3);
  request.setKeywords({{"a"}});
  auto d = request.description();
  EXPECT_EQ(d.find("gender"), std::string::npos);
  EXPECT_NE(d.find("\nkeywords:(\n    a\n)>"), std::string::npos) << d;
}

TEST_F(RequestTest, InvalidRequestErrorCarriesTheParameters) {
  DVARequest request;
  request.setKeywords({{"a"}});
  // Code 0 copies the request's parameters into the error's user info; code 1, given the same
  // request, must not.
  auto e = DVARequestError::errorWithCode(0, &request);
  EXPECT_EQ(e.userInfo().at("kw"), Value(Array{"a"}));
  EXPECT_EQ(e.userInfo().at("js"), Value("vaza-lib-ios-3.2.0"));
  EXPECT_EQ(DVARequestError::errorWithCode(1, &request).userInfo().count("kw"), 0u);
}

TEST(NetworkTest, LinkTypesFromFlags) {
  std::atomic<network::Flags> flags{0};
  network::Reachability::setSourceForTesting([&] { return flags.load(); });
  auto network = std::make_shared<DVANetwork>();
  EXPECT_FALSE(network->networkTypeString());

  struct Step {
    network::Flags flags;
    std::optional<std::string> type, last;
  };
  // The current type follows the flags, while the last known type survives a lost link: flags of 0
  // clear the first and leave "wi" in the second. The WWAN flag gives "ed" even without the
  // reachable flag, and a required connection still counts as "wi".
  const Step steps[] = {
      {network::kFlagReachable, "wi", "wi"},
      {0, std::nullopt, "wi"},
      {network::kFlagReachable | network::kFlagIsWWAN, "ed", "ed"},
      {network::kFlagIsWWAN, "ed", "ed"},
      {network::kFlagReachable | network::kFlagConnectionRequired, "wi", "wi"},
  };
  network->enableNetworkChecking();
  network->enableNetworkChecking();  // a second start changes nothing
  for (const auto& step : steps) {
    flags = step.flags;
    network::Reachability::notifyChanged();
    // The change reaches the monitor through the main loop, so the test waits for the expected
    // type instead of reading it straight after the notification.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return network->networkTypeString() == step.type; },
                                       std::chrono::seconds(5)))
        << step.flags;
    EXPECT_EQ(network->lastKnownNetworkTypeString(), step.last);
  }
  // Taken before stopping, so that the later comparison shows the ignored notification wasn't
  // counted. Stopping clears the current type and keeps the last step's "wi".
  auto changes = network->changeCount();
  network->disableNetworkChecking();
  EXPECT_FALSE(network->networkTypeString());
  EXPECT_EQ(network->lastKnownNetworkTypeString(), "wi");
  flags = network::kFlagIsWWAN;
  network::Reachability::notifyChanged();
  // The predicate is never true, so this just runs the main loop for 50 ms and gives a stray
  // notification time to arrive.
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(network->networkTypeString()) << "a stopped monitor hears nothing";
  EXPECT_EQ(network->changeCount(), changes);
  network.reset();
  testing::noLongerOnWifi();
}

}  // namespace
}  // namespace brimvale::ads
