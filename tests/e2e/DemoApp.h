#pragma once
// What the whole-app runs of the demo's ads share: where the demo bundle is, a free port for its
// game server, and a plain GET from the test. Programs that include it link platform_foundation
// and platform_network.
#include <string>
#include <thread>

#include "e2e/E2ETest.h"
#include "network/HttpClient.h"

namespace brimvale::e2e {

inline const fs::path kDemo = fs::path(BRIMVALE_SOURCE_DIR) / "bundle";
inline constexpr const char* kDemoId = "com.vandoli.html5.Brimvale";

inline void seedPort(const AppHome& home) { seedPort(home, kDemoId); }

// Off the main thread, as the client wants.
inline network::HttpResponse get(const std::string& url) {
  network::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(5);
  network::HttpResponse response;
  std::thread([&] { response = network::HttpClient::shared().perform(std::move(request)); }).join();
  return response;
}

}  // namespace brimvale::e2e
