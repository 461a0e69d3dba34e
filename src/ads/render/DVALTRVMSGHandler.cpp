/*
 * Routes "instrument" messages from the ad's page to latency reporting in two steps: the message
 * name selects the handler, then its "action" parameter selects tick, experiment or extra. All
 * three feed the same recorder, and messages lacking a required parameter are dropped silently.
 */
#include "ads/render/DVALTRVMSGHandler.h"

#include "ads/core/DVALTR.h"
#include "foundation/Lookup.h"
#include "foundation/Text.h"

namespace brimvale::ads {
namespace {

// Each sub-action looks the recorder up by this key when it runs, and does without it if there is
// none.
constexpr const char* kRecorderAction = "make_wv";

}  // namespace

const DVAVMSGHandler::ActionTable* DVALTRVMSGHandler::actionBlockDictionary() const {
  static const ActionTable table = makeActionTable<DVALTRVMSGHandler>({
      {"instrument", &DVALTRVMSGHandler::adViewDidReceiveInstrumentNotification},
  });
  return &table;
}

const DVAVMSGHandler::ActionTable& DVALTRVMSGHandler::subActionBlockDictionary() {
  static const ActionTable table = makeActionTable<DVALTRVMSGHandler>({
      {"tick", &DVALTRVMSGHandler::adViewDidReceiveTickAction},
      {"experiment", &DVALTRVMSGHandler::adViewDidReceiveExperimentAction},
      {"extra", &DVALTRVMSGHandler::adViewDidReceiveExtraAction},
  });
  return table;
}

// A missing or unknown action is ignored.
void DVALTRVMSGHandler::adViewDidReceiveInstrumentNotification(DVAAdView* adView, const Parameters& parameters) {
  const std::string* action = foundation::lookup(parameters, "action");
  if (!action) return;
  const auto& table = subActionBlockDictionary();
  auto it = table.find(*action);
  if (it != table.end()) it->second(*this, adView, parameters);
}

// Records the time from a start label to this one. With "native:view_load" at 1200 and a tick at
// 1500 without start_label, the variable starts at 1200 and has length 300.
void DVALTRVMSGHandler::adViewDidReceiveTickAction(DVAAdView*, const Parameters& parameters) {
  const std::string* label = foundation::lookup(parameters, "label");
  const std::string* startLabel = foundation::lookup(parameters, "start_label");
  const std::string* timestamp = foundation::lookup(parameters, "timestamp");
  std::int64_t t = timestamp ? foundation::text::integerValue(*timestamp) : 0;
  if (!label || t == 0) return;
  auto& ltr = DVALTR::sharedInstance();
  // Stored before the start is looked up, so this label can serve as the start of a later tick
  // even when its own interval is rejected below.
  ltr.setTimestampForLabel(t, *label);
  std::int64_t s = ltr.timestampForLabel(startLabel ? *startLabel : "native:view_load");
  // Zero counts as no known start, and a start after the tick would give a negative length.
  if (s == 0 || s > t) return;
  if (auto recorder = ltr.timeRecorderForAction(kRecorderAction)) {
    DVALTRVariableTiming timing(*label, static_cast<double>(s));
    timing.setLength(static_cast<double>(t - s));
    recorder->addCompletedVariable(timing);
  }
}

void DVALTRVMSGHandler::adViewDidReceiveExperimentAction(DVAAdView*, const Parameters& parameters) {
  const std::string* value = foundation::lookup(parameters, "value");
  if (!value) return;
  if (auto recorder = DVALTR::sharedInstance().timeRecorderForAction(kRecorderAction)) recorder->addExperimentID(*value);
}

// Both parameters must be present, though either may be empty. The setter takes the value first
// and the name, its key, second.
void DVALTRVMSGHandler::adViewDidReceiveExtraAction(DVAAdView*, const Parameters& parameters) {
  const std::string* name = foundation::lookup(parameters, "name");
  const std::string* value = foundation::lookup(parameters, "value");
  if (!name || !value) return;
  if (auto recorder = DVALTR::sharedInstance().timeRecorderForAction(kRecorderAction)) {
    recorder->setCustomizedParameterValueForKey(*value, *name);
  }
}

}  // namespace brimvale::ads
