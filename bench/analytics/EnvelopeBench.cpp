// Builds one envelope (encode the log, deflate it, fill and encode the envelope, write its file)
// from 1,000 and from 10,000 recorded events, and compresses the same encoded log with zlib
// alone in the same run. Prints the cost per event, the ratio envelope / zlib alone, and how the
// cost grows from 1,000 to 10,000 events (about 10x expected; the program fails above 13x).
// Files go to a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "analytics/envelope/BKANDeflated.h"
#include "analytics/envelope/BeaconEnvelope.h"
#include "analytics/envelope/BeaconUtility.h"
#include "analytics/model/BKTModel.h"
#include "analytics/model/BKTSerialization.h"
#include "foundation/UserDefaults.h"
#include "support/Environment.h"

namespace {

using namespace brimvale::analytics;
namespace fs = std::filesystem;

// Every value follows from the index, so two runs encode the same log. For i = 40 the event is
// "level_40" at 1700000005480 with stage "stage-5" and score 240 (1240 % 1000). Names repeat after
// 50 events and stages after 7, so the text has repetition for zlib to find at both sizes.
std::shared_ptr<BKTUsageLogEntry> logWith(int events) {
  auto e = std::make_shared<BKTUsageLogEntry>();
  e->setClient_stats(std::make_shared<BKTClientStats>());
  auto app = std::make_shared<BKTAppInfo>();
  app->setKey("5b1e04c97a3d62f8e0a4b7c1");
  app->setSdk_type(1);
  app->setSdk_version("2.1.0.0");
  app->setChannel("App Store");
  e->setApp_info(app);
  e->setDevice_info(std::make_shared<BKTDeviceInfo>());
  e->setMisc_info(std::make_shared<BKTMiscInfo>());
  auto msg = std::make_shared<BKTInstantMsg>();
  msg->setId("0123456789ABCDEF0123456789ABCDEF");
  msg->setEvents(makeList<BKTEvent>());
  for (int i = 0; i < events; ++i) {
    auto event = std::make_shared<BKTEvent>();
    event->setName("level_" + std::to_string(i % 50));
    event->setTs(1700000000000 + i * 137);
    event->setAcc(1);
    event->setProperties(makeMap<BKTPropertyValue>());
    auto text = std::make_shared<BKTPropertyValue>();
    text->setString_value("stage-" + std::to_string(i % 7));
    (*event->properties())["stage"] = text;
    auto score = std::make_shared<BKTPropertyValue>();
    score->setLong_value(i * 31 % 1000);
    (*event->properties())["score"] = score;
    msg->events()->push_back(event);
  }
  e->setInstant_msgs(makeList<BKTInstantMsg>(msg));
  return e;
}

// Supplies the envelope's content when the envelope asks for it. Serializing and deflating happen
// in here and not in logWith, so they fall within the timed part of BM_Envelope.
struct Source : BeaconEntitySource {
  std::shared_ptr<BKTUsageLogEntry> log;
  BeaconEnvelope* envelope = nullptr;
  std::optional<Bytes> entityData() override {
    const std::string encoded = serialize(*log);
    // The length is that of the encoded log before it is deflated, so it has to be taken here,
    // while the uncompressed text is at hand.
    envelope->setLength(static_cast<std::uint32_t>(encoded.size()));
    return BKANDeflated::deflatedData(encoded);
  }
};

// Set by main before the benchmarks run: they are registered as plain functions that receive only
// their State, so the folder reaches them this way.
fs::path gHome;

// The log is built once, outside the loop; an iteration pays for encoding, compressing and writing
// it, not for making the events.
void BM_Envelope(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  // One defaults file for each size, so what the run of 1,000 events stores is not there for the
  // run of 10,000.
  brimvale::foundation::UserDefaults defaults(gHome / ("bench-" + std::to_string(events) + ".plist"));
  Source source;
  source.log = logWith(events);
  BeaconEnvelope envelope(defaults, source, "5b1e04c97a3d62f8e0a4b7c1", "VENDOR", "shared");
  // The envelope is constructed with the source and the source needs the envelope, so this half of
  // the link can only be set afterwards. It must come before the first makeEnvelopeData, as
  // entityData uses the pointer unchecked.
  source.envelope = &envelope;
  for (auto _ : state) {
    auto made = envelope.makeEnvelopeData();
    if (!made.file) state.SkipWithError("envelope not written");
    // Each file is deleted with the clock stopped: the folder does not fill up over the
    // iterations, and the deletion is not charged to the envelope.
    state.PauseTiming();
    BeaconUtility::removeFile(*made.file);
    state.ResumeTiming();
  }
  state.counters["events"] = events;
}

// The baseline: serializing is done before the loop, so only the compression is timed, on the text
// that logWith gives for the same number of events.
void BM_ZlibAlone(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const std::string encoded = serialize(*logWith(events));
  // compressBound gives the largest size the output can have, so compress2 can't run out of room.
  std::vector<Bytef> out(compressBound(encoded.size()));
  for (auto _ : state) {
    // compress2 reads the room available from this variable and then overwrites it with the
    // compressed length, so it must be set again for each pass.
    uLongf size = out.size();
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(encoded.data()), encoded.size(), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(size);
  }
  state.counters["events"] = events;
}

BENCHMARK(BM_Envelope)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZlibAlone)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Prints the usual console table and also keeps the times, so that main can compare the benchmarks
// with each other after they have run.
class Collect : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> seconds, cpu;  // per iteration, by run name
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        // The accumulated time covers all iterations and is in seconds whatever unit the table
        // shows: 0.5 s over 250 iterations is stored as 0.002. Aggregate rows are left out, and a
        // repeated run replaces the earlier figure of the same name.
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        cpu[r.benchmark_name()] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Collect reporter;
  {
    // The home must outlive the benchmarks, which write below its root; the block ends its life
    // before the summary is printed from the reporter's figures alone.
    brimvale::testing::ScopedXdgHome home;
    gHome = home.root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }

  auto& s = reporter.seconds;
  const char* e1 = "BM_Envelope/1000";
  const char* e10 = "BM_Envelope/10000";
  const char* z1 = "BM_ZlibAlone/1000";
  const char* z10 = "BM_ZlibAlone/10000";
  // The lookups below use operator[], which would insert a zero for a benchmark that did not run
  // and make the ratios meaningless.
  if (!s.count(e1) || !s.count(e10) || !s.count(z1) || !s.count(z10)) return 0;  // filtered run
  auto& c = reporter.cpu;
  std::printf("\nwall time includes the durable writes (fsync of the envelope, its folder and the user defaults)\n");
  // Seconds per iteration become nanoseconds per event: 0.002 s for 1,000 events is 2,000 ns each.
  std::printf("per event, CPU: envelope %.0f ns (1,000), %.0f ns (10,000); zlib alone %.0f ns, %.0f ns\n",
              c[e1] / 1000 * 1e9, c[e10] / 10000 * 1e9, c[z1] / 1000 * 1e9, c[z10] / 10000 * 1e9);
  std::printf("envelope / zlib alone, CPU: %.2fx (1,000), %.2fx (10,000)\n", c[e1] / c[z1], c[e10] / c[z10]);
  std::printf("per event, wall: envelope %.0f ns (1,000), %.0f ns (10,000); zlib alone %.0f ns, %.0f ns\n",
              s[e1] / 1000 * 1e9, s[e10] / 10000 * 1e9, s[z1] / 1000 * 1e9, s[z10] / 10000 * 1e9);
  std::printf("envelope / zlib alone, wall: %.2fx (1,000), %.2fx (10,000)\n", s[e1] / s[z1], s[e10] / s[z10]);
  // The worse of wall and CPU growth decides. From 2 ms to 25 ms is 12.5x and passes; from 2 ms to
  // 27 ms is 13.5x and makes the exit status 1.
  const double growth = std::max(s[e10] / s[e1], c[e10] / c[e1]);
  std::printf("10x the events costs %.1fx wall, %.1fx CPU (zlib alone %.1fx): %s\n", s[e10] / s[e1], c[e10] / c[e1],
              s[z10] / s[z1], growth <= 13 ? "ok" : "TOO HIGH");
  return growth <= 13 ? 0 : 1;
}
