/*
 * Times named steps of an action and sends the results as query parameters of a URL. DVALTR keeps
 * one DVALTRTimeRecorder per action; ending a variable moves it from the recorder's ongoing map to
 * its completed map, and sendReport drains the completed ones into a URL for the current sender.
 * DVALTR and each recorder reach their mutable maps and lists through a lockQueue_ of their own:
 * changes are mostly posted, while getters wait for a copy. A random draw when DVALTR is built
 * decides whether it hands out recorders and reports at all.
 */
#include "ads/core/DVALTR.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "foundation/Bundle.h"
#include "foundation/Random.h"
#include "network/HttpClient.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {
std::mutex gSenderMutex;
DVALTRSender gSender = DVALTRSendWithHttpClient;

std::uint32_t randomNumber() { return foundation::random32(); }

// Milliseconds, rounded half away from zero.
std::int64_t milliseconds(double seconds) { return static_cast<std::int64_t>(std::round(seconds * 1000.0)); }
}  // namespace

// ---- recorder ----

DVALTRTimeRecorder::DVALTRTimeRecorder(std::string action, foundation::NotificationCenter& center)
    : action_(std::move(action)), center_(center) {
  // The callback waits on the queue, so the ongoing timings have been told before the notification
  // handler returns.
  observer_ = center_.addObserver(
      uikit::kApplicationWillResignActiveNotification,
      [this](const foundation::Notification&) {
        lockQueue_.sync([this] {
          for (auto& [key, v] : ongoing_) v.resigningActive();
        });
      },
      foundation::applicationSender());
}

DVALTRTimeRecorder::~DVALTRTimeRecorder() {
  // The callback captures this and uses the queue, so it has to be gone before the queue shuts
  // down.
  center_.removeObserver(observer_);
  lockQueue_.shutdown();
}

double DVALTRTimeRecorder::currentTime() {
  // A steady clock is unaffected by changes to the wall clock. Its values only mean something as
  // differences and cannot be compared with DVALTR's label timestamps.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void DVALTRTimeRecorder::startTimeRecorder() {
  // Read on the calling thread, so time spent waiting in the queue does not shift the start.
  double now = currentTime();
  lockQueue_.async([this, now] { startTime_ = now; });
}

void DVALTRTimeRecorder::startTimingVariableWithNameKey(const std::string& name, const std::string& key) {
  if (name.empty() || key.empty()) return;
  DVALTRVariableTiming variable(name, currentTime());
  lockQueue_.async([this, variable, key] {
    // A key already under way may be restarted even when the map is full, since replacing it adds
    // no entry.
    if (ongoing_.count(key) || DVAHasRoom("latency timings under way", ongoing_.size(), kDVALTRMaximumEntries))
      ongoing_.insert_or_assign(key, variable);
  });
}

// Touches both maps without locking, so it must run inside a lockQueue_ block, as its callers here
// arrange. The lookup goes by key alone; the name that gets reported is the one given at the
// start.
double DVALTRTimeRecorder::durationAfterCommonEnd(const std::string& name, const std::string& key) {
  if (name.empty() || key.empty()) return 0;
  auto it = ongoing_.find(key);
  // Ending a key that was never started, or was already ended or cancelled, records nothing.
  if (it == ongoing_.end()) return 0;
  DVALTRVariableTiming variable = it->second;
  ongoing_.erase(it);
  double length = currentTime() - variable.start();
  variable.setLength(length);
  // A key that is already completed gets random digits appended, so that a second run before the
  // next report does not replace the first. Ending "load" twice may leave "load" and "load1234";
  // both are reported as "load", because reports use the variable's name.
  std::string target = key;
  while (completed_.count(target)) target = key + std::to_string(static_cast<long>(randomNumber()));
  if (DVAHasRoom("completed latency timings", completed_.size(), kDVALTRMaximumEntries))
    completed_.insert_or_assign(target, variable);
  // The duration is returned even when the full map kept it from being stored.
  return length;
}

void DVALTRTimeRecorder::endTimingVariableWithNameKey(const std::string& name, const std::string& key) {
  if (name.empty() || key.empty()) return;
  lockQueue_.async([this, name, key] { durationAfterCommonEnd(name, key); });
}

std::int64_t DVALTRTimeRecorder::durationAfterEndTimingVariableWithName(const std::string& name) {
  if (name.empty()) return 0;
  double length = 0;
  // The name doubles as the key, so this only finds timings started with the same text for both.
  lockQueue_.sync([&] { length = durationAfterCommonEnd(name, name); });
  // A result of 0 can mean an unknown timing or one shorter than half a millisecond.
  return milliseconds(length);
}

void DVALTRTimeRecorder::cancelTimingVariableWithNameKey(const std::string& name, const std::string& key) {
  if (name.empty() || key.empty()) return;
  lockQueue_.async([this, key] { ongoing_.erase(key); });
}

