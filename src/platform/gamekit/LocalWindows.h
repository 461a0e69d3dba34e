#pragma once
// The GTK faces of the local game services: the game-services window (leaderboard, achievements,
// challenges), banners and the player's picture. Windows are created and changed on the main
// thread only; they show themselves transient for the application's active window, if any.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gamekit/GameKit.h"

namespace brimvale::gamekit {

class LocalGameServices;

// The application's active window (the focused toplevel, else the first visible one that is not
// one of ours), or nullptr.
GtkWindow* activeApplicationWindow();
// True when GTK has a display to show windows on.
bool canShowWindows();

class LocalGameCenterViewController final : public GameCenterViewController,
                                            public std::enable_shared_from_this<LocalGameCenterViewController> {
public:
  explicit LocalGameCenterViewController(std::shared_ptr<LocalGameServices> services);
  ~LocalGameCenterViewController() override;
  void present(bool animated, std::function<void()> completion) override;
  void dismiss(bool animated, std::function<void()> completion) override;

  // What the window shows (main thread): the heading and each row's cells; for leaderboards the
  // cells are rank, player and score, for achievements title, description and percent.
  std::string heading() const;
  std::vector<std::vector<std::string>> rows() const;
  std::optional<size_t> highlightedRow() const;  // the local player's row
  bool loaded() const { return loaded_; }
  GtkWidget* window() const { return window_; }

private:
  void load();
  void fill(std::string heading, std::vector<std::vector<std::string>> rows, std::optional<size_t> highlighted,
            bool progressColumn);
  void finish();

  std::shared_ptr<LocalGameServices> services_;
  std::shared_ptr<LocalGameCenterViewController> self_;  // kept alive while on screen
  GtkWidget* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  std::string heading_;
  std::vector<std::vector<std::string>> rows_;
  std::optional<size_t> highlighted_;
  bool loaded_ = false;
};

std::shared_ptr<GameCenterViewController> makeLocalGameCenterViewController(std::shared_ptr<LocalGameServices> services);

// Shows a banner for a few seconds (banners queue up, one at a time); the completion runs on the
// main thread once it is gone.
void showLocalBanner(const std::string& title, const std::string& message, std::function<void()> completion);
// The title and message of the banner on screen, if any (main thread).
std::optional<std::pair<std::string, std::string>> currentLocalBanner();

// A round picture with the name's initials.
Image makePlayerPhoto(const std::string& name, int size);

}  // namespace brimvale::gamekit
