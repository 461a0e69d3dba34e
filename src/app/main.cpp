// brimvale [--bundle DIR]: hosts the game of a bundle (the demo in bundle/ by default).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ads/core/DVAAdTrace.h"
#include "ads/mediation/DVAMediation.h"
#include "ads/mediation/adapters/DVAMBuiltInAdapters.h"
#include "ads/request/DVAEarlyActivities.h"
#include "app/AppDelegate.h"
#include "app/DecoderSandboxTrace.h"
#include "app/GameCenter.h"
#include "app/HouseAds.h"
#include "app/Trace.h"
#include "app/WebController.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "mediadecoder/DecoderSandbox.h"
#include "network/CurlLibrary.h"
#include "uikit/Application.h"
#include "webkit/AdWebContext.h"

namespace {

constexpr std::string_view kUsage =
    "usage: brimvale [--bundle DIR]\n"
    "  --bundle DIR  the game bundle: a folder with Info.plist and www/index.html";

}  // namespace

int main(int argc, char** argv) {
  using namespace brimvale;
  // Before any thread starts (the house-ad host's and the ad code's).
  uikit::setProcessLocale();
  webkit::prepareAdPaintingSwitch();
  std::vector<char*> rest{argv[0]};
  std::optional<std::string> bundle;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--bundle") {
      if (i + 1 >= argc) {
        foundation::log::error(kUsage);
        return 2;
      }
      bundle = argv[++i];
    } else if (arg.starts_with("--bundle=")) {
      bundle = std::string(arg.substr(9));
    } else if (arg == "--help" || arg == "-h") {
      foundation::log::line(kUsage);
      return 0;
    } else {
      rest.push_back(argv[i]);  // left to GTK (--display, ...)
    }
  }
  if (bundle) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*bundle, ec)) {
      foundation::log::error("brimvale: the bundle " + *bundle + " is not a folder");
      return 2;
    }
    foundation::Bundle::setMainPath(std::filesystem::absolute(*bundle));
  }
  if (!std::filesystem::exists(foundation::Bundle::main().resourcePath("www") / "index.html")) {
    foundation::log::error("brimvale: no www/index.html in the bundle " +
                           foundation::Bundle::main().path().string());
    return 2;
  }

  static const app::Trace trace = app::Trace::fromEnvironment();
  // The HTTP library opens on a thread of its own on the main loop's first turn, once the game's
  // page has been asked for: opened while GTK started or the first views were made, it slowed
  // them by some 10 ms. A request made before then opens it itself, on the requesting thread.
  std::optional<network::CurlLibraryWarmUp> httpLibrary;
  dispatch::main().async([&httpLibrary] { httpLibrary.emplace(); });
  // Started at once, on a thread of its own too; the ad code waits for its address at its first
  // use. It stops when the app ends.
  std::unique_ptr<app::HouseAdHostStart> houseAds = app::HouseAdHostStart::beginIfNeeded(trace);
  if (trace.enabled()) {
    brimvale::ads::DVAAdTraceSetSink(
        [](const std::string& line) { trace.record(nlohmann::ordered_json::parse(line)); });
  }
  // The ad pages' own web context, made with the first ad page, and the landing pages', made with
  // the first in-app browser: what each keeps and whether its web processes are sandboxed.
  webkit::setAdWebContextObserver([](const webkit::AdWebContextFacts& facts) {
    const bool landing = facts.role == webkit::AdPageRole::LandingPage;
    nlohmann::ordered_json event{{"event", landing ? "landing_web_context" : "ad_web_context"},
                                 {"website_data", facts.ephemeral ? "ephemeral" : "kept"},
                                 {"sandbox", facts.sandboxed}};
    if (!facts.ephemeral) event["data_folder"] = facts.dataFolder;
    if (!facts.sandboxed) {
      event["sandbox_unavailable"] = facts.sandboxUnavailable;
      foundation::log::line(std::string("brimvale: ") + (landing ? "landing pages" : "ad pages") +
                            " run without the web engine's sandbox: " + facts.sandboxUnavailable);
    }
    trace.record(event);
  });
  // The media decoders' sandbox, found on a thread of its own as the first picture or clip asks for
  // a decoder's turn (its line is said then).
  mediadecoder::setDecoderSandboxObserver(
      [](const mediadecoder::DecoderSandboxFacts& facts) { trace.record(app::mediaDecodersEvent(facts)); });
  // Before the game's view: the engine gives the check only to network processes started after it.
  webkit::limitNetworkProcessMemory();
  // The ad code's start-up steps, before any ad object can trigger them.
  ads::DVAInstallEarlyActivities();
  // Mediation responses and the adapter list go through the mediation library.
  ads::DVAMInstallMediation();
  ads::DVAMRegisterBuiltInAdapters();
  rest.push_back(nullptr);
  int count = static_cast<int>(rest.size()) - 1;
  return uikit::applicationMain(
      count, rest.data(), [] { return std::make_unique<app::AppDelegate>(trace); },
      [] { return std::make_shared<app::WebController>(app::gameCenter(), trace); });
}
