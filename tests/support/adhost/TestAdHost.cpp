/*
 * Puts a test's choices in front of a house ad host through a request hook. Each request that
 * reaches the hook is recorded, then answered from what the test has set, or left to the house
 * host by returning nullopt. One mutex guards the settings, the records and the stop flag, because
 * tests may change or read them while requests are being answered. Delays wait on a condition
 * variable tied to that flag.
 */
#include "support/adhost/TestAdHost.h"

#include "foundation/ValueJson.h"

namespace brimvale::testing {

using foundation::Dictionary;
using foundation::Value;

TestAdHost::Answer TestAdHost::Answer::url(const std::string& url, Dictionary parameters) {
  Dictionary d{{"answer", "url"}, {"url", url}};
  if (!parameters.empty()) d["parameters"] = std::move(parameters);
  return {Value(std::move(d))};
}

TestAdHost::Answer TestAdHost::Answer::ad(Dictionary ad, std::optional<bool> isMediation) {
  Dictionary d{{"answer", "ad"}, {"ad", std::move(ad)}};
  if (isMediation) d["is_mediation"] = *isMediation;
  return {Value(std::move(d))};
}

TestAdHost::Answer TestAdHost::Answer::invalid(std::optional<std::string> errors) {
  Dictionary d{{"answer", "invalid"}};
  if (errors) d["errors"] = *errors;
  return {Value(std::move(d))};
}

TestAdHost::Answer TestAdHost::Answer::none() { return {Value(Dictionary{{"answer", "none"}})}; }
TestAdHost::Answer TestAdHost::Answer::reload() { return {Value(Dictionary{{"answer", "reload"}})}; }

TestAdHost::TestAdHost(std::filesystem::path adsFolder, std::string portalURL)
    : host_({std::filesystem::path(BRIMVALE_SOURCE_DIR) / "adhost", std::move(adsFolder), std::move(portalURL)}) {
  // Installed before the start, so that no request is answered without being recorded.
  host_.setRequestHook([this](const server::HttpRequest& request, const std::string& path) {
    return answer(request, path);
  });
  host_.start();
}

TestAdHost::~TestAdHost() {
  {
    // The flag is set under the lock so that a waiter cannot miss the notification between its
    // check and its sleep. Waiters are woken before the host is stopped.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  host_.stop();
}

std::string TestAdHost::corePageURL() const { return baseURL() + std::string(adhost::kCorePagePath); }

void TestAdHost::answerNext(Answer answer) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(answer));
}

void TestAdHost::answerAll(std::function<Answer(const DecideCall&)> answer) {
  std::lock_guard lock(mutex_);
  answerAll_ = std::move(answer);
}

void TestAdHost::serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void TestAdHost::setCorePage(CorePage page) {
  std::lock_guard lock(mutex_);
  corePage_ = page;
}

void TestAdHost::setCorePageHTML(std::string html) {
  std::lock_guard lock(mutex_);
  corePageHTML_ = std::move(html);
}

void TestAdHost::setConstants(Dictionary constants) {
  std::lock_guard lock(mutex_);
  constants_ = std::move(constants);
}

std::vector<TestAdHost::Request> TestAdHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TestAdHost::Request> TestAdHost::requestsTo(const std::string& path) const {
  std::vector<Request> out;
  // requests() returns a copy, so moving out of it leaves the record intact.
  for (Request& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

std::vector<TestAdHost::DecideCall> TestAdHost::decideCalls() const {
  std::lock_guard lock(mutex_);
  return decideCalls_;
}

// The wait releases the mutex, so other requests and the test's own calls go on meanwhile.
// Stopping ends it early.
void TestAdHost::waitOut(std::chrono::milliseconds delay, std::unique_lock<std::mutex>& lock) {
  if (delay.count() > 0) stopping_.wait_for(lock, delay, [this] { return stopped_; });
}

// A reply set with serve() wins over everything else, even for the core page or the decide
// endpoint.
std::optional<server::HttpResponse> TestAdHost::answer(const server::HttpRequest& request, const std::string& path) {
  std::unique_lock lock(mutex_);
  Request seen{request.method, path, request.url, request.urlParams,
               std::map<std::string, std::string>(request.headers.begin(), request.headers.end()),
               request.body.value_or("")};
  // Recorded before any delay, so a test can see a request whose answer is still pending.
  requests_.push_back(seen);

  if (auto it = replies_.find(path); it != replies_.end()) {
    // A copy, because serve() may replace the entry while the wait has the lock released.
    Reply reply = it->second;
    waitOut(reply.delay, lock);
    server::HeaderMap headers(reply.headers.begin(), reply.headers.end());
    if (!headers.contains("Content-Type")) headers["Content-Type"] = "text/html; charset=utf-8";
    return server::HttpResponse::RAW(reply.status, reply.status == 200 ? "OK" : "Test", std::move(headers),
                                     server::Bytes(reply.body.begin(), reply.body.end()));
  }
  if (path == adhost::kCorePagePath) {
    // Missing takes precedence over a page set by setCorePageHTML.
    if (corePage_ == CorePage::Missing) return server::HttpResponse::NotFound();
    if (corePageHTML_) {
      return server::HttpResponse::RAW(200, "OK", server::HeaderMap{{"Content-Type", "text/html; charset=utf-8"}},
                                       server::Bytes(corePageHTML_->begin(), corePageHTML_->end()));
    }
    return std::nullopt;
  }
  if (path == "/vzs/constants" && constants_) {
    return server::HttpResponse::OK(server::HttpResponseBody::JSON(Value(*constants_)));
  }
  if (path == "/vzs/decide") {
    DecideCall call;
    for (const auto& [k, v] : request.urlParams)
      if (k == "call") call.call = v;
    // A missing body or one that is not JSON is recorded as a default Value.
    call.parameters = request.body ? foundation::valueFromJsonText(*request.body).value_or(Value()) : Value();
    decideCalls_.push_back(call);
    std::optional<Answer> chosen;
    if (!queued_.empty()) {
      chosen = std::move(queued_.front());
      queued_.pop_front();
    } else if (answerAll_) {
      // The test's function is copied and called without the lock: it may call this object's
      // methods, which would deadlock on the mutex, or replace itself.
      auto answerAll = answerAll_;
      lock.unlock();
      chosen = answerAll(call);
      lock.lock();
    }
    if (!chosen) return std::nullopt;  // the house host decides
    waitOut(chosen->delay, lock);
    // A call cut short by the stop gets an error, not the decision it was waiting to give.
    if (stopped_) return server::HttpResponse::InternalServerError();
    return server::HttpResponse::OK(server::HttpResponseBody::JSON(chosen->decision));
  }
  return std::nullopt;
}

}  // namespace brimvale::testing
