#include "avfoundation/MediaPlayer.h"

#include <gst/gst.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "uikit/Image.h"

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
bool isPlayableURL(const std::string& url) {
  if (!gst_uri_is_valid(url.c_str())) return false;
  gchar* protocol = gst_uri_get_protocol(url.c_str());
  std::string scheme = protocol ? protocol : "";
  g_free(protocol);
  return (scheme == "http" || scheme == "https") && url.find("://") != std::string::npos &&
         url.size() > scheme.size() + 3;
}

// The only containers, parsers and decoders an item's bytes may reach: MP4 with H.264 and AAC,
// WebM (Matroska) with VP8 or VP9 and Vorbis or Opus. Whatever else the pipeline would pick for
// the bytes (another container, codec or any other parser) is skipped before it is made, so the
// item fails instead of reaching a decoder nobody chose.
bool isAllowedMediaElement(const char* factory) {
  static constexpr const char* kAllowed[] = {
      "qtdemux",
      "matroskademux",
      "h264parse",
      "aacparse",
      "vorbisparse",
      "opusparse",
      "vp9parse",
      "avdec_h264",
      "avdec_aac",
      "vp8dec",
      "vp9dec",
      "vorbisdec",
      "opusdec",
  };
  if (!factory) return false;
  return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* name) { return std::strcmp(name, factory) == 0; });
}

// A player's console lines: each kind of refusal or failure is said once per player (an ad view
// keeps one per ad), so that a creative reloading a source in a loop cannot fill the console.
// What the media library says is escaped: it may carry a creative server's words. Any thread.
class MediaConsole {
public:
  void say(const std::string& kind, const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      if (!said_.insert(kind).second) return;
    }
    foundation::log::error(line);
  }

private:
  std::mutex mutex_;
  std::set<std::string> said_;  // element names and error codes: a short list
};
using SharedConsole = std::shared_ptr<MediaConsole>;

// Connects `handler` with the console as its data, held for as long as the connection.
void connectWithConsole(gpointer instance, const char* signal, GCallback handler, const SharedConsole& console) {
  g_signal_connect_data(
      instance, signal, handler, new SharedConsole(console),
      +[](gpointer data, GClosure*) { delete static_cast<SharedConsole*>(data); }, GConnectFlags(0));
}

// The answers of the decoding bins' "autoplug-select" (its enum lives in the playback plugin, not
// in a header): try the element, or skip it.
constexpr int kAutoplugTry = 0;
constexpr int kAutoplugSkip = 2;

// Decoders whose stream has a parser on the list: they take only what their parser has read, so
// that the frame size in their caps is the stream's own, not what the container claims (the
// decoding bin then tries the parser, which ranks below the decoder for some codecs).
bool needsParsedInput(const char* factory) {
  return std::strcmp(factory, "avdec_h264") == 0 || std::strcmp(factory, "vp9dec") == 0;
}

// Streaming threads: asked by the decoding bins for every element they would add for the bytes.
int onAutoplugSelect(GstElement*, GstPad*, GstCaps* caps, GstElementFactory* factory, gpointer data) {
  const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  const GstStructure* stream = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  if (isAllowedMediaElement(name)) {
    gboolean parsed = FALSE;
    if (needsParsedInput(name) && !(stream && gst_structure_get_boolean(stream, "parsed", &parsed) && parsed)) {
      return kAutoplugSkip;
    }
    return kAutoplugTry;
  }
  const std::string element = name ? name : "an element";
  (*static_cast<SharedConsole*>(data))
      ->say("refused " + element,
            "media: refused " + foundation::text::escapedForConsole(element) + " for " +
                foundation::text::escapedForConsole(stream ? gst_structure_get_name(stream) : "the stream") +
                ": only MP4 (H.264, AAC) and WebM (VP8, VP9, Vorbis, Opus) are played");
  return kAutoplugSkip;
}

