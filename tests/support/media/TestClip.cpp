/*
 * Makes media files and encoded frames for tests by running GStreamer pipelines written as text.
 * makeClip and pipelineBuffers both go through runToEnd, the first ending the pipeline in a file
 * it reads back, the second in an appsink that collects each buffer. The helpers that alter a
 * stream split it into frames with pipelineBuffers, edit or join them, and feed them to makeClip
 * with new, even timestamps. A failure is added to the running test without ending it and the
 * result is empty, which callers have to check.
 */
#include "support/media/TestClip.h"

#include <gio/gio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>

namespace brimvale::testing {
namespace {

// Runs `description` to its end, each appsrc named in `buffers` fed those and then its end;
// `prepare` sees the pipeline before it starts. False (with a test failure added) when it did not
// end well.
bool runToEnd(const std::string& description, const std::vector<ClipBuffer>& buffers,
              const std::function<void(GstElement*)>& prepare) {
  if (!gst_init_check(nullptr, nullptr, nullptr)) {
    ADD_FAILURE() << "GStreamer cannot start";
    return false;
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    ADD_FAILURE() << "the clip's pipeline: " << error->message;
    g_error_free(error);
    // gst_parse_launch can report an error and still hand back a partly built pipeline, which is
    // the caller's to release.
    if (pipeline) gst_object_unref(pipeline);
    return false;
  }
  std::set<std::string> sources;
  // The buffers are queued while the pipeline is still stopped. appsrc does not block by default,
  // so a whole clip can wait in it until the state changes below.
  for (const auto& b : buffers) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), b.source.c_str());
    if (!source) {
      ADD_FAILURE() << "the clip's pipeline has no " << b.source;
      // The run goes on after this failure. The name stays out of sources, so the loop below never
      // looks up an element that is not there.
      continue;
    }
    GstBuffer* buffer = gst_buffer_new_memdup(b.bytes.data(), b.bytes.size());
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(b.time.count());
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(b.duration.count());
    GstFlowReturn flow = GST_FLOW_OK;
    // Unlike gst_app_src_push_buffer, the push-buffer signal takes no ownership, so our reference
    // is released right after it.
    g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
    gst_object_unref(source);
    sources.insert(b.source);
  }
  // Each source gets its end once, after its last buffer. Without it the muxer would wait for more
  // input until the time limit.
  for (const auto& name : sources) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source, "end-of-stream", &flow);
    gst_object_unref(source);
  }
  // Handlers have to be connected before the pipeline plays, or the first samples could pass
  // unseen.
  prepare(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Encoders are slow on a busy machine (a VP9 clip took over 20 s beside a parallel test run).
  GstMessage* done =
      gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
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
  // Going to NULL stops the streaming threads and closes the output file, so afterwards the caller
  // can read the file and its sample handler no longer runs. An element must also be in this state
  // before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!made) ADD_FAILURE() << "the clip was not made: " << why;
  return made;
}

std::string bufferBytes(GstBuffer* buffer) {
  std::string bytes(gst_buffer_get_size(buffer), '\0');
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

std::string makeTestClip(const std::filesystem::path& file, int frames) {
  return makeClip(file, "videotestsrc num-buffers=" + std::to_string(frames) +
                            " ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 ! webmmux");
}

// The file is read only after runToEnd has closed it, since a muxer may go back and rewrite its
// headers at the end. The quotes keep a path with spaces in a single value.
std::string makeClip(const std::filesystem::path& file, const std::string& elements, const std::vector<ClipBuffer>& buffers) {
  if (!runToEnd(elements + " ! filesink location=\"" + file.string() + "\"", buffers, [](GstElement*) {})) return {};
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> pipelineBuffers(const std::string& elements, const std::vector<ClipBuffer>& buffers) {
  struct Collected {
    std::mutex mutex;
    std::vector<std::string> buffers;
  } collected;
  // sync=false hands samples over as fast as they come instead of at their timestamps, and
  // emit-signals has to be on because appsink sends no new-sample signal otherwise.
  bool ran = runToEnd(elements + " ! appsink name=collected sync=false emit-signals=true", buffers, [&](GstElement* pipeline) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "collected");
    // The handler runs on a streaming thread, hence the mutex. As a plain function pointer it can
    // capture nothing and gets collected through its data pointer; collected outlives the
    // pipeline, which runToEnd stops before it returns.
    g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement* sink, gpointer data) {
                       GstSample* sample = nullptr;
                       g_signal_emit_by_name(sink, "pull-sample", &sample);
                       if (!sample) return GST_FLOW_ERROR;
                       auto* into = static_cast<Collected*>(data);
                       std::lock_guard lock(into->mutex);
                       into->buffers.push_back(bufferBytes(gst_sample_get_buffer(sample)));
                       gst_sample_unref(sample);
                       return GST_FLOW_OK;
                     }),
                     &collected);
    gst_object_unref(sink);
  });
  if (!ran) return {};
  std::lock_guard lock(collected.mutex);
  return collected.buffers;
}

