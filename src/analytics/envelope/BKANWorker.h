#pragma once
// Posts pending envelope files to the reporting service, one file per request, oldest first,
// and deletes each file once the service has taken it.
//
// A reply is taken only when it has a body, status 200 and a "Content-Type" that is exactly
// "application/thrift". Replies are read up to kMaxReplyBytes and within the time-out; plain
// http is used only for loopback addresses (see BeaconSettings.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::analytics {

// What the worker needs from the rest of the client.
class BKANWorkerDelegate {
public:
  virtual ~BKANWorkerDelegate() = default;
  virtual bool backgroundTaskEnabled() { return false; }
  virtual void activeBackgroundTask() {}
  virtual bool appInBackGround() { return false; }
  // When set, the first failure deletes every pending file of the run.
  virtual bool brake() { return false; }
  virtual void setJobRunning(bool) {}
  // The reply's bytes; true when the service's response code says success. The default reads a
  // BKTResponse and accepts resp_code 1.
  virtual bool verifyResponseData(const std::string& body);
  virtual void saveIdLedger() {}
  virtual void setLastPostDate() {}
  virtual void incrementRequest(bool, std::int32_t) {}
  // The application key, whose MD5 goes into "X-Beacon-Sdk".
  virtual std::string appid();
};

class BKANWorker {
public:
  static constexpr std::size_t kMaxReplyBytes = 1 << 20;

  struct Endpoints {
    std::optional<std::string> primary;  // full upload URLs
    std::optional<std::string> fallback;
    std::chrono::milliseconds timeout{60000};
    std::chrono::milliseconds connectTimeout{15000};
  };
  // The configured endpoints (BeaconSettings).
  static Endpoints configuredEndpoints();

  BKANWorker(std::shared_ptr<std::vector<std::string>> envelopeFilePaths, BKANWorkerDelegate& delegate,
             Endpoints endpoints = configuredEndpoints());

  // The run: posts the list's first file until the list is empty or a post fails. Posting
  // blocks, so the run belongs on a worker queue, never on the main thread.
  void main();
  bool postDataWithFile(const std::string& path);
  // Posts the envelope `path`, read through `fd` when one is given (the descriptor that holds its
  // claim: opening the file again could drop that claim).
  bool postDataToServer(const std::string& url, const std::string& path, int fd = -1);

  // "X-Beacon-Sdk": "<sdk type>/<sdk version> <app name>/<app version> <model>/<os version>
  // <md5 of the app key>", e.g. "iOS/2.1.0.0 Star%20Basket/1.0 x86_64/9.0 3F2A...".
  std::string sdkHeader();

  const std::shared_ptr<std::vector<std::string>>& envelopeFilePaths() const { return paths_; }

private:
  std::shared_ptr<std::vector<std::string>> paths_;
  BKANWorkerDelegate& delegate_;
  Endpoints endpoints_;
};

}  // namespace brimvale::analytics