// Guards a video decoder's input (streaming threads): caps whose frames have more pixels than
// allowed never reach it, nor does any VP8 key frame (which no parser reads first) or H.264
// sequence parameter set that declares such a size, nor anything after them; the item fails,
// saying the size.
struct FrameSizeGuard {
  // Not held: the probe goes with the decoder, which is inside the player's pipeline. The error
  // is the pipeline's own: the decoding bin takes an error of an element it is still linking for
  // a reason to try another one.
  GstElement* pipeline;
  std::atomic<bool> refused{false};
  std::atomic<bool> vp8{false};
  // H.264: the size of the length before each unit, 0 for start codes; -1 for other streams.
  std::atomic<int> h264LengthSize{-1};
};

// Reads the bits of an H.264 unit's payload (emulation prevention bytes taken out); reading past
// its end leaves it failed.
class BitReader {
public:
  explicit BitReader(std::span<const std::uint8_t> escaped) {
    int zeros = 0;
    for (std::uint8_t byte : escaped) {
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      bytes_.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
  }
  bool failed() const { return failed_; }
  std::uint32_t u(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (bit_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
      }
      value = value << 1 | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
      ++bit_;
    }
    return value;
  }
  std::uint64_t ue() {
    int zeros = 0;
    while (!failed_ && u(1) == 0) {
      if (++zeros > 31) failed_ = true;
    }
    if (failed_) return 0;
    return (std::uint64_t{1} << zeros) - 1 + u(zeros);
  }
  std::int64_t se() {
    const std::uint64_t k = ue();
    return k % 2 ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
  }

private:
  std::vector<std::uint8_t> bytes_;
  std::size_t bit_ = 0;
  bool failed_ = false;
};

// The coded frame size an H.264 sequence parameter set declares (`nal` from its header byte on).
// The decoder allocates for it once a picture refers to it, whichever set the parser saw last, so
// every set is judged. Nothing when it cannot be read.
std::optional<std::pair<int, int>> h264SequenceFrameSize(std::span<const std::uint8_t> nal) {
  if (nal.size() < 4) return std::nullopt;
  BitReader r(nal.subspan(1));
  const std::uint32_t profile = r.u(8);
  r.u(16);  // constraints and level
  r.ue();   // its id
  static constexpr std::uint32_t kWithChromaFormat[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
  if (std::find(std::begin(kWithChromaFormat), std::end(kWithChromaFormat), profile) != std::end(kWithChromaFormat)) {
    const std::uint64_t chroma = r.ue();
    if (chroma == 3) r.u(1);
    r.ue(), r.ue(), r.u(1);  // bit depths, lossless
    if (r.u(1)) {            // scaling matrices
      for (int list = 0; list < (chroma != 3 ? 8 : 12) && !r.failed(); ++list) {
        if (!r.u(1)) continue;
        std::int64_t last = 8, next = 8;
        for (int j = 0; j < (list < 6 ? 16 : 64) && !r.failed(); ++j) {
          if (next != 0) next = (last + r.se()) & 0xff;
          if (next != 0) last = next;
        }
      }
    }
  }
  r.ue();  // frame number's size
  const std::uint64_t order = r.ue();
  if (order == 0) {
    r.ue();
  } else if (order == 1) {
    r.u(1), r.se(), r.se();
    const std::uint64_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint64_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  }
  r.ue(), r.u(1);  // reference frames, gaps
  const std::uint64_t widthInBlocks = r.ue() + 1;
  const std::uint64_t heightInUnits = r.ue() + 1;
  const bool framesOnly = r.u(1);
  if (r.failed()) return std::nullopt;
  constexpr std::uint64_t kMost = std::numeric_limits<int>::max();
  return std::pair{static_cast<int>(std::min(widthInBlocks * 16, kMost)),
                   static_cast<int>(std::min(heightInUnits * 16 * (framesOnly ? 1 : 2), kMost))};
}

bool refusesFrame(FrameSizeGuard& guard, int width, int height) {
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= MediaPlayer::kMaxFramePixels) {
    return false;
  }
  if (!guard.refused.exchange(true)) {
    GError* error = g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                                "its video frames are %d x %d pixels, more than the %" G_GUINT64_FORMAT " allowed", width,
                                height, static_cast<guint64>(MediaPlayer::kMaxFramePixels));
    gst_element_post_message(guard.pipeline, gst_message_new_error(GST_OBJECT(guard.pipeline), error, nullptr));
    g_error_free(error);
  }
  return true;
}