std::string gunzipFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string packed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  GConverter* inflate = G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  // The stream reads packed in place (no free function is given), so packed has to outlive it.
  GInputStream* raw = g_memory_input_stream_new_from_data(packed.data(), static_cast<gssize>(packed.size()), nullptr);
  GInputStream* stream = g_converter_input_stream_new(raw, inflate);
  std::string out;
  char piece[64 * 1024];
  gssize n = 0;
  while ((n = g_input_stream_read(stream, piece, sizeof piece, nullptr, nullptr)) > 0) out.append(piece, std::size_t(n));
  g_object_unref(stream);
  g_object_unref(raw);
  g_object_unref(inflate);
  // A damaged archive ends in n below zero; a file that could not be opened gives no output. An
  // archive of nothing therefore counts as unreadable too.
  if (n < 0 || out.empty()) {
    ADD_FAILURE() << "cannot read " << file;
    return {};
  }
  return out;
}

std::string remuxClaimingSize(const std::filesystem::path& file, const std::string& clip, bool webm, int width,
                              int height) {
  // The muxers write the size of their input's caps: the sample entry's width and height, the
  // track's PixelWidth and PixelHeight.
  const std::string size = ",width=" + std::to_string(width) + ",height=" + std::to_string(height);
  // capssetter merges these fields into the caps and leaves the frames and the other fields, such
  // as the codec data, as they are.
  const std::string pipeline =
      webm ? "appsrc name=clip caps=video/webm ! matroskademux ! capssetter caps=video/x-vp9" + size + " ! webmmux"
           : "appsrc name=clip caps=video/quicktime ! qtdemux ! capssetter caps=video/x-h264" + size +
                 " ! mux.video_0 mp4mux name=mux faststart=true";
  return makeClip(file, pipeline, {{"clip", clip}});
}

