#pragma once
// The web context of every ad page (creatives, the core page, overlays, native pages), apart from
// the game's: its own website data store, so that no cookie, storage or cache is shared with the
// game's page, with small storage quotas; its web processes run in the engine's sandbox
// (bubblewrap) where this machine can start one, under a memory ceiling; and no page of it
// downloads or prints.
//
// The in-app browser's landing pages are the player's own browsing: a second context, made the
// same way (a store of its own, the sandbox, no downloads) but with the engine's own quotas and
// no memory ceiling, so that an ad that passes its ceiling never takes the player's page with it,
// and a heavy landing page never takes the ads.
//
// The game's view keeps WebKit's default context and its persistent data store.
//
// Main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace brimvale::webkit {

// Where the ad pages keep their website data (cookies, local storage, caches).
struct AdWebsiteData {
  // Nothing is written to disk: every run starts with none.
  bool ephemeral = true;
  // When not ephemeral: folders of their own, never the game's.
  std::filesystem::path dataFolder;
  std::filesystem::path cacheFolder;
};

// Which pages a context (and a view) shows.
enum class AdPageRole {
  Ad,           // creatives, the core page, overlays, native pages
  LandingPage,  // the in-app browser
};

// What a context is, once made.
struct AdWebContextFacts {
  AdPageRole role = AdPageRole::Ad;
  bool ephemeral = true;
  std::string dataFolder;   // "" when ephemeral
  std::string cacheFolder;  // "" when ephemeral
  bool sandboxed = false;
  std::string sandboxUnavailable;  // when not sandboxed: why, in English
};

// Asked once, when the first ad page is made. Without a provider ad pages keep nothing. Landing
// pages never keep anything.
void setAdWebsiteDataProvider(std::function<AdWebsiteData()> provider);
// Told once for each context, as it is made (the app traces it).
void setAdWebContextObserver(std::function<void(const AdWebContextFacts&)> observer);
// Where the ad pages' refusals (downloads, printing) are written, one line each; without one,
// the console.
void setAdPageRefusalLog(std::function<void(const std::string& line)> log);

// Nothing before the first ad page is made.
std::optional<AdWebContextFacts> adWebContextFacts();
// Nothing before the first landing page is made.
std::optional<AdWebContextFacts> landingWebContextFacts();

// What the ad pages may store (IndexedDB, Cache Storage, local storage), per origin and in all: a
// page past its origin's quota gets the engine's QuotaExceededError, and past the total the
// engine evicts the oldest origins' data. The engine takes a quota only for data on disk (an
// ephemeral store keeps everything in its network process's memory, unbounded), so data that is
// not kept lives in a folder of this run's alone, removed when the app ends (and, after a crash,
// by the next run): $XDG_CACHE_HOME/brimvale/web-session/<process id>/. Landing pages keep theirs
// there too, under quotas of their own: a site the player browses may store more than an ad, but
// what all of them store in a run has a total as well (the engine's own is 1 GiB per origin).
inline constexpr unsigned kAdStorageOriginQuotaMiB = 32;
inline constexpr unsigned kAdStorageTotalQuotaMiB = 128;
inline constexpr unsigned kLandingStorageOriginQuotaMiB = 64;
inline constexpr unsigned kLandingStorageTotalQuotaMiB = 256;

// Every network process of the app (the game's, the ads' and the landing pages'; the engine
// gives each data store its own, and takes this setting for all of them) is measured every
// kNetworkProcessMemoryPoll and ended past this; below it, it frees caches from a third of it.
// Ended, it starts again at the next request, and the loads it served fail. The ads' storage is
// on disk under its quotas, so what fills this is a page's requests and blobs, never its storage.
inline constexpr unsigned kNetworkProcessMemoryLimitMiB = 1024;
inline constexpr std::chrono::milliseconds kNetworkProcessMemoryPoll{1000};
// Sets that check; call it before the first web view (the game's) is made.
void limitNetworkProcessMemory();