void DVALTRTimeRecorder::addCompletedVariable(const DVALTRVariableTiming& variable) {
  // With the name as key, a second variable of the same name replaces the first, unlike timings
  // that are ended, which get a fresh key.
  addCompletedVariableForKey(variable, variable.name());
}

void DVALTRTimeRecorder::addCompletedVariableForKey(const DVALTRVariableTiming& variable, const std::string& key) {
  if (key.empty()) return;
  lockQueue_.async([this, variable, key] {
    if (completed_.count(key) || DVAHasRoom("completed latency timings", completed_.size(), kDVALTRMaximumEntries))
      completed_.insert_or_assign(key, variable);
  });
}

void DVALTRTimeRecorder::removeCompletedVariableForKey(const std::string& key) {
  lockQueue_.async([this, key] { completed_.erase(key); });
}

std::map<std::string, DVALTRVariableTiming> DVALTRTimeRecorder::ongoingVariables() const {
  std::map<std::string, DVALTRVariableTiming> copy;
  lockQueue_.sync([&] { copy = ongoing_; });
  return copy;
}

std::map<std::string, DVALTRVariableTiming> DVALTRTimeRecorder::completedVariables() const {
  std::map<std::string, DVALTRVariableTiming> copy;
  lockQueue_.sync([&] { copy = completed_; });
  return copy;
}

namespace {
// `text` cut to the longest report value, at a character boundary; the first cut is logged.
std::string reportValue(const std::string& text) {
  if (text.size() <= kDVALTRMaximumValueLength) return text;
  // text[end] is the first byte to be dropped. If it is a UTF-8 continuation byte (10xxxxxx), the
  // cut would split a character, so the end moves back to that character's lead byte and the whole
  // character goes.
  std::size_t end = kDVALTRMaximumValueLength;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  static std::atomic<bool> logged{false};
  // The exchange lets exactly one thread see false, even when several cut values at once.
  if (!logged.exchange(true))
    DVALog("Cut a latency report value of " + std::to_string(text.size()) + " bytes to the longest allowed, " +
           std::to_string(kDVALTRMaximumValueLength) + " bytes.");
  return text.substr(0, end);
}
}  // namespace

void DVALTRTimeRecorder::addExperimentID(const std::string& id) {
  lockQueue_.async([this, id = reportValue(id)] {
    // An identifier is listed once however often it is added.
    if (std::find(experimentIDs_.begin(), experimentIDs_.end(), id) != experimentIDs_.end()) return;
    if (DVAHasRoom("latency experiment identifiers", experimentIDs_.size(), kDVALTRMaximumEntries))
      experimentIDs_.push_back(id);
  });
}

void DVALTRTimeRecorder::removeExperimentID(const std::string& id) {
  // Shortened the same way as in addExperimentID, otherwise an overlong identifier would never
  // match its stored form.
  lockQueue_.async([this, id = reportValue(id)] { std::erase(experimentIDs_, id); });
}

void DVALTRTimeRecorder::setCustomizedParameterValueForKey(const std::string& value, const std::string& key) {
  if (key.empty()) return;
  // The key is cut before the comparison, so two long keys that agree up to the limit share one
  // entry.
  lockQueue_.async([this, value = reportValue(value), key = reportValue(key)] {
    for (auto& [k, v] : customized_)
      if (k == key) {
        // Replacing in place keeps the entry's position in the report and works when the list is
        // full.
        v = value;
        return;
      }
    if (DVAHasRoom("latency report parameters", customized_.size(), kDVALTRMaximumEntries))
      customized_.emplace_back(key, value);
  });
}

std::vector<std::string> DVALTRTimeRecorder::experimentIDs() const {
  std::vector<std::string> copy;
  lockQueue_.sync([&] { copy = experimentIDs_; });
  return copy;
}

std::map<std::string, std::string> DVALTRTimeRecorder::customizedParameters() const {
  std::map<std::string, std::string> copy;
  // This copy is sorted by key, whereas the report lists parameters in the order they were first
  // set.
  lockQueue_.sync([&] { copy.insert(customized_.begin(), customized_.end()); });
  return copy;
}

bool DVALTRTimeRecorder::reportIRT() const {
  bool v = false;
  lockQueue_.sync([&] { v = reportIRT_; });
  return v;
}
void DVALTRTimeRecorder::setReportIRT(bool on) {
  lockQueue_.async([this, on] { reportIRT_ = on; });
}
double DVALTRTimeRecorder::startTime() const {
  double v = 0;
  lockQueue_.sync([&] { v = startTime_; });
  return v;
}