std::string h264ClipGrowingMidway(const std::filesystem::path& file, const std::string& larger) {
  // Access units with their parameter sets in-band ("avc3"), so that the new ones stay where the
  // stream has them; the muxer takes them as they are, under caps that never change.
  const std::string units = "h264parse config-interval=-1 ! video/x-h264,stream-format=avc3,alignment=au";
  // config-interval=-1 puts the parameter sets before every key frame, and bframes=0 keeps
  // decoding order equal to display order, which suits runToEnd giving each buffer one time for
  // both.
  auto frames = pipelineBuffers(
      "videotestsrc num-buffers=3 pattern=black ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 ! "
      "x264enc speed-preset=ultrafast bframes=0 ! " +
      units);
  const auto more = pipelineBuffers("appsrc name=clip caps=video/quicktime ! qtdemux ! " + units, {{"clip", larger}});
  if (frames.size() != 3 || more.empty()) {
    ADD_FAILURE() << "the streams were not made: " << frames.size() << " and " << more.size() << " access units";
    return {};
  }
  // The sample entry's configuration holds the first frames' parameter sets.
  std::string sps, pps;
  // In avc3 form each unit follows its length in four bytes, highest first: 00 00 00 19 means 25
  // bytes, so the next length is 29 bytes on. The casts to std::uint8_t keep a byte of 0x80 or
  // more from becoming negative.
  for (std::size_t at = 0; at + 4 < frames[0].size();) {
    const std::size_t length = std::size_t(std::uint8_t(frames[0][at])) << 24 | std::size_t(std::uint8_t(frames[0][at + 1])) << 16 |
                               std::size_t(std::uint8_t(frames[0][at + 2])) << 8 | std::uint8_t(frames[0][at + 3]);
    const std::string nal = frames[0].substr(at + 4, length);
    // The low five bits of the first byte are the unit's type: 0x67 gives 7, a sequence parameter
    // set, and 0x68 gives 8, a picture parameter set.
    if (!nal.empty() && (nal[0] & 0x1f) == 7) sps = nal;
    if (!nal.empty() && (nal[0] & 0x1f) == 8) pps = nal;
    at += 4 + length;
  }
  if (sps.size() < 4 || pps.empty()) {
    ADD_FAILURE() << "the first frame has no parameter sets";
    return {};
  }
  auto sized = [](const std::string& nal) { return std::string{char(nal.size() >> 8), char(nal.size() & 0xff)} + nal; };
  // The MP4 decoder configuration: version 1, three bytes copied from the sequence set (profile,
  // compatibility, level), four-byte unit lengths, then one sequence and one picture set. This is
  // why sps needs four bytes above.
  const std::string configuration = std::string{1, sps[1], sps[2], sps[3], '\xff', '\xe1'} + sized(sps) + '\1' + sized(pps);
  std::string hex;
  for (unsigned char c : configuration) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  frames.insert(frames.end(), more.begin(), more.end());
  std::vector<ClipBuffer> buffers;
  using namespace std::chrono_literals;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    buffers.push_back({"h264", frames[i], static_cast<long long>(i) * 33333us, 33333us});
  }
  return makeClip(file,
                  "appsrc name=h264 format=time caps=video/x-h264,stream-format=avc3,alignment=au,width=640,height=360,"
                  "framerate=30/1,codec_data=(buffer)" +
                      hex + " ! mux.video_0 mp4mux name=mux faststart=true",
                  buffers);
}

std::filesystem::path committedManyReferenceClip() {
  // Made with `videotestsrc num-buffers=20 pattern=black ! video/x-raw,width=4096,height=2160,
  // framerate=30/1 ! videoconvert ! video/x-raw,format=Y444_10LE ! x264enc speed-preset=ultrafast
  // ref=16 bframes=16 b-adapt=false key-int-max=60 ! video/x-h264,profile=high-4:4:4 ! mp4mux`.
  return std::filesystem::path(BRIMVALE_SOURCE_DIR) / "tests/platform/avfoundation/clips/many-references-444-10bit-4096x2160.mp4.gz";
}

