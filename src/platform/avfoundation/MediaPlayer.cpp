#include "avfoundation/MediaPlayer.h"

#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "mediadecoder/ClipTurns.h"
#include "mediadecoder/DecoderSandbox.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderProtocol.h"
#include "network/HttpClient.h"

namespace brimvale::avfoundation {

// ---- the picture's view ----

PlayerLayer::PlayerLayer(Painter painter)
    : uikit::View(gtk_drawing_area_new(), {}, /*container=*/false), painter_(std::move(painter)) {
  g_signal_connect(widget(), "draw", G_CALLBACK(&PlayerLayer::draw), this);
}

PlayerLayer::~PlayerLayer() { g_signal_handlers_disconnect_by_data(widget(), this); }

int PlayerLayer::draw(GtkWidget* widget, cairo_t* cr, void* data) {
  auto* self = static_cast<PlayerLayer*>(data);
  if (!self->painter_) return FALSE;
  double width = gtk_widget_get_allocated_width(widget);
  double height = gtk_widget_get_allocated_height(widget);
  if (self->rotation_ != 0) {
    cairo_translate(cr, width / 2, height / 2);
    cairo_rotate(cr, self->rotation_);
    cairo_translate(cr, -width / 2, -height / 2);
  }
  self->painter_(cr, width, height);
  return FALSE;
}

void PlayerLayer::setRotation(double radians) {
  rotation_ = radians;
  gtk_widget_queue_draw(widget());
}

namespace {

// All players' frames taken and draws posted, for tests.
std::atomic<std::uint64_t> framesTakenCount{0};
std::atomic<std::uint64_t> drawsPostedCount{0};

namespace protocol = mediadecoder::protocol;

bool initGStreamer() {
  static bool ok = [] {
    GError* error = nullptr;
    bool done = gst_init_check(nullptr, nullptr, &error);
    if (error) {
      std::fprintf(stderr, "media: GStreamer cannot start: %s\n", error->message);
      g_error_free(error);
    }
    return done;
  }();
  return ok;
}

// Only web sources: a creative must not reach the machine's own files or devices.
bool isWebAddress(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || url.size() <= colon + 3) return false;
  const std::string scheme = foundation::text::toLower(url.substr(0, colon));
  return (scheme == "http" || scheme == "https") && url.find_first_of(" \t\r\n") == std::string::npos;
}

// A player's console lines: each kind of refusal or failure is said once per player (an ad view
// keeps one per ad), so that a creative reloading a source in a loop cannot fill the console.
// What a server or the decoder says is escaped by the caller. Main thread.
class MediaConsole {
public:
  void say(const std::string& kind, const std::string& line) {
    if (said_.insert(kind).second) foundation::log::error(line);
  }

private:
  std::set<std::string> said_;  // kinds of failure: a short list
};

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The screen a view is on (the first one while it is on none), in device pixels; a generous
// fallback without a display.
PixelSize screenSize(GtkWidget* near) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {1920, 1080};
  GdkMonitor* monitor = nullptr;
  if (near && gtk_widget_get_window(near)) monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(near));
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {1920, 1080};
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return {std::max(1, area.width * scale), std::max(1, area.height * scale)};
}

// The views presented full screen (ScreenCover), oldest first. Main thread.
std::vector<GtkWidget*>& covers() {
  static auto* all = new std::vector<GtkWidget*>;  // never destroyed: players may ask while the app ends
  return *all;
}

// Whether a cover made after any that holds `widget` lies over it in its window.
bool coveredOver(GtkWidget* widget) {
  const std::vector<GtkWidget*>& all = covers();
  std::size_t above = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (widget == all[i] || gtk_widget_is_ancestor(widget, all[i])) above = i + 1;
  }
  GtkWidget* window = gtk_widget_get_toplevel(widget);
  if (!gtk_widget_is_toplevel(window)) return false;
  for (std::size_t i = above; i < all.size(); ++i) {
    if (gtk_widget_get_toplevel(all[i]) == window) return true;
  }
  return false;
}

// The latest frame, handed from the streaming thread to the view that draws it, and the size that
// view is shown at.
class FrameStore : public std::enable_shared_from_this<FrameStore> {
public:
  // Any thread; takes the sample over (nullptr drops the frame). While held, the frame shown stays
  // and the newest one waits for the release.
  void setSample(GstSample* sample) {
    GstSample* old = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (held_ && sample) {
        old = std::exchange(heldSample_, sample);
      } else {
        old = sample_;
        sample_ = sample;
      }
    }
    if (old) gst_sample_unref(old);
    if (held_ && sample) return;
    framesTakenCount.fetch_add(1, std::memory_order_relaxed);
    // One draw pending at a time: a decoder sending frames faster than the main thread runs would
    // otherwise flood its queue. A frame that comes meanwhile is shown by the pending draw.
    if (drawPending_.exchange(true)) return;
    drawsPostedCount.fetch_add(1, std::memory_order_relaxed);
    std::weak_ptr<FrameStore> weak = weak_from_this();
    dispatch::main().async([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->drawPending_ = false;
      if (self->widget_) gtk_widget_queue_draw(self->widget_);
    });
  }

  // Main thread: the view the frames go to, until it is destroyed.
  void setWidget(GtkWidget* widget) {
    if (widget_) g_signal_handlers_disconnect_by_data(widget_, this);
    widget_ = widget;
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* self = static_cast<FrameStore*>(data);
                       if (self->widget_ == w) {
                         g_signal_handlers_disconnect_by_data(w, self);
                         self->widget_ = nullptr;
                         self->watchParent();
                       }
                     }),
                     this);
    g_signal_connect(widget, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                       auto* self = static_cast<FrameStore*>(data);
                       if (self->onResize_) self->onResize_();
                     }),
                     this);
    for (const char* signal : {"map", "unmap"}) g_signal_connect(widget, signal, G_CALLBACK(&FrameStore::shownChanged), this);
    // A view hidden on its own counts as shown while its parent is: the parent's coming and going
    // is watched too.
    g_signal_connect(widget, "parent-set", G_CALLBACK(+[](GtkWidget*, GtkWidget*, gpointer data) {
                       auto* self = static_cast<FrameStore*>(data);
                       self->watchParent();
                       shownChanged(nullptr, self);
                     }),
                     this);
    watchParent();
    if (onResize_) onResize_();
    if (onShownChange_) onShownChange_();
  }

  // Main thread: told whenever the view's size changes.
  void setOnResize(std::function<void()> onResize) { onResize_ = std::move(onResize); }
  // Main thread: told whenever the view comes on screen or leaves it.
  void setOnShownChange(std::function<void()> onShownChange) { onShownChange_ = std::move(onShownChange); }

  // Main thread: whether the clip is on screen: its view is mapped (shown, in a shown window), or
  // hidden on its own in a view that is (a creative hides the picture, not the clip), and no
  // ScreenCover lies over it. A player without a view counts as shown (its sound is all there is).
  bool shown() const {
    if (!widget_) return true;
    GtkWidget* parent = gtk_widget_get_parent(widget_);
    const bool mapped = gtk_widget_get_mapped(widget_) ||
                        (!gtk_widget_get_visible(widget_) && parent && gtk_widget_get_mapped(parent));
    return mapped && !coveredOver(widget_);
  }

  // Main thread: keeps the frame shown (a fresh decoder finding its way back to where the item
  // was); the release shows the newest frame that came meanwhile.
  void hold() { held_ = true; }
  void release() {
    if (!held_.exchange(false)) return;
    GstSample* newest = nullptr;
    {
      std::lock_guard lock(mutex_);
      newest = std::exchange(heldSample_, nullptr);
    }
    if (newest) setSample(newest);
  }

  // Main thread: the most pixels a frame needs to be shown whole (the view's size in device
  // pixels, never above its screen's); the screen's size while the view is not placed.
  PixelSize shownSize() const {
    const PixelSize screen = screenSize(widget_);
    if (!widget_) return screen;
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget_));
    const int width = gtk_widget_get_allocated_width(widget_) * scale;
    const int height = gtk_widget_get_allocated_height(widget_) * scale;
    // An unplaced view has a token allocation of a pixel or so.
    if (width <= 1 || height <= 1) return screen;
    return {std::min(width, screen.width), std::min(height, screen.height)};
  }

  ~FrameStore() {
    if (parent_) g_signal_handlers_disconnect_by_data(parent_, this);
    if (widget_) g_signal_handlers_disconnect_by_data(widget_, this);
    if (sample_) gst_sample_unref(sample_);
    if (heldSample_) gst_sample_unref(heldSample_);
  }

  // The whole picture, scaled to fit and centred; nothing around it.
  void paint(cairo_t* cr, double areaWidth, double areaHeight) {
    GstSample* sample = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (sample_) sample = gst_sample_ref(sample_);
    }
    if (!sample) return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    const GstStructure* s = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    int width = 0, height = 0;
    GstMapInfo map;
    if (buffer && s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) &&
        width > 0 && height > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      int stride = width * 4;
      if (map.size >= std::size_t(stride) * std::size_t(height)) {
        cairo_surface_t* surface =
            cairo_image_surface_create_for_data(map.data, CAIRO_FORMAT_RGB24, width, height, stride);
        double scale = std::min(areaWidth / width, areaHeight / height);
        cairo_save(cr);
        cairo_translate(cr, (areaWidth - width * scale) / 2, (areaHeight - height * scale) / 2);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(surface);
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }

