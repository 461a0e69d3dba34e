// Video mode: the clip on descriptor 3 is demuxed and decoded here, and only what the app shows
// goes back: frames scaled to fit the box the app gives (BGRx), audio as 48 kHz stereo S16LE.
// GStreamer loads no plugin but the few of PluginFiles.h, from its plugins folder, and its decoding bin
// may pick only the elements of the allow-list.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "DecoderModes.h"
#include "PluginFiles.h"
#include "StreamHeaders.h"
#include "VideoGuard.h"
#include "mediadecoder/DecoderProtocol.h"

namespace brimvale::mediadecoder {
namespace {

// The only containers, parsers and decoders a clip's bytes may reach: MP4 with H.264 and AAC,
// WebM (Matroska) with VP8 or VP9 and Vorbis or Opus.
constexpr const char* kAllowedElements[] = {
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
constexpr const char* kOnlyAllowed = "only MP4 (H.264, AAC) and WebM (VP8, VP9, Vorbis, Opus) are played";

// What a stream the allow-list plays needs in the end: its container's reader or its decoder, and
// the parser before a decoder that takes only a parsed stream. The caps are the element's own
// (its sink template), for a machine whose plugin lacks it.
struct StreamElement {
  const char* element;
  const char* parser;  // nullptr: the decoder takes the stream as it comes
  const char* caps;
};
constexpr StreamElement kStreamElements[] = {
    {"qtdemux", nullptr, "video/quicktime; video/mj2; audio/x-m4a; application/x-3gp"},
    {"matroskademux", nullptr, "audio/x-matroska; video/x-matroska; video/x-matroska-3d; audio/webm; video/webm"},
    {"avdec_h264", "h264parse", "video/x-h264"},
    {"avdec_aac", nullptr, "audio/mpeg, mpegversion=(int){2,4}, stream-format=(string){raw,adts,adif}"},
    {"vp8dec", nullptr, "video/x-vp8"},
    {"vp9dec", "vp9parse", "video/x-vp9"},
    {"vorbisdec", nullptr, "audio/x-vorbis"},
    {"opusdec", nullptr, "audio/x-opus"},
};

// The box frames are scaled to fit until the app says otherwise.
constexpr int kDefaultBoxWidth = 1920;
constexpr int kDefaultBoxHeight = 1080;

// The decoding bin's "autoplug-select" answers (its enum is not in a header).
constexpr int kAutoplugTry = 0;
constexpr int kAutoplugSkip = 2;

std::mutex videoEventsLock;  // descriptor 1
std::atomic<bool> videoFailed{false};

// The end once the app has done (closed its side): a clean one unless a failure was said, which
// the app may have read and answered before the failing thread ended the program.
[[noreturn]] void endPlaying() { ::_exit(videoFailed ? 1 : 0); }

// Printable ASCII only (anything else as \xNN), at most kMaxFailureText bytes.
std::string videoFailureText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    std::string piece(1, static_cast<char>(c));
    if (c < 0x20 || c >= 0x7f) piece = std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    if (out.size() + piece.size() > protocol::kMaxFailureText) break;
    out += piece;
  }
  return out;
}

// One Failure on descriptor 1, whichever thread comes first, and the end.
[[noreturn]] void failVideo(const std::string& why) {
  videoFailed = true;
  std::lock_guard lock(videoEventsLock);
  protocol::writeFailure(protocol::kEventsFd, videoFailureText(why).c_str());
  ::_exit(1);
}

struct BufferUnref {
  void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};

// A message to send: its header and body, and its data, either copied in after them or still in a
// decoded buffer, written from there without a copy.
struct OutMessage {
  std::string head;
  std::unique_ptr<GstBuffer, BufferUnref> buffer;
  gsize offset = 0;
  gsize size = 0;
};

// One stream's descriptor: messages the streaming thread hands over are written by a thread of
// its own, so that a streaming thread waits for the app only while it is not being flushed (a
// seek never waits for the app to read). One message waits here, one is being written at most.
class Outlet {
public:
  explicit Outlet(int fd) : fd_(fd) {
    std::thread([this] { write(); }).detach();
  }