bool refusesH264Unit(FrameSizeGuard& guard, std::span<const std::uint8_t> nal) {
  if (nal.empty() || (nal[0] & 0x1f) != 7) return false;
  auto size = h264SequenceFrameSize(nal);
  return size && refusesFrame(guard, size->first, size->second);
}

// Judges every sequence parameter set among an H.264 access unit's units.
bool refusesH264(FrameSizeGuard& guard, std::span<const std::uint8_t> data) {
  const int lengthSize = guard.h264LengthSize;
  if (lengthSize > 0) {
    for (std::size_t at = 0; data.size() - at >= std::size_t(lengthSize);) {
      std::size_t length = 0;
      for (int k = 0; k < lengthSize; ++k) length = length << 8 | data[at++];
      length = std::min(length, data.size() - at);
      if (refusesH264Unit(guard, data.subspan(at, length))) return true;
      at += length;
    }
    return false;
  }
  // Start codes: a unit runs from after one to the next.
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (start && refusesH264Unit(guard, data.subspan(*start, i - *start))) return true;
    start = i + 3;
    i += 2;
  }
  return start && refusesH264Unit(guard, data.subspan(*start));
}

// An "avcC" configuration's sequence parameter sets, and the size of its units' lengths.
bool refusesH264Configuration(FrameSizeGuard& guard, const GstStructure* caps) {
  const GValue* value = gst_structure_get_value(caps, "codec_data");
  GstBuffer* buffer = value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : nullptr;
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
  const std::span<const std::uint8_t> data(map.data, map.size);
  bool refused = false;
  if (data.size() >= 6) {
    guard.h264LengthSize = (data[4] & 3) + 1;
    std::size_t at = 6;
    for (int n = data[5] & 0x1f; n > 0 && !refused && at + 2 <= data.size(); --n) {
      const std::size_t length = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], data.size() - at - 2);
      refused = refusesH264Unit(guard, data.subspan(at + 2, length));
      at += 2 + length;
    }
  }
  gst_buffer_unmap(buffer, &map);
  return refused;
}

bool refusesBuffer(FrameSizeGuard& guard, GstBuffer* buffer) {
  if (guard.h264LengthSize >= 0) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    const bool refused = refusesH264(guard, {map.data, map.size});
    gst_buffer_unmap(buffer, &map);
    return refused;
  }
  if (!guard.vp8) return false;
  std::uint8_t head[10];
  const gsize length = gst_buffer_extract(buffer, 0, head, sizeof head);
  auto size = uikit::vp8KeyFrameSize({head, length});
  return size && refusesFrame(guard, size->first, size->second);
}

GstPadProbeReturn guardFrameSize(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& guard = *static_cast<FrameSizeGuard*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* s = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    int width = 0, height = 0;
    guard.vp8 = s && gst_structure_has_name(s, "video/x-vp8");
    guard.h264LengthSize = -1;
    if (s && gst_structure_has_name(s, "video/x-h264")) {
      const char* format = gst_structure_get_string(s, "stream-format");
      guard.h264LengthSize = format && std::strcmp(format, "byte-stream") == 0 ? 0 : 4;
      if (guard.h264LengthSize > 0 && refusesH264Configuration(guard, s)) return GST_PAD_PROBE_DROP;
    }
    if (s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) &&
        refusesFrame(guard, width, height)) {
      return GST_PAD_PROBE_DROP;
    }
    guard.refused = false;  // caps the decoder may have: a new stream
    return GST_PAD_PROBE_OK;
  }
  if (guard.refused) return GST_PAD_PROBE_DROP;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    return refusesBuffer(guard, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      if (refusesBuffer(guard, gst_buffer_list_get(list, i))) return GST_PAD_PROBE_DROP;
    }
  }
  return GST_PAD_PROBE_OK;
}

