#include "webkit/AdWebContext.h"

#include <webkit2/webkit2.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "foundation/Paths.h"
#include "webkit/ScriptInterception.h"

namespace brimvale::webkit {

namespace {

// Where WebKit looks for the sandbox's tools (Debian's paths, fixed when WebKit was built).
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDBusProxy = "/usr/bin/xdg-dbus-proxy";
// WebKit's own switch that turns the sandbox off.
constexpr const char* kSandboxOffVariable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// The engine's switch between painting on the CPU ("1") and on the GPU ("0", its default).
constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
bool gPaintingSwitchPrepared = false;  // written before any thread starts
int gAdProcessStartDepth = 0;          // main thread
// What a view has had refused once already: a set of kinds on the view's GObject.
constexpr const char* kRefusedKinds = "brimvale-ad-page-refused";

struct AdContextState {
  std::function<AdWebsiteData()> provider;
  std::function<void(const AdWebContextFacts&)> observer;
  std::function<void(const std::string&)> log;
  WebKitWebContext* context = nullptr;
  std::optional<AdWebContextFacts> facts;
  WebKitWebContext* landingContext = nullptr;
  std::optional<AdWebContextFacts> landingFacts;
  std::optional<std::filesystem::path> sessionFolder;
  unsigned memoryCeilingMiB = kAdWebProcessMemoryCeilingMiB;
};

AdContextState& state() {
  static AdContextState* s = new AdContextState;  // never destroyed: views may end at exit
  return *s;
}

void writeRefusal(const std::string& line) {
  if (state().log) {
    state().log(line);
  } else {
    foundation::log::line("brimvale: " + detail::printable(line));
  }
}

// A download that starts anyway (a link with "download", a response WebKit chose to save) ends
// here before it has a file: cancelled, and its view's owner told once.
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Before any file is chosen: the download never gets a destination.
  g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                     webkit_download_cancel(d);
                     return TRUE;
                   }),
                   nullptr);
  webkit_download_cancel(download);
  detail::refuseOncePerView(webkit_download_get_web_view(download), "download",
                            std::string("Refused a download from an ad page (ad pages may not save files): ") +
                                (uri ? uri : "(no address)"));
}

// The trial run's state: started once, answered once (by the run, or by the wait that gave up).
struct ProbeState {
  std::mutex mutex;
  std::condition_variable answered;
  bool started = false;
  std::chrono::steady_clock::time_point startedAt;
  std::vector<std::string> command;  // empty: bubblewrap's own
  std::optional<std::string> answer;
};

ProbeState& probe() {
  static ProbeState* p = new ProbeState;  // never destroyed: the run's thread may outlive main()
  return *p;
}

std::string probeSandbox(std::vector<std::string> command) {
  if (const char* off = std::getenv(kSandboxOffVariable); off && *off && std::string(off) != "0") {
    return std::string("switched off by ") + kSandboxOffVariable;
  }
  if (command.empty()) {
    if (!g_file_test(kBubblewrap, G_FILE_TEST_IS_EXECUTABLE)) return std::string("no ") + kBubblewrap + " (bubblewrap)";
    if (!g_file_test(kDBusProxy, G_FILE_TEST_IS_EXECUTABLE)) return std::string("no ") + kDBusProxy + " (xdg-dbus-proxy)";
    // The namespaces WebKit asks of it: a machine (or container) that refuses them cannot run a
    // sandboxed web process at all, and WebKit would fail every ad page.
    command = {kBubblewrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "/bin/true"};
  }
  return detail::sandboxTrialRun(command, kSandboxProbeTimeout);
}

