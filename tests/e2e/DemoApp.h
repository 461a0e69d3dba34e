#pragma once
// What the whole-app runs of the demo's ads share: where the app and the demo bundle are, a free
// port for its game server, the first trace event of a kind, and a plain GET from the test.
// Programs that include it link platform_foundation and platform_network.
#include <optional>
#include <string>
#include <thread>

#include "e2e/E2ETest.h"
#include "foundation/UserDefaults.h"
#include "network/HttpClient.h"

namespace brimvale::e2e {

inline const fs::path kBinary = fs::path(BRIMVALE_BINARY_DIR) / "brimvale";
inline const fs::path kDemo = fs::path(BRIMVALE_SOURCE_DIR) / "bundle";
inline constexpr const char* kDemoId = "com.vandoli.html5.Brimvale";

// Gives the app a port of its own for the game server (a drawn one may be taken).
inline void seedPort(const AppHome& home) {
  foundation::UserDefaults defaults(home.defaultsFile(kDemoId));
  defaults.set("port", foundation::Value(freePortInRange()));
  ASSERT_TRUE(defaults.synchronize());
}

inline std::optional<nlohmann::json> eventNamed(const AppHome& home, const char* name) {
  for (const auto& e : home.events())
    if (e["event"] == name) return e;
  return std::nullopt;
}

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
