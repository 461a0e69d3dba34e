#pragma once
// What the whole-app runs of the demo's banner against a scripted ad host share: the banner's ad
// unit, a host that serves that unit only, the banner's trace lines, the host's request log, the
// banner's middle on the screen, colours in a screenshot, and one stand-in for every desktop
// application. Programs that include it link test_support_adhost too (and XScreen.cpp with
// PkgConfig::XTST for bannerMiddle).
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/DemoApp.h"
#include "e2e/interstitial/XScreen.h"
#include "support/adhost/TestAdHost.h"

namespace brimvale::e2e {

inline constexpr const char* kBannerUnit = "dv-unit-31415926/1618";

// A game page, dark blue, whose first click asks for the ad break.
inline constexpr const char* kBreakOnFirstClickGame = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>html, body { margin: 0; height: 100%; background: #203040; }</style></head>
<body><script>
var h = window.webkit.messageHandlers, clicks = 0;
window.addEventListener("load", function () { h.loaded.postMessage(null); });
document.addEventListener("mousedown", function () { if (++clicks === 1) h.modal.postMessage("round_over"); });
</script></body></html>
)";

// Answers each request for the banner's unit with the creative address `creativeURL` gives, and
// turns every other unit away: the app's interstitial asks the same host and must take no
// creative meant for the banner.
inline void answerTheBannerOnly(testing::TestAdHost& host, std::function<std::string()> creativeURL) {
  host.answerAll([creativeURL = std::move(creativeURL)](const testing::TestAdHost::DecideCall& call) {
    const auto* parameters = call.parameters.get<foundation::Dictionary>();
    auto slot = parameters ? parameters->find("slotname") : foundation::Dictionary::const_iterator{};
    if (!parameters || slot == parameters->end() || slot->second != foundation::Value(kBannerUnit))
      return testing::TestAdHost::Answer::invalid("this host only serves the banner");
    return testing::TestAdHost::Answer::url(creativeURL());
  });
}

// Serves `body` at `path` (with `headers`: by default a refresh that does not come during a
// test) and answers every banner request with it.
inline void serveBanner(testing::TestAdHost& host, const std::string& path, std::string body,
                        std::map<std::string, std::string> headers = {{"x-vaza-refresh-rate", "600"}}) {
  answerTheBannerOnly(host, [url = host.baseURL() + path] { return url; });
  testing::TestAdHost::Reply reply;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  host.serve(path, reply);
}

// The banner's public ad events that say `what`, in order.
inline std::vector<nlohmann::json> bannerEvents(const AppHome& home, const std::string& what) {
  std::vector<nlohmann::json> out;
  for (const auto& e : home.events())
    if (e["event"] == "ad" && e["format"] == "banner" && e["what"] == what) out.push_back(e);
  return out;
}

// Every path the host was asked for, in one line for a failure message.
inline std::string requestPaths(testing::TestAdHost& host) {
  std::string out = "requests to the host:";
  for (const auto& r : host.requests()) out += " " + r.path;
  return out + "\n";
}

// What follows `prefix` in each path the host was asked for that starts with it, in order: the
// lines a creative logs by asking for "PREFIX<line>".
inline std::vector<std::string> pathsBelow(testing::TestAdHost& host, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : host.requests())
    if (r.path.rfind(prefix, 0) == 0) out.push_back(r.path.substr(prefix.size()));
  return out;
}

// A screenshot's pixel close enough to `colour` (each channel within 24).
inline bool looksLike(const std::array<int, 3>& pixel, const std::array<int, 3>& colour) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(pixel[i] - colour[i]) > 24) return false;
  return true;
}

// The middle of the banner on the display named by DISPLAY, once the app's window is mapped
// and the banner's frame traced; `window` gets the app's window.
inline std::optional<std::pair<int, int>> bannerMiddle(const AppHome& home, std::optional<ScreenRect>& window) {
  using namespace std::chrono_literals;
  if (!waitFor([&] { return (window = findWindowOf("brimvale")).has_value() && eventNamed(home, "banner"); }, 10s))
    return std::nullopt;
  auto frame = (*eventNamed(home, "banner"))["banner"];
  return std::pair{window->x + static_cast<int>(frame["x"].get<double>() + frame["width"].get<double>() / 2),
                   window->y + static_cast<int>(frame["y"].get<double>() + frame["height"].get<double>() / 2)};
}

// One desktop application for every type in `types` (MIME types and "x-scheme-handler/..."),
// registered in the app's private XDG folders as their default: a script that appends its
// argument to the file returned. The app's home has no other handler.
inline fs::path installDesktopRecorder(const AppHome& home, const std::vector<std::string>& types) {
  fs::path opened = home.root() / "handed-to-desktop.txt";
  fs::path script = home.root() / "recorder.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  fs::create_directories(home.data() / "applications");
  std::ofstream desktop(home.data() / "applications" / "brimvale-recorder.desktop");
  desktop << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" << script.string()
          << " %u\nMimeType=";
  for (const auto& type : types) desktop << type << ";";
  desktop << "\n";
  std::ofstream list(home.config() / "mimeapps.list");
  list << "[Default Applications]\n";
  for (const auto& type : types) list << type << "=brimvale-recorder.desktop\n";
  return opened;
}

}  // namespace brimvale::e2e