// A store of this run's alone: on disk, so that the engine holds it to its quotas, in a folder
// removed when the app ends.
WebKitWebsiteDataManager* newSessionDataManager(AdWebContextFacts& facts, const char* name, double originRatio,
                                                double totalRatio) {
  facts.ephemeral = true;
  const std::filesystem::path session = detail::sessionDataFolder();
  const std::filesystem::path data = session / name / "data", cache = session / name / "cache";
  if (session.empty() || !foundation::paths::ensureDirectory(data) || !foundation::paths::ensureDirectory(cache)) {
    writeRefusal(std::string("The web pages' data folder of this run could not be made; ") + name +
                 " pages keep their storage in memory, with no quota: " + detail::printable(session.string()));
    return webkit_website_data_manager_new_ephemeral();
  }
  return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                  data.c_str(), "base-cache-directory", cache.c_str(),
                                                  "origin-storage-ratio", originRatio, "total-storage-ratio",
                                                  totalRatio, nullptr));
}

// Quotas as the engine takes them: ratios of the volume the data is on.
std::pair<double, double> quotaRatios(const std::filesystem::path& folder, unsigned originMiB, unsigned totalMiB) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const auto origin = detail::volumeRatio(folder, std::uint64_t{originMiB} * kMiB);
  const auto total = detail::volumeRatio(folder, std::uint64_t{totalMiB} * kMiB);
  // A volume of unknown size: nothing may be stored rather than everything.
  return {origin.value_or(0.0), total.value_or(0.0)};
}

std::pair<double, double> adQuotaRatios(const std::filesystem::path& folder) {
  return quotaRatios(folder, kAdStorageOriginQuotaMiB, kAdStorageTotalQuotaMiB);
}

WebKitWebsiteDataManager* newDataManager(AdWebContextFacts& facts) {
  AdWebsiteData wanted;
  if (state().provider) wanted = state().provider();
  if (!wanted.ephemeral) {
    if (!wanted.dataFolder.empty() && !wanted.cacheFolder.empty() &&
        foundation::paths::ensureDirectory(wanted.dataFolder) && foundation::paths::ensureDirectory(wanted.cacheFolder)) {
      facts.ephemeral = false;
      facts.dataFolder = wanted.dataFolder.string();
      facts.cacheFolder = wanted.cacheFolder.string();
      const auto [origin, total] = adQuotaRatios(wanted.dataFolder);
      return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                      facts.dataFolder.c_str(), "base-cache-directory",
                                                      facts.cacheFolder.c_str(), "origin-storage-ratio", origin,
                                                      "total-storage-ratio", total, nullptr));
    }
    writeRefusal("The ad pages' website data folders could not be made; ad pages keep nothing this run: " +
                 detail::printable(wanted.dataFolder.string()) + ", " + detail::printable(wanted.cacheFolder.string()));
  }
  const std::filesystem::path session = detail::sessionDataFolder();
  const auto [origin, total] = adQuotaRatios(session.empty() ? std::filesystem::path("/") : session);
  return newSessionDataManager(facts, "ads", origin, total);
}

// The sandbox, the web-process extension and the refusal of downloads, as the context is made.
void finishContext(WebKitWebContext* context, AdWebContextFacts& facts) {
  facts.sandboxUnavailable = sandboxUnavailableReason();  // started at the app's start, normally
  facts.sandboxed = facts.sandboxUnavailable.empty();
  // Before the context's first web process, and before the extension's folder is added to it.
  if (facts.sandboxed) webkit_web_context_set_sandbox_enabled(context, TRUE);
  detail::prepareWebContext(context);
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

void removeSessionFolder() {
  if (!state().sessionFolder || state().sessionFolder->empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(*state().sessionFolder, ignored);
}

}  // namespace

void setAdWebsiteDataProvider(std::function<AdWebsiteData()> provider) { state().provider = std::move(provider); }
void setAdWebContextObserver(std::function<void(const AdWebContextFacts&)> observer) {
  state().observer = std::move(observer);
}
void setAdPageRefusalLog(std::function<void(const std::string& line)> log) { state().log = std::move(log); }

std::optional<AdWebContextFacts> adWebContextFacts() { return state().facts; }
std::optional<AdWebContextFacts> landingWebContextFacts() { return state().landingFacts; }

void limitNetworkProcessMemory() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kNetworkProcessMemoryLimitMiB);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(
      memory, std::chrono::duration<double>(kNetworkProcessMemoryPoll).count());
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  webkit_memory_pressure_settings_free(memory);
}

