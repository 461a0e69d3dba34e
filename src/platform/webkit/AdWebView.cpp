#include "webkit/AdWebView.h"

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "uikit/Image.h"
#include "webkit/AdWebContext.h"
#include "webkit/NavigationErrors.h"
#include "webkit/PageLoadOrder.h"
#include "webkit/ScriptInterception.h"

namespace brimvale::webkit {

std::optional<std::string> URLRequest::valueForHTTPHeaderField(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

namespace {

NavigationType navigationTypeOf(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::LinkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::Reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::FormResubmitted;
    case WEBKIT_NAVIGATION_TYPE_OTHER: return NavigationType::Other;
  }
  return NavigationType::Other;
}

URLRequest requestOf(WebKitNavigationAction* action) {
  URLRequest request;
  WebKitURIRequest* uriRequest = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(uriRequest);
  request.url = uri ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(uriRequest)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) request.headers[name] = value;
  }
  return request;
}

JavaScriptResult resultOf(GObject* source, GAsyncResult* result) {
  JavaScriptResult outcome;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    outcome.error = error && error->message ? error->message : "evaluation failed";
    if (error) g_error_free(error);
    return outcome;
  }
  outcome.ok = true;
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* text = jsc_value_to_string(value);
    outcome.value = cutToCharacter(text ? text : "", kMaxEvaluationReplyBytes);
    g_free(text);
  }
  g_object_unref(value);
  return outcome;
}

// The URL's scheme in lower case ("" when it has none).
std::string schemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = g_ascii_tolower(c);
  return scheme;
}

// Hidden and off-screen pages would otherwise run their timers a few times a second.
void turnOffThrottling(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); i++) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (!std::strcmp(id, "HiddenPageDOMTimerThrottling") || !std::strcmp(id, "DOMTimersThrottling") ||
        !std::strcmp(id, "PageVisibilityBasedProcessSuppression")) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

std::chrono::milliseconds gUnansweringBound = AdWebView::kUnansweringProcessBound;
std::chrono::milliseconds gSynchronousEvaluationTimeout = AdWebView::kSynchronousEvaluationTimeout;

// Every ad page (the core page, creatives, overlays, native pages, the in-app browser) runs in
// one web process, apart from the game's: a web process costs tens of MiB, a further page in it
// a few. The first ad view made is the one the others are related to (made to share its
// process); its own process starts with its first load, so nothing starts before an ad page
// loads. When that view goes, the next one made takes its place. A view that loads again after
// its process ended gets a process of its own (WebKit starts one for it), which ends with it.
WebKitWebView* gProcessAnchor = nullptr;

// Ad pages live in a web context of their own, never the game's (webkit/AdWebContext.h); a related
// view shares its anchor's. A landing page is related to nothing: the engine starts a process for
// it in the landing pages' context, which ends with it.
GtkWidget* newWebKitView(AdPageRole role) {
  // Settings of its own: a related view would otherwise share them (user agent, throttling).
  WebKitSettings* settings = webkit_settings_new();
  if (role == AdPageRole::LandingPage) {
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", detail::landingWebContext(), "settings", settings, nullptr));
    g_object_unref(settings);
    return view;
  }
  WebKitWebContext* context = detail::adWebContext();
  GtkWidget* view =
      gProcessAnchor
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", gProcessAnchor, "settings", settings, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  if (!gProcessAnchor) {
    gProcessAnchor = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer) {
                       if (GTK_WIDGET(gProcessAnchor) == gone) gProcessAnchor = nullptr;
                     }),
                     nullptr);
  }
  return view;
}

// What a permission request asks for, in the words of the refusal line.
const char* permissionKindOf(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return "pointer lock";
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "the location";
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "notifications";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return "the camera, microphone or screen";
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return "the clipboard";
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return "the media devices' names";
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return "protected media";
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return "another site's data";
  return G_OBJECT_TYPE_NAME(request);  // a kind this code does not know: denied all the same
}

