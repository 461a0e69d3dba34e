#include "support/media/TestClip.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace brimvale::testing {

std::string makeTestClip(const std::filesystem::path& file, int frames) {
  return makeClip(file, "videotestsrc num-buffers=" + std::to_string(frames) +
                            " ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 ! webmmux");
}

std::string makeClip(const std::filesystem::path& file, const std::string& elements) {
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
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* done =
      gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool made = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
  if (done) gst_message_unref(done);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!made) {
    ADD_FAILURE() << "the clip was not made";
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace brimvale::testing