void prepareAdPaintingSwitch() {
  if (std::getenv(kCpuPaintingVariable)) return;  // the user's choice holds for every process
  // From here on it is there, and a change replaces its value in place; adding a variable could
  // move the environment's array under another thread's getenv().
  gPaintingSwitchPrepared = ::setenv(kCpuPaintingVariable, "0", 1) == 0;
}

AdProcessStartScope::AdProcessStartScope() {
  if (gPaintingSwitchPrepared && gAdProcessStartDepth++ == 0) ::setenv(kCpuPaintingVariable, "1", 1);
}

AdProcessStartScope::~AdProcessStartScope() {
  if (gPaintingSwitchPrepared && --gAdProcessStartDepth == 0) ::setenv(kCpuPaintingVariable, "0", 1);
}

void startSandboxProbe() {
  ProbeState& p = probe();
  std::lock_guard lock(p.mutex);
  if (p.started) return;
  p.started = true;
  p.startedAt = std::chrono::steady_clock::now();
  try {
    std::thread([command = p.command] {
      std::string why = probeSandbox(command);
      ProbeState& p = probe();
      std::lock_guard lock(p.mutex);
      if (!p.answer) p.answer = std::move(why);
      p.answered.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // The player's tasks are used up: no trial, so no sandbox, as for any trial that fails.
    p.answer = std::string("bubblewrap's trial run could not start its thread: ") + error.what();
    p.answered.notify_all();
  }
}

std::string sandboxUnavailableReason() {
  startSandboxProbe();
  ProbeState& p = probe();
  std::unique_lock lock(p.mutex);
  // The run ends itself at its time-out; the margin is for ending it.
  const auto deadline = p.startedAt + kSandboxProbeTimeout + std::chrono::seconds(2);
  if (!p.answered.wait_until(lock, deadline, [&] { return p.answer.has_value(); })) {
    p.answer = "bubblewrap's trial run did not end within " + std::to_string(kSandboxProbeTimeout.count()) + " ms";
  }
  return *p.answer;
}

namespace detail {

WebKitWebContext* adWebContext() {
  AdContextState& s = state();
  if (s.context) return s.context;
  AdWebContextFacts facts;
  WebKitWebsiteDataManager* manager = newDataManager(facts);
  // The engine's own watch: past the limit times the kill threshold the process is ended, with
  // the reason "exceeded memory limit". Below it the engine frees caches as it would anyway
  // (from a third and a half of the limit, its default fractions).
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, s.memoryCeilingMiB);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(
      memory, std::chrono::duration<double>(kAdWebProcessMemoryPoll).count());
  s.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                              "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  // Data that is not kept sits on disk only so that the engine holds it to its quotas: its HTTP
  // cache stays off, or every answer a page fetched (a ping's too) would be written there.
  if (facts.ephemeral) webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  finishContext(s.context, facts);
  s.facts = facts;
  if (s.observer) s.observer(facts);
  return s.context;
}

WebKitWebContext* landingWebContext() {
  AdContextState& s = state();
  if (s.landingContext) return s.landingContext;
  AdWebContextFacts facts;
  facts.role = AdPageRole::LandingPage;
  // The engine's own memory watch, as for the game's pages, and quotas of the landing pages' own.
  const std::filesystem::path session = detail::sessionDataFolder();
  const auto [origin, total] = quotaRatios(session.empty() ? std::filesystem::path("/") : session,
                                           kLandingStorageOriginQuotaMiB, kLandingStorageTotalQuotaMiB);
  WebKitWebsiteDataManager* manager = newSessionDataManager(facts, "landing", origin, total);
  s.landingContext = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  g_object_unref(manager);
  finishContext(s.landingContext, facts);
  s.landingFacts = facts;
  if (s.observer) s.observer(facts);
  return s.landingContext;
}

std::filesystem::path sessionDataFolder() {
  AdContextState& s = state();
  if (s.sessionFolder) return *s.sessionFolder;
  s.sessionFolder = std::filesystem::path();
  const std::filesystem::path sessions = foundation::paths::cache() / "web-session";
  if (!foundation::paths::ensureDirectory(sessions)) return {};
  // What a run that ended without tidying up (a crash) left: folders of processes gone.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(sessions, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  const std::filesystem::path mine = sessions / std::to_string(::getpid());
  std::error_code ignored;
  std::filesystem::remove_all(mine, ignored);  // a process of this number before us
  if (!foundation::paths::ensureDirectory(mine)) return {};
  s.sessionFolder = mine;
  std::atexit(&removeSessionFolder);
  return mine;
}

std::optional<double> volumeRatio(const std::filesystem::path& folder, std::uint64_t bytes) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
  const double capacity = static_cast<double>(volume.f_blocks) * static_cast<double>(volume.f_frsize);
  if (!(capacity > 0)) return std::nullopt;
  return std::clamp(static_cast<double>(bytes) / capacity, 1e-12, 1.0);
}

unsigned adWebProcessMemoryCeilingMiB() { return state().memoryCeilingMiB; }

bool setAdWebProcessMemoryCeilingMiB(unsigned mib) {
  if (state().context) return false;
  state().memoryCeilingMiB = mib;
  return true;
}

void refuseOncePerView(WebKitWebView* view, const char* kind, const std::string& line) {
  if (view) {
    auto* kinds = static_cast<std::set<std::string>*>(g_object_get_data(G_OBJECT(view), kRefusedKinds));
    if (!kinds) {
      kinds = new std::set<std::string>;
      g_object_set_data_full(
          G_OBJECT(view), kRefusedKinds, kinds,
          +[](gpointer data) { delete static_cast<std::set<std::string>*>(data); });
    }
    if (!kinds->insert(kind).second) return;
  }
  writeRefusal(line);
}

std::string printable(const std::string& text) { return foundation::text::escapedForConsole(text); }

std::string sandboxTrialRun(const std::vector<std::string>& command, std::chrono::milliseconds timeout) {
  constexpr std::size_t kMostKept = 4096;  // of what the run says on stderr
  std::vector<gchar*> argv;
  for (const auto& word : command) argv.push_back(const_cast<gchar*>(word.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  gint errors = -1;
  GError* error = nullptr;
  if (command.empty() ||
      !g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                         G_SPAWN_STDIN_FROM_DEV_NULL),
                                nullptr, nullptr, &pid, nullptr, nullptr, &errors, &error)) {
    std::string why = "bubblewrap could not be started: " +
                      std::string(error && error->message ? error->message : "no command");
    if (error) g_error_free(error);
    return printable(why);
  }
  std::string said;
  const auto keep = [&](bool wait) {
    if (errors < 0) return;
    pollfd readable{errors, POLLIN, 0};
    if (::poll(&readable, 1, wait ? 50 : 0) <= 0) return;
    char buffer[512];
    const ssize_t n = ::read(errors, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(errors);
      errors = -1;
      return;
    }
    said.append(buffer, std::min(static_cast<std::size_t>(n), kMostKept - std::min(kMostKept, said.size())));
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool ended = false;
  while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline) {
    if (errors >= 0)
      keep(true);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (int i = 0; i < 16 && errors >= 0; ++i) keep(false);  // what it said before it ended
  if (errors >= 0) ::close(errors);
  g_spawn_close_pid(pid);
  if (!ended) return "bubblewrap's trial run did not end within " + std::to_string(timeout.count()) + " ms";
  if (g_spawn_check_wait_status(status, nullptr)) return "";
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return printable("bubblewrap cannot make a sandbox here" + (said.empty() ? std::string() : ": " + said));
}

bool setSandboxProbeCommand(std::vector<std::string> command) {
  ProbeState& p = probe();
  std::lock_guard lock(p.mutex);
  if (p.started) return false;
  p.command = std::move(command);
  return true;
}

}  // namespace detail

}  // namespace brimvale::webkit
