// Loaded into every web process of the app's web contexts. In the ad pages' (kExtensionForAds):
// rewrites each script request whose last path component is exactly "mraid.js" to the app's
// scheme, with the original URL, the requesting page's address and its page identifier (the one
// the UI process's web view reports), so the UI process decides what the page gets; never a
// frame's document at such an address, which would otherwise have the app's scheme as its origin;
// and runs the scripts the ad views send. In every context: cancels every request a page makes on
// that scheme itself, and tells each view which process its page runs in; in the game's that is all.
#include <gio/gio.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "webkit/ScriptInterception.h"

namespace {

bool isScriptRequest(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* path = g_uri_get_path(parsed);
  bool web = scheme && (!g_ascii_strcasecmp(scheme, "http") || !g_ascii_strcasecmp(scheme, "https"));
  const char* last = path ? std::strrchr(path, '/') : nullptr;
  bool match = web && last && std::strcmp(last + 1, "mraid.js") == 0;
  g_uri_unref(parsed);
  return match;
}

// The engine marks what a load is for only in its Accept header, set before this extension sees
// the request: a frame's document asks for "text/html,...", a style sheet or an image for their
// types, and a script (a worker's and a fetch's too) for "*/*". A page cannot set it on a frame's
// load, so only a request that asks for anything is taken for a script.
bool asksForAScript(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* accept = headers ? soup_message_headers_get_one(headers, "Accept") : nullptr;
  return accept && std::strcmp(accept, "*/*") == 0;
}

std::string escaped(const char* text) {
  char* e = g_uri_escape_string(text ? text : "", nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// True for an address on the app's own scheme: only this extension writes those.
bool isOnOurScheme(const char* uri) {
  char* scheme = g_uri_parse_scheme(uri);
  bool ours = scheme && !g_ascii_strcasecmp(scheme, brimvale::webkit::kInterceptedScriptScheme);
  g_free(scheme);
  return ours;
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  // A page that writes the app's scheme itself would choose what the app fetches and for which
  // page: such a request is cancelled here and never reaches the app.
  if (uri && isOnOurScheme(uri)) return TRUE;
  if (!uri || !isScriptRequest(uri) || !asksForAScript(request)) return FALSE;
  std::string rewritten = std::string(brimvale::webkit::kInterceptedScriptScheme) + "://script?url=" +
                          escaped(uri) + "&referer=" + escaped(webkit_web_page_get_uri(page)) +
                          "&page=" + std::to_string(webkit_web_page_get_id(page));
  webkit_uri_request_set_uri(request, rewritten.c_str());
  return FALSE;
}

// Runs a script the app sends as the page's own code: the engine's own evaluation would run it
// as the user's action, and a page's listener that the script calls would then have the powers a
// press gives (writing the clipboard, among others).
gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), brimvale::webkit::kEvaluateMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const char* script = "";
  gboolean wanted = FALSE;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) g_variant_get(parameters, "(&sb)", &script, &wanted);
  // Marked deprecated (frames of other sites may one day live in other processes), but the only
  // way to the main frame's script context this engine version has.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* value = jsc_context_evaluate(context, script, -1);
  gboolean ran = TRUE;
  std::string text, error;
  if (JSCException* exception = jsc_context_get_exception(context)) {
    ran = FALSE;
    const char* source = jsc_exception_get_source_uri(exception);
    const char* name = jsc_exception_get_name(exception);
    const char* what = jsc_exception_get_message(exception);
    error = std::string(source ? source : "") + ":" + std::to_string(jsc_exception_get_line_number(exception)) + ":" +
            std::to_string(jsc_exception_get_column_number(exception)) + ": " + (name ? name : "Error") + ": " +
            (what ? what : "");
    jsc_context_clear_exception(context);
  } else if (wanted && value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  if (value) g_object_unref(value);
  g_object_unref(context);
  // The page chose these texts: the reply carries a few KiB of each at most.
  text.resize(brimvale::webkit::cutToCharacter(text, brimvale::webkit::kMaxEvaluationReplyBytes).size());
  error.resize(brimvale::webkit::cutToCharacter(error, brimvale::webkit::kMaxEvaluationReplyBytes).size());
  webkit_user_message_send_reply(message, webkit_user_message_new(brimvale::webkit::kEvaluateMessage,
                                                                  g_variant_new("(bss)", ran, text.c_str(), error.c_str())));
  return TRUE;
}

// Whether this process runs ad pages (else the game's, which gets only the process report).
bool gForAds = false;

gboolean onGameSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  return uri && isOnOurScheme(uri);
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  if (gForAds) {
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(onUserMessage), nullptr);
  } else {
    g_signal_connect(page, "send-request", G_CALLBACK(onGameSendRequest), nullptr);
  }
  WebKitUserMessage* message = webkit_user_message_new(brimvale::webkit::kWebProcessMessage,
                                                       g_variant_new_int32(static_cast<gint32>(getpid())));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  // Told nothing (or anything unknown): the least, the game's share.
  auto* given = const_cast<GVariant*>(data);
  gForAds = given && g_variant_is_of_type(given, G_VARIANT_TYPE_STRING) &&
            g_strcmp0(g_variant_get_string(given, nullptr), brimvale::webkit::kExtensionForAds) == 0;
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