private:
  static void shownChanged(GtkWidget*, gpointer data) {
    auto* self = static_cast<FrameStore*>(data);
    if (self->onShownChange_) self->onShownChange_();
  }

  void watchParent() {
    GtkWidget* parent = widget_ ? gtk_widget_get_parent(widget_) : nullptr;
    if (parent == parent_) return;
    if (parent_) g_signal_handlers_disconnect_by_data(parent_, this);
    parent_ = parent;
    if (!parent_) return;
    for (const char* signal : {"map", "unmap"}) g_signal_connect(parent_, signal, G_CALLBACK(&FrameStore::shownChanged), this);
    g_signal_connect(parent_, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* self = static_cast<FrameStore*>(data);
                       if (self->parent_ == w) {
                         g_signal_handlers_disconnect_by_data(w, self);
                         self->parent_ = nullptr;
                       }
                     }),
                     this);
  }

  std::mutex mutex_;
  GstSample* sample_ = nullptr;      // guarded by mutex_
  GstSample* heldSample_ = nullptr;  // guarded by mutex_
  std::atomic<bool> held_{false};
  std::atomic<bool> drawPending_{false};
  GtkWidget* widget_ = nullptr;  // main thread
  GtkWidget* parent_ = nullptr;  // main thread: widget_'s, while watched
  std::function<void()> onResize_;
  std::function<void()> onShownChange_;
};

// A descriptor closed when it goes.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

