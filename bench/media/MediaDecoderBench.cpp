// A 1280 x 720 H.264 + AAC clip of 10 s served from a loopback host, played four ways in one run:
//   decoder:    the app's MediaPlayer (the clip fetched into a memory file, decoded in the
//               sandboxed decoder process, its frames and sound played by the app's pipeline),
//               taken up by the decoder started ahead (a game that has shown a clip before);
//   unfiltered: the same with the decoder's system-call filter off, to show what the filter costs;
//   first:      the same with no decoder started ahead (the game's first clip): a fresh start;
//   in-process: what it replaced, a plain playbin of the same URL with an appsink for the frames
//               and the same audio sink, decoding in this process.
// For each: the time from the source being set to ready to play (what "canplaythrough" follows),
// and the CPU time (this process and its living descendants, user + system) of playing the clip to its end.
// Each decoder's CPU is counted once, in the run that uses it: a spare's start is counted in the
// run it serves, and the spare started for the next clip is not. The spare's own start (wall time
// and CPU) is printed apart. Runs alternate; medians are printed with the ratios (goal: at most 1.3x
// in-process for the decoder with its spare ready).
//   [BRIMVALE_BENCH_WITHOUT_NAMESPACES=1] xvfb-run -a -s "-screen 0 1280x800x24" build/bench/media/bench_media_decoder [RUNS]
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "avfoundation/MediaPlayer.h"
#include "dispatch/Dispatch.h"
#include "mediadecoder/DecoderProcess.h"
#include "mediadecoder/DecoderSandbox.h"
#include "support/LoopbackHttpServer.h"

namespace {

using namespace brimvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This process's own CPU time. Its decoders' is read from /proc while they live
// (descendantsCpuSeconds): a decoder is reaped on a thread of the app's some time after its run,
// and one without a sandbox process above it is this process's own child, whose time
// RUSAGE_CHILDREN would then count again in whichever run it was reaped.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string makeClip() {
  const auto file = std::filesystem::temp_directory_path() / "bench-media-1280x720.mp4";
  GError* error = nullptr;
  const std::string description =
      "videotestsrc num-buffers=300 pattern=ball ! video/x-raw,width=1280,height=720,framerate=30/1 ! "
      "x264enc speed-preset=veryfast bitrate=2000 ! mux. audiotestsrc num-buffers=470 ! audioconvert ! avenc_aac ! mux. "
      "mp4mux name=mux faststart=true ! filesink location=" +
      file.string();
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    std::fprintf(stderr, "the clip cannot be made: %s\n", error ? error->message : "?");
    std::exit(1);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
    std::fprintf(stderr, "the clip cannot be made\n");
    std::exit(1);
  }
  gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The CPU time so far of this process's living descendants (the decoder under its sandbox), but
// for the tree under `excluded` (the spare started for the next clip): a decoder killed with its
// sandbox is never waited for, so its time would not reach RUSAGE_CHILDREN. With `root`, only the
// tree under it.
double descendantsCpuSeconds(int excluded = 0, int root = 0) {
  std::map<int, int> parents;
  std::map<int, double> cpu;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (field.size() < 13) continue;
    const int pid = std::atoi(name.c_str());
    parents[pid] = std::atoi(field[1].c_str());
    cpu[pid] = (std::atof(field[11].c_str()) + std::atof(field[12].c_str())) / double(sysconf(_SC_CLK_TCK));
  }
  const int top = root ? root : getpid();
  double total = root ? cpu[root] : 0;
  for (const auto& [pid, seconds] : cpu) {
    for (int up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (pid == excluded || up == excluded) break;
      if (up == top) {
        total += seconds;
        break;
      }
    }
  }
  return total;
}

struct Figures {
  double readySeconds = 0;
  double cpuSeconds = 0;
};

struct EndWatch : avfoundation::MediaPlayerObserver {
  bool ended = false;
  void playerItemDidPlayToEnd() override { ended = true; }
};

// A clip holds its decoder only while it plays on screen: the layer goes in a shown window, as an
// ad's view is.
GtkWidget* shownContainer() {
  static GtkWidget* fixed = [] {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    return box;
  }();
  return fixed;
}