// Reads and removes the timings in a single queue block, so none can slip in between and be lost.
// Two timings of 0.12 and 0.045 seconds named "load" and "show" give "load.120,show.45" for "it".
std::optional<std::vector<std::pair<std::string, std::string>>> DVALTRTimeRecorder::takeReportParameters() {
  std::optional<std::vector<std::pair<std::string, std::string>>> result;
  lockQueue_.sync([&] {
    // With nothing completed the result stays empty, and the reporter then sends nothing.
    if (completed_.empty()) return;
    std::vector<std::pair<std::string, std::string>> params;
    std::string it, irt;
    std::vector<std::string> reported;
    for (const auto& [key, v] : completed_) {
      if (!v.isValid()) continue;
      it += (it.empty() ? "" : ",") + v.name() + "." + std::to_string(milliseconds(v.length()));
      // The "irt" figure is when the timing ended, counted from startTime_: start 12.0, length 0.5
      // and startTime_ 10.0 give 2500.
      if (reportIRT_)
        irt += (irt.empty() ? "" : ",") + v.name() + "." +
               std::to_string(milliseconds(v.start() + v.length() - startTime_));
      reported.push_back(key);
    }
    // Erased after the loop, because erasing an entry inside it would invalidate the iterator in
    // use.
    for (const auto& key : reported) completed_.erase(key);
    std::string experiments;
    for (const auto& e : experimentIDs_) experiments += (experiments.empty() ? "" : ",") + e;
    params.emplace_back("e", experiments);
    // Leaves "e" out altogether when there are no experiments.
    if (experiments.empty()) params.pop_back();
    params.emplace_back("it", it);
    if (!irt.empty()) params.emplace_back("irt", irt);
    // Customised parameters replace same-named ones.
    for (const auto& entry : customized_) {
      std::erase_if(params, [&](const auto& p) { return p.first == entry.first; });
      params.push_back(entry);
    }
    result = std::move(params);
  });
  return result;
}

// ---- configuration and reporter ----

DVALTRConfiguration::DVALTRConfiguration(std::string serviceName, std::string server)
    : server_(std::move(server)), serviceName_(std::move(serviceName)) {}

void DVALTRConfiguration::setReportingProbability(float probability) {
  // The draw is 0 to 999 and must be below the limit: a probability of 0.05 gives a limit of 50,
  // so 50 draws in 1000 enable reporting. 1 always enables it, while NaN, negative values and
  // anything under 0.001 never do.
  std::uint32_t draw = randomNumber() % 1000;
  double limit = probability > 0 ? std::floor(static_cast<double>(probability) * 1000.0) : 0;
  std::lock_guard lock(lock_);
  reportingEnabled_ = draw < limit;
}

// Puts a slash before the first digit and turns commas into dots, so "iPhone10,3" becomes
// "iPhone/10.3".
std::string DVALTRConfiguration::deviceVersionString(const std::string& machine, bool simulator) {
  if (simulator) return "Simulator";
  if (machine.empty()) return "Unknown";
  std::string out;
  bool slash = false;
  for (char c : machine) {
    if (!slash && c >= '0' && c <= '9') {
      out += '/';
      slash = true;
    }
    out += c == ',' ? '.' : c;
  }
  return out;
}

std::string DVALTRConfiguration::userAgent() {
  // Built once and then reused, so a later change of locale does not show. Version "9.0.0" appears
  // as "9_0_0" and locale "en_US" as "en-US".
  if (cachedUserAgentString_) return *cachedUserAgentString_;
  auto& device = DVADevice::sharedInstance();
  std::string version = device.systemVersion();
  for (auto& c : version)
    if (c == '.') c = '_';
  std::string locale = device.locale().value_or("en");
  for (auto& c : locale)
    if (c == '_') c = '-';
  const auto& bundle = foundation::Bundle::main();
  std::string build;
  if (auto v = bundle.info("CFBundleVersion"))
    if (auto s = v->get<std::string>()) build = *s;
  cachedUserAgentString_ = "DeviriLtr/1.0 (" +
                           deviceVersionString(device.deviceSubmodel().value_or(""), device.isSimulator()) +
                           "; U; CPU iOS " + version + "; " + locale + ") " + bundle.name() + "/" + build;
  return *cachedUserAgentString_;
}

std::optional<std::string> DVALTRReporter::URLForTimeRecorder(DVALTRTimeRecorder& recorder) {
  // This empties the recorder of the timings it reports, so a second call does not repeat them.
  auto own = recorder.takeReportParameters();
  if (!own) return std::nullopt;
  DVAQueryParameters params{{"s", configuration_.serviceName()},
                            {"v", std::to_string(configuration_.version())},
                            {"action", recorder.action()}};
  for (auto& entry : *own) {
    // The recorder's own parameters win: a customized "action" would replace the standard one.
    std::erase_if(params, [&](const auto& p) { return p.first == entry.first; });
    params.push_back(std::move(entry));
  }
  return dva_URLByAppendingQueryParameters(configuration_.server(), params);
}

