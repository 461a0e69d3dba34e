/*
 * Pad probes on an element's "sink" pad put a size check in front of video decoding.
 * guardVideoElement looks at the factory and installs up to two probes: one takes the container's
 * width and height out of the caps a parser receives, the other judges a decoder's input. The
 * decoder probe keeps its state in a DecoderInputGuard, where caps events set the codec and H.264
 * length size that later buffers are judged with, so caps must come before the data they describe.
 * The header parsing itself is left to the judge functions, whose non-empty answer is a refusal.
 */
#include "VideoGuard.h"

#include <atomic>
#include <cstring>
#include <span>

#include "StreamHeaders.h"

namespace brimvale::mediadecoder {
namespace {

enum class GuardedCodec { None,
                          H264,
                          Vp8,
                          Vp9 };

// One decoder's input, as its caps said last (streaming threads).
struct DecoderInputGuard {
  Refusal refuse;
  std::atomic<GuardedCodec> codec{GuardedCodec::None};
  // H.264: the size of the length before each unit, 0 for start codes.
  std::atomic<int> h264LengthSize{0};
};

// An empty string means allowed. A refusal does not come back from here, so callers unmap their
// buffer first.
void refuseIf(const DecoderInputGuard& guard, const std::string& refusal) {
  if (!refusal.empty()) guard.refuse(refusal);
}

// Only the first caps structure is read; null or empty caps leave the previous state standing.
void judgeCaps(DecoderInputGuard& guard, GstCaps* caps) {
  const GstStructure* s = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  if (!s) return;
  GuardedCodec codec = GuardedCodec::None;
  if (gst_structure_has_name(s, "video/x-h264")) {
    codec = GuardedCodec::H264;
    const char* format = gst_structure_get_string(s, "stream-format");
    // Anything but "byte-stream", a missing format included, counts as length-prefixed. The 4
    // stands unless codec_data of at least 6 bytes gives another: a fifth byte of 0xfd gives (0xfd
    // & 3) + 1 = 2.
    int lengthSize = format && std::strcmp(format, "byte-stream") == 0 ? 0 : 4;
    const GValue* value = gst_structure_get_value(s, "codec_data");
    GstBuffer* configuration = value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : nullptr;
    GstMapInfo map;
    if (lengthSize > 0 && configuration && gst_buffer_map(configuration, &map, GST_MAP_READ)) {
      const std::string refusal = judgeH264Configuration({map.data, map.size}, lengthSize);
      gst_buffer_unmap(configuration, &map);
      refuseIf(guard, refusal);
    }
    // Stored before the codec, so that a thread which reads H264 from these caps also finds their
    // length size.
    guard.h264LengthSize = lengthSize;
  } else if (gst_structure_has_name(s, "video/x-vp8")) {
    codec = GuardedCodec::Vp8;
  } else if (gst_structure_has_name(s, "video/x-vp9")) {
    codec = GuardedCodec::Vp9;
  }
  // Caps of another type reset this to None, and their buffers then pass unjudged.
  guard.codec = codec;
  int width = 0, height = 0;
  // Checked whatever the codec, but only when both fields are there: 4096 x 4096 passes, 4097 x
  // 4096 is refused.
  if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height)) {
    refuseIf(guard, frameSizeRefusal({width, height}));
  }
}

void judgeBuffer(const DecoderInputGuard& guard, GstBuffer* buffer) {
  const GuardedCodec codec = guard.codec;
  if (codec == GuardedCodec::None) return;
  GstMapInfo map;
  // A buffer that cannot be mapped cannot be judged, so it is refused rather than let through.
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    guard.refuse("a video frame cannot be read");
    return;
  }
  const std::span<const std::uint8_t> data(map.data, map.size);
  std::string refusal;
  switch (codec) {
    case GuardedCodec::H264: refusal = judgeH264Units(data, guard.h264LengthSize); break;
    case GuardedCodec::Vp8: refusal = judgeVp8Frame(data); break;
    case GuardedCodec::Vp9: refusal = judgeVp9Frames(data); break;
    case GuardedCodec::None: break;
  }
  gst_buffer_unmap(buffer, &map);
  refuseIf(guard, refusal);
}

GstPadProbeReturn guardDecoderInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& guard = *static_cast<DecoderInputGuard*>(data);
  const auto type = GST_PAD_PROBE_INFO_TYPE(info);
  if (type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      judgeCaps(guard, caps);
    }
  } else if (type & GST_PAD_PROBE_TYPE_BUFFER) {
    judgeBuffer(guard, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    // A list arrives as one probe call, so its buffers are judged one by one here.
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) judgeBuffer(guard, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// Parsers that read the frame size from their stream (the H.264 sequence parameters, the VP9 frame
// header) but pass on the container's instead whenever its caps carry one.
bool readsSizeFromStream(const char* factory) {
  return factory && (std::strcmp(factory, "h264parse") == 0 || std::strcmp(factory, "vp9parse") == 0);
}

GstPadProbeReturn dropContainerFrameSize(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (!caps) return GST_PAD_PROBE_OK;
  // The event's caps are borrowed and may be shared, so the fields are removed from a copy.
  GstCaps* stream = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(stream); ++i) {
    gst_structure_remove_fields(gst_caps_get_structure(stream, i), "width", "height", nullptr);
  }
  GstEvent* replacement = gst_event_new_caps(stream);
  gst_caps_unref(stream);
  gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
  // The probe owns the event it was handed: replacing it means releasing the old one and leaving
  // the new one in its place.
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

bool isVideoDecoder(GstElementFactory* factory) {
  // Matches class strings such as "Codec/Decoder/Video"; an audio decoder's lacks "Video", a
  // parser's lacks "Decoder".
  const char* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass && std::strstr(klass, "Decoder") && std::strstr(klass, "Video");
}

}  // namespace

void guardVideoElement(GstElement* element, Refusal refuse) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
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
          &guardDecoderInput, new DecoderInputGuard{refuse},
          +[](gpointer guard) { delete static_cast<DecoderInputGuard*>(guard); });
      gst_object_unref(sink);
    }
  }
}

}  // namespace brimvale::mediadecoder
