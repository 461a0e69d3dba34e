/*
 * Shows the local game services on screen with GTK: a window with a leaderboard, achievements or
 * challenges, timed banners, and a drawn player picture. Presenting builds the window on the main
 * thread with a placeholder, then load() reads the store on a worker and hands plain rows back to
 * fill() on the main thread. The controller holds a reference to itself while its window is open,
 * and dismiss() releases it. Banners share one main-thread queue and take turns, each starting the
 * next when its time is up. Without a display no window is created, but banners still keep their
 * timing and run their completions.
 */
#include "gamekit/LocalWindows.h"

#include <cairo.h>

#include <cmath>
#include <deque>
#include <functional>

#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "foundation/Log.h"
#include "gamekit/LocalGameServices.h"
#include "uikit/Image.h"

namespace brimvale::gamekit {

namespace {

// The key under which markOurs() stores a non-null value on a window. isOurs() tests only for
// presence, so the 1 stored there has no meaning of its own.
constexpr const char* kOurWindowKey = "brimvale-game-services-window";
constexpr int kBannerMilliseconds = 3000;

void markOurs(GtkWidget* window) { g_object_set_data(G_OBJECT(window), kOurWindowKey, GINT_TO_POINTER(1)); }

bool isOurs(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), kOurWindowKey) != nullptr; }

// Needs a default screen, so callers check canShowWindows() first. The flag is a plain static
// without a lock: both callers run on the main thread.
void installStyleOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  ".gs-heading { font-size: 16pt; font-weight: bold; padding: 8px; }"
                                  ".gs-cell { padding: 4px 8px; }"
                                  ".gs-header { font-weight: bold; color: #555555; }"
                                  ".gs-local { background-color: #fff1b8; font-weight: bold; }"
                                  ".gs-banner { background-color: #2b2b2b; color: #ffffff; border-radius: 8px;"
                                  " padding: 10px 16px; }"
                                  ".gs-banner-title { font-weight: bold; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so the style stays in force after this one
  // is dropped.
  g_object_unref(css);
}

// One table cell. The alignment also decides who gets spare width: text columns (xalign 0) expand,
// number columns (xalign 1) stay as narrow as their content. The highlight is set per label, so a
// whole row looks marked only when each of its cells is made with `local` true.
GtkWidget* cell(const std::string& text, bool header, bool local, float xalign) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), xalign);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_widget_set_hexpand(label, xalign < 0.5f);
  GtkStyleContext* style = gtk_widget_get_style_context(label);
  gtk_style_context_add_class(style, "gs-cell");
  if (header) gtk_style_context_add_class(style, "gs-header");
  if (local) gtk_style_context_add_class(style, "gs-local");
  return label;
}

}  // namespace

bool canShowWindows() { return gdk_display_get_default() != nullptr; }

// Finds the window that new windows are placed over, or null. The application's own active window
// comes first; otherwise the toplevels are searched, where an active one wins at once and the
// first visible one is the fallback. Windows marked by markOurs() are skipped in that search, so a
// banner is not attached to the game-services window there.
GtkWindow* activeApplicationWindow() {
  if (!canShowWindows()) return nullptr;
  if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
    if (GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(app))) return active;
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = toplevels; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (isOurs(w) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(w)))
      continue;
    if (gtk_window_is_active(w)) {
      found = w;
      break;
    }
    if (!found) found = w;
  }
  // Frees only the list; the windows in it belong to GTK.
  g_list_free(toplevels);
  return found;
}

// ---- The game-services window ----

LocalGameCenterViewController::LocalGameCenterViewController(std::shared_ptr<LocalGameServices> services)
    : services_(std::move(services)) {}

LocalGameCenterViewController::~LocalGameCenterViewController() = default;

std::shared_ptr<GameCenterViewController> makeLocalGameCenterViewController(std::shared_ptr<LocalGameServices> services) {
  return std::make_shared<LocalGameCenterViewController>(std::move(services));
}

// These three return what fill() last stored, not what the widgets hold, so they can be read after
// the window has closed.
std::string LocalGameCenterViewController::heading() const { return heading_; }
std::vector<std::vector<std::string>> LocalGameCenterViewController::rows() const { return rows_; }
std::optional<size_t> LocalGameCenterViewController::highlightedRow() const { return highlighted_; }