// An ad web process whose memory passes this is ended by the engine, and the views whose pages it
// ran fail (webkit/AdWebView.h): a creative can make the engine decode pictures of gigabytes (a
// 20000 x 20000 PNG of 0.4 MB takes 1.6 GB). The engine measures the process every
// kAdWebProcessMemoryPoll, so it may pass the ceiling before it ends: with such a picture being
// decoded it was ended at some 1.5 GB, whether it was measured every 200 or 500 ms. The game's page
// has no such ceiling.
inline constexpr unsigned kAdWebProcessMemoryCeilingMiB = 1024;
inline constexpr std::chrono::milliseconds kAdWebProcessMemoryPoll{500};

// The trial run of bubblewrap that tells whether ad pages can be sandboxed runs on a thread of its
// own and is ended after this long: a run that has not ended by then is "no sandbox".
inline constexpr std::chrono::milliseconds kSandboxProbeTimeout{3000};

// Starts the trial run, once, off the main thread; the app calls it at start so that the answer
// is in by the first ad page. Making the first ad page starts it too.
void startSandboxProbe();

// Empty when bubblewrap can start a sandbox on this machine, else why not. Waits for the trial
// run, at most until its time is up; the answer is kept.
std::string sandboxUnavailableReason();

// Ad pages are painted on the CPU, the game's page as the engine chooses (on the GPU): an ad page is
// small, and the GPU painter's caches and contexts cost the ads' web process some 25 MiB. The
// engine takes this from the environment variable WEBKIT_SKIA_ENABLE_CPU_RENDERING as it starts a
// web process, so the variable is "1" only while an ad page's load is started (that is when the
// ads' process starts) and "0", the engine's default, otherwise. Changing a variable while other
// threads read the environment is safe only when it is already there, so this sets it: call it
// before any thread starts. Without this call, or when the variable was set before it, every web
// process paints as the environment says.
void prepareAdPaintingSwitch();

// While one lives (main thread; nested is fine), web processes started on this thread paint on the
// CPU, when prepareAdPaintingSwitch() made that possible.
class AdProcessStartScope {
public:
  AdProcessStartScope();
  ~AdProcessStartScope();
  AdProcessStartScope(const AdProcessStartScope&) = delete;
  AdProcessStartScope& operator=(const AdProcessStartScope&) = delete;
};

namespace detail {
// The ad pages' context, made (and prepared for the web-process extension) on the first call.
WebKitWebContext* adWebContext();
// The landing pages' context, likewise.
WebKitWebContext* landingWebContext();
// The folder of this run's website data (web-session/<process id>), made on the first call;
// empty when it cannot be made.
std::filesystem::path sessionDataFolder();
// The ratio of the volume holding `folder` that `bytes` is, as the engine takes its quotas: in
// (0, 1]; nothing when the volume's size is unknown.
std::optional<double> volumeRatio(const std::filesystem::path& folder, std::uint64_t bytes);
// The memory ceiling of ad web processes, in MiB.
unsigned adWebProcessMemoryCeilingMiB();
// Replaces kAdWebProcessMemoryCeilingMiB (tests); false once the context is made, which keeps the
// ceiling it was made with.
bool setAdWebProcessMemoryCeilingMiB(unsigned mib);
// Writes `line` through the refusal log, at most once for `view` and `kind`.
void refuseOncePerView(WebKitWebView* view, const char* kind, const std::string& line);
// The text as one line for the console: control characters escaped.
std::string printable(const std::string& text);
// One trial run of `command` (bubblewrap and its arguments), ended (killed) after `timeout`:
// empty when it ran and succeeded, else why not.
std::string sandboxTrialRun(const std::vector<std::string>& command, std::chrono::milliseconds timeout);
// The command startSandboxProbe() runs instead of bubblewrap's own (tests); false once it has
// started.
bool setSandboxProbeCommand(std::vector<std::string> command);
}  // namespace detail

}  // namespace brimvale::webkit
