#pragma once
// Turns the game page's script messages into native actions. Names are compared exactly, in the
// order push, modal, postScore, showRank, moreGames, loaded, rate, removeAd; nothing is ever sent
// back to the page. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/GameCenter.h"
#include "app/Trace.h"
#include "uikit/Alert.h"
#include "webkit/WebView.h"

namespace brimvale::app {

struct AlertButton {
  std::string title;
  uikit::AlertActionStyle style = uikit::AlertActionStyle::Default;
  std::function<void()> handler;  // may be empty
};

struct AlertRequest {
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::vector<AlertButton> buttons;
};

// The controller's side of the bridge.
class BridgeHost {
public:
  virtual ~BridgeHost() = default;
  virtual void showModal() = 0;
  virtual void loaded() = 0;
  virtual void presentAlert(AlertRequest alert) = 0;
  // Hands the URL to the desktop; true when a handler took it.
  virtual bool openURL(const std::string& url) = 0;
  virtual std::optional<std::string> onlineParam(const std::string& key) = 0;
  virtual std::optional<std::string> userDefaultString(const std::string& key) = 0;
  virtual std::string gamesPortalUrl() = 0;
};

class ScriptMessageBridge {
public:
  ScriptMessageBridge(BridgeHost& host, GameCenter& gameCenter, const Trace& trace)
      : host_(host), gameCenter_(gameCenter), trace_(trace) {}

  // The handler names, in the order they are registered on the web view.
  static const std::vector<std::string>& handlerNames();

  void didReceiveScriptMessage(const webkit::ScriptMessage& message);

  // Opens an address that came from settings or the network: only an absolute http or https URL
  // is handed to the desktop; anything else (or nothing) is traced and dropped.
  void openExternalUrl(const std::optional<std::string>& url, const std::string& source);

private:
  void postScore(const foundation::Value& body);
  void showRank();
  void rate(const foundation::Value& body);

  BridgeHost& host_;
  GameCenter& gameCenter_;
  const Trace& trace_;
};

}  // namespace brimvale::app
