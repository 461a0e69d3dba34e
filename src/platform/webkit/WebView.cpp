/*
 * Shows the game's page in a WebKitGTK view and turns WebKit's signals into C++ calls. A script
 * message goes from the manager's signal through deliver and bodyOf to the handler registered
 * under its name. Load, failure and process signals go to the navigation delegate, with
 * loadFailed_ carrying a failure over to the finish signal that follows it. Each view also
 * announces its first page when it is made and reports that page's arrival once, since ad pages
 * wait for it. loadRequest adds to a process-wide, mutex-guarded list of origins that gameOrigins
 * copies out.
 */
#include "webkit/WebView.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/Text.h"
#include "foundation/Url.h"
#include "foundation/ValueJson.h"
#include "webkit/NavigationErrors.h"
#include "webkit/PageLoadOrder.h"
#include "webkit/ScriptInterception.h"

namespace brimvale::webkit {

namespace {

using foundation::Value;

// Converts by way of JSON text: the script value is serialized, parsed again and taken over as a
// Value. Undefined, a value without a JSON form, unparsable text and too deep nesting all become
// an empty Value, so a page's message still reaches its handler.
Value bodyOf(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || jsc_value_is_undefined(value)) return Value();
  char* json = jsc_value_to_json(value, 0);
  if (!json) return Value();
  // With exceptions off, bad text yields a discarded value, which is tested below after the C
  // string is freed.
  auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  g_free(json);
  if (parsed.is_discarded()) return Value();
  try {
    return parsed.get<Value>();
  } catch (const std::length_error&) {
    return Value();  // nested too deeply to take over
  }
}

}  // namespace

namespace detail {

// Both arguments may be null: the texts become "", and g_error_matches is false for a null error,
// so cancelled stays false.
NavigationError navigationErrorFrom(const char* uri, const GError* error) {
  NavigationError failure;
  failure.url = uri ? uri : "";
  failure.message = error && error->message ? error->message : "";
  failure.cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  return failure;
}

}  // namespace detail

// The body is dumped with the replace handler, so invalid UTF-8 in it becomes a replacement
// character instead of throwing.
std::string ScriptMessage::description() const {
  return "<ScriptMessage name=" + nlohmann::json(name).dump() + " body=" +
         nlohmann::json(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ">";
}

const char* describe(WebProcessTermination reason) {
  switch (reason) {
    case WebProcessTermination::Crashed: return "crashed";
    case WebProcessTermination::ExceededMemoryLimit: return "exceeded_memory_limit";
    case WebProcessTermination::TerminatedByApi: return "terminated_by_api";
  }
  // Reached only by a value outside the enumeration; leaving out a default case lets the compiler
  // warn about an unhandled enumerator.
  return "crashed";
}

UserContentController::UserContentController() : manager_(webkit_user_content_manager_new()) {}

// The views hold their own references to the manager, so it can outlive this object. Each signal
// carries a raw Entry pointer and must be disconnected before the entries are freed.
UserContentController::~UserContentController() {
  for (auto& entry : entries_) {
    g_signal_handler_disconnect(manager_, entry->signalId);
    webkit_user_content_manager_unregister_script_message_handler(manager_, entry->name.c_str());
  }
  g_object_unref(manager_);
}

bool UserContentController::addScriptMessageHandler(ScriptMessageHandler handler,
                                                    const std::string& name) {
  for (auto& entry : entries_) {
    if (entry->name == name) return false;
  }
  // Held by unique_ptr because the signal keeps the Entry's address, which must not move when
  // entries_ grows.
  auto entry = std::make_unique<Entry>(Entry{this, name, std::move(handler), 0});
  // The signal's detail selects the name: for "score" the string is
  // "script-message-received::score".
  std::string signal = "script-message-received::" + name;
  // Connected before the name is registered, so no message can arrive between the two steps
  // unheard.
  entry->signalId = g_signal_connect(
      manager_, signal.c_str(),
      G_CALLBACK(&UserContentController::deliver), entry.get());
  if (!webkit_user_content_manager_register_script_message_handler(manager_, name.c_str())) {
    // The Entry is destroyed on return, so the signal must not keep pointing at it.
    g_signal_handler_disconnect(manager_, entry->signalId);
    return false;
  }
  entries_.push_back(std::move(entry));
  return true;
}

// An unknown name is ignored. The signal goes first, since erasing frees the Entry it points to.
void UserContentController::removeScriptMessageHandler(const std::string& name) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e->name == name; });
  if (it == entries_.end()) return;
  g_signal_handler_disconnect(manager_, (*it)->signalId);
  webkit_user_content_manager_unregister_script_message_handler(manager_, name.c_str());
  entries_.erase(it);
}

void UserContentController::deliver(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    void* data) {
  auto* entry = static_cast<Entry*>(data);
  ScriptMessage message;
  message.name = entry->name;
  message.body = bodyOf(result);
  if (entry->handler) entry->handler(message);
}

// The null lists put no limit on which addresses the sheet applies to. The manager takes its own
// reference, so ours is dropped here.
void UserContentController::addUserStyleSheet(const std::string& css) {
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
      css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr,
      nullptr);
  webkit_user_content_manager_add_style_sheet(manager_, sheet);
  webkit_user_style_sheet_unref(sheet);
}

std::vector<std::string> UserContentController::handlerNames() const {
  std::vector<std::string> names;
  for (const auto& e : entries_) names.push_back(e->name);
  return names;
}