// An ad page gets none of the engine's powers over the app's window or the player's machine, and
// no window or dialog of the engine's: whatever the engine thinks of the player's action (a script
// the app runs in the page counts as one), the answer is no. Each kind is logged once per view.
void refuseEnginePowers(WebKitWebView* view) {
  // The engine would make the app's window full screen (and take it out of full screen after).
  // Off in the engine itself, so the page's request fails as the page sees it (refusing the
  // engine's signal alone leaves the page believing it is full screen); the signal stays refused
  // should the engine raise it all the same.
  webkit_settings_set_enable_fullscreen(webkit_web_view_get_settings(view), FALSE);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView* view, gpointer) -> gboolean {
                     detail::refuseOncePerView(view, "fullscreen",
                                               "Refused full screen for an ad page (ad pages may not take the window).");
                     return TRUE;
                   }),
                   nullptr);
  // Deny by default: pointer lock would grab the pointer (every later click landing on the ad),
  // and a kind added to the engine later is no exception.
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     const char* kind = permissionKindOf(request);
                     detail::refuseOncePerView(view, (std::string("permission:") + kind).c_str(),
                                               std::string("Refused an ad page's request for ") + detail::printable(kind) +
                                                   " (ad pages get no permissions).");
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "run-color-chooser",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitColorChooserRequest* request, gpointer) -> gboolean {
                     webkit_color_chooser_request_cancel(request);
                     detail::refuseOncePerView(view, "color-chooser",
                                               "Refused a colour chooser of an ad page (ad pages open no windows).");
                     return TRUE;
                   }),
                   nullptr);
  // A user name and password dialog with the server's own text, or a certificate of the player's:
  // never asked for an ad.
  g_signal_connect(view, "authenticate",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer) -> gboolean {
                     const auto scheme = webkit_authentication_request_get_scheme(request);
                     const bool certificate = scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED ||
                                              scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_PIN_REQUESTED;
                     webkit_authentication_request_cancel(request);
                     detail::refuseOncePerView(view, certificate ? "client-certificate" : "authentication",
                                               certificate ? "Refused a client certificate request of an ad page (ad pages get no credentials)."
                                                           : "Refused an authentication request of an ad page (ad pages get no credentials).");
                     return TRUE;
                   }),
                   nullptr);
}

class WebKitAdWebView;
// Every ad view alive: the views a stopped process ran are found here.
std::set<WebKitAdWebView*> gLiveViews;