std::string vp9ClipRenderingAt(const std::filesystem::path& file, const std::string& clip, int width, int height) {
  const auto frames = pipelineBuffers("appsrc name=clip caps=video/webm ! matroskademux", {{"clip", clip}});
  if (frames.empty()) return {};
  std::vector<ClipBuffer> buffers;
  using namespace std::chrono_literals;
  for (const auto& frame : frames) {
    // One element per bit, the highest bit of each byte first, so that fields crossing byte
    // borders can be read and inserted simply.
    std::vector<int> bits;
    for (unsigned char c : frame) {
      for (int k = 7; k >= 0; --k) bits.push_back((c >> k) & 1);
    }
    std::size_t at = 0;
    auto read = [&](int count) {
      unsigned value = 0;
      for (int i = 0; i < count && at < bits.size(); ++i) value = value << 1 | unsigned(bits[at++]);
      return value;
    };
    // The uncompressed header of a key frame (profiles 0 to 3) up to its render size flag.
    read(2);
    const unsigned profile = read(1) | read(1) << 1;
    if (profile == 3) read(1);
    // Both bits are zero only for a newly coded key frame; the first one set would mean that a
    // stored frame is shown again.
    const bool keyFrame = read(1) == 0 && read(1) == 0;
    std::string patched = frame;
    // A last byte from 0xc0 to 0xdf marks a superframe, whose index lists the sizes of its frames.
    // Growing a frame would make that index wrong, so such a buffer is passed on unchanged.
    if (keyFrame && (std::uint8_t(frame.back()) & 0xe0) != 0xc0) {
      read(2);   // shown, error resilient
      read(24);  // sync code
      if (profile >= 2) read(1);
      // Value 7 is RGB, which has no range bit or subsampling. Other colour spaces have the range
      // bit, and profiles 1 and 3 add two subsampling bits and a reserved one.
      if (read(3) != 7) {
        read(1);
        if (profile == 1 || profile == 3) read(3);
      } else if (profile == 1 || profile == 3) {
        read(1);
      }
      read(32);  // the coded size
      if (bits.at(at) == 0) {
        // The header grows by exactly four bytes, so what follows it stays byte-aligned.
        bits[at] = 1;
        std::vector<int> render;
        // Sizes are stored less one, in 16 bits each: a width of 1920 goes in as 1919, or 0x077f.
        for (unsigned value : {unsigned(width - 1), unsigned(height - 1)}) {
          for (int k = 15; k >= 0; --k) render.push_back((value >> k) & 1);
        }
        bits.insert(bits.begin() + std::ptrdiff_t(at + 1), render.begin(), render.end());
        patched.assign(bits.size() / 8, '\0');
        // Packs the bits again, highest first: bit 10 goes to byte 1, shifted left by 5.
        for (std::size_t i = 0; i < bits.size(); ++i) patched[i / 8] = char(patched[i / 8] | bits[i] << (7 - i % 8));
      }
    }
    buffers.push_back({"vp9", patched, static_cast<long long>(buffers.size()) * 33333us, 33333us});
  }
  return makeClip(file,
                  "appsrc name=vp9 format=time caps=video/x-vp9,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                      ",framerate=30/1 ! webmmux",
                  buffers);
}

std::string h264ClipWithSequence(const std::filesystem::path& file, const std::string& sps) {
  auto units = pipelineBuffers(
      "videotestsrc num-buffers=15 pattern=black ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 ! "
      "x264enc speed-preset=ultrafast bframes=0 ! h264parse config-interval=-1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au");
  if (units.empty()) return {};
  std::vector<ClipBuffer> buffers;
  using namespace std::chrono_literals;
  const std::string startCode("\0\0\0\1", 4);
  for (auto& unit : units) {
    // Each unit after a start code, its sequence parameter set replaced.
    std::string rebuilt;
    std::size_t at = unit.find(std::string("\0\0\1", 3));
    while (at != std::string::npos) {
      const std::size_t begin = at + 3;
      std::size_t next = unit.find(std::string("\0\0\1", 3), begin);
      std::size_t end = next == std::string::npos ? unit.size() : next;
      // A zero in front of the three-byte match belongs to a four-byte start code. In 00 00 00 01
      // 67 aa 00 00 00 01 68 the first unit begins at 4, the next match is at 7, and stepping back
      // to 6 leaves 67 aa.
      if (next != std::string::npos && end > begin && unit[end - 1] == '\0') --end;
      const std::string nal = unit.substr(begin, end - begin);
      rebuilt += startCode + (!nal.empty() && (nal[0] & 0x1f) == 7 ? sps : nal);
      at = next;
    }
    buffers.push_back({"h264", rebuilt, static_cast<long long>(buffers.size()) * 33333us, 33333us});
  }
  // The caps give no size, so h264parse takes it from the replaced set and the muxer writes that
  // one.
  return makeClip(file,
                  "appsrc name=h264 format=time caps=video/x-h264,stream-format=byte-stream,alignment=au,framerate=30/1 ! "
                  "h264parse ! mp4mux faststart=true",
                  buffers);
}

std::filesystem::path committedClip(bool webm) {
  // Made with `videotestsrc num-buffers=3 pattern=black ! video/x-raw,width=8192,height=8192,
  // framerate=30/1 !` then `x264enc speed-preset=ultrafast ! mp4mux faststart=true`, or
  // `vp9enc deadline=1 cpu-used=8 lag-in-frames=0 ! webmmux`: minutes and gigabytes each.
  return std::filesystem::path(BRIMVALE_SOURCE_DIR) / "tests/platform/avfoundation/clips" /
         (webm ? "black-8192x8192.webm.gz" : "black-8192x8192.mp4.gz");
}

}  // namespace brimvale::testing
