/*
 * Builds a GTK message dialog from the stored actions and routes its answer back to them. Each
 * button's response id is its action's index, so a click and a direct tap() take the same path:
 * close the dialog, tell the observer, run the handler. Between present() and close() the alert
 * owns a reference to itself, so the caller need not keep it.
 */
#include "uikit/Alert.h"

#include <gtk/gtk.h>

namespace brimvale::uikit {

namespace {

void onResponse(GtkDialog*, gint response, gpointer data) {
  auto* alert = static_cast<AlertController*>(data);
  // Button ids start at 0, while GTK's built-in responses, such as the one for a closed dialog,
  // are negative.
  if (response >= 0) {
    alert->tap(static_cast<std::size_t>(response));
  }
  // Closing the dialog from the window manager (Escape, close button) answers nothing: an
  // alert is dismissed only through one of its buttons.
}

// TRUE stops GTK's default handling of the close request, which would destroy the dialog.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

}  // namespace

std::shared_ptr<AlertController> AlertController::alertControllerWithTitle(
    std::optional<std::string> title, std::optional<std::string> message, AlertStyle style) {
  // The constructor is private, so std::make_shared could not call it; shared ownership is
  // required by shared_from_this() in present().
  return std::shared_ptr<AlertController>(
      new AlertController(std::move(title), std::move(message), style));
}

AlertController::AlertController(std::optional<std::string> title,
                                 std::optional<std::string> message, AlertStyle style)
    : title_(std::move(title)), message_(std::move(message)), style_(style) {}

AlertController::~AlertController() {
  if (dialog_) {
    gtk_widget_destroy(dialog_);
    g_object_unref(dialog_);
  }
}

// present() makes the buttons from this list, so an action added later gets no button in a dialog
// already showing.
void AlertController::addAction(AlertAction action) { actions_.push_back(std::move(action)); }

void AlertController::present(GtkWindow* parent) {
  if (dialog_) return;
  // The texts are passed as "%s" arguments so that a percent sign in them is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                             title_ ? title_->c_str() : "");
  if (message_) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message_->c_str());
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    GtkWidget* button =
        gtk_dialog_add_button(GTK_DIALOG(dialog), actions_[i].title.c_str(), static_cast<gint>(i));
    GtkStyleContext* context = gtk_widget_get_style_context(button);
    if (actions_[i].style == AlertActionStyle::Destructive) {
      gtk_style_context_add_class(context, GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    } else if (actions_[i].style == AlertActionStyle::Default) {
      gtk_style_context_add_class(context, GTK_STYLE_CLASS_SUGGESTED_ACTION);
    }
  }
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), this);
  g_signal_connect(dialog, "delete-event", G_CALLBACK(onDelete), nullptr);
  // GTK holds its own reference to a top-level window; this extra one keeps dialog_ a valid
  // pointer until close() releases it.
  dialog_ = GTK_WIDGET(g_object_ref_sink(dialog));
  self_ = shared_from_this();
  gtk_widget_show(dialog_);
}

bool AlertController::tapButtonTitled(const std::string& title) {
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    if (actions_[i].title == title) return tap(i);
  }
  return false;
}

bool AlertController::tap(std::size_t index) {
  if (!dialog_ || index >= actions_.size()) return false;
  auto keep = self_;  // the alert outlives its own answer
  // Closing first clears dialog_, so a second tap() from the observer or handler returns false,
  // and either may present the alert again.
  close();
  if (observer_) observer_(*this, index);
  if (actions_[index].handler) actions_[index].handler(actions_[index]);
  return true;
}

void AlertController::close() {
  GtkWidget* dialog = dialog_;
  dialog_ = nullptr;
  // The handler carries a raw pointer to this alert, so it is detached before the dialog goes and
  // before self_ is released.
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  self_.reset();
}

}  // namespace brimvale::uikit
