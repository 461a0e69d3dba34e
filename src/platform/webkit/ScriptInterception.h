#pragma once
// Script requests for "mraid.js" made by any ad page are answered by the app. A
// small web-process extension (extension/MRAIDScriptExtension.cpp) rewrites every such request to
// kInterceptedScriptScheme; the UI process hands it to the handler set here, which answers with a
// script, a failure, or the original resource. A frame's document at such an address is never
// rewritten, and every answer on the scheme is a script (a JavaScript type, "nosniff"): no
// document a page chooses ever has the app's scheme as its origin.
//
// Only what a page asked for as "mraid.js" reaches the handler: a request on the scheme for any
// other address, and one a page wrote on the scheme itself, is refused and never fetched. A page
// has at most kMaxScriptRequestsPerPage requests open at once and all pages together
// kMaxScriptRequestsAtOnce; further ones fail at once (the page's script sees a load error). Each
// kind of refusal is logged once per page.
//
// Main thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "network/IpAddress.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace brimvale::webkit {

// The scheme the extension rewrites to: "<scheme>://script?url=ORIGINAL&referer=PAGE&page=ID".
inline constexpr const char* kInterceptedScriptScheme = "brimvale-mraid";

// The message the extension sends each view when the view's page is made in a web process: the
// process ID (a 32-bit integer), so the app can say which process runs which page.
inline constexpr const char* kWebProcessMessage = "brimvale-web-process";

// What the extension is told of its web context when a web process starts (its initialization
// data, a string). The game's context gets only the process report: its page has no use for the
// "mraid.js" rewrite (a game's own script of that name comes from its server) nor for the ad
// views' script evaluation, and the scheme is not registered there. The ad pages' context gets
// all of it.
inline constexpr const char* kExtensionForGame = "game";
inline constexpr const char* kExtensionForAds = "ads";

// The message an ad view sends its page to run a script, a (sb) tuple: the script, and whether
// its result is wanted. The extension evaluates it in the page's main frame as the page's own
// code, not as the user's action, and replies with the outcome, a (bss) tuple: whether it ran,
// the result as text ("" for undefined and null, and always "" when no result is wanted), and the
// exception ("SOURCE:LINE:COLUMN: NAME: MESSAGE") when it did not. The page chooses what its
// script gives back, so each text is cut to kMaxEvaluationReplyBytes (at a character's start).
inline constexpr const char* kEvaluateMessage = "brimvale-evaluate";
inline constexpr std::size_t kMaxEvaluationReplyBytes = 8 << 10;