  // Streaming threads: false (the message dropped) when the stream is being flushed.
  bool put(OutMessage message) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queued_ || flushing_; });
    if (flushing_) return false;
    queued_ = std::move(message);
    changed_.notify_all();
    return true;
  }

  std::uint32_t serial() {
    std::lock_guard lock(mutex_);
    return serial_;
  }

  // A flushing seek reaches the stream: what waits is stale, and so is what comes until the flush
  // ends; after it, what comes follows the seek of `serial`.
  void flushStart() {
    std::lock_guard lock(mutex_);
    flushing_ = true;
    queued_.reset();
    changed_.notify_all();
  }
  void flushStop(std::uint32_t serial) {
    std::lock_guard lock(mutex_);
    flushing_ = false;
    serial_ = serial;
    ended_ = false;
  }

  // Its end: the end is sent again with a seek's serial when a seek brings no flush (a stream
  // that is not there, or a seek the clip refused).
  void end() {
    std::uint32_t serial = 0;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      serial = serial_;
    }
    protocol::EndOfStreamBody body{serial};
    put(message(protocol::MessageType::EndOfStream, body));
  }
  void retag(std::uint32_t serial) {
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      serial_ = serial;
      ended = ended_;
    }
    if (ended) end();
  }

  // `dataBytes` of data follow the body: copied in later, or in `buffer` from `offset` on.
  template <typename Body>
  static OutMessage message(protocol::MessageType type, const Body& body, std::size_t dataBytes = 0,
                            GstBuffer* buffer = nullptr, gsize offset = 0) {
    protocol::Header header;
    header.type = type;
    header.dataBytes = dataBytes;
    OutMessage out;
    out.head.resize(sizeof header + sizeof body);
    std::memcpy(out.head.data(), &header, sizeof header);
    std::memcpy(out.head.data() + sizeof header, &body, sizeof body);
    if (buffer) {
      out.buffer.reset(gst_buffer_ref(buffer));
      out.offset = offset;
      out.size = dataBytes;
    } else {
      out.head.reserve(out.head.size() + dataBytes);
    }
    return out;
  }

private:
  void write() {
    for (;;) {
      OutMessage next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.has_value(); });
        next = std::move(*queued_);
        queued_.reset();
        changed_.notify_all();
      }
      bool written = protocol::writeAll(fd_, next.head.data(), next.head.size());
      GstMapInfo map;
      if (written && next.buffer) {
        if (!gst_buffer_map(next.buffer.get(), &map, GST_MAP_READ) || map.size < next.offset + next.size) {
          failVideo("a decoded buffer cannot be read");
        }
        written = protocol::writeAll(fd_, map.data + next.offset, next.size);
        gst_buffer_unmap(next.buffer.get(), &map);
      }
      // The app closed its end: it has done with the clip.
      if (!written) endPlaying();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<OutMessage> queued_;
  bool flushing_ = false;
  bool ended_ = false;
  std::uint32_t serial_ = 0;
};

struct Player {
  GstElement* pipeline = nullptr;
  Outlet video{protocol::kVideoFd};
  Outlet audio{protocol::kAudioFd};
  std::atomic<std::uint32_t> seekSerial{0};  // the last seek's

  std::mutex mutex;  // guards what follows
  GstElement* videoFilter = nullptr;
  FrameSize natural;  // as shown at its own size (square pixels)
  int boxWidth = kDefaultBoxWidth;
  int boxHeight = kDefaultBoxHeight;
  bool hasVideo = false;
  bool hasAudio = false;
  bool told = false;  // the stream's description was sent
  std::string unknownStream;
};

Player& player() {
  static Player* one = new Player;  // lives to the end: threads use it until _exit
  return *one;
}

// The frame size that fits `box` keeping the shape, never above its own.
FrameSize fitted(FrameSize natural, int boxWidth, int boxHeight) {
  if (natural.width <= 0 || natural.height <= 0) return {};
  const double scale = std::min({1.0, double(std::max(1, boxWidth)) / natural.width, double(std::max(1, boxHeight)) / natural.height});
  return {std::max(1, int(std::lround(natural.width * scale))), std::max(1, int(std::lround(natural.height * scale)))};
}