// A memory file for a clip's bytes (fetched, or copied from a file of the app's): the decoder gets
// it only sealed (sealClip), so that it can neither change nor grow it, and never a descriptor of
// a file of the player's, which it could reopen for writing through /proc.
UniqueFd newClipFile() {
  return UniqueFd(static_cast<int>(::syscall(SYS_memfd_create, "brimvale-clip", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
}

// Against writing, growing and shrinking, and rewound for the decoder; false with errno set.
bool sealClip(int fd) {
  return ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0 &&
         ::lseek(fd, 0, SEEK_SET) == 0;
}

// A file's bytes copied into `clip`: "" when done, else why not (at most `most` bytes are taken).
std::string copyIntoClip(int from, int clip, std::size_t most) {
  struct stat facts {};
  if (::fstat(from, &facts) != 0 || !S_ISREG(facts.st_mode)) return "the file cannot be read";
  std::size_t copied = 0;
  for (;;) {
    // One byte past the cap tells a file that grew since it was measured.
    const ssize_t sent = ::sendfile(clip, from, nullptr, most + 1 - copied);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::string("the file cannot be copied: ") + std::strerror(errno);
    if (sent == 0) return "";
    copied += std::size_t(sent);
    if (copied > most) return "the clip is larger than " + std::to_string(most >> 20) + " MiB";
  }
}

// A clip being fetched into a sealed memory file: only its bytes' way to the decoder, never
// mapped or read by the app. The network thread writes, the main thread watches.
struct Download {
  UniqueFd file;
  std::atomic<std::int64_t> lastArrival{0};  // steady clock, nanoseconds
  network::HttpTask task;
  guint stallTimer = 0;
};

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the app's pipeline accepts from the decoder, besides what the protocol fixes.
constexpr int kMostStridePadding = 256;
constexpr guint kQueuedFrames = 4;
// How long a decoder's end waits for its last words (a failure it wrote just before) to be read.
constexpr std::chrono::seconds kLastWordsWait{2};
constexpr guint64 kQueuedAudioBytes = protocol::kAudioRate * protocol::kAudioBytesPerFrame / 2;  // half a second
// How often a reader waiting for room in its source looks again, besides being woken.
constexpr std::chrono::milliseconds kRoomLook{20};

// What a reader thread tells the main thread's watch of a stream: when the last frame, chunk or end
// of the current seek's came whole (steady clock), and the serial whose end it took (-1: none).
struct StreamWatch {
  std::atomic<std::int64_t> lastArrival{0};
  std::atomic<std::int64_t> endedSerial{-1};
  // The stream time up to which what came has yet to be played (a frame's stamp plus its length),
  // -1 before anything came since the last seek.
  std::atomic<std::int64_t> heldUntil{-1};
};

// Reader thread: what came reaches that far into the stream. Only for a clip of a known length, whose
// stamps are bounded by it (latestStampNs): a decoder that stamps its frames far ahead of a clip of
// no known length must still send its next frame in time.
void noteHeld(StreamWatch& watch, std::int64_t latestStampNs, std::int64_t ptsNs, std::int64_t durationNs) {
  if (ptsNs < 0 || latestStampNs < 0) return;
  const std::int64_t until = durationNs > 0 && ptsNs <= std::numeric_limits<std::int64_t>::max() - durationNs ? ptsNs + durationNs : ptsNs;
  std::int64_t seen = watch.heldUntil.load();
  while (until > seen && !watch.heldUntil.compare_exchange_weak(seen, until)) {
  }
}

// One clip being played by its decoder: the child, the descriptors to it, the threads that read
// what it sends, and the app's pipeline that shows and sounds it. Made and ended on the main
// thread; the readers post what they find to the main queue.
struct Session {
  std::uint64_t id = 0;                                   // the player's count of its sessions: a later one never takes an earlier one's news
  std::uint64_t item = 0;                                 // the player's item it belongs to
  std::unique_ptr<mediadecoder::DecoderProcess> process;  // main thread
  UniqueFd clip;                                          // the sealed clip it plays, for a fresh decoder on a seek back
  UniqueFd commands, events, video, audio;
  GstElement* pipeline = nullptr;
  GstElement* videoSource = nullptr;
  GstElement* audioSource = nullptr;
  GstElement* volume = nullptr;
  guint busWatch = 0;
  guint killLater = 0;
  // Until the decoder has answered what the item waits for (the clip's description, a first frame
  // after it or after a seek): then fails the item with `deadlineWhy`.
  guint deadline = 0;
  std::string deadlineWhy;
  guint playWatch = 0;              // each second, while the pipeline exists
  std::int64_t watchFrom = 0;       // main thread: since when the item has been playing
  std::int64_t latestStampNs = -1;  // the latest a frame may be stamped (-1: no bound); set before the readers start
  StreamWatch videoWatch, audioWatch;
  // The serial of the last seek sent; what carries an older one is dropped.
  std::atomic<std::uint32_t> serial{0};
  std::mutex endMutex;  // an end of stream is judged and queued, or a seek's serial taken, at once
  // The largest box the decoder was told to fit its frames into.
  std::atomic<int> boxWidth{0};
  std::atomic<int> boxHeight{0};
  PixelSize lastBox;  // main thread
  std::atomic<bool> stopping{false};
  // A reader waits here for room in its source: woken when the source asks for data, on a seek and
  // at the end.
  std::mutex roomMutex;
  std::condition_variable roomChanged;
  // Set once the event reader has returned: a failure the decoder wrote before it ended is posted
  // before its end is.
  std::mutex eventsMutex;
  std::condition_variable eventsChanged;
  bool eventsRead = false;
  bool streamInfo = false;     // main thread
  bool prerolledOnce = false;  // main thread
  bool seekable = false;
  // How the decoder ended, told by the decoders' reaper (which may outlive the session).
  struct DecoderEnd {
    std::mutex mutex;
    std::condition_variable came;
    bool ended = false;
    std::string how;
  };
  std::shared_ptr<DecoderEnd> decoderEnd = std::make_shared<DecoderEnd>();
  // Written as the session ends: the readers stop on it as on their pipes' end, so that a decoder
  // whose pipes stay open as it goes (stuck in the kernel, or sharing them) never holds the end.
  UniqueFd ended{::eventfd(0, EFD_CLOEXEC)};
  std::thread watcher, eventReader, videoReader, audioReader;

  ~Session() {
    stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(ended.get(), &one, sizeof one);
    wakeReaders();
    { std::lock_guard lock(decoderEnd->mutex); }
    decoderEnd->came.notify_all();
    if (killLater) g_source_remove(killLater);
    if (deadline) g_source_remove(deadline);
    if (playWatch) g_source_remove(playWatch);
    if (process) process->kill();
    commands.reset();
    if (busWatch) g_source_remove(busWatch);
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    for (std::thread* thread : {&watcher, &eventReader, &videoReader, &audioReader}) {
      if (thread->joinable()) thread->join();
    }
    process.reset();
    if (pipeline) gst_object_unref(pipeline);
  }

  void send(protocol::MessageType type, const void* body, std::size_t size) {
    if (commands.get() < 0) return;
    unsigned char message[sizeof(protocol::Header) + protocol::kLargestBody];
    protocol::Header header;
    header.type = type;
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + sizeof header, body, size);
    // One small message goes whole or not at all; a decoder that stopped reading is found out by
    // its end, not by blocking the main thread.
    (void)!::send(commands.get(), message, sizeof header + size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void wakeReaders() {
    { std::lock_guard lock(roomMutex); }
    roomChanged.notify_all();
  }

  // The box is taken as the largest its frames may have; false when it is the one already given.
  bool noteBox(PixelSize box) {
    if (box == lastBox) return false;
    lastBox = box;
    if (box.width > boxWidth) boxWidth = box.width;
    if (box.height > boxHeight) boxHeight = box.height;
    return true;
  }

  void sendBox(PixelSize box) {
    if (!noteBox(box)) return;
    protocol::OutputBoxBody body{box.width, box.height};
    send(protocol::MessageType::OutputBox, &body, sizeof body);
  }
};

// How a reader ends.
enum class ReadEnd { Closed,
                     Malformed };

// Reader thread: `size` bytes of the decoder's stream `fd`; false when it closed first or the
// session ended.
bool readFromDecoder(const Session& session, int fd, void* into, std::size_t size) {
  return protocol::readExact(fd, into, size, session.ended.get());
}

// Reads one message's header and body from the decoder: false with `end` set when the stream
// closed or what came is no message of a type in `types`.
bool readMessage(const Session& session, int fd, std::initializer_list<protocol::MessageType> types, protocol::Header& header,
                 unsigned char (&body)[protocol::kLargestBody], ReadEnd& end) {
  if (!readFromDecoder(session, fd, &header, sizeof header)) {
    end = ReadEnd::Closed;
    return false;
  }
  if (header.magic != protocol::kMagic || std::find(types.begin(), types.end(), header.type) == types.end()) {
    end = ReadEnd::Malformed;
    return false;
  }
  const std::size_t size = protocol::bodySize(header.type);
  if (size > sizeof body || (size > 0 && !readFromDecoder(session, fd, body, size))) {
    end = size > sizeof body ? ReadEnd::Malformed : ReadEnd::Closed;
    return false;
  }
  return true;
}

// A buffer of `bytes` read from the decoder; nullptr when the stream closed first.
GstBuffer* readData(const Session& session, int fd, std::size_t bytes) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    if (buffer) gst_buffer_unref(buffer);
    return nullptr;
  }
  const bool read = readFromDecoder(session, fd, map.data, bytes);
  gst_buffer_unmap(buffer, &map);
  if (!read) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  return buffer;
}

void setTimes(GstBuffer* buffer, std::int64_t pts, std::int64_t duration, std::uint32_t serial) {
  GST_BUFFER_PTS(buffer) = pts >= 0 ? GstClockTime(pts) : GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = duration >= 0 ? GstClockTime(duration) : GST_CLOCK_TIME_NONE;
  // The serial rides along to the source's pad, where a seek made after it was read drops it.
  GST_BUFFER_OFFSET(buffer) = serial;
}

GstPadProbeReturn dropStale(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* session = static_cast<const Session*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  return GST_BUFFER_OFFSET(buffer) == session->serial ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// The end of a stream, queued unless a seek came after it.
bool endStream(Session& session, GstElement* source, std::uint32_t serial) {
  std::lock_guard lock(session.endMutex);
  if (serial != session.serial) return true;
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  return true;
}

// A reader thread's verdict, told on the main queue.
using Verdict = std::function<void(ReadEnd)>;

// Reader thread: a stream's end, for the seek of its serial; false when it is malformed (data
// after it, a serial the app has not sent yet, or a second end for the current seek: a stream ends
// once per seek, and ends without end would keep the item waiting).
bool takeEndOfStream(Session& session, StreamWatch& watch, GstElement* source, const protocol::Header& header,
                     const unsigned char* body) {
  protocol::EndOfStreamBody eos;
  std::memcpy(&eos, body, sizeof eos);
  if (header.dataBytes != 0 || eos.serial > session.serial) return false;
  if (eos.serial == session.serial) {
    if (watch.endedSerial == std::int64_t(eos.serial)) return false;
    watch.endedSerial = eos.serial;
    watch.lastArrival = steadyNow();
  }
  endStream(session, source, eos.serial);
  return true;
}

// Reader thread: waits until `source` has room for a buffer of the seek of `serial`; false when
// the buffer has gone stale (a later seek) or the session is ending. appsrc's own blocking push is
// not used: a pusher waiting for room can sleep through the flushing seek that empties the queue,
// and would then wait for ever with the decoder's pipe full behind it.
bool waitForRoom(Session& session, GstElement* source, std::uint32_t serial) {
  GstAppSrc* app = GST_APP_SRC(source);
  const guint64 maxBytes = gst_app_src_get_max_bytes(app);
  const guint64 maxBuffers = gst_app_src_get_max_buffers(app);
  auto full = [&] {
    return (maxBytes && gst_app_src_get_current_level_bytes(app) >= maxBytes) ||
           (maxBuffers && gst_app_src_get_current_level_buffers(app) >= maxBuffers);
  };
  std::unique_lock lock(session.roomMutex);
  while (!session.stopping && session.serial == serial && full()) session.roomChanged.wait_for(lock, kRoomLook);
  return !session.stopping && session.serial == serial;
}

// Reader thread: `buffer` into `source` once there is room, or dropped when it has gone stale.
void pushWhenRoom(Session& session, GstElement* source, GstBuffer* buffer, std::uint32_t serial) {
  if (!waitForRoom(session, source, serial)) return gst_buffer_unref(buffer);
  gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
}

// Whether a frame's or chunk's times are past what the clip's description allows.
bool stampedTooLate(const Session& session, std::int64_t ptsNs, std::int64_t durationNs) {
  return session.latestStampNs >= 0 && (ptsNs > session.latestStampNs || durationNs > session.latestStampNs);
}

// Reader thread: the video frames, each judged before its data is read.
void readVideo(Session& session, const Verdict& verdict) {
  const int fd = session.video.get();
  PixelSize current;
  for (;;) {
    protocol::Header header;
    alignas(8) unsigned char body[protocol::kLargestBody];
    ReadEnd end = ReadEnd::Closed;
    if (!readMessage(session, fd, {protocol::MessageType::VideoFrame, protocol::MessageType::EndOfStream}, header, body, end)) {
      return verdict(end);
    }
    if (header.type == protocol::MessageType::EndOfStream) {
      if (!takeEndOfStream(session, session.videoWatch, session.videoSource, header, body)) return verdict(ReadEnd::Malformed);
      continue;
    }
    protocol::VideoFrameBody frame;
    std::memcpy(&frame, body, sizeof frame);
    const std::uint64_t row = std::uint64_t(std::max(frame.width, 0)) * 4;
    if (frame.serial > session.serial || frame.width <= 0 || frame.height <= 0 || frame.width > session.boxWidth ||
        frame.height > session.boxHeight || frame.stride < 0 || frame.stride % 4 != 0 || std::uint64_t(frame.stride) < row ||
        std::uint64_t(frame.stride) > row + kMostStridePadding ||
        header.dataBytes != std::uint64_t(frame.stride) * std::uint64_t(frame.height) || frame.ptsNs < -1 ||
        frame.durationNs < -1 || stampedTooLate(session, frame.ptsNs, frame.durationNs)) {
      return verdict(ReadEnd::Malformed);
    }
    GstBuffer* buffer = readData(session, fd, header.dataBytes);
    if (!buffer) return verdict(ReadEnd::Closed);
    if (std::uint64_t(frame.stride) != row) {
      // The view draws rows without padding.
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        for (int y = 1; y < frame.height; ++y) std::memmove(map.data + y * row, map.data + std::size_t(y) * frame.stride, row);
        gst_buffer_unmap(buffer, &map);
      }
      gst_buffer_set_size(buffer, gssize(row * std::uint64_t(frame.height)));
    }
    if (frame.serial != session.serial) {
      gst_buffer_unref(buffer);
      continue;
    }
    session.videoWatch.lastArrival = steadyNow();
    if (current != PixelSize{frame.width, frame.height}) {
      current = {frame.width, frame.height};
      GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, frame.width,
                                          "height", G_TYPE_INT, frame.height, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
      gst_app_src_set_caps(GST_APP_SRC(session.videoSource), caps);
      gst_caps_unref(caps);
    }
    setTimes(buffer, frame.ptsNs, frame.durationNs, frame.serial);
    noteHeld(session.videoWatch, session.latestStampNs, frame.ptsNs, frame.durationNs);
    pushWhenRoom(session, session.videoSource, buffer, frame.serial);
    if (session.stopping) return;
  }
}

// Reader thread: the decoded audio, each chunk judged before its data is read.
void readAudio(Session& session, const Verdict& verdict) {
  const int fd = session.audio.get();
  for (;;) {
    protocol::Header header;
    alignas(8) unsigned char body[protocol::kLargestBody];
    ReadEnd end = ReadEnd::Closed;
    if (!readMessage(session, fd, {protocol::MessageType::AudioChunk, protocol::MessageType::EndOfStream}, header, body, end)) {
      return verdict(end);
    }
    if (header.type == protocol::MessageType::EndOfStream) {
      if (!takeEndOfStream(session, session.audioWatch, session.audioSource, header, body)) return verdict(ReadEnd::Malformed);
      continue;
    }
    protocol::AudioChunkBody chunk;
    std::memcpy(&chunk, body, sizeof chunk);
    if (chunk.serial > session.serial || chunk.frames == 0 || chunk.frames > protocol::kMaxAudioFrames ||
        header.dataBytes != std::uint64_t(chunk.frames) * protocol::kAudioBytesPerFrame || chunk.ptsNs < -1 ||
        chunk.durationNs < -1 || stampedTooLate(session, chunk.ptsNs, chunk.durationNs)) {
      return verdict(ReadEnd::Malformed);
    }
    GstBuffer* buffer = readData(session, fd, header.dataBytes);
    if (!buffer) return verdict(ReadEnd::Closed);
    if (chunk.serial != session.serial) {
      gst_buffer_unref(buffer);
      continue;
    }
    session.audioWatch.lastArrival = steadyNow();
    setTimes(buffer, chunk.ptsNs, chunk.durationNs, chunk.serial);
    noteHeld(session.audioWatch, session.latestStampNs, chunk.ptsNs, chunk.durationNs);
    pushWhenRoom(session, session.audioSource, buffer, chunk.serial);
    if (session.stopping) return;
  }
}

GstElement* makeSource(const char* caps, std::int64_t durationNs, guint64 maxBytes, guint64 maxBuffers) {
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  if (!source) return nullptr;
  GstCaps* fixed = caps ? gst_caps_from_string(caps) : nullptr;
  // Its queue's bounds are kept by the reader (waitForRoom), not by a blocking push.
  g_object_set(source, "format", GST_FORMAT_TIME, "stream-type", GST_APP_STREAM_TYPE_SEEKABLE, "block", FALSE, "is-live", FALSE,
               "max-bytes", maxBytes, "max-buffers", maxBuffers, nullptr);
  if (fixed) {
    g_object_set(source, "caps", fixed, nullptr);
    gst_caps_unref(fixed);
  }
  if (durationNs >= 0) gst_app_src_set_duration(GST_APP_SRC(source), GstClockTime(durationNs));
  // The decoder is told of a seek by the player itself, with the seek's serial: the source has
  // only to accept it.
  g_signal_connect(source, "seek-data", G_CALLBACK(+[](GstElement*, guint64, gpointer) -> gboolean { return TRUE; }), nullptr);
  return source;
}

class GstMediaPlayer final : public MediaPlayer {
public:
  explicit GstMediaPlayer(const std::string& url) {
    ready_ = initGStreamer();
    // The first clip player has a decoder started ahead for the clips to come.
    if (ready_) mediadecoder::keepVideoSpareReady();
    frames_->setOnResize([this] {
      if (session_) session_->sendBox(frames_->shownSize());
    });
    frames_->setOnShownChange([this] { review(); });
    players().insert(this);
    replaceCurrentItemWithURL(url);
  }

  ~GstMediaPlayer() override {
    players().erase(this);
    frames_->setOnResize({});
    frames_->setOnShownChange({});
    for (auto& [token, source] : timeObservers_) g_source_remove(source);
    endItem();
    frames_->setSample(nullptr);
  }

  void replaceCurrentItemWithURL(const std::string& url) override {
    if (!beginItem(!url.empty())) return;
    if (!isWebAddress(url)) return failLater("not a web address");
    sourceURL_ = url;
    joinTurns();
  }

  void replaceCurrentItemWithFile(const std::filesystem::path& file) override {
    if (!beginItem(!file.empty())) return;
    // Opened now, copied once a decoder may start: the app's own file stays the app's.
    UniqueFd source(file.is_absolute() ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY) : -1);
    if (source.get() < 0) return failLater("the file cannot be opened");
    sourceFile_ = std::move(source);
    joinTurns();
  }

  bool hasCurrentItem() const override { return hasItem_; }
  PlayerStatus status() const override { return status_; }
  double rate() const override { return rate_; }

  void play() override {
    if (!hasItem_ || failed_) return;
    if (atEnd_) {
      // Like a paused player at the end: playing again starts over.
      atEnd_ = false;
      pendingSeek_ = std::chrono::nanoseconds(0);
    }
    target_ = GST_STATE_PLAYING;
    // A seek first, while paused, so the run starts where it was asked to.
    applyPendingSeek();
    settleState();
    setRate(1);
    review();
  }

  void pause() override {
    if (!hasItem_) return;
    target_ = GST_STATE_PAUSED;
    settleState();
    setRate(0);
    review();
  }

  double currentTime() const override {
    gint64 position = 0;
    if (session_ && session_->pipeline && prerolled_ &&
        gst_element_query_position(session_->pipeline, GST_FORMAT_TIME, &position) && position >= 0) {
      return static_cast<double>(position) / GST_SECOND;
    }
    // Without a decoder (given back, or a fresh one on its way): where the item is to go on from.
    if (pendingSeek_) return std::chrono::duration<double>(*pendingSeek_).count();
    return std::chrono::duration<double>(position_).count();
  }

  void seekToTime(std::chrono::nanoseconds time) override {
    pendingSeek_ = std::max(std::chrono::nanoseconds(0), time);
    atEnd_ = false;
    applyPendingSeek();
  }

  std::optional<double> duration() const override { return duration_; }
  bool playbackLikelyToKeepUp() const override { return prerolled_ && !failed_; }
  // The whole clip is in hand before it plays.
  bool playbackBufferFull() const override { return prerolled_ && !failed_; }

  std::vector<uikit::Size> videoTrackNaturalSizes() const override {
    if (!hasItem_ || !hasVideo_) return {};
    return {naturalSize_};
  }

  std::vector<int> audioTrackIDs() const override {
    if (!hasItem_ || !hasAudio_) return {};
    return {1};
  }

  bool acceptsVolume() const override { return true; }
  bool acceptsMute() const override { return true; }

  void setVolume(float volume) override {
    volume_ = std::clamp(volume, 0.0f, 1.0f);
    applyVolume();
  }

  void setMuted(bool muted) override {
    muted_ = muted;
    applyVolume();
  }

  void setAudioMix(std::optional<std::vector<AudioMixInputParameters>> mix) override {
    // One audio track plays at a time: the mix scales the player's volume by the first entry's.
    mixVolume_ = mix && !mix->empty() ? std::clamp(mix->front().volume, 0.0f, 1.0f) : 1.0f;
    applyVolume();
  }

  TimeObserverToken addPeriodicTimeObserver(std::chrono::milliseconds interval,
                                            std::function<void(double)> block) override {
    TimeObserverToken token = ++lastToken_;
    auto* entry = new TimeObserver{this, std::move(block), 0};
    entry->source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(1, interval.count())),
        &GstMediaPlayer::onTimer, entry, +[](gpointer data) {
          delete static_cast<TimeObserver*>(data);
        });
    timeObservers_[token] = entry->source;
    return token;
  }

  void removeTimeObserver(TimeObserverToken token) override {
    auto it = timeObservers_.find(token);
    if (it == timeObservers_.end()) return;
    g_source_remove(it->second);
    timeObservers_.erase(it);
  }

  void addObserver(MediaPlayerObserver* observer) override {
    if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
      observers_.push_back(observer);
    }
  }
  void removeObserver(MediaPlayerObserver* observer) override {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
  }

  // Main thread: a ScreenCover came or went; each player looks again at whether it is on screen.
  static void coversChanged() {
    dispatch::main().async([] {
      for (GstMediaPlayer* player : std::vector(players().begin(), players().end())) {
        if (players().count(player)) player->review();
      }
    });
  }

  std::unique_ptr<PlayerLayer> makePlayerLayer() override {
    std::shared_ptr<FrameStore> frames = frames_;
    auto layer = std::make_unique<PlayerLayer>(
        [frames](cairo_t* cr, double width, double height) { frames->paint(cr, width, height); });
    frames_->setWidget(layer->widget());
    return layer;
  }

