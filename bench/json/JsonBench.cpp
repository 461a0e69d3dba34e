// Parsing, writing and typed access of a ~1 MiB (and ~2 MiB) document: our JSON value against
// nlohmann-json used directly, on the same text in the same run.
//   build-*/bench/json/bench_json --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <map>

#include <nlohmann/json.hpp>

#include "Fixture.h"
#include "util/JSON.h"

namespace {

using brimvale::util::JSON;

// Makes each size once and keeps it, so both contenders read the very same text and only the first
// caller pays for making it. A reference handed out stays valid when another size is added, since
// a std::map does not move its elements.
const std::string& document(std::int64_t bytes) {
  static std::map<std::int64_t, std::string> documents;
  auto& text = documents[bytes];
  if (text.empty()) text = brimvale::bench::makeLeaderboardDocument(static_cast<std::size_t>(bytes));
  return text;
}

// Reads nine things from each player and folds them into one sum, so that no read is without
// effect on the result. It has to stay in step with accessLibrary, field for field, or the two
// timings no longer compare the same work.
std::int64_t accessOurs(const JSON& doc) {
  std::int64_t checksum = 0;
  const JSON players = doc["players"];
  const std::int64_t count = players.count();
  for (std::int64_t i = 0; i < count; ++i) {
    const JSON player = players[i];
    checksum += player["id"].intValue();
    checksum += static_cast<std::int64_t>(player["name"].stringValue().size());
    checksum += player["score"].intValue();
    // Cut to a whole number, as in accessLibrary, so the sum stays in integers: 12.9 adds 12.
    checksum += static_cast<std::int64_t>(player["ratio"].doubleValue());
    checksum += player["active"].boolValue() ? 1 : 0;
    checksum += player.atPath("profile", "level").intValue();
    checksum += static_cast<std::int64_t>(player.atPath("profile", "joined").stringValue().size());
    // A key, an index and a key in one call; 4 is the last of the five history entries the fixture
    // writes.
    checksum += player.atPath("history", 4, "score").intValue();
    checksum += player["tags"].count();
  }
  return checksum;
}

// The counterpart of accessOurs. The const operator[] of nlohmann-json requires the key to exist,
// so each field read here must be one the fixture writes for every player.
std::int64_t accessLibrary(const nlohmann::json& doc) {
  std::int64_t checksum = 0;
  // Held by reference: assigning to a plain json value would copy the whole list and time that
  // copy as well.
  const auto& players = doc["players"];
  const std::size_t count = players.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& player = players[i];
    checksum += player["id"].get<std::int64_t>();
    // get<std::string> makes a copy of the text, and that copy is part of what is measured.
    checksum += static_cast<std::int64_t>(player["name"].get<std::string>().size());
    checksum += player["score"].get<std::int64_t>();
    checksum += static_cast<std::int64_t>(player["ratio"].get<double>());
    checksum += player["active"].get<bool>() ? 1 : 0;
    checksum += player["profile"]["level"].get<std::int64_t>();
    checksum += static_cast<std::int64_t>(player["profile"]["joined"].get<std::string>().size());
    checksum += player["history"][4]["score"].get<std::int64_t>();
    checksum += static_cast<std::int64_t>(player["tags"].size());
  }
  return checksum;
}

// The parsed value is a temporary that dies within the iteration, so the time includes freeing the
// tree as well as building it.
void BM_Parse_Ours(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(JSON::fromString(text));
  // Turns the time into a rate: the text's size counts once for each iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Parse_Library(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Parsing is done before the loop, so only the writing is timed.
void BM_Write_Ours(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  const JSON doc = JSON::fromString(text);
  for (auto _ : state) benchmark::DoNotOptimize(doc.rawText(brimvale::util::StringEncoding::UTF8, 0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The fixture's text is itself the output of dump() without indentation, so its size also stands
// for the bytes written here.
void BM_Write_Library(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  const auto doc = nlohmann::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// No byte rate is reported here: the time depends on the fields read, not on the length of the
// text.
void BM_Access_Ours(benchmark::State& state) {
  const JSON doc = JSON::fromString(document(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(accessOurs(doc));
}

void BM_Access_Library(benchmark::State& state) {
  const auto doc = nlohmann::json::parse(document(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(accessLibrary(doc));
}

// Shows the whole cost of using a document once, including any work a parser might put off until a
// value is read. The parsed temporary lives until the end of the statement, so accessOurs may read
// from it, and its release is timed too.
void BM_ParseAndAccess_Ours(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(accessOurs(JSON::fromString(text)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ParseAndAccess_Library(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(accessLibrary(nlohmann::json::parse(text)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The arguments are bytes, 1,048,576 and 2,097,152, and reach the benchmarks as state.range(0).
// Both contenders take them from here, so their sizes can't drift apart.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond); }

// Each pair is registered side by side, ours first, which puts the two figures to compare next to
// each other in the table.
BENCHMARK(BM_Parse_Ours)->Apply(sizes);
BENCHMARK(BM_Parse_Library)->Apply(sizes);
BENCHMARK(BM_Write_Ours)->Apply(sizes);
BENCHMARK(BM_Write_Library)->Apply(sizes);
BENCHMARK(BM_Access_Ours)->Apply(sizes);
BENCHMARK(BM_Access_Library)->Apply(sizes);
BENCHMARK(BM_ParseAndAccess_Ours)->Apply(sizes);
BENCHMARK(BM_ParseAndAccess_Library)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
