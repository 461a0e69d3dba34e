/*
 * Runs the two-step exchange that keeps the stored online parameters current.
 * checkOnlineUpdateTime asks for the service's time stamp and, when that is newer than the stored
 * one, goes on to fetchOnlineConfig, whose reply passes through parseConfigData to saveConfigure.
 * The user defaults are the shared state: the throttle, the comparison and the readers all work
 * from what earlier replies left there. Derived clients supply the request fields and the output
 * through virtual methods, so they must stay alive while a request runs.
 */
#include "analytics/online/OnlineConfigClient.h"

#include <cmath>

#include "analytics/device/SystemSources.h"
#include "analytics/online/OCUtil.h"
#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics::online {

using foundation::Dictionary;
using foundation::Value;

namespace {

// Narrower than int64Value, which would also turn a boolean into 1 or 0: a reply with true in a
// number's place is turned down here.
bool isNumberOrNumericText(const Value& value) {
  if (value.is<std::int64_t>() || value.is<double>()) return true;
  return value.is<std::string>() && OCUtil::int64Value(value).has_value();
}

}  // namespace

std::optional<std::string> storedParam(const foundation::UserDefaults& defaults, const std::string& key) {
  auto params = defaults.dictionary(kOnlineParamsKey);
  if (!params) return std::nullopt;
  auto it = params->find(key);
  if (it == params->end() || it->second.isNull()) return std::nullopt;
  return foundation::describe(it->second);
}

// The service address is settled once, here. An address given in the options is validated even if
// it is empty and does not fall back to the configured setting. The defaults store is only pointed
// to, so it must outlive the client.
OnlineConfigClient::OnlineConfigClient(const Options& options)
    : defaults_(options.defaults ? options.defaults : &foundation::UserDefaults::standard()),
      service_(options.serviceURL ? ServiceURL::validate(*options.serviceURL) : ServiceURL::configured()),
      limits_(options.limits) {}

OnlineConfigClient::~OnlineConfigClient() = default;

std::optional<std::string> OnlineConfigClient::serviceBase() const {
  if (service_.usable()) return service_.base;
  // Each update pass comes through here, so the once flag keeps a missing or refused address from
  // filling the console. The flag is mutable because this method is const.
  std::call_once(serviceReported_, [this] {
    foundation::log::error("OCLOG: online parameters are not fetched: " + service_.error);
  });
  return std::nullopt;
}

bool OnlineConfigClient::isThrottled() const {
  auto stored = defaults_->object(kLastRequestTimeKey);
  // Without a recorded request there is nothing to hold off, so the first check goes through at
  // once.
  if (!stored) return false;
  double last = defaults_->doubleValue(kLastRequestTimeKey);
  if (!std::isfinite(last)) return false;
  std::int64_t interval = kDefaultIntervalMinutes;
  // A missing interval means 10 minutes, but a stored one that cannot be read as a number means 0,
  // which turns the throttle off.
  if (auto value = defaults_->object(kIntervalKey)) interval = OCUtil::int64Value(*value).value_or(0);
  double elapsed = nowSeconds() - last;
  if (elapsed < 0) return false;  // stored in the future: the clock went back since
  // With a last request at second 1000 and an interval of 10, calls are throttled until second
  // 1600: at 1500 the elapsed 500 is below 600, while at 1600 it no longer is.
  return elapsed < static_cast<double>(interval) * 60.0;
}

// Compression, transport and acceptance are tried in that order, and the first that fails puts its
// reason into `error`. On success `error` is left untouched.
std::optional<network::HttpResponse> OnlineConfigClient::send(const std::string& url, const std::string& text,
                                                              std::string& error) const {
  auto body = OCUtil::deflatedData(text);
  if (!body) {
    error = "the request body cannot be compressed";
    return std::nullopt;
  }
  network::HttpResponse reply = postDeflatedJSON(url, *body, limits_);
  if (reply.error) {
    error = reply.error->message;
    return std::nullopt;
  }
  if (std::string reason = refusalReason(reply); !reason.empty()) {
    error = "reply refused: " + reason;
    return std::nullopt;
  }
  return reply;
}

void OnlineConfigClient::checkOnlineUpdateTime() {
  auto base = serviceBase();
  if (!base) {
    postOnlineParamsDidLoadNotification();
    return;
  }
  std::string text = jsonText(updateTimeData());
  log("Request OC for updatetime body=" + text);
  std::string error;
  // A failed or refused request leaves before the request time is stored, so it does not start the
  // throttle and the next update may try again at once.
  auto reply = send(*base + kUpdateTimePath, text, error);
  if (!reply) {
    log("OC updatetime request failed: " + error);
    postOnlineParamsDidLoadNotification();
    return;
  }
  auto parsed = OCUtil::JSONValue(reply->body);
  log("OC resp for updatetime: " + (parsed ? foundation::describe(*parsed) : std::string("(null)")));
  const Dictionary* fields = parsed ? parsed->get<Dictionary>() : nullptr;
  if (fields) didAcceptUpdateTimeReply(*fields);
  // The time is stored for each accepted reply, even one whose body is not a JSON object, and
  // before any configuration request. The throttle thus counts update-time checks, whatever the
  // fetch that follows brings.
  defaults_->set(kLastRequestTimeKey, nowSeconds());
  defaults_->synchronize();

  if (fields) {
    if (auto it = fields->find(kLastConfigTimeKey); it != fields->end()) {
      auto replyTime = isNumberOrNumericText(it->second) ? OCUtil::int64Value(it->second) : std::nullopt;
      if (!replyTime) {
        log("OC resp for updatetime: \"last_config_time\" is not a number; no update");
      } else {
        auto stored = defaults_->object(kLastConfigTimeKey);
        // A stored time held as text counts as no time and leads to a fetch. Otherwise only a
        // strictly newer reply does: stored 100 against 200 fetches, 200 against 200 does not.
        auto storedTime = stored && !stored->is<std::string>() ? OCUtil::int64Value(*stored) : std::nullopt;
        if (!storedTime || *storedTime < *replyTime) {
          fetchOnlineConfig();
          // fetchOnlineConfig has already posted the notification, so falling through would post a
          // second one.
          return;
        }
      }
    }
  }
  postOnlineParamsDidLoadNotification();
}

