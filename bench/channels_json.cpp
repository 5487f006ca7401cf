// How long the channel list takes to encode: 1000 channels shaped like a relay's, as the service
// encodes them (each row of `channels`, all 22 columns, straight to its JSON form), as the whole
// answer envelope of GET /api/channels, and from records (ChannelsJson) for comparison.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/channel.h"
#include "model/channel_json.h"
#include "sql/database.h"

using namespace tessavi;

namespace {

// The columns of the relay's table, in its order (scripts/schema.sql).
const std::vector<std::string> kColumns = {"id",
                                           "type",
                                           "key",
                                           "openai_organization",
                                           "test_model",
                                           "status",
                                           "name",
                                           "weight",
                                           "created_time",
                                           "test_time",
                                           "response_time",
                                           "base_url",
                                           "other",
                                           "balance",
                                           "balance_updated_time",
                                           "models",
                                           "group",
                                           "used_quota",
                                           "model_mapping",
                                           "priority",
                                           "auto_ban",
                                           "tag"};

std::vector<sql::Row> relayRows(int count) {
  auto columns = std::make_shared<const std::vector<std::string>>(kColumns);
  std::vector<sql::Row> rows;
  for (int i = count; i >= 1; --i) {
    std::optional<std::string> baseUrl, testModel;
    if (i % 4) {
      baseUrl = fmt::format("https://api{}.upstream.example/v1", i % 17);
    }
    if (i % 2) {
      testModel = "gpt-4o-mini";
    }
    rows.emplace_back(
        columns, std::vector<std::optional<std::string>>{
                     std::to_string(i),
                     std::to_string(i % 5),
                     fmt::format("sk-{:048}", i),
                     std::nullopt,
                     testModel,
                     std::to_string(i % 7 == 0 ? 2 : (i % 11 == 0 ? 3 : 1)),
                     fmt::format("{}-渠道-{:04}", i % 3 ? "openai" : "azure", i),
                     "0",
                     std::to_string(1690000000 + i),
                     std::to_string(1700000000 + i),
                     std::to_string(300 + i % 900),
                     baseUrl,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     "gpt-4o,gpt-4o-mini,gpt-4-turbo,gpt-3.5-turbo,text-embedding-3-small,o1-mini",
                     "default",
                     "0",
                     std::nullopt,
                     "0",
                     "1",
                     std::nullopt});
  }
  return rows;
}

std::string rowsArray(const std::vector<sql::Row>& rows) {
  // As the list handler builds it, one row at a time.
  std::string out;
  out.reserve(1 << 20);
  out += '[';
  for (const sql::Row& row : rows) {
    if (out.size() > 1) {
      out += ',';
    }
    model::AppendChannelJson(out, model::ChannelView::Of(row));
  }
  out += ']';
  return out;
}

void RowsArray(benchmark::State& state) {
  auto rows = relayRows(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = rowsArray(rows);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(RowsArray)->Arg(1000)->Unit(benchmark::kMicrosecond);

void ListAnswer(benchmark::State& state) {
  auto rows = relayRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // As the list answer is put together: the array, then the envelope around it in place.
    std::string out = rowsArray(rows);
    out.insert(0, R"({"data":)");
    out.append(R"(,"success":true})");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ListAnswer)->Arg(1000)->Unit(benchmark::kMicrosecond);

void ChannelsArray(benchmark::State& state) {
  auto rows = relayRows(static_cast<int>(state.range(0)));
  std::vector<model::Channel> channels;
  for (const sql::Row& row : rows) {
    channels.push_back(model::Channel::FromRow(row));
  }
  for (auto _ : state) {
    std::string out = "[";
    for (const model::Channel& channel : channels) {
      if (out.size() > 1) {
        out += ',';
      }
      model::AppendChannelJson(out, model::ChannelView::Of(channel));
    }
    out += ']';
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ChannelsArray)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The service's allocator settings (main.cpp): the answer's buffer comes from the heap and is
  // reused from one list to the next.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
