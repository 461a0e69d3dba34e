#include "webkit/AdWebContext.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>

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
// What a view has had refused once already: a set of kinds on the view's GObject.
constexpr const char* kRefusedKinds = "brimvale-ad-page-refused";

struct AdContextState {
  std::function<AdWebsiteData()> provider;
  std::function<void(const AdWebContextFacts&)> observer;
  std::function<void(const std::string&)> log;
  WebKitWebContext* context = nullptr;
  std::optional<AdWebContextFacts> facts;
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

std::string probeSandbox() {
  if (const char* off = std::getenv(kSandboxOffVariable); off && *off && std::string(off) != "0") {
    return std::string("switched off by ") + kSandboxOffVariable;
  }
  if (!g_file_test(kBubblewrap, G_FILE_TEST_IS_EXECUTABLE)) return std::string("no ") + kBubblewrap + " (bubblewrap)";
  if (!g_file_test(kDBusProxy, G_FILE_TEST_IS_EXECUTABLE)) return std::string("no ") + kDBusProxy + " (xdg-dbus-proxy)";
  // The namespaces WebKit asks of it: a machine (or container) that refuses them cannot run a
  // sandboxed web process at all, and WebKit would fail every ad page.
  const char* argv[] = {kBubblewrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "/bin/true", nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                nullptr, nullptr, &errors, &status, &error);
  std::string why;
  if (!ran) {
    why = std::string("bubblewrap could not be started: ") + (error && error->message ? error->message : "unknown");
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string said = errors ? errors : "";
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    why = "bubblewrap cannot make a sandbox here" + (said.empty() ? std::string() : ": " + said);
  }
  if (error) g_error_free(error);
  g_free(errors);
  return detail::printable(why);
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
      return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                      facts.dataFolder.c_str(), "base-cache-directory",
                                                      facts.cacheFolder.c_str(), nullptr));
    }
    writeRefusal("The ad pages' website data folders could not be made; ad pages keep nothing this run: " +
                 detail::printable(wanted.dataFolder.string()) + ", " + detail::printable(wanted.cacheFolder.string()));
  }
  facts.ephemeral = true;
  return webkit_website_data_manager_new_ephemeral();
}

}  // namespace

void setAdWebsiteDataProvider(std::function<AdWebsiteData()> provider) { state().provider = std::move(provider); }
void setAdWebContextObserver(std::function<void(const AdWebContextFacts&)> observer) {
  state().observer = std::move(observer);
}
void setAdPageRefusalLog(std::function<void(const std::string& line)> log) { state().log = std::move(log); }

std::optional<AdWebContextFacts> adWebContextFacts() { return state().facts; }

std::string sandboxUnavailableReason() {
  static const std::string reason = probeSandbox();
  return reason;
}

namespace detail {

WebKitWebContext* adWebContext() {
  AdContextState& s = state();
  if (s.context) return s.context;
  AdWebContextFacts facts;
  WebKitWebsiteDataManager* manager = newDataManager(facts);
  s.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  facts.sandboxUnavailable = sandboxUnavailableReason();
  facts.sandboxed = facts.sandboxUnavailable.empty();
  // Before the context's first web process, and before the extension's folder is added to it.
  if (facts.sandboxed) webkit_web_context_set_sandbox_enabled(s.context, TRUE);
  prepareWebContext(s.context);
  g_signal_connect(s.context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
  s.facts = facts;
  if (s.observer) s.observer(facts);
  return s.context;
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

}  // namespace detail

}  // namespace brimvale::webkit
