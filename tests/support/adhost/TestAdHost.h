#pragma once
// A scriptable ad host for tests, built on the house-ad host: it serves the real core page and
// house ads, and a test chooses what the page answers each ad request (an ad URL, an inline ad,
// an invalid request, nothing, a reload request), which creatives it serves with which headers,
// whether the core page is broken or missing, and how long answers take. It records every
// request and the parameters of every decide call (what the page got in VAZA_getAd). Stopped by
// its destructor, which also cuts short any answer still waiting out its delay.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adhost/HouseAdHost.h"
#include "foundation/Value.h"

namespace brimvale::testing {

class TestAdHost {
public:
  // What the page is told for one ad request.
  struct Answer {
    foundation::Value decision;  // the decide endpoint's JSON (see HouseAdHost.h)
    std::chrono::milliseconds delay{0};

    static Answer url(const std::string& url, foundation::Dictionary parameters = {});
    static Answer ad(foundation::Dictionary ad, std::optional<bool> isMediation = std::nullopt);
    static Answer invalid(std::optional<std::string> errors = std::nullopt);
    static Answer none();
    static Answer reload();
    Answer after(std::chrono::milliseconds wait) && {
      delay = wait;
      return std::move(*this);
    }
  };
  struct Reply {
    int status = 200;
    std::map<std::string, std::string> headers;  // "Content-Type" defaults to HTML
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  struct Request {
    std::string method;
    std::string path;    // decoded, without the query
    std::string target;  // as sent, query included
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct DecideCall {
    std::string call;  // "VAZA_getAd" or "VAZA_getAdapterLessMediationAd"
    foundation::Value parameters;
  };
  enum class CorePage { Real,
                        Missing };

  // Serves the core page of the source tree and the house ads of `adsFolder` (none when empty).
  explicit TestAdHost(std::filesystem::path adsFolder = {}, std::string portalURL = "https://portal.test/");
  ~TestAdHost();
  TestAdHost(const TestAdHost&) = delete;
  TestAdHost& operator=(const TestAdHost&) = delete;

  std::string baseURL() const { return host_.baseURL(); }
  std::string corePageURL() const;
  adhost::HouseAdHost& house() { return host_; }

  // Answers for the next decide calls, in order; when none is queued, `answerAll`'s function
  // answers, else the house host itself.
  void answerNext(Answer answer);
  void answerAll(std::function<Answer(const DecideCall&)> answer);
  // Serves `reply` at `path` (e.g. "/creative/1"); replaces the host's own answer there.
  void serve(const std::string& path, Reply reply);
  void setCorePage(CorePage page);
  void setCorePageHTML(std::string html);  // a broken or changed page
  void setConstants(foundation::Dictionary constants);

  std::vector<Request> requests() const;
  std::vector<Request> requestsTo(const std::string& path) const;
  std::vector<DecideCall> decideCalls() const;

private:
  std::optional<server::HttpResponse> answer(const server::HttpRequest& request, const std::string& path);
  void waitOut(std::chrono::milliseconds delay, std::unique_lock<std::mutex>& lock);

  adhost::HouseAdHost host_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::deque<Answer> queued_;
  std::function<Answer(const DecideCall&)> answerAll_;
  std::map<std::string, Reply> replies_;
  CorePage corePage_ = CorePage::Real;
  std::optional<std::string> corePageHTML_;
  std::optional<foundation::Dictionary> constants_;
  std::vector<Request> requests_;
  std::vector<DecideCall> decideCalls_;
};

}  // namespace brimvale::testing