// Called with the player's lock held.
void applyOutputSize(Player& p) {
  if (!p.videoFilter || p.natural.width <= 0) return;
  const FrameSize size = fitted(p.natural, p.boxWidth, p.boxHeight);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, size.width,
                                      "height", G_TYPE_INT, size.height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                                      nullptr);
  g_object_set(p.videoFilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// The decoded picture's size as shown at its own size: its pixels' shape applied.
std::optional<FrameSize> shownSize(GstCaps* caps) {
  const GstStructure* s = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  int width = 0, height = 0, parN = 1, parD = 1;
  if (!s || !gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) return std::nullopt;
  if (auto refusal = frameSizeRefusal({width, height}); !refusal.empty()) failVideo(refusal);
  if (!gst_structure_get_fraction(s, "pixel-aspect-ratio", &parN, &parD) || parN <= 0 || parD <= 0) parN = parD = 1;
  FrameSize size{width, height};
  if (parN > parD) size.width = int(std::min<std::int64_t>(std::int64_t(width) * parN / parD, kMaxFramePixels));
  if (parD > parN) size.height = int(std::min<std::int64_t>(std::int64_t(height) * parD / parN, kMaxFramePixels));
  return size;
}

// Streaming thread: the decoded picture's caps, before they reach the scaler.
GstPadProbeReturn onDecodedVideoCaps(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (auto size = shownSize(caps)) {
    Player& p = player();
    std::lock_guard lock(p.mutex);
    p.natural = *size;
    applyOutputSize(p);
  }
  return GST_PAD_PROBE_OK;
}

Outlet& outletOf(gpointer data) { return *static_cast<Outlet*>(data); }

GstPadProbeReturn onFlush(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) outletOf(data).flushStart();
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) outletOf(data).flushStop(player().seekSerial);
  return GST_PAD_PROBE_OK;
}

// A buffer's time as a position in the clip (what a seek asks for), or -1.
std::int64_t streamTime(GstSample* sample, GstClockTime time) {
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (!GST_CLOCK_TIME_IS_VALID(time)) return -1;
  if (!segment || segment->format != GST_FORMAT_TIME) return std::int64_t(time);
  const guint64 position = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, time);
  return GST_CLOCK_TIME_IS_VALID(position) ? std::int64_t(position) : -1;
}

std::int64_t durationOf(GstClockTime duration) { return GST_CLOCK_TIME_IS_VALID(duration) ? std::int64_t(duration) : -1; }

GstFlowReturn onVideoSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_FLUSHING;
  Outlet& outlet = outletOf(data);
  GstVideoInfo info;
  GstVideoFrame frame;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
      !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
    gst_sample_unref(sample);
    failVideo("a decoded frame cannot be read");
  }
  protocol::VideoFrameBody body;
  body.serial = outlet.serial();
  body.width = GST_VIDEO_FRAME_WIDTH(&frame);
  body.height = GST_VIDEO_FRAME_HEIGHT(&frame);
  {
    // A frame scaled for an earlier, larger box is not sent: the next comes at the new size.
    Player& p = player();
    std::lock_guard lock(p.mutex);
    if (body.width > p.boxWidth || body.height > p.boxHeight) {
      gst_video_frame_unmap(&frame);
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    }
  }
  body.stride = body.width * 4;
  body.ptsNs = streamTime(sample, GST_BUFFER_PTS(buffer));
  body.durationNs = durationOf(GST_BUFFER_DURATION(buffer));
  const std::size_t bytes = std::size_t(body.stride) * std::size_t(body.height);
  const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const gsize planeOffset = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
  OutMessage message;
  if (fromStride == body.stride && gst_buffer_n_memory(buffer) == 1) {
    // Rows without padding: sent from the decoded buffer itself.
    message = Outlet::message(protocol::MessageType::VideoFrame, body, bytes, buffer, planeOffset);
  } else {
    message = Outlet::message(protocol::MessageType::VideoFrame, body, bytes);
    const auto* from = static_cast<const char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    for (int row = 0; row < body.height; ++row) message.head.append(from + std::size_t(row) * fromStride, body.stride);
  }
  gst_video_frame_unmap(&frame);
  gst_sample_unref(sample);
  outlet.put(std::move(message));
  return GST_FLOW_OK;
}