class WebKitAdWebView final : public AdWebView {
public:
  WebKitAdWebView(uikit::Rect frame, AdPageRole role)
      : AdWebView(newWebKitView(role), frame), role_(role) {
    turnOffThrottling(view());
    // window.open() must reach "create" to be put to the delegate; no window ever opens.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view()), TRUE);
    g_signal_connect(view(), "decide-policy", G_CALLBACK(&WebKitAdWebView::onDecidePolicy), this);
    g_signal_connect(view(), "create", G_CALLBACK(&WebKitAdWebView::onCreate), this);
    g_signal_connect(view(), "load-changed", G_CALLBACK(&WebKitAdWebView::onLoadChanged), this);
    g_signal_connect(view(), "load-failed", G_CALLBACK(&WebKitAdWebView::onLoadFailed), this);
    g_signal_connect(view(), "size-allocate", G_CALLBACK(&WebKitAdWebView::onSizeAllocate), this);
    g_signal_connect(view(), "web-process-terminated", G_CALLBACK(&WebKitAdWebView::onProcessTerminated), this);
    // The extension says which process runs the page, as each page is made there.
    g_signal_connect(view(), "user-message-received",
                     G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                       if (g_strcmp0(webkit_user_message_get_name(message), kWebProcessMessage) != 0) return FALSE;
                       GVariant* pid = webkit_user_message_get_parameters(message);
                       if (pid && g_variant_is_of_type(pid, G_VARIANT_TYPE_INT32)) {
                         static_cast<WebKitAdWebView*>(data)->processID_ = g_variant_get_int32(pid);
                       }
                       return TRUE;
                     }),
                     this);
    gLiveViews.insert(this);
    // No ad page prints: window.print() would otherwise raise the print dialog over the game.
    g_signal_connect(view(), "print", G_CALLBACK(+[](WebKitWebView* view, WebKitPrintOperation*, gpointer) -> gboolean {
                       detail::refuseOncePerView(view, "print", "Refused to print from an ad page (ad pages may not print).");
                       return TRUE;
                     }),
                     nullptr);
    // No ad page raises the engine's own dialogs: alert(), confirm() and prompt() would cover the ad
    // with a dialog no press asked for (again after every answer), and a file chooser would hand
    // the page a file of the player's. confirm() answers no and prompt() an empty text; leaving a page
    // is never held up by its "are you sure" question.
    g_signal_connect(view(), "script-dialog", G_CALLBACK(+[](WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                       const auto type = webkit_script_dialog_get_dialog_type(dialog);
                       if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
                         webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                         return TRUE;
                       }
                       if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                       detail::refuseOncePerView(view, "script-dialog",
                                                 "Refused a dialog of an ad page (alert, confirm and prompt are not shown for ads).");
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view(), "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) -> gboolean {
                       webkit_file_chooser_request_cancel(request);
                       detail::refuseOncePerView(view, "file-chooser",
                                                 "Refused a file chooser of an ad page (ad pages may not read the player's files).");
                       return TRUE;
                     }),
                     nullptr);
    refuseEnginePowers(view());
    // Runs before WebKit's own handler: a view that may not scroll never lets the wheel reach it.
    g_signal_connect(view(), "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       return !static_cast<WebKitAdWebView*>(data)->isScrollEnabled();
                     }),
                     this);
  }

  ~WebKitAdWebView() override {
    gLiveViews.erase(this);
    stopWatching();
    *alive_ = nullptr;
    if (redrawTick_) gtk_widget_remove_tick_callback(widget(), redrawTick_);
    g_signal_handlers_disconnect_by_data(view(), this);
  }

  WebKitWebView* native() const override { return WEBKIT_WEB_VIEW(widget()); }
  bool webProcessEnded() const override { return processEnded_; }
  std::uint64_t pageID() const override { return webkit_web_view_get_page_id(view()); }

  // WebKit leaves the part of a grown view outside its old size undrawn until the page itself
  // changes (an expanded banner kept a black band along its bottom): the view is drawn again on
  // the frames that follow a new size, about two seconds of them, by when the page's picture at
  // that size has come in.
  static void onSizeAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    constexpr int kRedrawFrames = 120;
    auto* self = static_cast<WebKitAdWebView*>(data);
    if (allocation->width == self->drawnWidth_ && allocation->height == self->drawnHeight_) return;
    self->drawnWidth_ = allocation->width;
    self->drawnHeight_ = allocation->height;
    self->redrawsLeft_ = kRedrawFrames;
    if (self->redrawTick_) return;
    self->redrawTick_ = gtk_widget_add_tick_callback(
        widget, +[](GtkWidget* w, GdkFrameClock*, gpointer data) -> gboolean {
          auto* self = static_cast<WebKitAdWebView*>(data);
          gtk_widget_queue_draw(w);
          if (--self->redrawsLeft_ > 0) return G_SOURCE_CONTINUE;
          self->redrawTick_ = 0;
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }

  void loadHTMLString(const std::string& html, const std::string& baseURL) override {
    startLoad([html, baseURL](WebKitAdWebView& self) {
      self.shownHTML_ = ShownHTML{html, baseURL, false, false};
      webkit_web_view_load_html(self.view(), html.c_str(), baseURL.empty() ? nullptr : baseURL.c_str());
    });
  }
  void loadRequest(const std::string& url) override {
    // Another fragment of the page shown is a move within that page, which commits no new one.
    const bool samePage = staysInThePage(url);
    startLoad([url](WebKitAdWebView& self) { webkit_web_view_load_uri(self.view(), url.c_str()); });
    if (samePage) awaitingCommit_ = false;
  }
  void loadRequestWithHeaders(const std::string& url, const std::map<std::string, std::string>& headers) override {
    startLoad([url, headers](WebKitAdWebView& self) {
      WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
      if (SoupMessageHeaders* fields = webkit_uri_request_get_http_headers(request)) {
        for (const auto& [name, value] : headers) soup_message_headers_replace(fields, name.c_str(), value.c_str());
      }
      webkit_web_view_load_request(self.view(), request);
      g_object_unref(request);
    });
  }
  void stopLoading() override {
    ++loadGeneration_;  // a load still held for the game's page is dropped too
    webkit_web_view_stop_loading(view());
  }
  void reload() override {
    startLoad([](WebKitAdWebView& self) { webkit_web_view_reload(self.view()); });
  }
  void goBack() override {
    startLoad([](WebKitAdWebView& self) { webkit_web_view_go_back(self.view()); });
  }
  void goForward() override {
    startLoad([](WebKitAdWebView& self) { webkit_web_view_go_forward(self.view()); });
  }
  bool canGoBack() const override { return webkit_web_view_can_go_back(view()); }
  bool canGoForward() const override { return webkit_web_view_can_go_forward(view()); }
  bool isLoading() const override { return webkit_web_view_is_loading(view()); }
  std::string requestURL() const override {
    const char* uri = webkit_web_view_get_uri(view());
    return uri ? uri : "";
  }
  bool awaitsCommit() const override { return awaitingCommit_; }
  int mainFrameStatusCode() const override {
    if (awaitingCommit_) return 0;  // the main resource is still the page being replaced
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view());
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    return response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
  }

  void evaluateJavaScript(const std::string& script,
                          std::function<void(const JavaScriptResult&)> completion) override {
    // Through the web-process extension, which runs it as the page's own code: the engine's own
    // evaluation runs every script as the user's action, and a page's listener that the app's
    // script calls (its answer to a page message) would then have what a press allows (writing
    // the clipboard, among others). A page without the extension gets the engine's evaluation.
    struct Pending {
      std::string script;
      std::function<void(const JavaScriptResult&)> done;
      std::shared_ptr<WebKitAdWebView*> alive;
    };
    // A script whose result nobody reads has none sent back.
    const gboolean wanted = completion ? TRUE : FALSE;
    webkit_web_view_send_message_to_page(
        view(), webkit_user_message_new(kEvaluateMessage, g_variant_new("(sb)", script.c_str(), wanted)), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
          JavaScriptResult outcome;
          if (!reply) {
            const bool unhandled = error && error->domain == WEBKIT_USER_MESSAGE_ERROR &&
                                   error->code == WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE;
            outcome.error = error && error->message ? error->message : "evaluation failed";
            g_clear_error(&error);
            if (unhandled && *pending->alive) {
              (*pending->alive)->evaluateByEngine(pending->script, std::move(pending->done));
              return;
            }
          } else {
            GVariant* answer = webkit_user_message_get_parameters(reply);
            if (answer && g_variant_is_of_type(answer, G_VARIANT_TYPE("(bss)"))) {
              gboolean ran = FALSE;
              const char *value = nullptr, *why = nullptr;
              g_variant_get(answer, "(b&s&s)", &ran, &value, &why);
              outcome.ok = ran;
              // The extension sends no more; a web process that does anyway is held to it.
              (ran ? outcome.value : outcome.error) = cutToCharacter(ran ? value : why, kMaxEvaluationReplyBytes);
            } else {
              outcome.error = "evaluation failed";
            }
            g_object_unref(reply);
          }
          if (pending->done) pending->done(outcome);
        },
        new Pending{script, std::move(completion), alive_});
  }

  // The engine's own evaluation, for a page without the extension.
  void evaluateByEngine(const std::string& script, std::function<void(const JavaScriptResult&)> completion) {
    // The callback may come after this view is gone; it owns only the completion.
    auto* pending = new std::function<void(const JavaScriptResult&)>(std::move(completion));
    webkit_web_view_evaluate_javascript(
        view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(const JavaScriptResult&)>> done(
              static_cast<std::function<void(const JavaScriptResult&)>*>(data));
          JavaScriptResult outcome = resultOf(source, result);
          if (*done) (*done)(outcome);
        },
        pending);
  }

  std::string stringByEvaluatingJavaScriptFromString(const std::string& script) override {
    if (waitingForScript_) return {};
    waitingForScript_ = true;
    // Shared with the evaluation's callback and the time-out source: either may outlive this
    // call (a page that never answers keeps the callback pending).
    struct Wait {
      bool done = false;
      bool timedOut = false;
      JavaScriptResult result;
    };
    auto wait = std::make_shared<Wait>();
    evaluateJavaScript(script, [wait](const JavaScriptResult& result) {
      wait->done = true;
      wait->result = result;
    });
    guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(gSynchronousEvaluationTimeout.count()),
        +[](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Wait>*>(data))->timedOut = true;
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Wait>(wait),
        +[](gpointer data) { delete static_cast<std::shared_ptr<Wait>*>(data); });
    std::shared_ptr<WebKitAdWebView*> alive = alive_;
    while (!wait->done && !wait->timedOut) g_main_context_iteration(nullptr, TRUE);
    if (!wait->timedOut) g_source_remove(timer);
    if (*alive) (*alive)->waitingForScript_ = false;  // the view may have gone meanwhile
    return wait->done && wait->result.ok ? wait->result.value : std::string();
  }

  void setCustomUserAgent(const std::string& userAgent) override {
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view()),
                                   userAgent.empty() ? nullptr : userAgent.c_str());
  }

  void setMediaPlaybackRequiresUserAction(bool required) override {
    webkit_settings_set_media_playback_requires_user_gesture(webkit_web_view_get_settings(view()), required);
  }
  bool mediaPlaybackRequiresUserAction() const override {
    return webkit_settings_get_media_playback_requires_user_gesture(webkit_web_view_get_settings(view()));
  }

  void setOpaque(bool opaque) override {
    opaque_ = opaque;
    GdkRGBA color{1, 1, 1, opaque ? 1.0 : 0.0};
    webkit_web_view_set_background_color(view(), &color);
  }
  bool isOpaque() const override { return opaque_; }

  void snapshotPNG(std::function<void(std::optional<std::string>, const std::string&)> done) override {
    auto* pending = new std::function<void(std::optional<std::string>, const std::string&)>(std::move(done));
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>, const std::string&)>> done(
              static_cast<std::function<void(std::optional<std::string>, const std::string&)>*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            std::string why = error && error->message ? error->message : "no snapshot";
            if (error) g_error_free(error);
            if (*done) (*done)(std::nullopt, why);
            return;
          }
          std::string why;
          std::optional<std::string> png = uikit::pngOfSurface(surface, &why);
          cairo_surface_destroy(surface);
          if (*done) (*done)(std::move(png), why);
        },
        pending);
  }

  void snapshotPixels(std::function<void(std::optional<PixelSnapshot>, const std::string&)> done) override {
    using Done = std::function<void(std::optional<PixelSnapshot>, const std::string&)>;
    // A view not placed anywhere yet (a creative checked before it is shown) has no size to
    // draw at: it gets its frame's.
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget(), &allocation);
    if (!gtk_widget_get_parent(widget()) && (allocation.width <= 1 || allocation.height <= 1)) {
      GtkAllocation wanted{0, 0, static_cast<int>(frame().width), static_cast<int>(frame().height)};
      if (wanted.width > 0 && wanted.height > 0) gtk_widget_size_allocate(widget(), &wanted);
    }
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            std::string why = error && error->message ? error->message : "no snapshot";
            if (error) g_error_free(error);
            if (*done) (*done)(std::nullopt, why);
            return;
          }
          // WebKit hands out image surfaces; anything else is drawn into one first.
          cairo_surface_t* image = surface;
          if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
              cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
            double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
            cairo_t* probe = cairo_create(surface);
            cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
            cairo_destroy(probe);
            image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
            cairo_t* cr = cairo_create(image);
            cairo_set_source_surface(cr, surface, -x1, -y1);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cr);
            cairo_destroy(cr);
          }
          cairo_surface_flush(image);
          PixelSnapshot pixels;
          pixels.width = cairo_image_surface_get_width(image);
          pixels.height = cairo_image_surface_get_height(image);
          pixels.stride = cairo_image_surface_get_stride(image);
          const unsigned char* row0 = cairo_image_surface_get_data(image);
          if (row0) pixels.bytes.assign(row0, row0 + static_cast<std::size_t>(pixels.stride) * pixels.height);
          if (image != surface) cairo_surface_destroy(image);
          cairo_surface_destroy(surface);
          if (*done) (*done)(std::move(pixels), "");
        },
        new Done(std::move(done)));
  }