void DVALTRReporter::reportTimeRecorder(DVALTRTimeRecorder& recorder, const DVALTRSender& sender) {
  // Checked before the URL is built, so the timings stay in the recorder while reporting is off.
  if (!configuration_.reportingEnabled()) return;
  auto url = URLForTimeRecorder(recorder);
  if (!url || !sender) return;
  sender(*url, configuration_.userAgent());
}

// ---- DVALTR ----

DVALTR& DVALTR::sharedInstance() {
  static DVALTR* ltr = new DVALTR();
  return *ltr;
}

DVALTR::DVALTR(foundation::UserDefaults& defaults, std::string server)
    : configuration_("dva_sdk", server.empty() ? DVAAdServerBaseURL() + "/ltr" : std::move(server)) {
  double probability = 0.05;
  // Testing for the key first lets a stored 0 switch reporting off, while a missing key keeps the
  // default of 1 in 20.
  if (defaults.object("/deviri/ads/ltr_reporting_probability"))
    probability = defaults.doubleValue("/deviri/ads/ltr_reporting_probability");
  configuration_.setReportingProbability(static_cast<float>(probability));
}

DVALTR::~DVALTR() { lockQueue_.shutdown(); }

void DVALTRSendWithHttpClient(const std::string& url, const std::string& userAgent) {
  network::HttpRequest request;
  request.url = url;
  request.userAgent = userAgent;
  // The answer does not matter; the completion runs off the main thread so that reports also
  // leave while the main loop is busy.
  network::HttpClient::shared().start(
      std::move(request), [](network::HttpResponse) {}, dispatch::global());
}

void DVALTR::setSender(DVALTRSender sender) {
  std::lock_guard lock(gSenderMutex);
  // An empty sender restores the HTTP one, so gSender is never empty.
  gSender = sender ? std::move(sender) : DVALTRSender(DVALTRSendWithHttpClient);
}

std::shared_ptr<DVALTRTimeRecorder> DVALTR::timeRecorderForAction(const std::string& action) {
  // Callers must expect null, which is the usual answer when the draw went against reporting.
  if (action.empty() || !configuration_.reportingEnabled()) return nullptr;
  std::shared_ptr<DVALTRTimeRecorder> recorder;
  // Lookup and creation share one block, so threads asking for the same action at once get the
  // same recorder.
  lockQueue_.sync([&] {
    auto it = timeRecorders_.find(action);
    if (it != timeRecorders_.end()) {
      recorder = it->second;
      if (!dwsQueryID_.empty()) recorder->setCustomizedParameterValueForKey(dwsQueryID_, "gqi");
      return;
    }
    recorder = std::make_shared<DVALTRTimeRecorder>(action);
    recorder->setCustomizedParameterValueForKey(kDVASDKVersion, "sdkVersion");
    recorder->addExperimentID(kDVASDKVersion);
    timeRecorders_[action] = recorder;
  });
  return recorder;
}

void DVALTR::recordTimestampForLabel(const std::string& label) {
  // Wall-clock milliseconds since the epoch, unlike the recorder's steady clock.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  setTimestampForLabel(now, label);
}

void DVALTR::setTimestampForLabel(std::int64_t milliseconds, const std::string& label) {
  if (label.empty()) return;
  lockQueue_.async([this, milliseconds, label] {
    if (timestamps_.count(label) || DVAHasRoom("latency labels", timestamps_.size(), kDVALTRMaximumEntries))
      timestamps_[label] = milliseconds;
  });
}

std::int64_t DVALTR::timestampForLabel(const std::string& label) const {
  // An unknown label reads as 0, the same as a stored 0.
  std::int64_t v = 0;
  lockQueue_.sync([&] {
    if (auto it = timestamps_.find(label); it != timestamps_.end()) v = it->second;
  });
  return v;
}

void DVALTR::sendReport() {
  lockQueue_.async([this] {
    DVALTRSender sender;
    {
      std::lock_guard lock(gSenderMutex);
      // Copied so that gSenderMutex is free while reports go out; a sender may then call setSender
      // without deadlock.
      sender = gSender;
    }
    // Each recorder's queue is waited on from inside this one. That order is safe only as long as
    // recorders never wait on DVALTR's queue in return. The recorders stay in the map, so pointers
    // handed out earlier keep feeding later reports.
    for (auto& [action, recorder] : timeRecorders_) DVALTRReporter(configuration_).reportTimeRecorder(*recorder, sender);
    timestamps_.clear();
  });
}

std::string DVALTR::DWSQueryID() const {
  std::string v;
  lockQueue_.sync([&] { v = dwsQueryID_; });
  return v;
}

void DVALTR::setDWSQueryID(const std::string& id) {
  lockQueue_.async([this, id] { dwsQueryID_ = id; });
}

}  // namespace brimvale::ads
