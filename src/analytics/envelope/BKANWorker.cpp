/*
 * Sends the listed envelope files one at a time and decides after each whether the run goes on.
 * main() takes the front of the shared list, postDataWithFile() claims that file and tries the
 * primary and then the fallback address, and postDataToServer() makes the request and judges the
 * reply. The two post methods return true when the file needs no more work in this run, which is
 * not the same as success at the service. Settings, statistics and reply checking go through the
 * delegate, which must outlive the worker.
 */
#include "analytics/envelope/BKANWorker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "analytics/device/BKANUtil.h"
#include "analytics/device/SystemSources.h"
#include "analytics/envelope/BeaconSettings.h"
#include "analytics/device/FileLock.h"
#include "analytics/envelope/BeaconUtility.h"
#include "analytics/log/BKLog.h"
#include "analytics/model/BKTModel.h"
#include "analytics/model/BKTSerialization.h"
#include "network/HttpClient.h"

namespace brimvale::analytics {

namespace {

// Header values come from system files and settings: no control characters may pass.
std::string headerSafe(std::string s) {
  // The cast matters where char is signed: bytes from 0x80 up would compare as negative, and UTF-8
  // text would be stripped along with the control characters. For example, "a\r\nb" becomes "ab",
  // so a value can't start a new header line.
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
          s.end());
  return s;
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

// The loop ends only because postDataWithFile() takes the file off the list whenever it returns
// true; a true result that left it there would repeat forever. The background check comes after a
// post, so a run started in the background without background tasks still handles one file.
void BKANWorker::main() {
  if (delegate_.backgroundTaskEnabled()) delegate_.activeBackgroundTask();
  while (!paths_->empty()) {
    if (!postDataWithFile(paths_->front())) break;
    if (delegate_.appInBackGround() && !delegate_.backgroundTaskEnabled()) break;
  }
  delegate_.setJobRunning(false);
}

bool BKANWorker::postDataWithFile(const std::string& path) {
  // Claimed before it is read: two running copies never post the same envelope. One that another
  // copy holds, or has sent meanwhile, is left to it.
  FileLock claim;
  // A failed claim drops the path from this run's list but leaves the file on disk alone.
  // Returning true lets the run move on to the next file.
  if (!BeaconUtility::claimEnvelope(path, claim)) {
    paths_->erase(std::remove(paths_->begin(), paths_->end(), path), paths_->end());
    return true;
  }
  // The fallback is tried only after the primary has failed, and the brake is checked between the
  // two, so a set brake also rules out the fallback. An absent address is skipped; with neither
  // present the result is false and the files stay for a later run.
  for (const auto* url : {&endpoints_.primary, &endpoints_.fallback}) {
    if (!*url) continue;
    if (postDataToServer(**url, path, claim.held() ? claim.fd() : -1)) return true;
    if (delegate_.brake()) {
      for (const auto& p : *paths_) BeaconUtility::removeFile(p);
      paths_->clear();
      return false;
    }
  }
  return false;
}

// Returns true once the service has given a readable answer, even a refusal, and false when the
// file should be kept for another try.
bool BKANWorker::postDataToServer(const std::string& url, const std::string& path, int fd) {
  network::HttpRequest request;
  if (fd >= 0) {
    std::string body;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
      // pread() reads at an explicit offset and leaves the descriptor's own position alone, so a
      // second attempt on the fallback address starts again from byte 0. Short reads are fine
      // because the offset grows by what was read: 70000 bytes could arrive as 65536, then 4464,
      // then 0 for the end.
      ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        bklog::log("(Error   Applog) cannot read " + path);
        return false;
      }
      if (n == 0) break;
      body.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    request.body = std::move(body);
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      bklog::log("(Error   Applog) cannot read " + path);
      return false;
    }
    std::stringstream s;
    s << in.rdbuf();
    request.body = s.str();
  }
  request.method = "POST";
  request.url = url;
  request.headers = {{"Payload-Kind", "envelope"},
                     {"Content-Type", "envelope"},
                     {"X-Beacon-Sdk", sdkHeader()},
                     {"X-Beacon-UTC", std::to_string(nowMillis())}};
  request.timeout = endpoints_.timeout;
  request.connectTimeout = endpoints_.connectTimeout;
  request.maxBodyBytes = kMaxReplyBytes;

  const std::int64_t start = nowMillis();
  network::HttpResponse reply = network::HttpClient::shared().perform(std::move(request));
  const auto usedMs = static_cast<std::int32_t>(nowMillis() - start);
  // Set after every request, whether it succeeded or not.
  delegate_.setLastPostDate();

  const long status = reply.status;
  // The exact type match keeps an HTML page from a proxy or login portal from passing as the
  // service's reply, which would delete an envelope that was never received.
  const bool accepted = reply.ok() && !reply.body.empty() && reply.header("Content-Type") == "application/thrift";
  const std::string errorText = reply.error ? reply.error->message : std::string();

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
    // The ledger is saved only after a verified reply; a refusal removes the file below but skips
    // this.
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
