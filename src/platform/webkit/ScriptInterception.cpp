/*
 * Answers the requests that ad pages make through an app-owned URL scheme for "mraid.js", and sets
 * up the web contexts that send them. A request is parsed, checked by file name, counted against a
 * per-page and a total limit, and then passed to the installed handler or fetched from its
 * original address. The reply object owns the WebKit request and its counted place until one
 * answer is given. The second half decides which folder the web processes may load the extension
 * from, by walking its path and files and judging who could write to them. That judgement runs
 * once per process and its result serves every prepared context.
 */
#include "webkit/ScriptInterception.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Url.h"

#include "network/HttpClient.h"

namespace brimvale::webkit {
namespace {

// Kept inside a function so that it exists on first use, whatever the order in which static
// objects are constructed. The limit and the refusal log below are held the same way, one of each
// for all pages.
InterceptedScriptHandler& handler() {
  static InterceptedScriptHandler h;
  return h;
}

ScriptRequestLimit& requestLimit() {
  static ScriptRequestLimit limit(kMaxScriptRequestsPerPage, kMaxScriptRequestsAtOnce);
  return limit;
}

std::function<void(const std::string&)>& refusalLog() {
  static std::function<void(const std::string&)> log;
  return log;
}

// Once per page and kind of refusal.
void logRefusal(std::uint64_t pageID, const char* kind, const std::string& line) {
  // The set lasts as long as the process, so a page that repeats a refused request a thousand
  // times adds one line per kind, not a thousand.
  static std::set<std::pair<std::uint64_t, std::string>> logged;
  if (!logged.emplace(pageID, kind).second) return;
  if (refusalLog())
    refusalLog()(line);
  else
    foundation::log::line(line);
}

// Page-supplied text is cut to 200 bytes before escaping, so the result can be longer than that.
// Escaping turns a line break into a backslash and an "n", which keeps one refusal on one log
// line. A text of 250 bytes shows its first 200 and then "...".
std::string escapedForLog(const std::string& text) {
  constexpr std::size_t kMostShown = 200;
  char* e = g_strescape(text.substr(0, kMostShown).c_str(), nullptr);
  std::string out = e;
  g_free(e);
  return text.size() > kMostShown ? out + "..." : out;
}

// A missing table or key gives an empty string. The value is copied out, because the pointer from
// the lookup belongs to the table and dies with it.
std::string valueOf(GHashTable* params, const char* key) {
  auto* v = params ? static_cast<const char*>(g_hash_table_lookup(params, key)) : nullptr;
  return v ? v : "";
}

// One answer to one WebKit request. request_ is a held reference until the answer is given and
// null afterwards, so a second answer of whichever kind does nothing. Instances must live in a
// shared_ptr, since loadOriginal takes shared_from_this to stay alive during the fetch.
class SchemeReply final : public InterceptedScriptReply, public std::enable_shared_from_this<SchemeReply> {
public:
  explicit SchemeReply(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeReply() override {
    // A reply dropped without an answer would leave the page waiting and its place taken for good,
    // so the last owner letting go counts as a failure.
    if (request_) fail("no answer");
  }

  // The request holds one of the page's places until it is answered.
  void holdPlaceOf(std::uint64_t pageID) {
    // Set only after the limit has granted a place. A reply refused earlier has holdsPlace_ false,
    // so release() gives nothing back that was not taken.
    pageID_ = pageID;
    holdsPlace_ = true;
  }

  // The status is fixed at 200, but the content type still goes through the check in finish(), so
  // a handler that names a type other than JavaScript gets a failed request.
  void respond(const std::string& body, const std::string& contentType) override {
    finish(200, body, contentType);
  }

  void fail(const std::string& message) override {
    if (!request_) return;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
    webkit_uri_scheme_request_finish_error(request_, error);
    g_error_free(error);
    release();
  }

  void loadOriginal(PageConnectionRule allowConnection) override {
    InterceptedScriptRequest parsed;
    // After an answer request_ is null, so uri is null too and the fail() below returns without
    // effect. Otherwise the address and page are read again from the request itself, which spares
    // the reply a copy of them.
    const char* uri = request_ ? webkit_uri_scheme_request_get_uri(request_) : nullptr;
    if (!uri || !parseInterceptedScriptURL(uri, parsed)) return fail("not an intercepted request");
    network::HttpRequest request;
    request.url = parsed.url;
    if (!parsed.referer.empty()) request.headers.push_back({"Referer", parsed.referer});
    request.timeout = std::chrono::milliseconds(kOriginalTimeoutMilliseconds);
    request.maxBodyBytes = kOriginalMaxBytes;
    // Only web resources: the client refuses every other scheme, redirects included.
    request.allowRedirect = [](const std::string& url) {
      const auto parsed = foundation::Url::parse(url);
      return parsed && parsed->isHttp() && !parsed->host.empty();
    };
    // A page's request: it leaves the application's own their connections and cookies, and goes
    // only where pages may make the app connect.
    request.guest = true;
    request.guestPage = parsed.pageID;
    request.allowConnection = std::move(allowConnection);
    // A caller that passes no rule gets one that refuses every address, so forgetting it stops the
    // fetch instead of opening it to all.
    if (!request.allowConnection) request.allowConnection = [](const std::string&, const network::IpAddress&, std::uint16_t) { return false; };
    // The reply holds the WebKit request until the fetch ends.
    auto self = shared_from_this();
    network::HttpClient::shared().start(std::move(request), [self](network::HttpResponse response) {
      if (!response.ok()) return self->fail(response.error->message);
      // An answer without a Content-Type is passed on with an empty type, which is not on the
      // JavaScript list, so the page gets an error and not the body.
      self->finish(static_cast<int>(response.status), response.body, response.header("Content-Type").value_or(""));
    });
  }

private:
  // Both respond() and the finished fetch end here. The body may be empty; the type may not, as it
  // has to pass the JavaScript check first.
  void finish(int status, const std::string& body, const std::string& contentType) {
    if (!request_) return;
    // Only scripts: anything else would be shown as a document whose origin is the app's scheme.
    if (!isJavaScriptContentType(contentType)) {
      // The request is parsed again only to name the page and address in the log; this must come
      // before fail(), which lets go of request_.
      const char* uri = webkit_uri_scheme_request_get_uri(request_);
      InterceptedScriptRequest parsed;
      if (uri) parseInterceptedScriptURL(uri, parsed);
      logRefusal(parsed.pageID, "not-javascript",
                 "Refused the answer to a script request of page " + std::to_string(parsed.pageID) + " for " +
                     escapedForLog(parsed.url) + ": its type \"" + escapedForLog(contentType) +
                     "\" is not JavaScript.");
      return fail("the answer is not a script");
    }
    // The stream is read after this call returns, when `body` may be gone, so it gets its own copy
    // and frees it with g_free.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    // Never kept: the web process would hand the same answer to the next page that asks for the
    // same address, without asking us which script that page gets.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The engine judges "nosniff" by the headers' own type: it goes there too.
    soup_message_headers_append(headers, "Content-Type", contentType.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they are not freed here, unlike the response
    // and the stream, whose own references are dropped below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    g_object_unref(stream);
    release();
  }

  // Needs a non-null request_, which finish() and fail() check before they get here. Clearing both
  // fields makes the reference and the page's place go back exactly once.
  void release() {
    g_object_unref(request_);
    request_ = nullptr;
    if (holdsPlace_) requestLimit().release(pageID_);
    holdsPlace_ = false;
  }

  WebKitURISchemeRequest* request_;
  std::uint64_t pageID_ = 0;
  bool holdsPlace_ = false;
};

// The checks run from cheap to costly: form of the address, file name, then the limits. A refusal
// before the limit takes no place, so malformed requests cannot use up those of real ones.
void onSchemeRequest(WebKitURISchemeRequest* schemeRequest, gpointer) {
  auto reply = std::make_shared<SchemeReply>(schemeRequest);
  InterceptedScriptRequest request;
  if (!parseInterceptedScriptURL(webkit_uri_scheme_request_get_uri(schemeRequest), request)) {
    return reply->fail("not an intercepted request");
  }
  if (!isScriptRequestURL(request.url)) {
    logRefusal(request.pageID, "not-a-script",
               "Refused a script request of page " + std::to_string(request.pageID) + " for " +
                   escapedForLog(request.url) + ": only \"mraid.js\" at an http or https address is served.");
    return reply->fail("not a script request");
  }
  switch (requestLimit().acquire(request.pageID)) {
    case ScriptRequestLimit::Verdict::Granted:
      // From here on every way out returns the place: an answer, a failure, or the destructor when
      // the handler drops the reply.
      reply->holdPlaceOf(request.pageID);
      break;
    case ScriptRequestLimit::Verdict::PageFull:
      logRefusal(request.pageID, "page-full",
                 "Refused a script request of page " + std::to_string(request.pageID) + ": it has " +
                     std::to_string(kMaxScriptRequestsPerPage) +
                     " open already; further ones fail until one ends.");
      return reply->fail("too many script requests at once for this page");
    case ScriptRequestLimit::Verdict::AllFull:
      logRefusal(request.pageID, "all-full",
                 "Refused a script request of page " + std::to_string(request.pageID) + ": the pages have " +
                     std::to_string(kMaxScriptRequestsAtOnce) +
                     " open already; further ones fail until one ends.");
      return reply->fail("too many script requests at once");
  }
  // The handler shares ownership of the reply and may keep it to answer later. Without a handler
  // the original script is fetched, and only from public addresses, so a page cannot use the app
  // to reach the local network.
  if (handler())
    handler()(request, reply);
  else
    reply->loadOriginal([](const std::string&, const network::IpAddress& address, std::uint16_t) {
      return address.isPublic();
    });
}

constexpr const char* kExtensionModule = "libbrimvale_web_extension.so";

// The first candidate folder that has the extension and may be trusted with it (refusals said on
// the console); nothing when there is none, and then pages get no "mraid.js" of ours.
std::optional<std::filesystem::path> extensionDirectory() {
  // The order of the candidates decides: the first folder that passes wins, and a refused one does
  // not stop the search.
  for (const auto& folder : detail::extensionFolderCandidates()) {
    std::error_code error;
    // With the error_code form a folder that cannot be examined counts as one without the
    // extension, and no exception is thrown.
    if (!std::filesystem::exists(folder / kExtensionModule, error)) continue;
    // Resolved once and judged there; the web processes (and the sandbox) get that very path.
    auto verdict = detail::judgeExtensionFolder(folder, ::geteuid());
    if (!verdict.refusal.empty()) {
      foundation::log::line("brimvale: refused the web-process extension in " + escapedForLog(folder.string()) + ": " +
                            escapedForLog(verdict.refusal));
      continue;
    }
    return verdict.canonical;
  }
  foundation::log::line("brimvale: no web-process extension (webkit-extensions/ beside the executable or in " +
                        std::string(BRIMVALE_INSTALLED_WEB_EXTENSION_DIR) +
                        "): rich-media creatives get no mraid.js");
  return std::nullopt;
}

}  // namespace

// An empty function takes the handler away, and requests then go to their original address again.
void setInterceptedScriptHandler(InterceptedScriptHandler h) { handler() = std::move(h); }

// With an empty function the refusals go back to the application's own log.
void setInterceptedScriptRefusalLog(std::function<void(const std::string& line)> log) {
  refusalLog() = std::move(log);
}

bool isJavaScriptContentType(const std::string& contentType) {
  // The JavaScript MIME type essences a browser runs as a classic script.
  static constexpr const char* kTypes[] = {
      "application/ecmascript", "application/javascript", "application/x-ecmascript", "application/x-javascript",
      "text/ecmascript", "text/javascript", "text/javascript1.0", "text/javascript1.1",
      "text/javascript1.2", "text/javascript1.3", "text/javascript1.4", "text/javascript1.5",
      "text/jscript", "text/livescript", "text/x-ecmascript", "text/x-javascript"};
  // Parameters are cut off first, then blanks, and case is ignored: " Text/JavaScript ;
  // charset=utf-8" becomes "Text/JavaScript" and matches. Without a semicolon find() gives npos
  // and the whole text is kept.
  std::string essence = contentType.substr(0, contentType.find(';'));
  const auto first = essence.find_first_not_of(" \t");
  const auto last = essence.find_last_not_of(" \t");
  // A type that is empty or only blanks has no first character to cut from; it becomes empty and
  // matches nothing.
  essence = first == std::string::npos ? "" : essence.substr(first, last - first + 1);
  for (const char* type : kTypes)
    if (!g_ascii_strcasecmp(essence.c_str(), type)) return true;
  return false;
}

bool isScriptRequestURL(const std::string& url) {
  // The path keeps an escaped slash as "%2F", so "/a%2Fmraid.js" is one segment and does not
  // match. The query is no part of the path: "/a/mraid.js?v=1" matches, while "/mraid.js/" ends in
  // an empty segment and does not.
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* path = g_uri_get_path(parsed);
  const bool web = scheme && (!g_ascii_strcasecmp(scheme, "http") || !g_ascii_strcasecmp(scheme, "https")) &&
                   g_uri_get_host(parsed) && *g_uri_get_host(parsed);
  const char* last = path ? std::strrchr(path, '/') : nullptr;
  const bool match = web && last && std::strcmp(last + 1, "mraid.js") == 0;
  // scheme, path and last point into the parsed address, so the result has to be worked out before
  // it is released.
  g_uri_unref(parsed);
  return match;
}

// The page's own limit is checked first, so a page at its limit hears PageFull even when the total
// is used up too. With 2 per page and 3 in all, page A takes 2 and page B takes 1; a third for A
// is PageFull, a second for B is AllFull. Only Granted changes the counts, and each one needs a
// release().
ScriptRequestLimit::Verdict ScriptRequestLimit::acquire(std::uint64_t pageID) {
  if (openFor(pageID) >= perPage_) return Verdict::PageFull;
  if (open_ >= total_) return Verdict::AllFull;
  ++perPageOpen_[pageID];
  ++open_;
  return Verdict::Granted;
}

void ScriptRequestLimit::release(std::uint64_t pageID) {
  auto it = perPageOpen_.find(pageID);
  // A release without a matching acquire is ignored; otherwise the unsigned counts would wrap
  // round to huge values and block every later request.
  if (it == perPageOpen_.end() || it->second == 0 || open_ == 0) return;
  --open_;
  // Pages with nothing open leave the map, so it does not grow with each page ever shown. open_
  // stays the sum of the counts in it.
  if (--it->second == 0) perPageOpen_.erase(it);
}

std::size_t ScriptRequestLimit::openFor(std::uint64_t pageID) const {
  auto it = perPageOpen_.find(pageID);
  return it == perPageOpen_.end() ? 0 : it->second;
}

bool parseInterceptedScriptURL(const std::string& rewritten, InterceptedScriptRequest& request) {
  // The query must stay escaped until it is split at "&". An "&" inside the original address
  // arrives as "%26"; decoding it first would cut that address short.
  GUri* uri = g_uri_parse(rewritten.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (!uri) return false;
  bool ours = g_strcmp0(g_uri_get_scheme(uri), kInterceptedScriptScheme) == 0;
  GHashTable* params = nullptr;
  if (ours && g_uri_get_query(uri)) {
    params = g_uri_parse_params(g_uri_get_query(uri), -1, "&", G_URI_PARAMS_NONE, nullptr);
  }
  g_uri_unref(uri);
  // Null here covers a foreign scheme, a missing query and a query that cannot be parsed. The
  // request is left untouched in these cases.
  if (!params) return false;
  request.url = valueOf(params, "url");
  request.referer = valueOf(params, "referer");
  // A missing page number, or one that does not start with digits, becomes 0 and is not an error.
  request.pageID = g_ascii_strtoull(valueOf(params, "page").c_str(), nullptr, 10);
  g_hash_table_unref(params);
  // Only the address is required. When it is missing the result is false, though the fields of
  // `request` have already been overwritten.
  return !request.url.empty();
}

namespace detail {
namespace {
void prepareContext(WebKitWebContext* context, bool forAds) {
  // The folder is searched for and judged once, at the first context; later contexts reuse the
  // result, even when it is nothing.
  static const std::optional<std::filesystem::path> found = extensionDirectory();
  if (found) {
    const std::string directory = found->string();
    webkit_web_context_set_web_extensions_directory(context, directory.c_str());
    // The extension starts in the web process with this string as its data, which is how it learns
    // whether it serves the game or ads. WebKit uses the folder and the string when it starts a
    // web process, so a context has to be prepared before its first page loads.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(forAds ? kExtensionForAds : kExtensionForGame));
    // A sandboxed web process sees only the folders it is given.
    if (webkit_web_context_get_sandbox_enabled(context)) {
      webkit_web_context_add_path_to_sandbox(context, directory.c_str(), /*read_only=*/TRUE);
    }
  }
  // Game contexts never get the scheme, so a game page cannot reach onSchemeRequest. Ad contexts
  // get it even when no extension folder was found.
  if (forAds) webkit_web_context_register_uri_scheme(context, kInterceptedScriptScheme, onSchemeRequest, nullptr, nullptr);
}
}  // namespace

// The default context is shared by its users, so repeated calls are reduced to one. The overload
// below prepares whichever context it is given, as one for ads.
void prepareWebContext() {
  static std::once_flag once;
  std::call_once(once, [] { prepareContext(webkit_web_context_get_default(), /*forAds=*/false); });
}

void prepareWebContext(WebKitWebContext* context) { prepareContext(context, /*forAds=*/true); }

std::vector<std::filesystem::path> extensionFolderCandidates() {
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  // The folder is sought beside the real executable, not in the working directory:
  // /opt/game/bin/app gives /opt/game/bin/webkit-extensions. If the link cannot be read, only the
  // installed folder remains.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) folders.push_back(exe.parent_path() / "webkit-extensions");
  folders.emplace_back(BRIMVALE_INSTALLED_WEB_EXTENSION_DIR);
  return folders;
}

GroupFacts lookUpGroup(unsigned group, unsigned user) {
  GroupFacts facts;
  // The lookups may need more room than the usual suggestion for a large group or a long list.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for "no suggestion"; that is raised to 0 and then to the minimum of
  // 65536 bytes. A suggestion of 1024 also ends as 65536.
  std::vector<char> buffer(std::max<std::size_t>(static_cast<std::size_t>(std::max(suggested, 0L)), 1 << 16));
  // Stops with the facts gathered so far and an error text. whyGroupIsNotPrivate looks at that
  // text first, so half a set of facts never passes for a whole one.
  const auto failed = [&](const std::string& what, int error) {
    facts.error = what + ": " + std::strerror(error);
    return facts;
  };
  struct passwd account {};
  struct passwd* found = nullptr;
  // An unknown user is no error: the call returns 0 and leaves `found` null, and userKnown stays
  // unset. The strings in `account` lie in the shared buffer, so they are copied before the next
  // lookup overwrites it.
  if (int e = ::getpwuid_r(user, &account, buffer.data(), buffer.size(), &found); e != 0)
    return failed("looking up user " + std::to_string(user), e);
  if (found) {
    facts.userKnown = true;
    facts.userName = account.pw_name;
    facts.userGroup = account.pw_gid;
  }
  struct group entry {};
  struct group* known = nullptr;
  if (int e = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &known); e != 0)
    return failed("looking up group " + std::to_string(group), e);
  if (known) {
    facts.groupKnown = true;
    facts.groupName = entry.gr_name;
    for (char** member = entry.gr_mem; member && *member; ++member) facts.members.emplace_back(*member);
  }
  // Every account whose primary group it is; the walk ends with ENOENT, and any other answer
  // leaves the list unknown.
  ::setpwent();
  for (;;) {
    struct passwd* other = nullptr;
    const int e = ::getpwent_r(&account, buffer.data(), buffer.size(), &other);
    if (e == ENOENT) break;
    if (e != 0 || !other) {
      facts.error = std::string("listing the accounts: ") + std::strerror(e != 0 ? e : EIO);
      break;
    }
    // The user's own account is left out; what matters is whether somebody else has this as
    // primary group, which the group's member list does not show.
    if (other->pw_gid == group && other->pw_uid != user) facts.othersWithIt.emplace_back(other->pw_name);
  }
  ::endpwent();
  return facts;
}

// An empty result means the group is the user's alone. Account "player" with primary group
// "player", no other members and no other account using it gives "". Adding the member "guest"
// gives a reason, and so does a shared group such as "users", whose name differs from the
// account's.
std::string whyGroupIsNotPrivate(unsigned group, const GroupFacts& facts) {
  const std::string named = facts.groupKnown ? "\"" + facts.groupName + "\"" : std::to_string(group);
  if (!facts.error.empty()) return "whether its group " + named + " is yours alone is unknown (" + facts.error + ")";
  if (!facts.userKnown) return "the system knows no account of yours, so no group is yours alone";
  if (facts.userGroup != group) return "its group " + named + " is not your primary group";
  if (!facts.groupKnown) return "its group " + named + " has no name the system knows";
  if (facts.groupName != facts.userName) return "its group " + named + " is not named as you (\"" + facts.userName + "\")";
  for (const auto& member : facts.members) {
    if (member != facts.userName) return "its group " + named + " lists the member \"" + member + "\"";
  }
  if (!facts.othersWithIt.empty()) {
    return "its group " + named + " is the primary group of the account \"" + facts.othersWithIt.front() + "\" too";
  }
  return "";
}

std::string whyGroupIsNotPrivateTo(unsigned group, unsigned user) {
  return whyGroupIsNotPrivate(group, lookUpGroup(group, user));
}

// Returns who, besides the owner, `user` and the owning group, may write, or an empty string. The
// owning group is reported apart through groupMayWrite, because the caller can still accept it
// when it is private.
std::string accessListWriters(std::string_view bytes, unsigned owner, unsigned user, bool& groupMayWrite) {
  // The kernel's form: a little-endian version (2), then entries of a 16-bit tag, 16-bit
  // permissions and a 32-bit ID.
  enum : unsigned { kUserObj = 0x01,
                    kUser = 0x02,
                    kGroupObj = 0x04,
                    kGroup = 0x08,
                    kMask = 0x10,
                    kOther = 0x20 };
  constexpr unsigned kWrite = 02;
  const auto number = [&](std::size_t at, std::size_t size) {
    unsigned value = 0;
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // higher ones. The bytes 02 00 00 00 give 2.
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
  };
  // Starts as true, so that a list that cannot be read never looks like one that denies the group.
  groupMayWrite = true;
  // A valid size is 4 plus a multiple of 8: 28 bytes hold three entries. This check also keeps
  // number() within the bytes in the loops below.
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || number(0, 4) != 2) return "an access list that cannot be read";
  // Without a mask every entry counts in full.
  unsigned mask = 07;
  // The mask is looked up in a pass of its own, because it limits entries that come before it. A
  // named user with permissions 7 under mask 5 has 7 & 5 & 2 = 0 and cannot write.
  for (std::size_t at = 4; at < bytes.size(); at += 8)
    if (number(at, 2) == kMask) mask = number(at + 2, 2);
  std::string writers;
  groupMayWrite = false;
  for (std::size_t at = 4; at < bytes.size(); at += 8) {
    const unsigned tag = number(at, 2), permissions = number(at + 2, 2), id = number(at + 4, 4);
    switch (tag) {
      // Neither adds a writer: the owner is judged by the caller, and the mask only limits other
      // entries.
      case kUserObj:
      case kMask:
        break;
      case kUser:
        if ((permissions & mask & kWrite) && id != owner && id != user) writers = "user " + std::to_string(id);
        break;
      case kGroupObj:
        // Once a list exists, the group bits of the file mode show the mask and not the group's
        // own rights, so this entry replaces what the caller read from the mode.
        groupMayWrite = (permissions & mask & kWrite) != 0;
        break;
      // A named group with write access is refused outright, without asking whether it is private.
      case kGroup:
        if (permissions & mask & kWrite) writers = "group " + std::to_string(id);
        break;
      case kOther:
        // The mask does not apply to this entry, so its permissions count as they stand.
        if (permissions & kWrite) writers = "everyone";
        break;
      default:
        groupMayWrite = true;
        return "an access list with an entry of a kind unknown here";
    }
    if (!writers.empty()) return writers;
  }
  return "";
}

namespace {
// `path` as a shell word, for the fixes the refusals suggest.
std::string shellWord(const std::string& path) {
  // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added,
  // and the word opened again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The access list of what `fd` (opened with O_PATH) names, into `bytes`: empty when it has none or
// its file system keeps none. False, with errno, when it cannot be read.
bool readAccessList(int fd, std::string& bytes) {
  // The attribute calls take no O_PATH descriptor; the descriptor's own name in /proc goes to the
  // very file it holds.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  bytes.clear();
  // Size and content are read by separate calls, and the list can change between them. Four tries
  // keep a list that changes all the time from holding up the caller for ever.
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::getxattr(name.c_str(), "system.posix_acl_access", nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP;
    bytes.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(name.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return true;
    }
    // The list was removed after its size was read, which is the same as having none.
    if (errno == ENODATA || errno == ENOTSUP) {
      bytes.clear();
      return true;
    }
    if (errno != ERANGE) return false;  // else it grew in between: ask again
  }
  // The caller puts errno into its refusal, so giving up has to leave a fitting value there.
  errno = ERANGE;
  return false;
}
}  // namespace

// An empty refusal means the folder is accepted. The first problem found ends the walk, so a
// refusal names one cause even when there are more. `canonical` is filled in as soon as the path
// resolves, also when a refusal follows, so callers must look at the refusal first.
ExtensionFolderVerdict judgeExtensionFolder(const std::filesystem::path& folder, unsigned user, GroupJudge groupJudge) {
  ExtensionFolderVerdict verdict;
  const auto cannotRead = [&](const std::string& what) {
    verdict.refusal = what + " cannot be read: " + std::strerror(errno);
    return verdict;
  };
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return cannotRead("it");
  verdict.canonical = real;
  std::free(real);
  // Each group's verdict once: the accounts are walked for it.
  std::map<unsigned, std::string> groupVerdicts;
  // Who owns what `fd` holds and who may write to it; `above`: a folder on the way, which may be
  // everyone's when it is sticky. Each refusal says the rule and the fix.
  const auto judged = [&](int fd, const struct stat& info, const std::string& what, const std::string& path,
                          bool above) -> std::string {
    // An owner can always change the mode and so gain write access; only the user and the system
    // are accepted, whatever the permission bits say.
    if (info.st_uid != user && info.st_uid != 0) {
      return what + " belongs to another user (" + std::to_string(info.st_uid) +
             "), not to you or the system; fix: chown " + std::to_string(user) + " " + shellWord(path);
    }
    // In a sticky folder others cannot rename or remove entries that are not theirs, so /tmp with
    // mode 1777 may lie on the way. The extension folder itself gets no such exemption, because
    // anyone could add a module to it.
    if (above && (info.st_mode & S_ISVTX)) return "";
    if (info.st_mode & S_IWOTH) return "everyone may write to " + what + "; fix: chmod o-w " + shellWord(path);
    std::string list;
    if (!readAccessList(fd, list)) return "the access list of " + what + " cannot be read: " + std::strerror(errno);
    // Only the starting value: when there is an access list, accessListWriters overwrites it with
    // the group's effective right.
    bool groupMayWrite = (info.st_mode & S_IWGRP) != 0;
    if (!list.empty()) {
      const std::string writers = accessListWriters(list, info.st_uid, user, groupMayWrite);
      if (!writers.empty()) {
        return "the access list of " + what + " lets " + writers + " write to it; fix: setfacl -b " + shellWord(path);
      }
    }
    // Group write access alone is no reason to refuse. A folder of mode 0775 passes when its group
    // is the user's private one, which many systems set up by default, and is refused when the
    // group is shared.
    if (groupMayWrite) {
      auto known = groupVerdicts.find(info.st_gid);
      if (known == groupVerdicts.end()) known = groupVerdicts.emplace(info.st_gid, groupJudge(info.st_gid, user)).first;
      if (!known->second.empty()) {
        return "its group may write to " + what + ", and " + known->second + "; fix: chmod g-w " + shellWord(path);
      }
    }
    return "";
  };
  // From the root down, each part opened without following a link: a part swapped for one since
  // the path was resolved is refused, not followed.
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return cannotRead("/");
  std::filesystem::path walked = "/";
  const std::filesystem::path below = verdict.canonical.relative_path();
  const std::vector<std::filesystem::path> parts(below.begin(), below.end());
  // Runs once more than there are parts, as round 0 judges the root. For /opt/app the rounds judge
  // /, /opt and /opt/app, and only the last has `self` set.
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    const bool self = i == parts.size();
    if (i > 0) {
      walked /= parts[i - 1];
      // Opened relative to the folder just judged, not by the full path, so a change higher up
      // cannot lead the walk elsewhere.
      int next = ::openat(at, parts[i - 1].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      ::close(at);
      if (next < 0) return cannotRead(walked.string());
      at = next;
    }
    struct stat info {};
    const std::string what = self ? std::string("it") : "the folder " + walked.string() + " above it";
    if (::fstat(at, &info) != 0) {
      ::close(at);
      return cannotRead(what);
    }
    // With O_PATH and O_NOFOLLOW a link is opened as itself and not reported as an error, so it
    // has to be recognised here by its type.
    if (!S_ISDIR(info.st_mode)) {
      ::close(at);
      verdict.refusal = S_ISLNK(info.st_mode) ? walked.string() + " became a link after it was resolved"
                                              : (self ? std::string("it is not a folder") : walked.string() + " is not a folder");
      return verdict;
    }
    verdict.refusal = judged(at, info, what, walked.string(), !self);
    if (!verdict.refusal.empty()) {
      ::close(at);
      return verdict;
    }
  }
  // Every file in it: the web processes load the modules they find there.
  int listing = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(at);
  // On success the directory stream owns `listing` and closedir() closes it; only when fdopendir
  // fails must it be closed by hand.
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!dir) {
    if (listing >= 0) ::close(listing);
    return cannotRead("it");
  }
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      // Called for its effect on verdict.refusal; the returned copy is not needed, since the
      // verdict is returned after the loop.
      if (errno != 0) cannotRead("its list of files");
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string what = "its file " + name;
    const std::string path = (walked / name).string();
    // Judged through one descriptor, so the attributes read are of the file that was looked at.
    const int file = ::openat(::dirfd(dir), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0) {
      verdict.refusal = what + " cannot be read: " + std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
      // never loaded
    } else if (S_ISLNK(info.st_mode)) {
      // The checks cover this folder and the ones above it, not the place a link points to, so a
      // link is refused even when its target would pass.
      verdict.refusal = what + " is a link; fix: put the file itself there in its place";
    } else if (!S_ISREG(info.st_mode)) {
      verdict.refusal = what + " is not a regular file; fix: remove it";
    } else {
      // Passing false means a sticky bit on the file excuses nothing; owner, mode, access list and
      // group all have to pass.
      verdict.refusal = judged(file, info, what, path, false);
    }
    if (file >= 0) ::close(file);
    // Checked after the descriptor is closed, so that stopping at the first refused file leaks
    // nothing.
    if (!verdict.refusal.empty()) break;
  }
  ::closedir(dir);
  return verdict;
}

}  // namespace detail

}  // namespace brimvale::webkit
