#pragma once
// An alert with a title, a message and buttons in the order they were added, shown as a GTK
// dialog that does not block the main loop. Answering it (by the user, or by tap()) closes it
// and runs the chosen button's handler once. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace brimvale::uikit {

class AlertController;

enum class AlertStyle { Alert,
                        ActionSheet };
enum class AlertActionStyle { Default,
                              Cancel,
                              Destructive };

struct AlertAction {
  std::string title;
  AlertActionStyle style = AlertActionStyle::Default;
  std::function<void(const AlertAction&)> handler;  // may be empty
};

class AlertController : public std::enable_shared_from_this<AlertController> {
public:
  static std::shared_ptr<AlertController> alertControllerWithTitle(
      std::optional<std::string> title, std::optional<std::string> message,
      AlertStyle style = AlertStyle::Alert);
  ~AlertController();

  void addAction(AlertAction action);

  const std::optional<std::string>& title() const { return title_; }
  const std::optional<std::string>& message() const { return message_; }
  AlertStyle preferredStyle() const { return style_; }
  const std::vector<AlertAction>& actions() const { return actions_; }

  // Shows the dialog above `parent` (may be nullptr). The alert keeps itself alive until it is
  // answered. Presenting twice is ignored.
  void present(GtkWindow* parent);
  bool isPresented() const { return dialog_ != nullptr; }

  // Answers a presented alert as if the button at `index` was clicked: closes the dialog, then
  // runs that button's handler. False when not presented or the index is out of range.
  bool tap(std::size_t index);
  // Same for the first button with this title.
  bool tapButtonTitled(const std::string& title);

  // Called after every answer with the alert and the index of the chosen button.
  using AnswerObserver = std::function<void(const AlertController&, std::size_t)>;
  void setAnswerObserver(AnswerObserver observer) { observer_ = std::move(observer); }

  GtkWidget* dialog() const { return dialog_; }

private:
  AlertController(std::optional<std::string> title, std::optional<std::string> message,
                  AlertStyle style);
  void close();

  std::optional<std::string> title_;
  std::optional<std::string> message_;
  AlertStyle style_;
  std::vector<AlertAction> actions_;
  GtkWidget* dialog_ = nullptr;
  std::shared_ptr<AlertController> self_;  // set while presented
  AnswerObserver observer_;
};

}  // namespace brimvale::uikit
