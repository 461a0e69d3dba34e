#pragma once
// A web view over WebKitGTK 4.1.
//
// The page reaches native code with window.webkit.messageHandlers.NAME.postMessage(body): each
// name registered on the view's UserContentController gets its messages, in the order the page
// posted them, on the main thread. The body arrives as a property-list value (numbers, strings,
// booleans, null, arrays and dictionaries as the page's JSON form gives them).
//
// This is the game's view. Ad pages, which need navigation decisions and script evaluation,
// use AdWebView (webkit/AdWebView.h). native() gives the underlying view.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "uikit/View.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitJavascriptResult WebKitJavascriptResult;

namespace brimvale::webkit {

struct ScriptMessage {
  std::string name;
  foundation::Value body;
  // One line for the console: the name and the body in JSON form.
  std::string description() const;
};

using ScriptMessageHandler = std::function<void(const ScriptMessage&)>;

// The script-message handlers and user style sheets of one or more web views.
class UserContentController {
public:
  UserContentController();
  ~UserContentController();
  UserContentController(const UserContentController&) = delete;
  UserContentController& operator=(const UserContentController&) = delete;

  // Registers `name`; false when the name is already registered (the first handler stays).
  bool addScriptMessageHandler(ScriptMessageHandler handler, const std::string& name);
  void removeScriptMessageHandler(const std::string& name);
  std::vector<std::string> handlerNames() const;
  // CSS applied, as the user's own style, to the top document of every page loaded afterwards.
  void addUserStyleSheet(const std::string& css);

  WebKitUserContentManager* native() const { return manager_; }

private:
  struct Entry {
    UserContentController* owner;
    std::string name;
    ScriptMessageHandler handler;
    unsigned long signalId;
  };
  static void deliver(WebKitUserContentManager*, WebKitJavascriptResult* result, void* data);

  WebKitUserContentManager* manager_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

struct WebViewConfiguration {
  std::shared_ptr<UserContentController> userContentController =
      std::make_shared<UserContentController>();
};

class WebView;

// Why a main-frame load failed.
struct NavigationError {
  std::string url;      // the address that failed to load
  std::string message;  // WebKit's text, e.g. "Could not connect: Connection refused"
  // The load was stopped on purpose (another load replaced it, or the view stopped it) rather
  // than failed.
  bool cancelled = false;
  // The web process that showed the page was ended for passing its memory ceiling (ad pages).
  bool pastMemoryCeiling = false;
  // The web process that showed the page ended and the page is not shown again (ad pages): the
  // view shows nothing until it loads again.
  bool webProcessEnded = false;
};

// Why the process that runs the view's pages ended.
enum class WebProcessTermination { Crashed,
                                   ExceededMemoryLimit,
                                   TerminatedByApi };
// "crashed", "exceeded_memory_limit" or "terminated_by_api".
const char* describe(WebProcessTermination reason);

// Optional callbacks about the main frame's loads. Methods run on the main thread.
class NavigationDelegate {
public:
  virtual ~NavigationDelegate() = default;
  // The main frame shows a new document; url() is its address.
  virtual void didCommitNavigation(WebView& /*webView*/) {}
  virtual void didFinishNavigation(WebView& /*webView*/) {}
  virtual void didFailNavigation(WebView& /*webView*/, const NavigationError& /*error*/) {}
  // The page is gone (the view shows nothing useful) until the view loads again.
  virtual void webContentProcessDidTerminate(WebView& /*webView*/,
                                             WebProcessTermination /*reason*/) {}
  // The view's page now runs in the web process `pid` (at the first load, and again in the new
  // process after one ended).
  virtual void webContentProcessDidStart(WebView& /*webView*/, int /*pid*/) {}
};

class WebView : public uikit::View {
public:
  WebView(uikit::Rect frame, WebViewConfiguration configuration);
  ~WebView() override;

  void loadRequest(const std::string& url);
  // Shows `html` as a page of its own, with no base address (it reaches no file or host).
  void loadHTMLString(const std::string& html);
  // The address of the current main-frame document ("" before any load).
  std::string url() const;
  // Not owned; nullptr for none. Must outlive the view or be reset first.
  void setNavigationDelegate(NavigationDelegate* delegate) { navigationDelegate_ = delegate; }
  NavigationDelegate* navigationDelegate() const { return navigationDelegate_; }
  const WebViewConfiguration& configuration() const { return configuration_; }

  WebKitWebView* native() const;

private:
  WebViewConfiguration configuration_;
  NavigationDelegate* navigationDelegate_ = nullptr;
  bool loadFailed_ = false;
};

// The origins ("scheme://host:port", the port always written) of the pages the app has asked a
// game view to load, in the order first asked: ad pages may never take one of them as theirs.
// Any thread.
std::vector<std::string> gameOrigins();

}  // namespace brimvale::webkit
