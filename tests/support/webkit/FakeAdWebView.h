#pragma once
// A scripted ad web view for unit tests: no web process. It records what the code under test
// loads and evaluates, answers evaluations from a script table, and lets the test play the
// page's part (navigations, load start/finish/failure, content size). A real widget (a plain
// container), so it can sit in the view tree like the WebKitGTK view.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webkit/AdWebView.h"

namespace brimvale::testing {

class FakeAdWebView : public webkit::AdWebView {
public:
  struct Load {
    std::string html;     // empty for loadRequest
    std::string baseURL;  // for loadHTMLString
    std::string url;      // for loadRequest
    bool operator==(const Load&) const = default;
  };

  explicit FakeAdWebView(uikit::Rect frame = {}) : webkit::AdWebView(frame) {}

  // A factory for code that makes its own web views; each view made is also kept in `made`
  // (not owned) so the test can reach it.
  static webkit::AdWebViewFactory factory(std::vector<FakeAdWebView*>* made = nullptr);

  // ---- what the code under test did ----
  std::vector<Load> loads;
  // Every script, in order, whichever way it was evaluated.
  std::vector<std::string> scripts;
  // The scripts whose caller waited for the answer (stringByEvaluatingJavaScriptFromString).
  std::vector<std::string> waitedFor;
  int stopCount = 0;
  int reloadCount = 0;
  std::string userAgent;
  // Answers for evaluations by exact script text; others give "" (ok).
  std::map<std::string, std::string> answers;
  // What the page's server answered for the main frame (0: no HTTP status).
  int statusCode = 0;
  // What snapshotPixels hands out (nothing: no snapshot), and how often it was asked.
  std::optional<webkit::PixelSnapshot> pixels;
  int snapshotCount = 0;
  // What webProcessEnded() says.
  bool processEnded = false;
  // What pageID() says: the page the stand-in shows (0: none).
  std::uint64_t page = 0;

  // ---- the page's part ----
  // Asks the delegate as WebKit would; returns its answer (true without a delegate).
  bool navigate(const std::string& url, webkit::NavigationType type = webkit::NavigationType::Other,
                std::optional<bool> mainFrame = std::nullopt,
                std::map<std::string, std::string> headers = {});
  void startLoad();
  // The page of the load commits: from now on its status is the one read. A finished load has
  // committed too.
  void commitLoad() { awaitingCommit_ = false; }
  void finishLoad();
  void failLoad(const std::string& url, bool cancelled, const std::string& message = "failed");
  void failLoad(const webkit::NavigationError& error);
  void changeContentSize(uikit::Size size);

  // ---- AdWebView ----
  void loadHTMLString(const std::string& html, const std::string& baseURL) override;
  void loadRequest(const std::string& url) override;
  void stopLoading() override;
  void reload() override;
  void goBack() override {}
  void goForward() override {}
  bool canGoBack() const override { return false; }
  bool canGoForward() const override { return false; }
  bool isLoading() const override { return loading_; }
  std::string requestURL() const override { return requestURL_; }
  // As the real view: 0 from a load the code asks for until its page commits.
  int mainFrameStatusCode() const override { return awaitingCommit_ ? 0 : statusCode; }
  bool awaitsCommit() const override { return awaitingCommit_; }
  void evaluateJavaScript(const std::string& script,
                          std::function<void(const webkit::JavaScriptResult&)> completion) override;
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script) override;
  void setCustomUserAgent(const std::string& agent) override { userAgent = agent; }
  void setMediaPlaybackRequiresUserAction(bool required) override { mediaRequiresUserAction_ = required; }
  bool mediaPlaybackRequiresUserAction() const override { return mediaRequiresUserAction_; }
  void setOpaque(bool opaque) override { opaque_ = opaque; }
  bool isOpaque() const override { return opaque_; }
  bool webProcessEnded() const override { return processEnded; }
  std::uint64_t pageID() const override { return page; }
  void snapshotPNG(std::function<void(std::optional<std::string>, const std::string&)> done) override;
  void snapshotPixels(std::function<void(std::optional<webkit::PixelSnapshot>, const std::string&)> done) override;

private:
  std::string answer(const std::string& script);

  bool loading_ = false;
  bool awaitingCommit_ = false;
  bool opaque_ = true;
  bool mediaRequiresUserAction_ = false;
  std::string requestURL_;
};

}  // namespace brimvale::testing
