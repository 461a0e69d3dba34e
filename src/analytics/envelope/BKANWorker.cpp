#include "analytics/envelope/BKANWorker.h"

#include <curl/curl.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "analytics/device/BKANUtil.h"
#include "analytics/envelope/BeaconSettings.h"
#include "analytics/envelope/BeaconUtility.h"
#include "analytics/log/BKLog.h"
#include "analytics/model/BKTModel.h"
#include "analytics/model/BKTSerialization.h"

namespace brimvale::analytics {

namespace {

std::int64_t nowMillis() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Header values come from system files and settings: no control characters may pass.
std::string headerSafe(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
          s.end());
  return s;
}

struct Reply {
  std::string body;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const size_t n = size * count;
  if (reply->body.size() + n > BKANWorker::kMaxReplyBytes) {
    reply->tooLarge = true;
    return 0;  // aborts the transfer
  }
  reply->body.append(data, n);
  return n;
}

void ensureCurl() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
}

}  // namespace

bool BKANWorkerDelegate::verifyResponseData(const std::string& body) {
  BKTResponse response;
  readFromBytes(body, response);
  return response.resp_code() == 1;
}

std::string BKANWorkerDelegate::appid() { return settings::appKey(); }

BKANWorker::Endpoints BKANWorker::configuredEndpoints() {
  Endpoints e;
  e.primary = settings::uploadURL(false);
  e.fallback = settings::uploadURL(true);
  return e;
}

BKANWorker::BKANWorker(std::shared_ptr<std::vector<std::string>> envelopeFilePaths, BKANWorkerDelegate& delegate,
                       Endpoints endpoints)
    : paths_(std::move(envelopeFilePaths)), delegate_(delegate), endpoints_(std::move(endpoints)) {}

std::string BKANWorker::sdkHeader() {
  return headerSafe(BKANUtil::sdkTypeString() + "/" + BKANUtil::sdkVersionString() + " " +
                    BKANUtil::urlEncode(BKANUtil::appDisplayNameString()) + "/" +
                    BKANUtil::urlEncode(BKANUtil::appVersionString()) + " " + BKANUtil::deviceModelString() + "/" +
                    BKANUtil::osVersionString() + " " + BKANUtil::md5(delegate_.appid()));
}

void BKANWorker::main() {
  if (delegate_.backgroundTaskEnabled()) delegate_.activeBackgroundTask();
  while (!paths_->empty()) {
    if (!postDataWithFile(paths_->front())) break;
    if (delegate_.appInBackGround() && !delegate_.backgroundTaskEnabled()) break;
  }
  delegate_.setJobRunning(false);
}

bool BKANWorker::postDataWithFile(const std::string& path) {
  for (const auto* url : {&endpoints_.primary, &endpoints_.fallback}) {
    if (!*url) continue;
    if (postDataToServer(**url, path)) return true;
    if (delegate_.brake()) {
      for (const auto& p : *paths_) BeaconUtility::removeFile(p);
      paths_->clear();
      return false;
    }
  }
  return false;
}

bool BKANWorker::postDataToServer(const std::string& url, const std::string& path) {
  ensureCurl();
  std::string body;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      bklog::log("(Error   Applog) cannot read " + path);
      return false;
    }
    std::stringstream s;
    s << in.rdbuf();
    body = s.str();
  }

  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Payload-Kind: envelope");
  headers = curl_slist_append(headers, "Content-Type: envelope");
  headers = curl_slist_append(headers, ("X-Beacon-Sdk: " + sdkHeader()).c_str());
  headers = curl_slist_append(headers, ("X-Beacon-UTC: " + std::to_string(nowMillis())).c_str());
  headers = curl_slist_append(headers, "Expect:");

  Reply reply;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoints_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoints_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);

  const std::int64_t start = nowMillis();
  CURLcode rc = curl_easy_perform(curl);
  const auto usedMs = static_cast<std::int32_t>(nowMillis() - start);
  delegate_.setLastPostDate();

  long status = 0;
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  const bool accepted = rc == CURLE_OK && !reply.body.empty() && contentType &&
                        std::string_view(contentType) == "application/thrift";
  std::string errorText = rc == CURLE_OK ? std::string() : (error[0] ? std::string(error) : curl_easy_strerror(rc));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (!accepted) {
    delegate_.incrementRequest(false, usedMs);
    if (!errorText.empty()) bklog::log("(Error   Applog) " + errorText);
    return false;
  }
  if (status != 200) {
    bklog::log("(Response Applog) {\"fail\": \"statusCode\":" + std::to_string(status) + "}");
    delegate_.incrementRequest(false, usedMs);
    return false;
  }
  const bool ok = delegate_.verifyResponseData(reply.body);
  if (ok) {
    bklog::log("(Response Applog) {\"success\": \"ok\"}");
    delegate_.saveIdLedger();
  } else {
    bklog::log("(Response Applog) {\"fail\": \"error\"}");
  }
  delegate_.incrementRequest(ok, usedMs);
  // Taken either way: a reply the service refused is not sent again.
  BeaconUtility::removeFile(path);
  paths_->erase(std::remove(paths_->begin(), paths_->end(), path), paths_->end());
  return true;
}

}  // namespace brimvale::analytics