GstFlowReturn onAudioSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_FLUSHING;
  Outlet& outlet = outletOf(data);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) {
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  const std::uint32_t serial = outlet.serial();
  const std::int64_t pts = streamTime(sample, GST_BUFFER_PTS(buffer));
  const std::size_t frames = gst_buffer_get_size(buffer) / protocol::kAudioBytesPerFrame;
  // In chunks of at most a second.
  for (std::size_t at = 0; at < frames;) {
    const std::size_t count = std::min<std::size_t>(frames - at, protocol::kMaxAudioFrames);
    protocol::AudioChunkBody body;
    body.serial = serial;
    body.frames = static_cast<std::uint32_t>(count);
    body.ptsNs = pts < 0 ? -1 : pts + std::int64_t(gst_util_uint64_scale(at, GST_SECOND, protocol::kAudioRate));
    body.durationNs = std::int64_t(gst_util_uint64_scale(count, GST_SECOND, protocol::kAudioRate));
    const gsize bytes = count * protocol::kAudioBytesPerFrame;
    if (!outlet.put(Outlet::message(protocol::MessageType::AudioChunk, body, bytes, buffer, at * protocol::kAudioBytesPerFrame))) break;
    at += count;
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void onEndOfStream(GstAppSink*, gpointer data) { outletOf(data).end(); }

// The machine, not the clip, is what fails when an element cannot be made: the line says so.
GstElement* makeElement(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (!element) failVideo(std::string("the decoder could not make its ") + factory);
  return element;
}

// A decoded stream's branch: `factories`, then a capsfilter of `caps`, then an appsink whose samples
// go to `outlet`. Returns the filter.
GstElement* makeBranch(std::initializer_list<const char*> factories, GstCaps* caps, Outlet& outlet,
                       GstFlowReturn (*onSample)(GstAppSink*, gpointer), std::vector<GstElement*>& chain) {
  for (const char* factory : factories) chain.push_back(makeElement(factory));
  GstElement* filter = makeElement("capsfilter");
  g_object_set(filter, "caps", caps, nullptr);
  chain.push_back(filter);
  GstElement* sink = makeElement("appsink");
  // Frames go as fast as the app reads them: it keeps the time.
  g_object_set(sink, "sync", FALSE, "max-buffers", 1u, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.eos = &onEndOfStream;
  callbacks.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &outlet, nullptr);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, &onFlush, &outlet, nullptr);
  gst_object_unref(sinkPad);
  chain.push_back(sink);
  return filter;
}

// Adds `chain` to the pipeline, links it up and starts it with `pad` as its input.
void startBranch(GstPad* pad, const std::vector<GstElement*>& chain) {
  Player& p = player();
  for (GstElement* element : chain) gst_bin_add(GST_BIN(p.pipeline), element);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) failVideo("the player's elements cannot be linked");
  }
  for (GstElement* element : chain) gst_element_sync_state_with_parent(element);
  GstPad* first = gst_element_get_static_pad(chain.front(), "sink");
  if (gst_pad_link(pad, first) != GST_PAD_LINK_OK) failVideo("the decoded stream cannot be linked");
  gst_object_unref(first);
}

// Streaming threads: a decoded stream the decoding bin found.
void onPadAdded(GstElement*, GstPad* pad, gpointer) {
  Player& p = player();
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  const std::string name = s ? gst_structure_get_name(s) : "";
  bool video = false, audio = false;
  {
    std::lock_guard lock(p.mutex);
    video = name == "video/x-raw" && !p.hasVideo;
    audio = name == "audio/x-raw" && !p.hasAudio;
    p.hasVideo = p.hasVideo || video;
    p.hasAudio = p.hasAudio || audio;
  }
  std::vector<GstElement*> chain;
  if (video) {
    const auto natural = shownSize(caps);
    GstCaps* scaled = gst_caps_from_string("video/x-raw,format=BGRx,pixel-aspect-ratio=1/1");
    GstElement* filter = makeBranch({"videoconvert", "videoscale"}, scaled, p.video, &onVideoSample, chain);
    gst_caps_unref(scaled);
    GstPad* convertSink = gst_element_get_static_pad(chain.front(), "sink");
    gst_pad_add_probe(convertSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &onDecodedVideoCaps, nullptr, nullptr);
    gst_object_unref(convertSink);
    {
      std::lock_guard lock(p.mutex);
      p.videoFilter = filter;
      if (natural) p.natural = *natural;
      applyOutputSize(p);
    }
  } else if (audio) {
    GstCaps* stereo = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                          "interleaved", "rate", G_TYPE_INT, protocol::kAudioRate, "channels", G_TYPE_INT,
                                          protocol::kAudioChannels, nullptr);
    makeBranch({"audioconvert", "audioresample"}, stereo, p.audio, &onAudioSample, chain);
    gst_caps_unref(stereo);
  } else {
    // Another stream (a second track, subtitles): not played, but taken so that it stops nothing.
    GstElement* sink = makeElement("fakesink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    chain.push_back(sink);
  }
  startBranch(pad, chain);
  if (caps) gst_caps_unref(caps);
}

