#include "support/media/TestClip.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace brimvale::testing {

std::string makeTestClip(const std::filesystem::path& file, int frames) {
  return makeClip(file, "videotestsrc num-buffers=" + std::to_string(frames) +
                            " ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 ! webmmux");
}

std::string makeClip(const std::filesystem::path& file, const std::string& elements, const std::vector<ClipBuffer>& buffers) {
  if (!gst_init_check(nullptr, nullptr, nullptr)) {
    ADD_FAILURE() << "GStreamer cannot start";
    return {};
  }
  std::string description = elements + " ! filesink location=\"" + file.string() + "\"";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    ADD_FAILURE() << "the clip's pipeline: " << error->message;
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return {};
  }
  std::set<std::string> sources;
  for (const auto& b : buffers) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), b.source.c_str());
    if (!source) {
      ADD_FAILURE() << "the clip's pipeline has no " << b.source;
      continue;
    }
    GstBuffer* buffer = gst_buffer_new_memdup(b.bytes.data(), b.bytes.size());
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(b.time.count());
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(b.duration.count());
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
    gst_object_unref(source);
    sources.insert(b.source);
  }
  for (const auto& name : sources) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source, "end-of-stream", &flow);
    gst_object_unref(source);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* done =
      gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool made = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
  std::string why = done ? "" : "it took too long";
  if (done && !made) {
    GError* failure = nullptr;
    gst_message_parse_error(done, &failure, nullptr);
    why = failure ? failure->message : "";
    if (failure) g_error_free(failure);
  }
  if (done) gst_message_unref(done);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!made) {
    ADD_FAILURE() << "the clip was not made: " << why;
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace brimvale::testing