void OnlineConfigClient::fetchOnlineConfig() {
  if (auto base = serviceBase()) downloadOnlineConfigParams(*base + kConfigurePath);
  postOnlineParamsDidLoadNotification();
}

bool OnlineConfigClient::downloadOnlineConfigParams(const std::string& url) {
  std::string text = configureBodyText(jsonText(configureData()));
  log("(Request  OnlineConfig) content=" + text);
  std::string error;
  auto reply = send(url, text, error);
  if (!reply) {
    printError("(Error   OnlineConfig) " + error);
    return false;
  }
  parseConfigData(reply->body);
  return true;
}

void OnlineConfigClient::parseConfigData(std::string_view body) {
  auto parsed = OCUtil::JSONValue(body);
  log("Response OnlineConfig: " + (parsed ? foundation::describe(*parsed) : std::string("(null)")));
  if (const auto* fields = parsed ? parsed->get<Dictionary>() : nullptr) {
    saveConfigure(*fields);
  } else {
    printError("(Error   OnlineConfig) reply ignored: not a JSON object; the stored parameters stay");
  }
  // The hook runs for ignored replies too, so an override must not take it as a sign that
  // something was saved.
  didParseConfigData();
}

void OnlineConfigClient::saveConfigure(const Dictionary& reply) {
  auto update = reply.find("config_update");
  const auto* flag = update == reply.end() ? nullptr : update->second.get<std::string>();
  // Only the exact string "Yes" counts; the JSON value true or the text "yes" leaves the store as
  // it was.
  if (!flag || *flag != "Yes") {
    log("Response OnlineConfig: no update");
    return;
  }
  auto time = reply.find(kLastConfigTimeKey);
  auto params = reply.find(kOnlineParamsKey);
  auto interval = reply.find(kIntervalKey);
  // All three fields are checked before the first write, so that a bad one cannot leave new
  // parameters beside an old time stamp. If several are wrong, the message names the one checked
  // last.
  std::string wrong;
  if (time != reply.end() && !isNumberOrNumericText(time->second)) wrong = kLastConfigTimeKey;
  if (params != reply.end() && !params->second.is<Dictionary>()) wrong = kOnlineParamsKey;
  if (interval != reply.end() && !isNumberOrNumericText(interval->second)) wrong = kIntervalKey;
  if (!wrong.empty()) {
    printError("(Error   OnlineConfig) reply ignored: \"" + wrong +
               "\" has an unexpected type; the stored parameters stay");
    return;
  }
  // Fields that the reply lacks keep their stored values. The parameters are replaced as a whole,
  // not merged, so keys missing from the new dictionary disappear.
  if (params != reply.end()) defaults_->set(kOnlineParamsKey, params->second);
  if (time != reply.end()) defaults_->set(kLastConfigTimeKey, time->second);
  if (interval != reply.end()) defaults_->set(kIntervalKey, interval->second);
  saveExtras(reply);
  defaults_->synchronize();
}

std::optional<Dictionary> OnlineConfigClient::onlineConfig() const {
  auto params = defaults_->dictionary(kOnlineParamsKey);
  log("(online_params) " + (params ? foundation::describe(Value(*params)) : std::string("(null)")));
  return params;
}

std::optional<std::string> OnlineConfigClient::onlineConfigWithKey(const std::string& key) const {
  auto params = onlineConfig();
  if (!params) return std::nullopt;
  auto it = params->find(key);
  if (it == params->end() || it->second.isNull()) return std::nullopt;
  return foundation::describe(it->second);
}

void OnlineConfigClient::postOnlineParamsDidLoadNotification() {
  // The parameters are read now, not on delivery, so observers see the state at the time of
  // posting even if a later reply changes the store first.
  Dictionary userInfo = defaults_->dictionary(kOnlineParamsKey).value_or(Dictionary{});
  const void* sender = this;
  // The block holds only a weak reference to the client's token and uses the address as an
  // identity. It therefore does not keep the client alive, and a pending block sees from the
  // expired token that the client is gone.
  std::weak_ptr<char> alive = alive_;
  dispatch::main().async([sender, alive, userInfo = std::move(userInfo)]() mutable {
    if (alive.expired()) return;
    foundation::NotificationCenter::defaultCenter().post(kParamsDidLoadNotification, sender,
                                                         std::move(userInfo));
  });
}

}  // namespace brimvale::analytics::online