bool isParsed(GstCaps* caps) {
  const GstStructure* s = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  gboolean parsed = FALSE;
  return s && gst_structure_get_boolean(s, "parsed", &parsed) && parsed;
}

// Whether an element whose sink takes `own` would be offered `caps`, as the decoding bin judges:
// fixed caps must be within what it takes.
bool offered(GstCaps* own, GstCaps* caps) {
  return gst_caps_is_fixed(caps) ? gst_caps_is_subset(caps, own) : gst_caps_can_intersect(caps, own);
}

bool takes(const StreamElement& entry, GstCaps* caps) {
  GstCaps* own = nullptr;
  if (GstElementFactory* factory = gst_element_factory_find(entry.element)) {
    for (const GList* at = gst_element_factory_get_static_pad_templates(factory); at && !own; at = at->next) {
      auto* pad = static_cast<GstStaticPadTemplate*>(at->data);
      if (pad->direction == GST_PAD_SINK) own = gst_static_pad_template_get_caps(pad);
    }
    gst_object_unref(factory);
  }
  if (!own) own = gst_caps_from_string(entry.caps);
  const bool yes = offered(own, caps);
  gst_caps_unref(own);
  return yes;
}

// The allowed element that a stream of `caps` needs next, if it is one the allow-list plays.
const char* elementNeededFor(GstCaps* caps) {
  if (!caps) return nullptr;
  for (const StreamElement& entry : kStreamElements) {
    if (takes(entry, caps)) return entry.parser && !isParsed(caps) ? entry.parser : entry.element;
  }
  return nullptr;
}

// The decoders whose stream has a parser on the list take only what it has read, so that the frame
// size in their caps is the stream's own, not what the container claims (the bin then tries the
// parser, which ranks below the decoder for some codecs).
bool takesOnlyParsed(const char* element) {
  return std::any_of(std::begin(kStreamElements), std::end(kStreamElements), [&](const StreamElement& entry) {
    return entry.parser && std::strcmp(entry.element, element) == 0;
  });
}

// This streaming thread's last allowed element tried for a stream, and whether it was made: when
// the bin goes on past it, it could not be made, or made but not started.
struct TriedElement {
  GstPad* pad = nullptr;
  std::string element;
  bool made = false;
};
thread_local TriedElement tried;

// Streaming threads: asked by the decoding bin for every element it would add for the bytes.
int onAutoplugSelect(GstElement*, GstPad* pad, GstCaps* caps, GstElementFactory* factory, gpointer) {
  const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  const GstStructure* stream = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  const bool allowed = name && std::any_of(std::begin(kAllowedElements), std::end(kAllowedElements),
                                           [&](const char* allowed) { return std::strcmp(allowed, name) == 0; });
  if (!allowed) {
    // Another decoder of a stream the list plays (a sibling of the same rank) is offered when the
    // allowed one could not be made or started here, or comes first: skipped, the allowed one is
    // tried, and a stream left without one says which it could not have.
    if (elementNeededFor(caps)) return kAutoplugSkip;
    failVideo(std::string("refused ") + (name ? name : "an element") + " for " +
              (stream ? gst_structure_get_name(stream) : "the stream") + ": " + kOnlyAllowed);
  }
  if (takesOnlyParsed(name) && !isParsed(caps)) return kAutoplugSkip;
  tried = {pad, name, false};
  return kAutoplugTry;
}

// Streaming threads: a stream the bin has no element for. A track that would be played fails the
// clip; anything else (subtitles) is said only if nothing plays.
void onUnknownType(GstElement*, GstPad* pad, GstCaps* caps, gpointer) {
  const GstStructure* s = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  const std::string name = s ? gst_structure_get_name(s) : "an unknown stream";
  // A stream the allow-list plays found no element only if the one it needs could not be made or
  // started here (a plugin that lacks it, a library it needs, memory, a thread): the machine's
  // failure, not the clip's.
  if (const char* element = elementNeededFor(caps)) {
    const bool made = tried.pad == pad && tried.element == element && tried.made;
    failVideo(std::string("the decoder could not ") + (made ? "start" : "make") + " its " + element + " for " + name);
  }
  if (name.rfind("video/", 0) == 0 || name.rfind("audio/", 0) == 0) failVideo("refused " + name + ": " + kOnlyAllowed);
  Player& p = player();
  std::lock_guard lock(p.mutex);
  p.unknownStream = name;
}