private:
  static std::set<GstMediaPlayer*>& players() {
    static auto* all = new std::set<GstMediaPlayer*>;  // never destroyed, as covers()
    return *all;
  }

  struct TimeObserver {
    GstMediaPlayer* player;
    std::function<void(double)> block;
    guint source;
  };

  static gboolean onTimer(gpointer data) {
    auto* entry = static_cast<TimeObserver*>(data);
    // No time passes while the item waits for a decoder.
    if (entry->player->rate_ != 0 && (entry->player->prerolled_ || entry->player->status_ != PlayerStatus::ReadyToPlay)) {
      entry->block(entry->player->currentTime());
    }
    return G_SOURCE_CONTINUE;
  }

  // Ends the current item and starts a new one (none when `any` is false); false when there is
  // nothing more to do. The new item plays if the player was playing.
  bool beginItem(bool any) {
    const bool wasPlaying = rate_ != 0;
    endItem();
    if (!any) {
      if (wasPlaying) setRate(0);
      return false;
    }
    hasItem_ = true;
    target_ = wasPlaying ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    if (!ready_) {
      failLater("GStreamer cannot start");
      return false;
    }
    return true;
  }

  // Everything of the current item goes: its wait, its fetch, its decoder and threads, its pipeline.
  void endItem() {
    ++item_;
    dropDecoder();
    leaveTurns();
    sourceURL_.clear();
    sourceFile_.reset();
    position_ = {};
    hasItem_ = false;
    failed_ = false;
    // Each item is judged afresh (quietly: "unknown" is no news to watchers).
    status_ = PlayerStatus::Unknown;
    prerolled_ = false;
    seeking_ = false;
    atEnd_ = false;
    hasVideo_ = false;
    hasAudio_ = false;
    naturalSize_ = {};
    duration_.reset();
    pendingSeek_.reset();
    frames_->release();
    frames_->setSample(nullptr);
    mixVolume_ = 1;
  }

  // Main thread: the fetch and the decoder go (the turn is given back by the caller); what the page
  // sees of the item stays.
  void dropDecoder() {
    if (download_) {
      if (download_->stallTimer) g_source_remove(download_->stallTimer);
      download_->task.cancel();
      download_.reset();
    }
    if (giveBackTimer_) g_source_remove(std::exchange(giveBackTimer_, 0));
    putOff_.reset();
    session_.reset();
    prerolled_ = false;
    seeking_ = false;
  }

  // The item takes its place in the clip turns' rule, which tells it when to fetch, decode and
  // give its decoder back.
  void joinTurns() {
    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t item = item_;
    auto mine = [this, alive, item](void (GstMediaPlayer::*call)()) {
      return [this, alive, item, call] {
        if (alive.lock() && item == item_ && clip_) (this->*call)();
      };
    };
    clip_ = mediadecoder::ClipTurns::shared(kMaxClipBytes)
                .join({mine(&GstMediaPlayer::fetchNow), mine(&GstMediaPlayer::decodeNow), mine(&GstMediaPlayer::yieldNow),
                       mine(&GstMediaPlayer::letGoNow)});
    review();
  }

  // The item's turn, place in line and bytes go.
  void leaveTurns() {
    if (waitTimer_) g_source_remove(std::exchange(waitTimer_, 0));
    bytes_.reset();
    // Last: leaving may hand the turn to another player at once.
    clip_.reset();
  }

  // Watched: asked to play, not at its end, with its view on screen.
  bool watched() const { return hasItem_ && !failed_ && target_ == GST_STATE_PLAYING && !atEnd_ && frames_->shown(); }

  // Whether the item needs a decoder now: until it is first ready (the page waits to hear what it
  // is), then only while it is watched.
  bool wantsDecoder() const {
    if (!hasItem_ || failed_) return false;
    return status_ != PlayerStatus::ReadyToPlay || watched();
  }

  // Main thread, whenever what the item needs may have changed: the rule is told, and an item
  // that holds a decoder it no longer needs gives it back after kGiveBackGrace (a pause and a play
  // again, a view moved from one window to another, keep theirs).
  void review() {
    if (!hasItem_ || failed_ || !clip_) return;
    const bool wants = wantsDecoder();
    if (wants) {
      if (giveBackTimer_) g_source_remove(std::exchange(giveBackTimer_, 0));
    } else if (clip_->holdsTurn() && !giveBackTimer_) {
      giveBackTimer_ = g_timeout_add(
          guint(std::chrono::milliseconds(kGiveBackGrace).count()),
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<GstMediaPlayer*>(data);
            self->giveBackTimer_ = 0;
            if (!self->wantsDecoder()) self->giveBack();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    clip_->update(wants, watched());
    timeWait();
  }

  // Only a watched item's wait for a decoder is timed, and only while it is watched and waits.
  void timeWait() {
    const bool timed = clip_ && !failed_ && clip_->timedWait();
    if (!timed) {
      if (waitTimer_) g_source_remove(std::exchange(waitTimer_, 0));
      return;
    }
    if (waitTimer_) return;
    waitTimer_ = g_timeout_add_seconds(
        guint(kDecoderTimeout.count()),
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GstMediaPlayer*>(data);
          self->waitTimer_ = 0;
          self->fail("no media decoder was free within " + std::to_string(kDecoderTimeout.count()) + " s");
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The decoder ends and its turn goes to the next clip; the item remembers where it was, and a
  // fresh decoder takes it from there when it is watched again. The clip's bytes are kept while the
  // rule's total allows.
  void giveBack() {
    // A seek under way is where the item is.
    if (seeking_) {
      position_ = seekingTo_;
    } else if (!pendingSeek_) {
      position_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(currentTime()));
    }
    // A fetch on the turn is dropped with it; a clip being decoded, or waiting for the sandbox,
    // keeps its bytes.
    UniqueFd clip = session_ ? std::move(session_->clip) : putOff_ ? std::move(*putOff_)
                                                                   : std::move(bytes_);
    dropDecoder();
    if (!clip_) return;
    bytes_ = std::move(clip);
    if (!clip_->giveBack(sizeOf(bytes_.get()))) bytes_.reset();
    timeWait();
  }

  static std::uint64_t sizeOf(int fd) {
    struct stat facts {};
    return fd >= 0 && ::fstat(fd, &facts) == 0 && facts.st_size > 0 ? std::uint64_t(facts.st_size) : 0;
  }

  // The rule's calls (main thread, on the current item).
  // Its bytes are fetched (or copied from the app's file) now, with or without a turn.
  void fetchNow() {
    if (download_) return;
    if (!sourceURL_.empty()) return fetch(sourceURL_);
    UniqueFd clip = newClipFile();
    if (clip.get() < 0) return fail(std::string("the clip cannot be held: ") + std::strerror(errno));
    if (::lseek(sourceFile_.get(), 0, SEEK_SET) != 0) return fail("the file cannot be read");
    if (auto why = copyIntoClip(sourceFile_.get(), clip.get(), kMaxClipBytes); !why.empty()) return fail(why);
    if (!sealClip(clip.get())) return fail(std::string("the clip cannot be sealed: ") + std::strerror(errno));
    bytesIn(std::move(clip));
  }

  // Its bytes are in: the rule gives it a turn now or later.
  void bytesIn(UniqueFd clip) {
    bytes_ = std::move(clip);
    clip_->fetched(sizeOf(bytes_.get()));
    timeWait();
  }

  // Its turn, with its bytes in hand: a decoder takes the clip (up where it was).
  void decodeNow() {
    if (bytes_.get() < 0 || ::lseek(bytes_.get(), 0, SEEK_SET) != 0) return fail("the clip's bytes are gone");
    launch(std::move(bytes_));
    timeWait();
  }

  // A watched clip takes the turn at once.
  void yieldNow() { giveBack(); }

  // The bytes kept while not decoding make room for a clip in line.
  void letGoNow() { bytes_.reset(); }

  // Runs `block` on a later turn of the main loop while the item is still the current one.
  void later(std::function<void()> block) {
    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t item = item_;
    dispatch::main().async([this, alive, item, block = std::move(block)] {
      if (alive.lock() && item == item_) block();
    });
  }

  // Told on a later turn, as a failure found while loading would be.
  void failLater(const std::string& why) {
    if (rate_ != 0) setRate(0);
    later([this, why] { fail(why); });
  }

  void fetch(const std::string& url) {
    auto download = std::make_shared<Download>();
    download->file = newClipFile();
    if (download->file.get() < 0) return failLater(std::string("the clip cannot be held: ") + std::strerror(errno));
    download->lastArrival = steadyNow();
    network::HttpRequest request;
    request.url = url;
    request.guest = true;
    request.maxBodyBytes = kMaxClipBytes;
    request.connectTimeout = kNetworkTimeout;
    // A slow source is bounded by its silences (the stall timer), not by its length.
    request.timeout = std::chrono::hours(1);
    request.allowRedirect = [](const std::string& to) { return isWebAddress(to); };
    std::weak_ptr<Download> weak = download;
    request.bodySink = [weak](const network::HttpResponse& reply, std::string_view piece) {
      auto download = weak.lock();
      if (!download) return false;
      download->lastArrival = steadyNow();
      // Another answer's body is read to its end (within the cap) and dropped: its status fails the item.
      if (reply.status != 200) return true;
      return protocol::writeAll(download->file.get(), piece.data(), piece.size());
    };
    download_ = download;
    const std::uint64_t item = item_;
    std::weak_ptr<bool> alive = alive_;
    download->task = network::HttpClient::shared().start(std::move(request), [this, alive, item](network::HttpResponse response) {
      if (!alive.lock() || item != item_ || !download_) return;
      auto download = std::move(download_);
      if (download->stallTimer) g_source_remove(download->stallTimer);
      if (response.error) {
        if (response.error->code == network::HttpError::Code::Cancelled) return;
        if (response.error->code == network::HttpError::Code::TooLarge) {
          return fail("the clip is larger than " + std::to_string(kMaxClipBytes >> 20) + " MiB");
        }
        return fail(response.error->message);
      }
      if (response.status != 200) return fail("the server answered " + std::to_string(response.status));
      if (!sealClip(download->file.get())) return fail(std::string("the clip cannot be sealed: ") + std::strerror(errno));
      bytesIn(std::move(download->file));
    });
    download->stallTimer = g_timeout_add_seconds(
        1,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GstMediaPlayer*>(data);
          if (!self->download_) return G_SOURCE_REMOVE;
          const auto quiet = std::chrono::nanoseconds(steadyNow() - self->download_->lastArrival);
          if (quiet < kNetworkTimeout) return G_SOURCE_CONTINUE;
          self->download_->stallTimer = 0;
          self->download_->task.cancel();
          self->download_.reset();
          self->fail("nothing arrived for " + std::to_string(kNetworkTimeout.count()) + " s");
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // A decoder of an item the page has seen ready takes it up where it was: its first frame is
  // sought, and the frame shown stays until it is there. Nothing the page watches changes.
  void launch(UniqueFd clip, bool sandboxAsked = false) {
    // The decoders' sandbox may still be being found: the decoder starts once it is, so that the
    // main loop never waits for the trials. The clip's bytes wait with the player, not with the
    // call put off: a player gone, or a decoder dropped meanwhile, lets them go at once.
    if (!sandboxAsked && !mediadecoder::decoderSandboxIfKnown()) {
      putOff_ = std::make_shared<UniqueFd>(std::move(clip));
      mediadecoder::whenDecoderSandboxKnown([this, held = std::weak_ptr<UniqueFd>(putOff_)] {
        if (held.lock()) launch(std::move(*std::exchange(putOff_, nullptr)), true);
      });
      return;
    }
    putOff_.reset();
    if (status_ == PlayerStatus::ReadyToPlay) {
      if (!pendingSeek_ && position_.count() > 0) pendingSeek_ = position_;
      if (pendingSeek_ && pendingSeek_->count() == 0) pendingSeek_.reset();
      if (pendingSeek_) frames_->hold();
    }
    int events[2], video[2], audio[2];
    if (::pipe2(events, O_CLOEXEC) != 0) return fail("no descriptors for the decoder");
    UniqueFd eventsApp(events[0]), eventsChild(events[1]);
    if (::pipe2(video, O_CLOEXEC) != 0) return fail("no descriptors for the decoder");
    UniqueFd videoApp(video[0]), videoChild(video[1]);
    // A frame is megabytes: a larger pipe takes it in a few writes instead of dozens of 64 KiB turns
    // between the two processes. The system's cap may refuse; the default then does.
    (void)::fcntl(video[0], F_SETPIPE_SZ, 1 << 20);
    if (::pipe2(audio, O_CLOEXEC) != 0) return fail("no descriptors for the decoder");
    UniqueFd audioApp(audio[0]), audioChild(audio[1]);
    auto session = std::make_unique<Session>();
    if (session->ended.get() < 0) return fail("no descriptors for the decoder");
    session->id = ++lastSession_;
    // The first box goes with the decoder's start, so no frame is ever scaled for a box the app
    // did not give.
    const PixelSize box = frames_->shownSize();
    session->noteBox(box);
    std::string why;
    auto started = mediadecoder::startVideoDecoder({eventsChild.get(), clip.get(), videoChild.get(), audioChild.get()},
                                                   box.width, box.height, &why);
    if (!started) return fail(why);
    session->commands.reset(started->commands);
    session->clip = std::move(clip);
    session->item = item_;
    session->process = std::move(started->process);
    session->events = std::move(eventsApp);
    session->video = std::move(videoApp);
    session->audio = std::move(audioApp);
    // The decoders' reaper tells of the decoder's end, so that neither the main thread nor the
    // session's end waits for its sandbox to go. A thread that cannot be made (the player's tasks
    // ran out) fails the item; the session's end kills the decoder and joins what was made.
    try {
      startSessionThreads(*session);
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(session->eventsMutex);
        session->eventsRead = true;
      }
      session->eventsChanged.notify_all();
      session.reset();
      return fail("the player's threads ran out");
    }
    session_ = std::move(session);
    // A decoder that never says what the clip holds (stuck, not spending its CPU time) fails it too.
    armDeadline("the decoder did not describe the clip");
  }

  void startSessionThreads(Session& s) {
    Session* session = &s;
    const bool told = session->process->whenEnded([end = session->decoderEnd](const std::string& how) {
      {
        std::lock_guard lock(end->mutex);
        end->ended = true;
        end->how = how;
      }
      end->came.notify_all();
    });
    if (!told) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    session->watcher = std::thread([this, session] {
      std::string how;
      {
        Session::DecoderEnd& end = *session->decoderEnd;
        std::unique_lock lock(end.mutex);
        end.came.wait(lock, [&] { return end.ended || session->stopping; });
        if (!end.ended) return;
        how = end.how;
      }
      // Its last words are in the events pipe; the reader reaches them and the pipe's end soon
      // after (a bound: something else may still hold the pipe).
      {
        std::unique_lock lock(session->eventsMutex);
        session->eventsChanged.wait_for(lock, kLastWordsWait, [&] { return session->eventsRead; });
      }
      if (!session->stopping) post(session, [this, how] { decoderEnded(how); });
    });
    session->eventReader = std::thread([this, session] {
      readEvents(*session);
      std::lock_guard lock(session->eventsMutex);
      session->eventsRead = true;
      session->eventsChanged.notify_all();
    });
  }

  // Main thread: the item fails unless the decoder answers what it waits for within
  // kDecoderTimeout (cleared once it has).
  void armDeadline(const std::string& why) {
    Session& session = *session_;
    if (session.deadline) g_source_remove(session.deadline);
    session.deadlineWhy = why + " within " + std::to_string(kDecoderTimeout.count()) + " s";
    session.deadline = g_timeout_add_seconds(
        guint(kDecoderTimeout.count()),
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GstMediaPlayer*>(data);
          self->session_->deadline = 0;
          const std::string why = self->session_->deadlineWhy;
          self->fail(why);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void clearDeadline() {
    if (session_ && session_->deadline) {
      g_source_remove(session_->deadline);
      session_->deadline = 0;
    }
  }

  // Main thread, each second: while the item plays, a stream that has not ended for the current
  // seek and has played all that came gets its next frame or chunk within kDecoderTimeout, or the
  // item fails. (A reader waiting for room in its source is not owed anything: what it waits for is
  // the app's clock; nor is a stream still showing a long frame, or sounding a long chunk.)
  void watchPlaying() {
    Session& session = *session_;
    const std::int64_t now = steadyNow();
    if (target_ != GST_STATE_PLAYING || !prerolled_ || seeking_ || atEnd_) {
      session.watchFrom = now;
      return;
    }
    std::int64_t latest = session.watchFrom;
    bool owed = false;
    const std::int64_t serial = session.serial;
    gint64 position = -1;
    if (!gst_element_query_position(session.pipeline, GST_FORMAT_TIME, &position)) position = -1;
    for (auto [source, watch] : {std::pair{session.videoSource, &session.videoWatch}, std::pair{session.audioSource, &session.audioWatch}}) {
      if (!source || watch->endedSerial == serial) continue;
      owed = true;
      if (position >= 0 && position < watch->heldUntil) {
        latest = now;
        continue;
      }
      latest = std::max(latest, watch->lastArrival.load());
    }
    if (!owed || std::chrono::nanoseconds(now - latest) < kDecoderTimeout) return;
    session.playWatch = 0;
    fail("the decoder sent nothing for " + std::to_string(kDecoderTimeout.count()) + " s while the clip played");
  }

  // Runs `block` on the main thread while `session` is still the player's. Told apart by its id, not
  // its address: a fresh decoder's session (a seek back) is often made where the last one was, and
  // must not take what the last one's readers said as it ended (a stream closed: its decoder killed).
  void post(Session* session, std::function<void()> block) {
    std::weak_ptr<bool> alive = alive_;
    dispatch::main().async([this, alive, id = session->id, block = std::move(block)] {
      if (alive.lock() && session_ && session_->id == id && !session_->stopping) block();
    });
  }

  // Reader thread: the stream's facts first, then at most a failure.
  void readEvents(Session& session) {
    const int fd = session.events.get();
    bool first = true;
    for (;;) {
      protocol::Header header;
      alignas(8) unsigned char body[protocol::kLargestBody];
      ReadEnd end = ReadEnd::Closed;
      std::initializer_list<protocol::MessageType> types = {protocol::MessageType::StreamInfo, protocol::MessageType::Failure};
      std::initializer_list<protocol::MessageType> afterFirst = {protocol::MessageType::Failure};
      if (!readMessage(session, fd, first ? types : afterFirst, header, body, end)) {
        if (end == ReadEnd::Malformed) post(&session, [this] { malformed(); });
        return;
      }
      if (header.type == protocol::MessageType::Failure) {
        if (header.dataBytes > protocol::kMaxFailureText) return post(&session, [this] { malformed(); });
        std::string text(header.dataBytes, '\0');
        if (!readFromDecoder(session, fd, text.data(), text.size())) return;
        return post(&session, [this, text] { decoderFailed(text); });
      }
      protocol::StreamInfoBody info;
      std::memcpy(&info, body, sizeof info);
      first = false;
      post(&session, [this, info, bytes = header.dataBytes] { streamInfo(info, bytes); });
    }
  }

  // Main thread: what the decoder found in the clip; the app's pipeline is made for it.
  void streamInfo(const protocol::StreamInfoBody& info, std::uint64_t dataBytes) {
    constexpr int kMostSide = 1 << 16;
    if (dataBytes != 0 || info.durationNs < -1 || info.naturalWidth < 0 || info.naturalHeight < 0 ||
        info.naturalWidth > kMostSide || info.naturalHeight > kMostSide || info.hasVideo > 1 || info.hasAudio > 1) {
      return malformed();
    }
    if (!info.hasVideo && !info.hasAudio) return fail("the clip has neither picture nor sound");
    Session& session = *session_;
    if (session.streamInfo) return malformed();
    session.streamInfo = true;
    // Described: now its first frame (the pipeline's preroll) is waited for, no longer.
    armDeadline("the decoder sent no first frame");
    hasVideo_ = info.hasVideo;
    hasAudio_ = info.hasAudio;
    // A fresh decoder of an item the page has seen ready tells it nothing new.
    if (status_ != PlayerStatus::ReadyToPlay) {
      naturalSize_ = {double(info.naturalWidth), double(info.naturalHeight)};
      if (info.durationNs >= 0) duration_ = double(info.durationNs) / GST_SECOND;
    }
    session.seekable = info.seekable;
    if (info.durationNs >= 0) {
      const std::int64_t slack = std::chrono::duration_cast<std::chrono::nanoseconds>(kStampSlack).count();
      session.latestStampNs = std::min(info.durationNs, std::numeric_limits<std::int64_t>::max() - slack) + slack;
    }
    if (!buildPipeline(session, info.durationNs)) return fail("the player's pipeline cannot be made");
    auto verdict = [this, session = &session](ReadEnd end) {
      post(session, [this, session, end] {
        if (end == ReadEnd::Malformed) return malformed();
        // A stream that closes early: the decoder's end says why, and one that lingers is ended.
        if (!session->killLater) {
          session->killLater = g_timeout_add_seconds(
              2,
              +[](gpointer data) -> gboolean {
                auto* session = static_cast<Session*>(data);
                session->killLater = 0;
                session->process->kill();
                return G_SOURCE_REMOVE;
              },
              session);
        }
      });
    };
    // Only to its preroll: the handler of its end (ASYNC_DONE) takes it on to playing.
    if (gst_element_set_state(session.pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) return fail("the pipeline cannot start");
    session.watchFrom = steadyNow();
    session.playWatch = g_timeout_add_seconds(
        1,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GstMediaPlayer*>(data);
          self->watchPlaying();
          return self->session_ && self->session_->playWatch ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this);
    // Only once the sources have started: a source empties its queue when it starts.
    try {
      if (session.videoSource) session.videoReader = std::thread([&session, verdict] { readVideo(session, verdict); });
      if (session.audioSource) session.audioReader = std::thread([&session, verdict] { readAudio(session, verdict); });
    } catch (const std::system_error&) {
      fail("the player's threads ran out");
    }
  }

  bool buildPipeline(Session& session, std::int64_t durationNs) {
    session.pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(session.pipeline);
    GstBin* bin = GST_BIN(session.pipeline);
    const PixelSize screen = screenSize(nullptr);
    if (hasVideo_) {
      const guint64 frameBytes = guint64(std::max(screen.width, session.boxWidth.load())) * std::max(screen.height, session.boxHeight.load()) * 4;
      session.videoSource = makeSource(nullptr, durationNs, frameBytes, kQueuedFrames);
      // Frames come to us and are drawn by our own view: the GTK sinks open a window of their own
      // whenever they start outside a window, which an ad view being loaded often is.
      GstElement* sink = gst_element_factory_make("appsink", nullptr);
      if (!session.videoSource || !sink) {
        if (session.videoSource) gst_object_unref(gst_object_ref_sink(session.videoSource));
        if (sink) gst_object_unref(gst_object_ref_sink(sink));
        session.videoSource = nullptr;
        return false;
      }
      GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRx");
      g_object_set(sink, "caps", caps, "sync", TRUE, "max-buffers", 2u, "drop", TRUE, "emit-signals", TRUE, nullptr);
      gst_caps_unref(caps);
      auto* store = new std::shared_ptr<FrameStore>(frames_);
      g_signal_connect_data(
          sink, "new-sample", G_CALLBACK(&GstMediaPlayer::onSample), store,
          +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FrameStore>*>(data); }, GConnectFlags(0));
      g_signal_connect_data(
          sink, "new-preroll", G_CALLBACK(&GstMediaPlayer::onPreroll), new std::shared_ptr<FrameStore>(frames_),
          +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FrameStore>*>(data); }, GConnectFlags(0));
      gst_bin_add_many(bin, session.videoSource, sink, nullptr);
      if (!gst_element_link(session.videoSource, sink)) return false;
      addStaleDrop(session, session.videoSource);
      wakeOnNeed(session, session.videoSource);
    }
    if (hasAudio_) {
      const std::string caps = "audio/x-raw,format=S16LE,layout=interleaved,rate=" + std::to_string(protocol::kAudioRate) +
                               ",channels=" + std::to_string(protocol::kAudioChannels);
      session.audioSource = makeSource(caps.c_str(), durationNs, kQueuedAudioBytes, 0);
      GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
      GstElement* resample = gst_element_factory_make("audioresample", nullptr);
      session.volume = gst_element_factory_make("volume", nullptr);
      // The sound card's sink, or a silent one where there is none.
      GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
      GstElement* elements[] = {session.audioSource, convert, resample, session.volume, sink};
      if (std::any_of(std::begin(elements), std::end(elements), [](GstElement* e) { return !e; })) {
        for (GstElement* e : elements) {
          if (e) gst_object_unref(gst_object_ref_sink(e));
        }
        session.audioSource = nullptr;
        session.volume = nullptr;
        return false;
      }
      gst_bin_add_many(bin, session.audioSource, convert, resample, session.volume, sink, nullptr);
      if (!gst_element_link_many(session.audioSource, convert, resample, session.volume, sink, nullptr)) return false;
      addStaleDrop(session, session.audioSource);
      wakeOnNeed(session, session.audioSource);
      applyVolume();
    }
    GstBus* bus = gst_element_get_bus(session.pipeline);
    session.busWatch = gst_bus_add_watch(bus, &GstMediaPlayer::onBusMessage, this);
    gst_object_unref(bus);
    return true;
  }

  // A source that asks for data wakes its reader.
  static void wakeOnNeed(Session& session, GstElement* source) {
    g_signal_connect(source, "need-data", G_CALLBACK(+[](GstElement*, guint, gpointer data) { static_cast<Session*>(data)->wakeReaders(); }),
                     &session);
  }

  static void addStaleDrop(Session& session, GstElement* source) {
    if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &dropStale, &session, nullptr);
      gst_object_unref(pad);
    }
  }

  // Main thread: the decoder's own failure (a refused container or codec, frames too large).
  void decoderFailed(const std::string& text) {
    if (text.rfind("refused ", 0) == 0) {
      console_.say(text.substr(0, text.find(':')), "media: " + foundation::text::escapedForConsole(text));
      failQuietly();
      return;
    }
    fail(text);
  }

  void malformed() { fail("the decoder sent something malformed"); }

  // Main thread: the decoder ended while its item was still live.
  void decoderEnded(const std::string& how) {
    if (!session_ || failed_) return;
    fail(how.empty() ? "the decoder stopped early" : "the decoder stopped: " + how);
  }

  // Streaming threads.
  static GstFlowReturn onSample(GstElement* sink, gpointer data) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    (*static_cast<std::shared_ptr<FrameStore>*>(data))->setSample(sample);
    return GST_FLOW_OK;
  }
  static GstFlowReturn onPreroll(GstElement* sink, gpointer data) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "pull-preroll", &sample);
    (*static_cast<std::shared_ptr<FrameStore>*>(data))->setSample(sample);
    return GST_FLOW_OK;
  }

  static gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    static_cast<GstMediaPlayer*>(data)->handle(message);
    return G_SOURCE_CONTINUE;
  }

  void handle(GstMessage* message) {
    if (!session_ || !hasItem_ || failed_) return;
    GstElement* pipeline = session_->pipeline;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::string text = error ? error->message : "unknown error";
        std::string kind = error ? std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) : "";
        if (error) g_error_free(error);
        fail(text, kind);
        break;
      }
      case GST_MESSAGE_STATE_CHANGED: {
        // The pipeline has settled: a play or pause asked for on its way is done now.
        GstState from, to, pending;
        gst_message_parse_state_changed(message, &from, &to, &pending);
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline) && pending == GST_STATE_VOID_PENDING) settleState();
        break;
      }
      case GST_MESSAGE_EOS: {
        atEnd_ = true;
        target_ = GST_STATE_PAUSED;
        settleState();
        std::weak_ptr<bool> alive = alive_;
        for (auto* o : std::vector(observers_)) o->playerItemDidPlayToEnd();
        if (!alive.lock()) return;
        setRate(0);
        review();
        break;
      }
      case GST_MESSAGE_ASYNC_DONE: {
        if (GST_MESSAGE_SRC(message) != GST_OBJECT(pipeline)) break;
        prerolled_ = true;
        seeking_ = false;
        clearDeadline();
        // The next decoder is started ahead once this one has its first frame, not beside its start.
        if (!std::exchange(session_->prerolledOnce, true)) mediadecoder::keepVideoSpareReady();
        // A seek waiting for the preroll first (a fresh decoder may take its place), so that the
        // run starts where it was asked to.
        applyPendingSeek();
        if (!session_ || failed_) break;
        if (prerolled_ && !seeking_) {
          frames_->release();
          settleState();
        }
        std::weak_ptr<bool> alive = alive_;
        if (status_ == PlayerStatus::Unknown) setStatus(PlayerStatus::ReadyToPlay);
        if (!alive.lock()) return;
        itemChanged();
        if (!alive.lock()) return;
        review();
        break;
      }
      default:
        break;
    }
  }

  // Main thread: moves the pipeline to the state the item is asked for, once it has settled. One on
  // its way (a preroll, or its own move on to playing once prerolled) is left to get there: a state
  // set meanwhile can cancel that move and leave the pipeline waiting for ever, half-way. Its
  // state-changed message comes back here.
  void settleState() {
    if (!session_ || !session_->pipeline || failed_) return;
    GstElement* pipeline = session_->pipeline;
    const GstState wanted = target_ == GST_STATE_PLAYING && prerolled_ && !seeking_ && !atEnd_ ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(pipeline, &current, &pending, 0) == GST_STATE_CHANGE_ASYNC) return;
    if (current != wanted) gst_element_set_state(pipeline, wanted);
  }

  // `kind` tells failures apart for the console (the error's domain and code); "" is `why` itself.
  void fail(const std::string& why, const std::string& kind = "") {
    if (failed_) return;
    console_.say("failed " + (kind.empty() ? why : kind),
                 "media: the item cannot be played: " + foundation::text::escapedForConsole(why));
    failQuietly();
  }

  // The item fails: its decoder and pipeline end at once, the app goes on.
  void failQuietly() {
    if (failed_) return;
    failed_ = true;
    dropDecoder();
    leaveTurns();
    frames_->release();
    setRate(0);
    setStatus(PlayerStatus::Failed);
  }

  void applyPendingSeek() {
    if (!pendingSeek_ || !prerolled_ || failed_ || !session_) return;
    const gint64 at = pendingSeek_->count();
    // Back to a time before the current one: a fresh decoder, on the same turn and clip, so that
    // no decoder decodes the same stretch twice and its CPU time counts one play-through (a clip
    // looped by its creative is not ended by the decoder's limit).
    gint64 now = 0;
    if ((session_->seekable || at == 0) && gst_element_query_position(session_->pipeline, GST_FORMAT_TIME, &now) && at < now) {
      position_ = std::chrono::nanoseconds(at);
      UniqueFd clip = std::move(session_->clip);
      session_.reset();
      prerolled_ = false;
      seeking_ = false;
      launch(std::move(clip));
      return;
    }
    pendingSeek_.reset();
    Session& session = *session_;
    // A clip that cannot seek is only played again from its start.
    if (!session.seekable && at != 0) return;
    std::uint32_t serial;
    {
      std::lock_guard lock(session.endMutex);
      serial = ++session.serial;
    }
    // To the frame asked for, not the key frame before it: creatives expect the time they set.
    // The pipeline is flushed first, then the decoder told, so what it sends for the seek finds
    // the sources empty.
    seekingTo_ = std::chrono::nanoseconds(at);
    session.videoWatch.heldUntil = -1;
    session.audioWatch.heldUntil = -1;
    seeking_ = gst_element_seek_simple(session.pipeline, GST_FORMAT_TIME,
                                       GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), at);
    if (seeking_) armDeadline("the decoder did not answer a seek");
    // A reader waiting for room with a buffer of before the seek drops it.
    session.wakeReaders();
    protocol::SeekBody body{serial, at};
    session.send(protocol::MessageType::Seek, &body, sizeof body);
  }

  void applyVolume() {
    if (session_ && session_->volume) {
      g_object_set(session_->volume, "volume", double(volume_ * mixVolume_), "mute", muted_ ? TRUE : FALSE, nullptr);
    }
  }

  void setRate(double rate) {
    if (rate == rate_) return;
    rate_ = rate;
    for (auto* o : std::vector(observers_)) o->playerRateDidChange(rate);
  }

  void setStatus(PlayerStatus status) {
    if (status == status_) return;
    status_ = status;
    for (auto* o : std::vector(observers_)) o->playerStatusDidChange(status);
  }

  void itemChanged() {
    for (auto* o : std::vector(observers_)) o->playerItemDidChange();
  }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool ready_ = false;
  MediaConsole console_;
  std::shared_ptr<FrameStore> frames_ = std::make_shared<FrameStore>();
  std::uint64_t item_ = 0;
  // The item's source, fetched again (or copied again) for each decoder it gets.
  std::string sourceURL_;
  UniqueFd sourceFile_;
  std::shared_ptr<UniqueFd> putOff_;                     // the clip of a launch put off until the sandbox is known
  std::unique_ptr<mediadecoder::ClipTurns::Clip> clip_;  // the current item's place in the clip turns' rule
  guint waitTimer_ = 0;                                  // a watched item's wait for a decoder
  UniqueFd bytes_;                                       // the item's sealed clip while no decoder has it (fetched ahead, or kept)
  guint giveBackTimer_ = 0;
  std::chrono::nanoseconds position_{0};   // where the item goes on from without a decoder
  std::chrono::nanoseconds seekingTo_{0};  // the seek under way, while seeking_
  std::shared_ptr<Download> download_;
  std::unique_ptr<Session> session_;
  std::uint64_t lastSession_ = 0;
  GstState target_ = GST_STATE_PAUSED;
  PlayerStatus status_ = PlayerStatus::Unknown;
  double rate_ = 0;
  bool hasItem_ = false;
  bool failed_ = false;
  bool prerolled_ = false;
  bool seeking_ = false;  // a seek was asked of the pipeline and is not done yet
  bool atEnd_ = false;
  bool hasVideo_ = false;
  bool hasAudio_ = false;
  uikit::Size naturalSize_;
  std::optional<double> duration_;
  std::optional<std::chrono::nanoseconds> pendingSeek_;
  float volume_ = 1;
  float mixVolume_ = 1;
  bool muted_ = false;
  std::vector<MediaPlayerObserver*> observers_;
  std::map<TimeObserverToken, guint> timeObservers_;
  TimeObserverToken lastToken_ = 0;
};

}  // namespace

std::unique_ptr<MediaPlayer> MediaPlayer::make(const std::string& url) {
  return std::make_unique<GstMediaPlayer>(url);
}

ScreenCover::ScreenCover(uikit::View& view) : widget_(view.widget()) {
  g_object_ref(widget_);
  covers().push_back(widget_);
  GstMediaPlayer::coversChanged();
}

ScreenCover::~ScreenCover() {
  std::vector<GtkWidget*>& all = covers();
  if (auto it = std::find(all.begin(), all.end(), widget_); it != all.end()) all.erase(it);
  g_object_unref(widget_);
  GstMediaPlayer::coversChanged();
}

namespace testing {

std::uint64_t framesTaken() { return framesTakenCount.load(); }
std::uint64_t drawsPosted() { return drawsPostedCount.load(); }

}  // namespace testing

}  // namespace brimvale::avfoundation