namespace {
// The context must be prepared first: making the view may start the context's first web process,
// and the extension has to be known by then.
GtkWidget* newWebKitView(WebKitUserContentManager* manager) {
  detail::prepareWebContext();
  return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
}

// Ad pages wait for the game view's first page (webkit/PageLoadOrder.h).
constexpr const char* kFirstPageArrived = "brimvale-first-page-arrived";

// The mark is kept on the view's own object, so a finish, a failure and the destructor can all
// call this and gamePageArrived still runs once per view.
void firstPageArrived(WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), kFirstPageArrived)) return;
  g_object_set_data(G_OBJECT(view), kFirstPageArrived, GINT_TO_POINTER(1));
  detail::gamePageArrived();
}
}  // namespace

// The base class is built from the configuration's manager before the configuration is moved into
// the member, which then keeps the controller alive as long as the view.
WebView::WebView(uikit::Rect frame, WebViewConfiguration configuration)
    : uikit::View(newWebKitView(configuration.userContentController->native()),
                  frame, /*container=*/false),
      configuration_(std::move(configuration)) {
  // Paired with the single gamePageArrived that firstPageArrived makes for this view.
  detail::gamePageAwaited();
  g_signal_connect(native(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<WebView*>(data);
                     if (event == WEBKIT_LOAD_FINISHED) firstPageArrived(view);
                     // A new load starts clean; otherwise one failure would suppress
                     // didFinishNavigation for every later load.
                     if (event == WEBKIT_LOAD_STARTED) self->loadFailed_ = false;
                     if (event == WEBKIT_LOAD_COMMITTED && self->navigationDelegate_) {
                       self->navigationDelegate_->didCommitNavigation(*self);
                     }
                     // A failed load ends with FINISHED too; it was reported as a failure.
                     if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_ &&
                         self->navigationDelegate_) {
                       self->navigationDelegate_->didFinishNavigation(*self);
                     }
                   }),
                   this);
  g_signal_connect(native(), "load-failed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<WebView*>(data);
                     firstPageArrived(view);
                     // Set even without a delegate, because one may be attached before the finish
                     // signal arrives.
                     self->loadFailed_ = true;
                     if (self->navigationDelegate_) {
                       self->navigationDelegate_->didFailNavigation(
                           *self, detail::navigationErrorFrom(uri, error));
                     }
                     return TRUE;  // no built-in error page: the view stays as it was
                   }),
                   this);
  g_signal_connect(native(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer data) {
                     auto* self = static_cast<WebView*>(data);
                     if (!self->navigationDelegate_) return;
                     // Any reason other than the two tested below is reported as a crash.
                     WebProcessTermination why = WebProcessTermination::Crashed;
                     if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
                       why = WebProcessTermination::ExceededMemoryLimit;
                     } else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                       why = WebProcessTermination::TerminatedByApi;
                     }
                     self->navigationDelegate_->webContentProcessDidTerminate(*self, why);
                   }),
                   this);
  g_signal_connect(native(), "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     // FALSE leaves other messages to other handlers. Our own is claimed with TRUE
                     // even when its parameter is not a 32-bit integer; it is then dropped, as
                     // reading it needs that exact type.
                     if (g_strcmp0(webkit_user_message_get_name(message), kWebProcessMessage) != 0) return FALSE;
                     auto* self = static_cast<WebView*>(data);
                     GVariant* pid = webkit_user_message_get_parameters(message);
                     if (self->navigationDelegate_ && pid && g_variant_is_of_type(pid, G_VARIANT_TYPE_INT32)) {
                       self->navigationDelegate_->webContentProcessDidStart(*self, g_variant_get_int32(pid));
                     }
                     return TRUE;
                   }),
                   this);
}

// The handlers hold this pointer, so they are disconnected before the members go. A view destroyed
// before its first page came reports the arrival here, or ad pages would go on waiting for it.
WebView::~WebView() {
  g_signal_handlers_disconnect_by_data(native(), this);
  firstPageArrived(native());
}

WebKitWebView* WebView::native() const { return WEBKIT_WEB_VIEW(widget()); }

namespace {
struct GameOrigins {
  std::mutex lock;
  std::vector<std::string> origins;
};
GameOrigins& gameOriginList() {
  static auto* list = new GameOrigins;  // never destroyed: read from any thread until exit
  return *list;
}
}  // namespace

// The copy is made while the lock is held, so the caller can read it freely afterwards.
std::vector<std::string> gameOrigins() {
  std::lock_guard lock(gameOriginList().lock);
  return gameOriginList().origins;
}

void WebView::loadRequest(const std::string& url) {
  if (auto parsed = foundation::Url::parse(url); parsed && parsed->isHttp() && !parsed->host.empty()) {
    const int port = parsed->port.value_or(parsed->scheme == "https" ? 443 : 80);
    // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
    // port: host "::1" with port 8080 gives "[::1]:8080".
    const bool v6 = parsed->host.find(':') != std::string::npos;
    std::string origin = parsed->scheme + "://" + (v6 ? "[" + parsed->host + "]" : foundation::text::toLower(parsed->host)) +
                         ":" + std::to_string(port);
    std::lock_guard lock(gameOriginList().lock);
    auto& origins = gameOriginList().origins;
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  }
  webkit_web_view_load_uri(native(), url.c_str());
}

// Adds nothing to the game's origins, as the page has no address of its own.
void WebView::loadHTMLString(const std::string& html) { webkit_web_view_load_html(native(), html.c_str(), nullptr); }

// WebKit gives null before any load, which becomes "".
std::string WebView::url() const {
  const char* uri = webkit_web_view_get_uri(native());
  return uri ? uri : "";
}

}  // namespace brimvale::webkit