void LocalGameCenterViewController::present(bool, std::function<void()> completion) {
  auto self = shared_from_this();
  dispatch::runOnMain([self, completion = std::move(completion)] {
    // window_ doubles as the "is open" flag: presenting again while the window is up leaves it as
    // it is. dismiss() sets it back to null, after which the controller can be presented again.
    if (self->window_) return;
    if (!canShowWindows()) {
      foundation::log::error("[Game Center Kit] no display to show the game-services window on");
      return;
    }
    installStyleOnce();
    // The controller owns itself while its window is open, so a caller may drop its pointer after
    // present(). The cycle is broken in dismiss(); closing the window by another route would leave
    // the controller alive.
    self->self_ = self;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    markOurs(window);
    self->window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), "Game Center");
    gtk_window_set_default_size(GTK_WINDOW(window), 440, 520);
    if (GtkWindow* parent = activeApplicationWindow()) {
      gtk_window_set_transient_for(GTK_WINDOW(window), parent);
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 8);
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
    // The box inside the scroller is what fill() empties and refills; the Done button sits outside
    // it and so survives each refill and does not scroll away.
    self->content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(scroller), self->content_);
    gtk_box_pack_start(GTK_BOX(self->content_), gtk_label_new("Loading…"), FALSE, FALSE, 8);
    GtkWidget* done = gtk_button_new_with_label("Done");
    gtk_widget_set_halign(done, GTK_ALIGN_END);
    gtk_box_pack_end(GTK_BOX(box), done, FALSE, FALSE, 0);
    // The handler gets a heap-allocated weak pointer, which the closure's destroy callback deletes
    // when the handler goes away with the button. Locking it gives a strong reference for the
    // length of the call, so the controller outlives a finish() that leads to dismiss() and the
    // release of self_.
    auto* weak = new std::weak_ptr<LocalGameCenterViewController>(self);
    g_signal_connect_data(
        done, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          if (auto vc = static_cast<std::weak_ptr<LocalGameCenterViewController>*>(data)->lock()) vc->finish();
        }),
        weak, +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<LocalGameCenterViewController>*>(data); },
        GConnectFlags(0));
    auto* weakClose = new std::weak_ptr<LocalGameCenterViewController>(self);
    g_signal_connect_data(
        window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
          if (auto vc = static_cast<std::weak_ptr<LocalGameCenterViewController>*>(data)->lock()) vc->finish();
          return TRUE;  // the delegate dismisses the window
        }),
        weakClose,
        +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<LocalGameCenterViewController>*>(data); },
        GConnectFlags(0));
    // Escape is "Done", as in a desktop dialog: it presses the button, so that both close the
    // window the same way.
    g_signal_connect_object(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer button) -> gboolean {
                              // FALSE passes other keys on to GTK's normal handling, such as Tab
                              // and Space for the button. Connecting with the button as the object
                              // also ends this handler when the button is destroyed.
                              if (event->keyval != GDK_KEY_Escape) return FALSE;
                              gtk_button_clicked(GTK_BUTTON(button));
                              return TRUE;
                            }),
                            done, GConnectFlags(0));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    self->load();
    if (completion) completion();
  });
}

// Closing is the delegate's decision when there is one: it is told that the user is done and must
// call dismiss() itself. Without a delegate the window closes here.
void LocalGameCenterViewController::finish() {
  if (auto delegate = gameCenterDelegate())
    delegate->gameCenterViewControllerDidFinish(shared_from_this());
  else
    dismiss(true, {});
}

void LocalGameCenterViewController::dismiss(bool, std::function<void()> completion) {
  auto self = shared_from_this();
  dispatch::runOnMain([self, completion = std::move(completion)] {
    if (self->window_) {
      gtk_widget_destroy(self->window_);
      // Both pointers are cleared together with the widgets, since a load() still running will
      // reach fill() later, and fill() checks content_ to learn whether there is anything to draw
      // into.
      self->window_ = nullptr;
      self->content_ = nullptr;
    }
    if (completion) completion();
    // Comes last, after the completion has run. The lambda's own `self` keeps the object valid up
    // to the end of this block even if self_ was the last other owner.
    self->self_.reset();
  });
}