// How a decoder run starts: with a spare ready under the filter or without it, or with none.
enum class Way { Spare,
                 Unfiltered,
                 First };

Figures throughDecoder(const std::string& url, Way way) {
  mediadecoder::testing::useSystemCallFilter(way != Way::Unfiltered);
  mediadecoder::testing::useVideoSpares(way != Way::First);
  // A spare made for the other filter ends here, before the run's count begins.
  if (way != Way::First && !mediadecoder::testing::readyVideoSpare(30s)) {
    std::fprintf(stderr, "no spare decoder got ready\n");
    std::exit(1);
  }
  Figures figures;
  const double cpu = cpuSeconds();
  {
    EndWatch watch;
    const auto start = Clock::now();
    auto player = avfoundation::MediaPlayer::make(url);
    player->addObserver(&watch);
    auto layer = player->makePlayerLayer();
    gtk_fixed_put(GTK_FIXED(shownContainer()), layer->widget(), 0, 0);
    gtk_widget_show(layer->widget());
    if (!dispatch::runMainUntil([&] { return player->status() != avfoundation::PlayerStatus::Unknown; }, 60s) ||
        player->status() != avfoundation::PlayerStatus::ReadyToPlay) {
      std::fprintf(stderr, "the decoder's player did not get ready\n");
      std::exit(1);
    }
    figures.readySeconds = std::chrono::duration<double>(Clock::now() - start).count();
    player->play();
    if (!dispatch::runMainUntil([&] { return watch.ended; }, 60s)) {
      std::fprintf(stderr, "the decoder's player did not end (status %d, at %.2f s, rate %.0f)\n", int(player->status()),
                   player->currentTime(), player->rate());
    }
    // The spare started for the next clip (once this one was ready) is the next run's.
    const int next = way == Way::First ? 0 : mediadecoder::testing::readyVideoSpare(30s);
    figures.cpuSeconds = descendantsCpuSeconds(next);
    player->removeObserver(&watch);
  }
  figures.cpuSeconds += cpuSeconds() - cpu;
  mediadecoder::testing::useVideoSpares(true);
  return figures;
}

// A spare's start alone: from none to one ready (sandbox, GStreamer and its plugins), and its CPU.
Figures spareStart() {
  mediadecoder::testing::useSystemCallFilter(true);
  mediadecoder::testing::useVideoSpares(false);
  mediadecoder::testing::useVideoSpares(true);
  const auto start = Clock::now();
  const int pid = mediadecoder::testing::readyVideoSpare(30s);
  Figures figures;
  figures.readySeconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!pid) {
    std::fprintf(stderr, "no spare decoder got ready\n");
    std::exit(1);
  }
  figures.cpuSeconds = descendantsCpuSeconds(0, pid);
  return figures;
}