// `text` cut to at most `most` bytes, never inside a UTF-8 character.
inline std::string_view cutToCharacter(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

// What the page asked for: the original absolute URL, and the page that asked: its address
// (empty when the web process did not know it) and its identifier, which names one web view
// (AdWebView::pageID(); 0 when unknown). Two pages may share an address, never an identifier.
struct InterceptedScriptRequest {
  std::string url;
  std::string referer;
  std::uint64_t pageID = 0;
};

// Where a page's request may connect: the hop's URL and the numeric address and port the socket
// would go to (network::HttpRequest::allowConnection; called on the HTTP client's thread).
using PageConnectionRule = std::function<bool(const std::string& url, const network::IpAddress& address, std::uint16_t port)>;

// The one answer to an intercepted request. Exactly one of the calls below takes effect; a reply
// dropped without an answer fails the request.
class InterceptedScriptReply {
public:
  // Limits on fetching the original resource.
  static constexpr int kOriginalTimeoutMilliseconds = 15000;
  static constexpr std::size_t kOriginalMaxBytes = 2 << 20;

  virtual ~InterceptedScriptReply() = default;
  // Served only with a JavaScript type (isJavaScriptContentType); any other type fails the
  // request.
  virtual void respond(const std::string& body, const std::string& contentType) = 0;
  // The page sees a load error (its script element's "error" event).
  virtual void fail(const std::string& message) = 0;
  // Fetches the original URL (http or https, bounded) as a page's request (the client's guests),
  // connecting only where `allowConnection` lets it on every hop, and answers with what it gave
  // when that is a script.
  virtual void loadOriginal(PageConnectionRule allowConnection) = 0;
};

// True for a type whose essence is one of the JavaScript MIME types (any case, parameters
// allowed): what the scheme answers with.
bool isJavaScriptContentType(const std::string& contentType);

using InterceptedScriptHandler =
    std::function<void(const InterceptedScriptRequest& request, std::shared_ptr<InterceptedScriptReply> reply)>;

// Without a handler every request gets its original resource, from a public address only.
void setInterceptedScriptHandler(InterceptedScriptHandler handler);

inline constexpr std::size_t kMaxScriptRequestsPerPage = 4;
inline constexpr std::size_t kMaxScriptRequestsAtOnce = 16;

// Where the refusals are logged, one whole line each (text from a page already escaped); without
// one (and after an empty one), on the console.
void setInterceptedScriptRefusalLog(std::function<void(const std::string& line)> log);

// True for an http or https URL whose last path segment is exactly "mraid.js": what the
// extension hands over.
bool isScriptRequestURL(const std::string& url);

// Counts the requests open per page and in all. Each granted request is released once.
class ScriptRequestLimit {
public:
  enum class Verdict { Granted,
                       PageFull,
                       AllFull };
  ScriptRequestLimit(std::size_t perPage, std::size_t total) : perPage_(perPage), total_(total) {}
  Verdict acquire(std::uint64_t pageID);
  void release(std::uint64_t pageID);
  std::size_t open() const { return open_; }
  std::size_t openFor(std::uint64_t pageID) const;

private:
  std::size_t perPage_, total_, open_ = 0;
  std::map<std::uint64_t, std::size_t> perPageOpen_;
};

// The request's parts, from the rewritten URL; false when it is not one of ours.
bool parseInterceptedScriptURL(const std::string& rewritten, InterceptedScriptRequest& request);

namespace detail {
// Where the web-process extension is looked for, in this order: webkit-extensions/ beside the
// executable, then the folder the libraries install it in. Nowhere else: the web processes run
// whatever module they find there.
std::vector<std::filesystem::path> extensionFolderCandidates();
// What judging a folder for the web-process extension found: its canonical path (every link
// resolved, once), and why it may not give the web processes their code ("" when it may).
struct ExtensionFolderVerdict {
  std::filesystem::path canonical;
  std::string refusal;
};
// What the system's accounts say of a group, as far as judging it needs. `error` when a lookup
// failed: then nothing else here may be trusted.
struct GroupFacts {
  std::string error;
  bool userKnown = false;
  std::string userName;
  unsigned userGroup = 0;  // the user's primary group
  bool groupKnown = false;
  std::string groupName;
  std::vector<std::string> members;       // the group's listed members
  std::vector<std::string> othersWithIt;  // other accounts whose primary group it is
};
GroupFacts lookUpGroup(unsigned group, unsigned user);
// "" when the group is the user's own: the user's primary group, named as the user, listing no
// member but the user, and no other account's primary group. Else which of these fails (or that
// the accounts could not be read). What many desktop systems give each user, with a umask that
// lets the group write, passes.
std::string whyGroupIsNotPrivate(unsigned group, const GroupFacts& facts);
// The same, as the system's accounts say now.
std::string whyGroupIsNotPrivateTo(unsigned group, unsigned user);
inline bool groupIsPrivateTo(unsigned group, unsigned user) { return whyGroupIsNotPrivateTo(group, user).empty(); }
using GroupJudge = std::string (*)(unsigned group, unsigned user);
// Who a POSIX access list (the bytes of a "system.posix_acl_access" attribute) lets write besides
// the file's owner, `user` and the owning group: "" when no one, else who ("user 1001", "group
// 27"), or why the list cannot be trusted. `groupMayWrite` tells whether the owning group may (its
// entry as the mask leaves it).
std::string accessListWriters(std::string_view bytes, unsigned owner, unsigned user, bool& groupMayWrite);
// Judges the folder's canonical path, every folder above it and every file in it: each must belong
// to `user` or to the system, and no one else may write to it: not everyone, no one its access
// list names, nor its group unless that group is the user's own (`groupJudge`), except that a
// folder above may be writable by all when it is sticky, as /tmp is: no one else can rename or
// replace what is ours in it. A link in the folder, or a part of the path swapped for a link after
// it was resolved, is refused, and so is anything that cannot be read. The refusal says which rule
// refused and how to set it right. The web processes are given the canonical path, so what they
// load is what was judged.
ExtensionFolderVerdict judgeExtensionFolder(const std::filesystem::path& folder, unsigned user,
                                            GroupJudge groupJudge = &whyGroupIsNotPrivateTo);
// Installs the extension on the default web context, the game's, for the process report alone
// (kExtensionForGame). The game's web view calls it before it is made: the extension must be known
// before the context's first web process.
void prepareWebContext();
// Installs the extension, with all it does for ad pages, and the scheme on a context of our own
// (the ad pages'), before its first web process; after its sandbox is switched on, if it is.
void prepareWebContext(WebKitWebContext* context);
}  // namespace detail

}  // namespace brimvale::webkit