// Gathers the contents in three steps: the view settings are read here, the store is queried on
// the worker so that a wait for the database does not stall the interface, and the finished
// strings go to fill() on the main thread. No widget is touched on the worker. The captured `self`
// keeps the controller alive until the result is delivered.
void LocalGameCenterViewController::load() {
  auto self = shared_from_this();
  const GameCenterViewState state = viewState();
  const std::string wanted = leaderboardIdentifier();
  services_->onWorker([self, state, wanted] {
    std::string heading;
    std::vector<std::vector<std::string>> rows;
    std::optional<size_t> highlighted;
    bool progress = false;
    auto& services = *self->services_;
    try {
      if (!services.isAuthenticated()) {
        heading = "Not signed in to game services";
      } else if (state == GameCenterViewState::Leaderboards) {
        auto boards = services.store().leaderboards();
        const Leaderboard* chosen = nullptr;
        for (const auto& b : boards)
          if (b.identifier == wanted || (wanted.empty() && !chosen)) chosen = &b;
        Leaderboard board;
        board.identifier = wanted;
        board.title = chosen ? chosen->title : wanted;
        // Asks for at most 100 entries. The highlight below is found among these only, so a player
        // ranked outside the range gets no marked row.
        board.rangeLength = 100;
        services.store().loadScores(board, services.playerID().value_or(""));
        heading = board.title;
        for (const Score& s : board.scores.value_or(std::vector<Score>{})) {
          // Taken before the push, so the size is the index of the row about to be added: with two
          // rows present, the player's row becomes index 2.
          if (s.player.playerID == services.playerID()) highlighted = rows.size();
          rows.push_back({std::to_string(s.rank), s.player.alias.value_or(s.player.playerID), std::to_string(s.value)});
        }
      } else if (state == GameCenterViewState::Achievements) {
        heading = "Achievements";
        progress = true;
        auto stored = services.store().achievements(services.playerID().value_or(""));
        for (const auto& d : services.store().achievementDescriptions()) {
          double percent = 0;
          for (const auto& a : stored)
            if (a.identifier == d.identifier) percent = a.percent;
          // A hidden achievement is listed only once the player has some progress on it; one with
          // no stored record counts as 0 and is left out too.
          if (d.hidden && percent <= 0) continue;
          // The text follows the exact value and the label the rounded one: 99.6 shows "100 %" but
          // still has the unachieved description.
          const std::string text = percent >= 100.0 ? d.achievedDescription : d.unachievedDescription;
          rows.push_back({d.title, text, std::to_string(static_cast<int>(std::lround(percent))) + " %"});
        }
      } else {
        heading = "Challenges";
      }
    } catch (const std::exception& e) {
      // A store failure becomes the heading, so it is shown in the window instead of escaping from
      // the worker.
      heading = std::string("The game-services store failed: ") + e.what();
    }
    dispatch::main().async([self, heading, rows, highlighted, progress] {
      self->fill(heading, rows, highlighted, progress);
    });
  });
}