void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  guardVideoElement(element, &failVideo);
  GstElementFactory* factory = gst_element_get_factory(element);
  const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  // The bin adds what it made on the thread that tried it.
  if (name && tried.element == name) tried.made = true;
  // The H.264 decoder holds a picture in flight per thread beside its references: two threads
  // keep that small, whatever the number of cores. The VP8 and VP9 decoders would take one thread
  // per core (up to 16): two each too, so that a clip's threads stay within the decoder's task
  // bound on any machine.
  if (name && std::strcmp(name, "avdec_h264") == 0) g_object_set(element, "max-threads", 2, nullptr);
  if (name && (std::strcmp(name, "vp8dec") == 0 || std::strcmp(name, "vp9dec") == 0)) g_object_set(element, "threads", 2u, nullptr);
}

void onNoMorePads(GstElement* decoder, gpointer) {
  // Told from the main thread: the queries it asks pass through the bin calling us.
  gst_element_post_message(decoder, gst_message_new_application(GST_OBJECT(decoder), gst_structure_new_empty("no-more-pads")));
}

// Main thread, once the streams are known.
void tellStreams() {
  Player& p = player();
  protocol::StreamInfoBody info;
  gint64 duration = -1;
  if (gst_element_query_duration(p.pipeline, GST_FORMAT_TIME, &duration) && duration >= 0) info.durationNs = duration;
  GstQuery* seeking = gst_query_new_seeking(GST_FORMAT_TIME);
  gboolean seekable = FALSE;
  if (gst_element_query(p.pipeline, seeking)) gst_query_parse_seeking(seeking, nullptr, &seekable, nullptr, nullptr);
  gst_query_unref(seeking);
  info.seekable = seekable ? 1 : 0;
  bool video = false, audio = false;
  {
    std::lock_guard lock(p.mutex);
    video = p.hasVideo;
    audio = p.hasAudio;
    info.hasVideo = video;
    info.hasAudio = audio;
    if (video) {
      info.naturalWidth = p.natural.width;
      info.naturalHeight = p.natural.height;
    }
    p.told = true;
  }
  if (!video && !audio) failVideo("the clip has no video or audio that can be played");
  {
    std::lock_guard lock(videoEventsLock);
    protocol::writeMessage(protocol::kEventsFd, protocol::MessageType::StreamInfo, info);
  }
  // A stream that is not there ends at once, after the last seek.
  for (Outlet* missing : {video ? nullptr : &p.video, audio ? nullptr : &p.audio}) {
    if (!missing) continue;
    missing->retag(p.seekSerial);
    missing->end();
  }
}

// One of the app's commands; the end of them (the app has done) ends the program.
void readCommand() {
  Player& p = player();
  protocol::Header header;
  if (!protocol::readExact(protocol::kInputFd, &header, sizeof header)) endPlaying();
  unsigned char body[protocol::kLargestBody];
  const std::size_t size = protocol::bodySize(header.type);
  const bool known = header.magic == protocol::kMagic && header.dataBytes == 0 &&
                     (header.type == protocol::MessageType::Seek || header.type == protocol::MessageType::OutputBox);
  if (!known) failVideo("the app sent a command that is not one");
  if (!protocol::readExact(protocol::kInputFd, body, size)) endPlaying();
  if (header.type == protocol::MessageType::OutputBox) {
    protocol::OutputBoxBody box;
    std::memcpy(&box, body, sizeof box);
    std::lock_guard lock(p.mutex);
    p.boxWidth = std::max(1, box.maxWidth);
    p.boxHeight = std::max(1, box.maxHeight);
    applyOutputSize(p);
    return;
  }
  protocol::SeekBody seek;
  std::memcpy(&seek, body, sizeof seek);
  p.seekSerial = seek.serial;
  // To the frame asked for, not the key frame before it. Each stream's flush takes the serial.
  const bool sought = gst_element_seek(p.pipeline, 1.0, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                       GST_SEEK_TYPE_SET, std::max<std::int64_t>(0, seek.positionNs), GST_SEEK_TYPE_NONE, -1);
  bool told = false, video = false, audio = false;
  {
    std::lock_guard lock(p.mutex);
    told = p.told;
    video = p.hasVideo;
    audio = p.hasAudio;
  }
  // What did not flush goes on from where it was, under the new serial.
  if (!sought || (told && !video)) p.video.retag(seek.serial);
  if (!sought || (told && !audio)) p.audio.retag(seek.serial);
}

