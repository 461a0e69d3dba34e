/*
 * Stands in for a web view without loading anything: the load calls only record their arguments
 * and set the loading and awaiting-commit flags, and the test then plays the page through
 * startLoad, commitLoad, finishLoad or failLoad. Flags change before the delegate is told, so a
 * delegate that asks for the state inside its callback sees the new one. Both ways of evaluating a
 * script go through answer, which logs the text and looks it up in the test's table.
 */
#include "support/webkit/FakeAdWebView.h"

namespace brimvale::testing {

webkit::AdWebViewFactory FakeAdWebView::factory(std::vector<FakeAdWebView*>* made) {
  return [made](uikit::Rect frame) -> std::unique_ptr<webkit::AdWebView> {
    auto view = std::make_unique<FakeAdWebView>(frame);
    // The caller owns the view; the pointer kept for the test is good only as long as that owner
    // keeps it.
    if (made) made->push_back(view.get());
    return view;
  };
}

bool FakeAdWebView::navigate(const std::string& url, webkit::NavigationType type,
                             std::optional<bool> mainFrame, std::map<std::string, std::string> headers) {
  webkit::URLRequest request;
  request.url = url;
  request.mainFrame = mainFrame;
  request.headers = std::move(headers);
  webkit::AdWebViewDelegate* d = delegate();
  return !d || d->webViewShouldStartLoadWithRequestNavigationType(*this, request, type);
}

void FakeAdWebView::startLoad() {
  loading_ = true;
  if (auto* d = delegate()) d->webViewDidStartLoad(*this);
}

void FakeAdWebView::finishLoad() {
  loading_ = false;
  awaitingCommit_ = false;
  if (auto* d = delegate()) d->webViewDidFinishLoad(*this);
}

void FakeAdWebView::failLoad(const std::string& url, bool cancelled, const std::string& message) {
  webkit::NavigationError error;
  error.url = url;
  error.message = message;
  error.cancelled = cancelled;
  failLoad(error);
}

// awaitingCommit_ stays as it is: a load that fails before its commit still reads as status 0, one
// that fails later keeps its page's status.
void FakeAdWebView::failLoad(const webkit::NavigationError& error) {
  loading_ = false;
  if (auto* d = delegate()) d->webViewDidFailLoadWithError(*this, error);
}

void FakeAdWebView::changeContentSize(uikit::Size size) {
  if (auto* d = delegate()) d->webViewContentSizeDidChange(*this, size);
}

void FakeAdWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  awaitingCommit_ = true;
  loads.push_back({html, baseURL, ""});
  requestURL_ = baseURL;
  loading_ = true;
}

void FakeAdWebView::loadRequest(const std::string& url) {
  awaitingCommit_ = true;
  loads.push_back({"", "", url});
  requestURL_ = url;
  loading_ = true;
}

void FakeAdWebView::stopLoading() {
  ++stopCount;
  loading_ = false;
}

void FakeAdWebView::reload() {
  awaitingCommit_ = true;
  ++reloadCount;
  loading_ = true;
}

std::string FakeAdWebView::answer(const std::string& script) {
  scripts.push_back(script);
  auto it = answers.find(script);
  return it == answers.end() ? std::string() : it->second;
}

void FakeAdWebView::evaluateJavaScript(const std::string& script,
                                       std::function<void(const webkit::JavaScriptResult&)> completion) {
  webkit::JavaScriptResult result;
  result.ok = true;
  result.value = answer(script);
  // Called before this method returns, so the caller's completion runs inside its own call.
  if (completion) completion(result);
}

std::string FakeAdWebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
  waitedFor.push_back(script);
  return answer(script);
}

void FakeAdWebView::snapshotPNG(std::function<void(std::optional<std::string>, const std::string&)> done) {
  if (done) done(std::nullopt, "a stand-in has nothing to show");
}

void FakeAdWebView::snapshotPixels(
    std::function<void(std::optional<webkit::PixelSnapshot>, const std::string&)> done) {
  // Counted before the checks, so a request without a callback or without pixels counts too.
  ++snapshotCount;
  if (!done) return;
  if (pixels) {
    done(pixels, "");
  } else {
    done(std::nullopt, "a stand-in has nothing to show");
  }
}

}  // namespace brimvale::testing