// Runs on the main thread. Stores the result first, then rebuilds the widgets from it. Each row
// must have three strings: rank, player and score, or, with `progressColumn`, title, description
// and a percentage that starts with a number.
void LocalGameCenterViewController::fill(std::string heading, std::vector<std::vector<std::string>> rows,
                                         std::optional<size_t> highlighted, bool progressColumn) {
  heading_ = std::move(heading);
  rows_ = std::move(rows);
  highlighted_ = highlighted;
  loaded_ = true;
  // The window may have been dismissed while the worker was reading. The results are kept for the
  // accessors, but there is nothing to draw into.
  if (!content_) return;
  // GTK returns a newly made list here, so destroying the children does not change the list being
  // walked. This also removes the "Loading…" label.
  GList* children = gtk_container_get_children(GTK_CONTAINER(content_));
  for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(children);

  GtkWidget* title = gtk_label_new(heading_.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(title), "gs-heading");
  gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
  gtk_box_pack_start(GTK_BOX(content_), title, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_box_pack_start(GTK_BOX(content_), grid, FALSE, FALSE, 0);
  const bool leaderboard = !progressColumn && viewState() == GameCenterViewState::Leaderboards;
  int top = 0;
  if (leaderboard) {
    gtk_grid_attach(GTK_GRID(grid), cell("Rank", true, false, 1.0f), 0, top, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), cell("Player", true, false, 0.0f), 1, top, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), cell("Score", true, false, 1.0f), 2, top, 1, 1);
    ++top;
  }
  for (size_t i = 0; i < rows_.size(); ++i, ++top) {
    const auto& row = rows_[i];
    const bool local = highlighted_ && *highlighted_ == i;
    if (progressColumn) {
      GtkWidget* text = cell(row[0] + "\n" + row[1], false, false, 0.0f);
      gtk_grid_attach(GTK_GRID(grid), text, 0, top, 1, 1);
      GtkWidget* bar = gtk_progress_bar_new();
      // std::stod stops at the first character that is not part of the number, so "45 %" gives 45
      // and a fraction of 0.45. Changing the format made in load() so that it no longer begins
      // with the number would make this throw.
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), std::stod(row[2]) / 100.0);
      gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar), row[2].c_str());
      gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar), TRUE);
      gtk_widget_set_valign(bar, GTK_ALIGN_CENTER);
      gtk_widget_set_size_request(bar, 120, -1);
      gtk_grid_attach(GTK_GRID(grid), bar, 1, top, 1, 1);
    } else {
      gtk_grid_attach(GTK_GRID(grid), cell(row[0], false, local, 1.0f), 0, top, 1, 1);
      gtk_grid_attach(GTK_GRID(grid), cell(row[1], false, local, 0.0f), 1, top, 1, 1);
      gtk_grid_attach(GTK_GRID(grid), cell(row[2], false, local, 1.0f), 2, top, 1, 1);
    }
  }
  if (rows_.empty() && leaderboard) gtk_box_pack_start(GTK_BOX(content_), gtk_label_new("No scores yet"), FALSE, FALSE, 8);
  if (rows_.empty() && viewState() == GameCenterViewState::Challenges)
    gtk_box_pack_start(GTK_BOX(content_), gtk_label_new("No challenges"), FALSE, FALSE, 8);
  // GTK 3 widgets start hidden, and these were added after the window was shown, so they need
  // showing again.
  gtk_widget_show_all(content_);
}

// ---- Banners ----

namespace {

struct PendingBanner {
  std::string title;
  std::string message;
  std::function<void()> completion;
};

// `current` is set from the moment a banner starts until bannerDone(), also when it has no window.
// It is what keeps a second banner from starting meanwhile.
struct BannerState {
  std::deque<PendingBanner> queue;
  std::optional<std::pair<std::string, std::string>> current;
};

BannerState& banners() {
  static auto* state = new BannerState;  // main thread only
  return *state;
}

void showNextBanner();

// Ends one banner and starts the next. `current` is cleared before the completion runs, so
// showNextBanner() is free to go on. If the completion has already caused another banner to start,
// the call at the end finds `current` set and does nothing.
void bannerDone(GtkWidget* window, std::function<void()> completion) {
  if (window) gtk_widget_destroy(window);
  banners().current.reset();
  if (completion) completion();
  showNextBanner();
}

// Starts the oldest queued banner unless one is showing. It can be called at any time on the main
// thread: both showLocalBanner() and bannerDone() call it without checking first. Two banners
// queued together therefore run one after the other, the second starting about 3 seconds after the
// first.
void showNextBanner() {
  auto& state = banners();
  if (state.current || state.queue.empty()) return;
  PendingBanner banner = std::move(state.queue.front());
  state.queue.pop_front();
  state.current = std::make_pair(banner.title, banner.message);
  // Stays null without a display. The timer is still started, so `current` lasts as long as usual
  // and the completion is run.
  GtkWidget* window = nullptr;
  if (canShowWindows()) {
    installStyleOnce();
    window = gtk_window_new(GTK_WINDOW_POPUP);
    markOurs(window);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    // A notice to read, not a window to type into: the game keeps the keyboard.
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "gs-banner");
    GtkWidget* title = gtk_label_new(banner.title.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(title), "gs-banner-title");
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(banner.message.c_str()), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    int x = 0, y = 0, width = 0;
    if (GtkWindow* parent = activeApplicationWindow()) {
      gtk_window_get_position(parent, &x, &y);
      gtk_window_get_size(parent, &width, nullptr);
      gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    } else if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      x = area.x;
      y = area.y;
      width = area.width;
    }
    gtk_widget_show_all(window);
    int bannerWidth = 0;
    gtk_window_get_size(GTK_WINDOW(window), &bannerWidth, nullptr);
    // Centred over the parent, 16 pixels below its top: a parent at x 100 and 800 wide with a 300
    // wide banner gives 100 + 250 = 350. A banner wider than the parent starts at the parent's
    // left edge, because the offset is kept from going negative.
    gtk_window_move(GTK_WINDOW(window), x + std::max(0, (width - bannerWidth) / 2), y + 16);
  }
  dispatch::main().after(std::chrono::milliseconds(kBannerMilliseconds),
                         [window, completion = std::move(banner.completion)] { bannerDone(window, completion); });
}

}  // namespace