// The commands the app sent before the pipeline starts (its first box) are taken first, so that
// the first frames are scaled for it.
void readWaitingCommands() {
  pollfd input{protocol::kInputFd, POLLIN, 0};
  while (::poll(&input, 1, 0) == 1) readCommand();
}

// GStreamer with the allowed plugins only: it has been told to look for none (the sandbox sets
// that), so the registry is empty until they are loaded by path.
void startGStreamer() {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    failVideo("GStreamer cannot start: " + why);
  }
  // Only the core's own elements (bin, pipeline), which come with no file.
  GList* found = gst_registry_get_plugin_list(gst_registry_get());
  bool loaded = false;
  for (GList* plugin = found; plugin; plugin = plugin->next) loaded = loaded || gst_plugin_get_filename(GST_PLUGIN(plugin->data));
  gst_plugin_list_free(found);
  if (loaded) failVideo("GStreamer found plugins of its own: the decoder loads only its own list");
  auto pathOf = [](const char* name) { return std::string(BRIMVALE_GST_PLUGINS_DIR) + "/libgst" + name + ".so"; };
  // Files a test has the decoder go without, as on a machine without their package (the app's
  // testing::hidePluginFiles): NAME,NAME,...
  const char* hiddenNames = std::getenv("BRIMVALE_DECODER_HIDDEN_PLUGINS");
  auto hidden = [&](const char* name) {
    return hiddenNames && ("," + std::string(hiddenNames) + ",").find("," + std::string(name) + ",") != std::string::npos;
  };
  auto present = [&](const char* name) { return !hidden(name) && ::access(pathOf(name).c_str(), F_OK) == 0; };
  for (const PluginFile& file : pluginFilesToLoad(present)) {
    if (hidden(file.name)) failVideo(std::string("the decoder could not load its ") + file.what + " (" + pathOf(file.name) + ": hidden)");
    GstPlugin* plugin = gst_plugin_load_file(pathOf(file.name).c_str(), &error);
    if (!plugin) {
      // The message names the library that failed (a plugin's own, or one it links).
      const std::string why = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      failVideo(std::string("the decoder could not load its ") + file.what + " (" + why + ")");
    }
    gst_object_unref(plugin);
  }
}

// Every element a clip's pipeline may make, made once and dropped: their classes (and the
// libraries behind them) are set up before a clip waits on them.
void warmElements() {
  for (const char* factory : {"filesrc", "decodebin", "typefind", "qtdemux", "matroskademux", "h264parse", "aacparse",
                              "vorbisparse", "opusparse", "vp9parse", "avdec_h264", "avdec_aac", "vp8dec", "vp9dec",
                              "vorbisdec", "opusdec", "videoconvert", "videoscale", "audioconvert", "audioresample",
                              "capsfilter", "appsink", "fakesink"}) {
    gst_object_unref(gst_object_ref_sink(makeElement(factory)));
  }
}