// Parsers that read the frame size from their stream (the H.264 sequence parameters, the VP9 frame
// header) but pass on the container's instead whenever its caps carry one, and then miss a change
// of size mid-stream. Their input loses the container's size, so that the caps they give the
// decoder's guard say the size the decoder will really be configured with.
bool readsSizeFromStream(const char* factory) {
  return factory && (std::strcmp(factory, "h264parse") == 0 || std::strcmp(factory, "vp9parse") == 0);
}

GstPadProbeReturn dropContainerFrameSize(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (!caps) return GST_PAD_PROBE_OK;
  GstCaps* stream = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(stream); ++i) {
    gst_structure_remove_fields(gst_caps_get_structure(stream, i), "width", "height", nullptr);
  }
  GstEvent* replacement = gst_event_new_caps(stream);
  gst_caps_unref(stream);
  gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

bool isVideoDecoder(GstElementFactory* factory) {
  const char* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass && std::strstr(klass, "Decoder") && std::strstr(klass, "Video");
}

// Main or streaming thread, for every element the player makes: the decoding bin that picks
// elements for the bytes asks onAutoplugSelect first (the bin around it passes the question on,
// so it is asked once), the parsers that read the frame size get none from the container, and
// each video decoder's input is guarded.
void onElementSetup(GstElement* pipeline, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  if (name && std::strcmp(name, "decodebin") == 0) {
    connectWithConsole(element, "autoplug-select", G_CALLBACK(&onAutoplugSelect), *static_cast<SharedConsole*>(data));
  }
  if (readsSizeFromStream(name)) {
    if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
      gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &dropContainerFrameSize, nullptr, nullptr);
      gst_object_unref(sink);
    }
  }
  if (isVideoDecoder(factory)) {
    if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
      gst_pad_add_probe(
          sink,
          GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          &guardFrameSize, new FrameSizeGuard{pipeline},
          +[](gpointer guard) { delete static_cast<FrameSizeGuard*>(guard); });
      gst_object_unref(sink);
    }
  }
}

// The playbin whose decoding bins ask before they pick an element. GStreamer can be told to make
// its newer playbin instead, which picks decoders without asking: none is used then.
GstElement* makePlaybin() {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (playbin && std::strcmp(G_OBJECT_TYPE_NAME(playbin), "GstPlayBin") != 0) {
    foundation::log::error("media: no video is played: GStreamer's playbin is not the one whose decoders can be limited");
    gst_object_unref(gst_object_ref_sink(playbin));
    return nullptr;
  }
  if (playbin) {
    // No subtitle track is played: the overlay that shows one picks its own parsers and
    // renderers, never asking the decoding bin, so a track's bytes would reach elements off the
    // list. (The playback plugin's "text" flag; its enum is not in a header either.)
    constexpr guint kPlayFlagText = 1u << 2;
    guint flags = 0;
    g_object_get(playbin, "flags", &flags, nullptr);
    g_object_set(playbin, "flags", flags & ~kPlayFlagText, nullptr);
  }
  return playbin;
}

// The latest frame, handed from the streaming thread to the view that draws it.
class FrameStore : public std::enable_shared_from_this<FrameStore> {
public:
  // Any thread; takes the sample over (nullptr drops the frame).
  void setSample(GstSample* sample) {
    GstSample* old = nullptr;
    {
      std::lock_guard lock(mutex_);
      old = sample_;
      sample_ = sample;
    }
    if (old) gst_sample_unref(old);
    std::weak_ptr<FrameStore> weak = weak_from_this();
    dispatch::main().async([weak] {
      if (auto self = weak.lock(); self && self->widget_) gtk_widget_queue_draw(self->widget_);
    });
  }