// Can be called from a thread other than the main one: queueing and showing both happen in the
// main-thread block. The completion runs when the banner's time is over, not when it appears.
void showLocalBanner(const std::string& title, const std::string& message, std::function<void()> completion) {
  dispatch::runOnMain([title, message, completion = std::move(completion)] {
    banners().queue.push_back({title, message, completion});
    showNextBanner();
  });
}

// Reads the banner state directly, without the hop that showLocalBanner() makes, so it has to be
// called on the main thread.
std::optional<std::pair<std::string, std::string>> currentLocalBanner() { return banners().current; }

// ---- Player picture ----

Image makePlayerPhoto(const std::string& name, int size) {
  // A new image surface starts fully transparent, so the corners outside the circle stay clear.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // The same name gives the same colour, though std::hash promises this only within one run. Each
  // channel takes one byte of the hash and lies between 0.25 and about 0.75 (0.25 + 255 / 512),
  // which keeps the white initials visible against it.
  const std::size_t hash = std::hash<std::string>{}(name);
  cairo_set_source_rgb(cr, 0.25 + (hash & 0xff) / 512.0, 0.25 + ((hash >> 8) & 0xff) / 512.0,
                       0.25 + ((hash >> 16) & 0xff) / 512.0);
  cairo_arc(cr, size / 2.0, size / 2.0, size / 2.0, 0, 2 * M_PI);
  cairo_fill(cr);
  std::string initials;
  bool start = true;
  // Takes the first character of each word, up to two, if it is ASCII: "anna maria lee" gives
  // "AM". A word starting with a multi-byte UTF-8 character gives no initial, since its first byte
  // clears `start`. The unsigned type keeps the values in the range std::toupper accepts. An empty
  // name leaves a plain circle.
  for (unsigned char c : name) {
    if (c == ' ') {
      start = true;
    } else if (start && initials.size() < 2 && c < 0x80) {
      initials += static_cast<char>(std::toupper(c));
      start = false;
    } else {
      start = false;
    }
  }
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size * 0.4);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, initials.c_str(), &extents);
  // Centres the drawn ink, not the text origin. With size 100, a height of 30 and a y bearing of
  // -30, the baseline is at 50 - 15 + 30 = 65, so the ink covers 35 to 65.
  cairo_move_to(cr, size / 2.0 - extents.width / 2 - extents.x_bearing, size / 2.0 - extents.height / 2 - extents.y_bearing);
  cairo_show_text(cr, initials.c_str());
  cairo_destroy(cr);
  Image image;
  image.width = size;
  image.height = size;
  // Must come before the surface is destroyed. If encoding gives nothing, the image keeps its
  // width and height but gets no PNG data.
  if (auto png = uikit::pngOfSurface(surface)) image.png.assign(png->begin(), png->end());
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace brimvale::gamekit