private:
  // ---- whether the page's web process still answers ----

  // From the page's commit until its process ends or the view goes.
  void startWatching() {
    if (watchTimer_) return;
    watchBound_ = gUnansweringBound;
    watchTick_ = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(50), watchBound_ / 4);
    watchTimer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(watchTick_.count()),
        +[](gpointer data) -> gboolean {
          static_cast<WebKitAdWebView*>(data)->watch();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
  }
  void stopWatching() {
    if (watchTimer_) g_source_remove(watchTimer_);
    watchTimer_ = 0;
    pingSentAt_.reset();
    lastWatch_.reset();
  }

  void watch() {
    const auto now = std::chrono::steady_clock::now();
    // Time the main loop itself did not run (the app's own wait) is no silence of the page's: its
    // answer could not be heard meanwhile. Only the time it ran counts.
    if (pingSentAt_ && lastWatch_ && now - *lastWatch_ > 2 * watchTick_) *pingSentAt_ += now - *lastWatch_ - watchTick_;
    lastWatch_ = now;
    if (pingSentAt_) {
      if (now - *pingSentAt_ >= watchBound_) processStoppedAnswering();
      return;
    }
    // A script that does nothing and wants no result: its answer says the process is there (a
    // page without the extension answers with an error, which says as much).
    pingSentAt_ = now;
    const std::uint64_t ping = ++pingsSent_;
    struct Ping {
      std::shared_ptr<WebKitAdWebView*> alive;
      std::uint64_t number;
    };
    webkit_web_view_send_message_to_page(
        view(), webkit_user_message_new(kEvaluateMessage, g_variant_new("(sb)", "", FALSE)), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
          WebKitUserMessage* reply =
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (reply) g_object_unref(reply);
          WebKitAdWebView* self = *ping->alive;
          if (self && self->pingsSent_ == ping->number) self->pingSentAt_.reset();
        },
        new Ping{alive_, ping});
  }

  // Ends the process, and every view whose page it ran fails its load when the engine says so.
  void processStoppedAnswering() {
    const std::string line = "Ended the web process of ad pages" +
                             (processID_ ? " " + std::to_string(processID_) : std::string()) +
                             ": it had not answered for " + std::to_string(watchBound_.count()) +
                             " ms (a page there was stuck); the ads it showed fail.";
    for (WebKitAdWebView* other : gLiveViews) {
      if (other == this || (processID_ && other->processID_ == processID_ && !other->processEnded_)) {
        other->endedUnanswering_ = true;
        other->stopWatching();
      }
    }
    detail::refuseOncePerView(view(), "unanswering", line);
    webkit_web_view_terminate_web_process(view());
  }

  // One line for the process, whichever of its views hears of its end first: the engine tells
  // each of them in one go, on one turn of the main loop. (The process's own number is no help:
  // a sandboxed process knows itself by its number in the sandbox.)
  static void tellMemoryCeilingPassed() {
    static bool toldThisTurn = false;
    if (toldThisTurn) return;
    toldThisTurn = true;
    g_idle_add_full(
        G_PRIORITY_HIGH, +[](gpointer told) -> gboolean {
          *static_cast<bool*>(told) = false;
          return G_SOURCE_REMOVE;
        },
        &toldThisTurn, nullptr);
    detail::refuseOncePerView(nullptr, "memory-ceiling",
                              "Ended the ads it showed: the ad's web process passed its memory ceiling of " +
                                  std::to_string(detail::adWebProcessMemoryCeilingMiB()) +
                                  " MiB (a page there, such as a creative with a very large picture, took more); "
                                  "the next ads load in a new process.");
  }

  bool staysInThePage(const std::string& url) const {
    const auto hash = url.find('#');
    if (hash == std::string::npos) return false;
    const std::string shown = requestURL();
    return !shown.empty() && shown.substr(0, shown.find('#')) == url.substr(0, hash);
  }
  // Starts a load the app asked for: at once, or after the game's page (webkit/PageLoadOrder.h).
  void startLoad(std::function<void(WebKitAdWebView&)> load) {
    awaitingCommit_ = true;
    detail::startAdPageLoad([alive = alive_, generation = loadGeneration_, load = std::move(load)] {
      WebKitAdWebView* self = *alive;
      if (!self || self->loadGeneration_ != generation) return;  // gone, or stopped since
      self->appStartedLoad_ = true;
      self->shownHTML_.reset();
      // The ads' web process starts with a load (the first, or the first after it ended).
      AdProcessStartScope paintedOnTheCPU;
      load(*self);
    });
  }

  AdPageRole role_;
  int drawnWidth_ = -1, drawnHeight_ = -1;
  int redrawsLeft_ = 0;
  guint redrawTick_ = 0;
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(widget()); }

  bool ask(const URLRequest& request, NavigationType type) {
    AdWebViewDelegate* d = delegate();
    return !d || d->webViewShouldStartLoadWithRequestNavigationType(*this, request, type);
  }

  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebKitAdWebView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return self->decideResponse(view, WEBKIT_RESPONSE_POLICY_DECISION(decision));
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    URLRequest request = requestOf(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      request.mainFrame = false;
    } else if (self->appStartedLoad_ || !request.headers.empty()) {
      // Only loads the app started come with headers; those are the main frame's.
      request.mainFrame = true;
      self->appStartedLoad_ = false;
    }
    bool allowed = self->mayLoad(view, request, /*beforeDelegate=*/true) &&
                   self->ask(request, navigationTypeOf(webkit_navigation_action_get_navigation_type(action))) &&
                   (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    self->mayLoad(view, request, /*beforeDelegate=*/false));
    // Ad views open no windows: a new-window request is only a question to the delegate.
    if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (!allowed) self->refusedURL_ = request.url;
      webkit_policy_decision_ignore(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }

  // A response is shown, never saved: an attachment, or a type the view cannot show (which
  // WebKit would otherwise download), is ignored. When that was the main frame's page, its
  // load fails (its owner recovers as from any failed load); a frame's only does not show.
  gboolean decideResponse(WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    // The app's scheme serves scripts only: a frame showing one of its answers would be a document
    // with the app's scheme as its origin.
    if (const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
        uri && schemeOf(uri) == kInterceptedScriptScheme) {
      detail::refuseOncePerView(view, "app-scheme", "Refused to show an answer of the app's script scheme as a page.");
      if (webkit_response_policy_decision_is_main_frame_main_resource(decision)) refusedResponseURL_ = uri;
      webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
      return TRUE;
    }
    const char* disposition = nullptr;
    if (SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr) {
      disposition = soup_message_headers_get_one(headers, "Content-Disposition");
    }
    std::string kind = disposition ? disposition : "";
    kind.erase(0, kind.find_first_not_of(" \t"));
    const bool attachment = g_ascii_strncasecmp(kind.c_str(), "attachment", 10) == 0;
    const bool showable = webkit_response_policy_decision_is_mime_type_supported(decision);
    if (!attachment && showable) return FALSE;  // WebKit's own decision: show it
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    const char* type = response ? webkit_uri_response_get_mime_type(response) : nullptr;
    std::string why = attachment ? "an attachment" : std::string("a type the page cannot show: ") + (type ? type : "none");
    detail::refuseOncePerView(view, "download",
                              "Refused a download from an ad page (ad pages may not save files): " +
                                  detail::printable(uri ? uri : "(no address)") + " (" + detail::printable(why) + ")");
    if (webkit_response_policy_decision_is_main_frame_main_resource(decision) && uri) refusedResponseURL_ = uri;
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }

  // No ad page loads a local file, whatever its delegate says; and what the delegate lets load
  // must be a web page (http, https, about:, data:, blob:): a scheme nobody handled would fail
  // the load and leave the view blank.
  bool mayLoad(WebKitWebView* view, const URLRequest& request, bool beforeDelegate) {
    const std::string scheme = schemeOf(request.url);
    if (beforeDelegate) {
      if (scheme != "file") return true;
      detail::refuseOncePerView(view, "file", "Refused a navigation of an ad page to a local file (ad pages may not show files).");
      return false;
    }
    if (scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob") return true;
    detail::refuseOncePerView(view, "scheme",
                              "Refused a navigation of an ad page to a scheme it may not load: \"" +
                                  detail::printable(scheme.substr(0, 64)) + "\"");
    return false;
  }

  // window.open() arrives here without a policy decision.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebKitAdWebView*>(data);
    URLRequest request = requestOf(action);
    request.mainFrame = false;
    if (!self->ask(request, navigationTypeOf(webkit_navigation_action_get_navigation_type(action)))) {
      self->refusedURL_ = request.url;
    }
    return nullptr;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitAdWebView*>(data);
    AdWebViewDelegate* d = self->delegate();
    if (event == WEBKIT_LOAD_STARTED) {
      self->loadFailed_ = false;
      self->processEnded_ = false;
      if (d) d->webViewDidStartLoad(*self);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      self->awaitingCommit_ = false;
      self->startWatching();
    } else if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_) {
      if (self->shownHTML_) self->shownHTML_->finished = true;
      // A failed load ends with FINISHED too; it was reported as a failure.
      if (d) d->webViewDidFinishLoad(*self);
    }
  }

  // The web process that ran the page ended (it crashed, or was killed). A page the app gave as
  // HTML and that had finished loading is shown again from that HTML, in a new process, as if it
  // had never gone: its delegate sees it load again (once; a page that ends its process again
  // fails). Anything else is a failed load of the
  // address the view showed, so its owner recovers as from any failed load.
  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebKitAdWebView*>(data);
    self->stopWatching();
    const bool unanswering = self->endedUnanswering_;
    self->endedUnanswering_ = false;
    const bool tooLarge = !unanswering && reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
    if (tooLarge && self->role_ == AdPageRole::Ad) tellMemoryCeilingPassed();
    self->processID_ = 0;
    const char* why = unanswering                                          ? "it stopped answering"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? describe(WebProcessTermination::ExceededMemoryLimit)
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API     ? describe(WebProcessTermination::TerminatedByApi)
                                                                           : describe(WebProcessTermination::Crashed);
    // A page that passed the ceiling may be the one given as HTML: it is not shown again.
    if (!unanswering && !tooLarge && self->shownHTML_ && self->shownHTML_->finished && !self->shownHTML_->restored) {
      // On a later turn: WebKit is still telling every view of the process about its end.
      g_idle_add_full(
          G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
        auto* self = *static_cast<std::shared_ptr<WebKitAdWebView*>*>(data)->get();
        if (self && self->shownHTML_) {
          ShownHTML shown = *self->shownHTML_;
          self->loadHTMLString(shown.html, shown.baseURL);
          self->shownHTML_->restored = true;
        }
        return G_SOURCE_REMOVE; }, new std::shared_ptr<WebKitAdWebView*>(self->alive_),
          +[](gpointer data) { delete static_cast<std::shared_ptr<WebKitAdWebView*>*>(data); });
      return;
    }
    self->shownHTML_.reset();
    self->processEnded_ = true;
    self->loadFailed_ = true;
    if (AdWebViewDelegate* d = self->delegate()) {
      NavigationError error;
      error.url = self->requestURL();
      error.message = std::string("The web process showing the page ended (") + why + ")";
      error.pastMemoryCeiling = tooLarge;
      error.webProcessEnded = true;
      d->webViewDidFailLoadWithError(*self, error);
    }
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer data) {
    auto* self = static_cast<WebKitAdWebView*>(data);
    // The page's response was refused (a download): a failure of the page, said as such.
    if (uri && !self->refusedResponseURL_.empty() && self->refusedResponseURL_ == uri) {
      self->refusedResponseURL_.clear();
      self->loadFailed_ = true;
      if (AdWebViewDelegate* d = self->delegate()) {
        NavigationError failure;
        failure.url = uri;
        failure.message = "The page is a download, which ad pages may not save";
        d->webViewDidFailLoadWithError(*self, failure);
      }
      return TRUE;
    }
    // A navigation the delegate refused is no failure of the page.
    bool refused = g_error_matches(error, WEBKIT_POLICY_ERROR,
                                   WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                   (error && error->domain == WEBKIT_POLICY_ERROR && uri && self->refusedURL_ == uri);
    if (!refused) {
      self->loadFailed_ = true;
      if (AdWebViewDelegate* d = self->delegate()) {
        d->webViewDidFailLoadWithError(*self, detail::navigationErrorFrom(uri, error));
      }
    }
    return TRUE;  // no built-in error page
  }

  // The HTML the app last loaded, while no other load has replaced it.
  struct ShownHTML {
    std::string html;
    std::string baseURL;
    bool finished = false;
    bool restored = false;  // shown again once already: a page that ends its process again fails
  };
  std::optional<ShownHTML> shownHTML_;
  // Main-loop callbacks hold this; null once the view is gone.
  std::shared_ptr<WebKitAdWebView*> alive_ = std::make_shared<WebKitAdWebView*>(this);
  bool appStartedLoad_ = false;
  bool loadFailed_ = false;
  // From a load the app asks for until a page commits: the status read then would be the old page's.
  bool awaitingCommit_ = false;
  bool processEnded_ = false;
  bool waitingForScript_ = false;  // a synchronous evaluation turns the main loop
  // Whether the page's process still answers.
  guint watchTimer_ = 0;
  std::chrono::milliseconds watchBound_ = AdWebView::kUnansweringProcessBound;
  std::optional<std::chrono::steady_clock::time_point> pingSentAt_;  // the ping not yet answered
  std::optional<std::chrono::steady_clock::time_point> lastWatch_;   // when the main loop last ran the watch
  std::chrono::milliseconds watchTick_{50};
  std::uint64_t pingsSent_ = 0;
  std::int32_t processID_ = 0;     // of the page's process, as the extension said; 0: not known
  bool endedUnanswering_ = false;  // its process is being ended for not answering
  std::uint64_t loadGeneration_ = 0;
  bool opaque_ = true;
  std::string refusedURL_;
  std::string refusedResponseURL_;  // the main frame's page, refused as a download
};

}  // namespace

std::unique_ptr<AdWebView> AdWebView::make(uikit::Rect frame, AdPageRole role) {
  return std::make_unique<WebKitAdWebView>(frame, role);
}

void detail::setUnansweringProcessBound(std::chrono::milliseconds bound) {
  gUnansweringBound = bound.count() > 0 ? bound : AdWebView::kUnansweringProcessBound;
}

void detail::setSynchronousEvaluationTimeout(std::chrono::milliseconds timeout) {
  gSynchronousEvaluationTimeout = timeout.count() > 0 ? timeout : AdWebView::kSynchronousEvaluationTimeout;
}

}  // namespace brimvale::webkit