Figures inProcess(const std::string& url) {
  Figures figures;
  const double cpu = cpuSeconds();
  const auto start = Clock::now();
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRx");
  g_object_set(sink, "caps", caps, "sync", TRUE, "max-buffers", 2u, "drop", TRUE, nullptr);
  gst_caps_unref(caps);
  g_object_set(playbin, "uri", url.c_str(), "video-sink", sink, "audio-sink", gst_element_factory_make("autoaudiosink", nullptr),
               nullptr);
  gst_element_set_state(playbin, GST_STATE_PAUSED);
  GstBus* bus = gst_element_get_bus(playbin);
  for (bool ready = false; !ready;) {
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
    if (!message || GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      std::fprintf(stderr, "playbin did not get ready\n");
      std::exit(1);
    }
    ready = GST_MESSAGE_SRC(message) == GST_OBJECT(playbin);
    gst_message_unref(message);
  }
  figures.readySeconds = std::chrono::duration<double>(Clock::now() - start).count();
  gst_element_set_state(playbin, GST_STATE_PLAYING);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (end) gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
  figures.cpuSeconds = cpuSeconds() - cpu;
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "needs a display (xvfb-run)\n");
    return 1;
  }
  gst_init(nullptr, nullptr);
  // BRIMVALE_BENCH_WITHOUT_NAMESPACES=1: the decoders in the sandbox that needs no namespace.
  if (const char* without = std::getenv("BRIMVALE_BENCH_WITHOUT_NAMESPACES"); without && std::string(without) == "1") {
    mediadecoder::testing::useSandboxWay(mediadecoder::SandboxWay::Landlock);
    std::printf("decoders without namespaces of their own (Landlock)\n");
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  testing::LoopbackHttpServer server;
  server.on("/clip.mp4", {200, "video/mp4", makeClip(), 0ms, {}, /*byteRanges=*/true});
  const std::string url = server.baseURL() + "/clip.mp4";
  std::vector<double> readyDecoder, readyUnfiltered, readyFirst, readyInProcess, cpuDecoder, cpuUnfiltered, cpuFirst,
      cpuInProcess, spareWall, spareCpu;
  for (int run = 0; run < runs; ++run) {
    const Figures spare = spareStart();
    // The decoder that follows the in-process playbin is the slower to get ready (by a growing
    // amount): the ways take turns at going first.
    const bool filteredFirst = run % 2 == 0;
    const Figures first = throughDecoder(url, filteredFirst ? Way::Spare : Way::Unfiltered);
    const Figures second = throughDecoder(url, filteredFirst ? Way::Unfiltered : Way::Spare);
    const Figures& decoder = filteredFirst ? first : second;
    const Figures& unfiltered = filteredFirst ? second : first;
    const Figures fresh = throughDecoder(url, Way::First);
    const Figures local = inProcess(url);
    std::printf(
        "run %d: ready %.3f s (%.3f s unfiltered, %.3f s with no spare) vs %.3f s in-process; CPU %.2f s (%.2f s "
        "unfiltered, %.2f s with no spare) vs %.2f s in-process; a spare's start %.3f s, %.2f s CPU\n",
        run + 1, decoder.readySeconds, unfiltered.readySeconds, fresh.readySeconds, local.readySeconds, decoder.cpuSeconds,
        unfiltered.cpuSeconds, fresh.cpuSeconds, local.cpuSeconds, spare.readySeconds, spare.cpuSeconds);
    readyDecoder.push_back(decoder.readySeconds);
    readyUnfiltered.push_back(unfiltered.readySeconds);
    readyFirst.push_back(fresh.readySeconds);
    readyInProcess.push_back(local.readySeconds);
    cpuDecoder.push_back(decoder.cpuSeconds);
    cpuUnfiltered.push_back(unfiltered.cpuSeconds);
    cpuFirst.push_back(fresh.cpuSeconds);
    cpuInProcess.push_back(local.cpuSeconds);
    spareWall.push_back(spare.readySeconds);
    spareCpu.push_back(spare.cpuSeconds);
  }
  std::printf(
      "median source to ready: %.3f s through the decoder with its spare ready, %.3f s without its filter (%.2fx), "
      "%.3f s in-process (%.2fx); a first clip with no spare %.3f s (%.2fx)\n",
      median(readyDecoder), median(readyUnfiltered), median(readyDecoder) / median(readyUnfiltered),
      median(readyInProcess), median(readyDecoder) / median(readyInProcess), median(readyFirst),
      median(readyFirst) / median(readyInProcess));
  std::printf(
      "median CPU of playing 1280x720 for 10 s: %.2f s through the decoder (its spare's start included), %.2f s "
      "without its filter (%.2fx), %.2f s in-process (%.2fx); a first clip with no spare %.2f s (%.2fx)\n",
      median(cpuDecoder), median(cpuUnfiltered), median(cpuDecoder) / median(cpuUnfiltered), median(cpuInProcess),
      median(cpuDecoder) / median(cpuInProcess), median(cpuFirst), median(cpuFirst) / median(cpuInProcess));
  std::printf("median spare start (sandbox, GStreamer and its plugins): %.3f s, %.2f s CPU\n", median(spareWall),
              median(spareCpu));
  return 0;
}