  // Main thread: the view the frames go to, until it is destroyed.
  void setWidget(GtkWidget* widget) {
    if (widget_) g_signal_handlers_disconnect_by_data(widget_, this);
    widget_ = widget;
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* self = static_cast<FrameStore*>(data);
                       if (self->widget_ == w) self->widget_ = nullptr;
                     }),
                     this);
  }

  ~FrameStore() {
    if (widget_) g_signal_handlers_disconnect_by_data(widget_, this);
    if (sample_) gst_sample_unref(sample_);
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
  std::mutex mutex_;
  GstSample* sample_ = nullptr;  // guarded by mutex_
  GtkWidget* widget_ = nullptr;  // main thread
};

class GstMediaPlayer final : public MediaPlayer {
public:
  explicit GstMediaPlayer(const std::string& url) {
    if (initGStreamer()) {
      playbin_ = makePlaybin();
    }
    if (playbin_) {
      gst_object_ref_sink(playbin_);
      // Frames come to us and are drawn by our own view: the GTK sinks open a window of their own
      // whenever they start outside a window, which an ad view being loaded often is.
      videoSink_ = gst_element_factory_make("appsink", nullptr);
      if (videoSink_) {
        gst_object_ref_sink(videoSink_);
        // The frames kept and drawn are bounded too: a larger picture is scaled down to this
        // before it reaches us (the stream itself was judged by its decoder's guard).
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRx,width=(int)[1,4096],height=(int)[1,4096]");
        g_object_set(videoSink_, "caps", caps, "sync", TRUE, "max-buffers", 2u, "drop", TRUE, "emit-signals", TRUE,
                     nullptr);
        gst_caps_unref(caps);
        auto* store = new std::shared_ptr<FrameStore>(frames_);
        g_signal_connect_data(
            videoSink_, "new-sample", G_CALLBACK(&GstMediaPlayer::onSample), store,
            +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FrameStore>*>(data); },
            GConnectFlags(0));
        g_signal_connect(videoSink_, "new-preroll", G_CALLBACK(&GstMediaPlayer::onPreroll), frames_.get());
        g_object_set(playbin_, "video-sink", videoSink_, nullptr);
      }
      g_signal_connect(playbin_, "source-setup", G_CALLBACK(&GstMediaPlayer::onSourceSetup), this);
      connectWithConsole(playbin_, "element-setup", G_CALLBACK(&onElementSetup), console_);
      GstBus* bus = gst_element_get_bus(playbin_);
      busWatch_ = gst_bus_add_watch(bus, &GstMediaPlayer::onBusMessage, this);
      gst_object_unref(bus);
    }
    replaceCurrentItemWithURL(url);
  }

  ~GstMediaPlayer() override {
    for (auto& [token, source] : timeObservers_) g_source_remove(source);
    if (failLater_) g_source_remove(failLater_);
    if (busWatch_) g_source_remove(busWatch_);
    if (playbin_) {
      gst_element_set_state(playbin_, GST_STATE_NULL);
      g_signal_handlers_disconnect_by_data(playbin_, this);
      gst_object_unref(playbin_);
    }
    if (videoSink_) {
      g_signal_handlers_disconnect_by_data(videoSink_, frames_.get());
      gst_object_unref(videoSink_);
    }
    frames_->setSample(nullptr);
  }

  void replaceCurrentItemWithURL(const std::string& url) override { replaceItem(url, isPlayableURL(url)); }

  void replaceCurrentItemWithFile(const std::filesystem::path& file) override {
    gchar* uri = file.is_absolute() ? gst_filename_to_uri(file.c_str(), nullptr) : nullptr;
    // A path that makes no URI fails as a bad web address does.
    replaceItem(uri ? std::string(uri) : file.string(), uri != nullptr);
    g_free(uri);
  }

  // `url` ("" for no item) when `playable`, else an item that fails.
  void replaceItem(const std::string& url, bool playable) {
    bool wasPlaying = rate_ != 0;
    resetItem();
    if (url.empty()) {
      if (wasPlaying) setRate(0);
      return;
    }
    hasItem_ = true;
    if (!playbin_ || !playable) {
      if (wasPlaying) setRate(0);
      // Told on a later turn, as a failure found while loading would be.
      if (!failLater_) {
        failLater_ = g_idle_add(
            +[](gpointer data) -> gboolean {
              auto* self = static_cast<GstMediaPlayer*>(data);
              self->failLater_ = 0;
              self->fail(self->playbin_ ? "not a web address" : "GStreamer's playbin is missing");
              return G_SOURCE_REMOVE;
            },
            this);
      }
      return;
    }
    g_object_set(playbin_, "uri", url.c_str(), nullptr);
    setPipelineState(wasPlaying ? GST_STATE_PLAYING : GST_STATE_PAUSED);
  }

  bool hasCurrentItem() const override { return hasItem_; }
  PlayerStatus status() const override { return status_; }
  double rate() const override { return rate_; }

  void play() override {
    if (!playbin_ || !hasItem_ || failed_) return;
    if (atEnd_) {
      // Like a paused player at the end: playing again starts over.
      atEnd_ = false;
      pendingSeek_ = std::chrono::nanoseconds(0);
    }
    // A seek first, while paused, so the run starts where it was asked to.
    applyPendingSeek();
    target_ = GST_STATE_PLAYING;
    if (!buffering_ && prerolled_ && !seeking_) gst_element_set_state(playbin_, GST_STATE_PLAYING);
    setRate(1);
  }

  void pause() override {
    if (!playbin_ || !hasItem_) return;
    target_ = GST_STATE_PAUSED;
    if (!failed_) gst_element_set_state(playbin_, GST_STATE_PAUSED);
    setRate(0);
  }

  double currentTime() const override {
    gint64 position = 0;
    if (playbin_ && hasItem_ && gst_element_query_position(playbin_, GST_FORMAT_TIME, &position) && position >= 0) {
      return static_cast<double>(position) / GST_SECOND;
    }
    return 0;
  }

  void seekToTime(std::chrono::nanoseconds time) override {
    pendingSeek_ = std::max(std::chrono::nanoseconds(0), time);
    atEnd_ = false;
    applyPendingSeek();
  }

  std::optional<double> duration() const override { return duration_; }
  bool playbackLikelyToKeepUp() const override { return likelyToKeepUp_; }
  bool playbackBufferFull() const override { return bufferFull_; }

  std::vector<uikit::Size> videoTrackNaturalSizes() const override {
    std::vector<uikit::Size> sizes;
    if (!playbin_ || !hasItem_) return sizes;
    gint count = 0;
    g_object_get(playbin_, "n-video", &count, nullptr);
    for (gint i = 0; i < count; ++i) {
      uikit::Size size;
      GstPad* pad = nullptr;
      g_signal_emit_by_name(playbin_, "get-video-pad", i, &pad);
      if (pad) {
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
          const GstStructure* s = gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
          int width = 0, height = 0;
          if (s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height)) {
            size = {double(width), double(height)};
          }
          gst_caps_unref(caps);
        }
        gst_object_unref(pad);
      }
      sizes.push_back(size);
    }
    return sizes;
  }

  std::vector<int> audioTrackIDs() const override {
    std::vector<int> ids;
    gint count = 0;
    if (playbin_ && hasItem_) g_object_get(playbin_, "n-audio", &count, nullptr);
    for (gint i = 0; i < count; ++i) ids.push_back(i + 1);
    return ids;
  }

  bool acceptsVolume() const override { return true; }
  bool acceptsMute() const override { return true; }

  void setVolume(float volume) override {
    volume_ = std::clamp(volume, 0.0f, 1.0f);
    applyVolume();
  }

  void setMuted(bool muted) override {
    if (playbin_) g_object_set(playbin_, "mute", muted ? TRUE : FALSE, nullptr);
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

  std::unique_ptr<PlayerLayer> makePlayerLayer() override {
    std::shared_ptr<FrameStore> frames = frames_;
    auto layer = std::make_unique<PlayerLayer>(
        [frames](cairo_t* cr, double width, double height) { frames->paint(cr, width, height); });
    frames_->setWidget(layer->widget());
    return layer;
  }

private:
  struct TimeObserver {
    GstMediaPlayer* player;
    std::function<void(double)> block;
    guint source;
  };

  static gboolean onTimer(gpointer data) {
    auto* entry = static_cast<TimeObserver*>(data);
    if (entry->player->rate_ != 0) entry->block(entry->player->currentTime());
    return G_SOURCE_CONTINUE;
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
    static_cast<FrameStore*>(data)->setSample(sample);
    return GST_FLOW_OK;
  }

  static void onSourceSetup(GstElement*, GstElement* source, gpointer) {
    // Bounds every network wait of the source.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "timeout")) {
      g_object_set(source, "timeout", static_cast<guint>(kNetworkTimeout.count()), nullptr);
    }
  }

  static gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    static_cast<GstMediaPlayer*>(data)->handle(message);
    return G_SOURCE_CONTINUE;
  }

  void handle(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // The library's text may be a creative server's (its HTTP reason phrase): escaped, and
        // said once per kind of error.
        std::string text = error ? error->message : "unknown error";
        std::string kind = error ? std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) : "";
        if (error) g_error_free(error);
        if (seeking_ && !unseekable_ && hasItem_ && !failed_) {
          // A server without byte ranges refuses the seek: the item is fine, only not seekable.
          console_->say("cannot seek", "media: the source cannot seek: " + foundation::text::escapedForConsole(text));
          unseekable_ = true;
          restart();
          break;
        }
        fail(text, kind);
        break;
      }
      case GST_MESSAGE_EOS:
        if (!hasItem_ || failed_) break;
        atEnd_ = true;
        target_ = GST_STATE_PAUSED;
        gst_element_set_state(playbin_, GST_STATE_PAUSED);
        for (auto* o : std::vector(observers_)) o->playerItemDidPlayToEnd();
        setRate(0);
        break;
      case GST_MESSAGE_ASYNC_DONE:
        if (GST_MESSAGE_SRC(message) != GST_OBJECT(playbin_) || !hasItem_ || failed_) break;
        prerolled_ = true;
        seeking_ = false;
        if (target_ == GST_STATE_PLAYING && !buffering_) gst_element_set_state(playbin_, GST_STATE_PLAYING);
        if (!buffering_) likelyToKeepUp_ = true;
        queryDuration();
        applyPendingSeek();
        if (status_ == PlayerStatus::Unknown) setStatus(PlayerStatus::ReadyToPlay);
        itemChanged();
        break;
      case GST_MESSAGE_DURATION_CHANGED:
        if (!hasItem_ || failed_) break;
        queryDuration();
        itemChanged();
        break;
      case GST_MESSAGE_BUFFERING: {
        if (!hasItem_ || failed_) break;
        gint percent = 0;
        gst_message_parse_buffering(message, &percent);
        bool full = percent >= 100;
        // A stream that runs dry waits, paused, until its buffer is full again.
        if (full != !buffering_) {
          buffering_ = !full;
          gst_element_set_state(playbin_, buffering_ ? GST_STATE_PAUSED : target_);
        }
        if (full != bufferFull_ || full != likelyToKeepUp_) {
          bufferFull_ = full;
          likelyToKeepUp_ = full;
          itemChanged();
        }
        break;
      }
      default:
        break;
    }
  }

  // `kind` tells failures apart for the console (the error's domain and code); "" is `why` itself.
  void fail(const std::string& why, const std::string& kind = "") {
    if (failed_) return;
    failed_ = true;
    console_->say("failed " + (kind.empty() ? why : kind),
                  "media: the item cannot be played: " + foundation::text::escapedForConsole(why));
    if (playbin_) gst_element_set_state(playbin_, GST_STATE_NULL);
    setRate(0);
    setStatus(PlayerStatus::Failed);
  }

  void resetItem() {
    if (failLater_) {
      g_source_remove(failLater_);
      failLater_ = 0;
    }
    if (playbin_) gst_element_set_state(playbin_, GST_STATE_NULL);
    hasItem_ = false;
    failed_ = false;
    // Each item is judged afresh (quietly: "unknown" is no news to watchers).
    status_ = PlayerStatus::Unknown;
    prerolled_ = false;
    seeking_ = false;
    unseekable_ = false;
    atEnd_ = false;
    buffering_ = false;
    duration_.reset();
    likelyToKeepUp_ = false;
    bufferFull_ = false;
    pendingSeek_.reset();
    frames_->setSample(nullptr);
    mixVolume_ = 1;
    applyVolume();
  }

  void setPipelineState(GstState state) {
    target_ = state;
    if (gst_element_set_state(playbin_, state) == GST_STATE_CHANGE_FAILURE) fail("the pipeline cannot start");
  }

  void applyPendingSeek() {
    if (!pendingSeek_ || !prerolled_ || failed_) return;
    gint64 at = pendingSeek_->count();
    pendingSeek_.reset();
    if (unseekable_) {
      // Only the start can be reached again, by loading the item anew.
      if (at == 0) restart();
      return;
    }
    // To the frame asked for, not the key frame before it: creatives expect the time they set.
    seeking_ = gst_element_seek_simple(playbin_, GST_FORMAT_TIME,
                                       GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), at);
  }

  // The item from its start, in the state it was meant to be in.
  void restart() {
    seeking_ = false;
    prerolled_ = false;
    gst_element_set_state(playbin_, GST_STATE_READY);
    // What the stopped run still had to say (the errors that followed the refusal) is stale.
    GstBus* bus = gst_element_get_bus(playbin_);
    gst_bus_set_flushing(bus, TRUE);
    gst_bus_set_flushing(bus, FALSE);
    gst_object_unref(bus);
    if (gst_element_set_state(playbin_, buffering_ ? GST_STATE_PAUSED : target_) == GST_STATE_CHANGE_FAILURE) {
      fail("the pipeline cannot start again");
    }
  }

  void queryDuration() {
    gint64 length = 0;
    if (gst_element_query_duration(playbin_, GST_FORMAT_TIME, &length) && length >= 0) {
      duration_ = static_cast<double>(length) / GST_SECOND;
    }
  }

  void applyVolume() {
    if (playbin_) g_object_set(playbin_, "volume", double(volume_ * mixVolume_), nullptr);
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

  SharedConsole console_ = std::make_shared<MediaConsole>();
  GstElement* playbin_ = nullptr;
  GstElement* videoSink_ = nullptr;
  std::shared_ptr<FrameStore> frames_ = std::make_shared<FrameStore>();
  guint busWatch_ = 0;
  guint failLater_ = 0;
  GstState target_ = GST_STATE_PAUSED;
  PlayerStatus status_ = PlayerStatus::Unknown;
  double rate_ = 0;
  bool hasItem_ = false;
  bool failed_ = false;
  bool prerolled_ = false;
  bool seeking_ = false;     // a seek was asked of the pipeline and is not done yet
  bool unseekable_ = false;  // the item's source refused a seek
  bool atEnd_ = false;
  bool buffering_ = false;
  bool likelyToKeepUp_ = false;
  bool bufferFull_ = false;
  std::optional<double> duration_;
  std::optional<std::chrono::nanoseconds> pendingSeek_;
  float volume_ = 1;
  float mixVolume_ = 1;
  std::vector<MediaPlayerObserver*> observers_;
  std::map<TimeObserverToken, guint> timeObservers_;
  TimeObserverToken lastToken_ = 0;
};

}  // namespace

std::unique_ptr<MediaPlayer> MediaPlayer::make(const std::string& url) {
  return std::make_unique<GstMediaPlayer>(url);
}

}  // namespace brimvale::avfoundation