// A decoder started ahead: its descriptors and first box come in one VideoStart on fd 0, taken
// strictly: exactly the four descriptors it is owed, in one SCM_RIGHTS, nothing cut off. The app
// closing its end first (the spare was not needed) is a quiet end.
void takeStart() {
  constexpr std::size_t kCount = std::size(protocol::kVideoStartFds);
  protocol::Header header;
  protocol::OutputBoxBody start;
  unsigned char bytes[sizeof header + sizeof start];
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kCount)] = {};
  iovec part{bytes, sizeof bytes};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(protocol::kInputFd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) ::_exit(0);
  std::vector<int> given;
  int rightsMessages = 0;
  for (cmsghdr* at = CMSG_FIRSTHDR(&message); at; at = CMSG_NXTHDR(&message, at)) {
    if (at->cmsg_level != SOL_SOCKET || at->cmsg_type != SCM_RIGHTS) continue;
    ++rightsMessages;
    const std::size_t count = (at->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(at) + i * sizeof(int), sizeof fd);
      given.push_back(fd);
    }
  }
  const bool whole = (message.msg_flags & MSG_CTRUNC) == 0 && rightsMessages == 1 && given.size() == kCount &&
                     protocol::readExact(protocol::kInputFd, bytes + got, sizeof bytes - std::size_t(got));
  std::memcpy(&header, bytes, sizeof header);
  std::memcpy(&start, bytes + sizeof header, sizeof start);
  if (!whole || header.magic != protocol::kMagic || header.type != protocol::MessageType::VideoStart || header.dataBytes != 0) {
    for (int fd : given) ::close(fd);
    ::_exit(3);  // nothing to say it on: the events descriptor is what did not come
  }
  // Each moves aside first, out of the way of the numbers they take.
  for (int& fd : given) {
    const int aside = ::fcntl(fd, F_DUPFD_CLOEXEC, 16);
    if (aside < 0) ::_exit(3);
    ::close(std::exchange(fd, aside));
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    if (::dup2(given[i], protocol::kVideoStartFds[i]) < 0) ::_exit(3);
    ::close(given[i]);
  }
  Player& p = player();
  std::lock_guard lock(p.mutex);
  p.boxWidth = std::max(1, start.maxWidth);
  p.boxHeight = std::max(1, start.maxHeight);
}

int play() {
  Player& p = player();
  p.pipeline = gst_pipeline_new(nullptr);
  // The clip's descriptor, opened anew so that the source can read at any offset (an MP4 whose
  // index is at its end, seeks).
  GstElement* source = makeElement("filesrc");
  g_object_set(source, "location", "/proc/self/fd/3", nullptr);
  GstElement* decoder = makeElement("decodebin");
  gst_bin_add_many(GST_BIN(p.pipeline), source, decoder, nullptr);
  if (!gst_element_link(source, decoder)) failVideo("the player's elements cannot be linked");
  g_signal_connect(p.pipeline, "deep-element-added", G_CALLBACK(&onElementAdded), nullptr);
  g_signal_connect(decoder, "autoplug-select", G_CALLBACK(&onAutoplugSelect), nullptr);
  g_signal_connect(decoder, "unknown-type", G_CALLBACK(&onUnknownType), nullptr);
  g_signal_connect(decoder, "pad-added", G_CALLBACK(&onPadAdded), nullptr);
  g_signal_connect(decoder, "no-more-pads", G_CALLBACK(&onNoMorePads), nullptr);
  readWaitingCommands();
  std::thread([] {
    for (;;) readCommand();
  }).detach();
  GstBus* bus = gst_element_get_bus(p.pipeline);
  if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // Nothing of the clip is read before this: what failed is the decoder's own (its source, a
    // thread it could not start), as the element that failed said on the bus.
    std::string why = "no reason given";
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      if (error) why = error->message;
      if (error) g_error_free(error);
      gst_message_unref(message);
    }
    failVideo("the decoder could not start its player (" + why + ")");
  }
  for (;;) {
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
    if (!message) continue;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_APPLICATION) {
      tellStreams();
    } else {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string why = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      std::string unknown;
      {
        std::lock_guard lock(p.mutex);
        unknown = p.unknownStream;
      }
      if (!unknown.empty()) why = "refused " + unknown + ": " + kOnlyAllowed + " (" + why + ")";
      failVideo(why);
    }
    gst_message_unref(message);
  }
}

}  // namespace

int playVideo(const std::vector<std::string>& without) {
  // A write to an app that has gone fails instead of ending the program unsaid.
  ::signal(SIGPIPE, SIG_IGN);
  startGStreamer();
  for (const std::string& name : without) {
    if (GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name.c_str())) {
      gst_registry_remove_feature(gst_registry_get(), feature);
      gst_object_unref(feature);
    }
  }
  return play();
}

// Ready before its clip: GStreamer and its plugins loaded, then idle until the app hands it one.
int playVideoStartedAhead() {
  ::signal(SIGPIPE, SIG_IGN);
  startGStreamer();
  warmElements();
  // Only now is it what the app waits for: the time it saves is the time spent above.
  protocol::Header ready;
  ready.type = protocol::MessageType::VideoReady;
  if (!protocol::writeAll(protocol::kInputFd, &ready, sizeof ready)) ::_exit(0);
  takeStart();
  return play();
}

}  // namespace brimvale::mediadecoder
