// How long the channel list takes to encode: 1000 channel records shaped like a relay's, as
// their JSON array and as the whole answer envelope of GET /api/channels.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <vector>

#include "model/channel.h"

namespace {

std::vector<model::Channel> relayChannels(int count) {
  std::vector<model::Channel> channels;
  for (int i = 1; i <= count; ++i) {
    model::Channel c;
    c.Id = i;
    c.Name = fmt::format("{}-渠道-{:04}", i % 3 ? "openai" : "azure", i);
    c.Status = i % 7 == 0 ? 2 : (i % 11 == 0 ? 3 : 1);
    c.Type = i % 5;
    c.Key = fmt::format("sk-{:048}", i);
    if (i % 4) c.BaseURL = fmt::format("https://api{}.upstream.example/v1", i % 17);
    if (i % 2) c.TestModel = "gpt-4o-mini";
    c.Models = "gpt-4o,gpt-4o-mini,gpt-4-turbo,gpt-3.5-turbo,text-embedding-3-small,o1-mini";
    c.ResponseTime = 300 + i % 900;
    c.TestTime = 1700000000 + i;
    c.CreatedTime = 1690000000 + i;
    channels.push_back(std::move(c));
  }
  return channels;
}

void ChannelsArray(benchmark::State& state) {
  auto channels = relayChannels(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = model::ChannelsJson(channels);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(ChannelsArray)->Arg(1000)->Unit(benchmark::kMicrosecond);

void ListAnswer(benchmark::State& state) {
  auto channels = relayChannels(static_cast<int>(state.range(0)));
  std::string_view head = R"({"data":)", tail = R"(,"success":true})";
  for (auto _ : state) {
    // As the list answer is put together: the array, then the envelope around it in one piece.
    std::string data = model::ChannelsJson(channels);
    std::string out;
    out.reserve(head.size() + data.size() + tail.size());
    out.append(head).append(data).append(tail);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ListAnswer)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Measure the encoding, not the kernel handing out fresh pages: a fresh process maps every block
  // this large anew and unmaps it on free, whereas a long-running server's allocator raises its
  // mapping threshold after the first such blocks and keeps reusing them.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
