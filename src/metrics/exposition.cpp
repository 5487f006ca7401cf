/*
 * Builds exposition text by appending to one string, and gathers timings that end up in that text.
 * A histogram observation adds to one bucket, the sum and the count of its series, in the shard
 * its thread falls on. Writing first merges the shards into a local map, one lock at a time, and
 * formats from that map once the locks are released. Sample lines carry no link to their family,
 * so a family's header has to be written before its samples.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <thread>

#include "common/utf8.h"

namespace tessavi::metrics {

namespace {

// A sample value: integers without a fraction, the rest in the shortest form that reads back.
// Written into `buffer` (32 bytes hold any double); gives the written text.
std::string_view number(double value, std::array<char, 32>& buffer) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  // 3.0 gives "3" and 0.25 gives "0.25". The 1e15 bound keeps the cast well inside the 64-bit
  // range; larger whole numbers take the floating-point form.
  auto written =
      value == std::trunc(value) && std::fabs(value) < 1e15
          ? fmt::format_to_n(buffer.data(), buffer.size(), "{}", static_cast<std::int64_t>(value))
          : fmt::format_to_n(buffer.data(), buffer.size(), "{}", value);
  // The size reported is the untruncated length, so it is capped at the buffer. The view points
  // into the caller's buffer, which must outlive it.
  return {buffer.data(), std::min(written.size, buffer.size())};
}

std::string number(double value) {
  std::array<char, 32> buffer;
  return std::string(number(value, buffer));
}

// Whether a label value goes out as it stands: printable ASCII without a backslash or a quote
// (the usual case, checked before the escaping's slower walk).
bool plainLabelValue(std::string_view value) {
  // Bytes from 0x80 fail one of the two range tests whether char is signed or not, so UTF-8 text
  // takes the slower path. An empty value passes.
  return std::ranges::all_of(value,
                             [](char c) { return c >= 0x20 && c < 0x7F && c != '\\' && c != '"'; });
}

// HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    std::size_t n = Utf8SequenceLength(value, i);
    // Stepping a single byte gives every invalid byte its own U+FFFD and lets the walk pick up a
    // valid sequence that starts right after it.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1) {
      char c = value[i];
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') {
        out += "\xEF\xBF\xBD";  // NUL, ESC and the other controls would reach terminals
      } else {
        out += c;
      }
    } else if (n == 2 && value[i] == '\xC2' && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
      // C2 85 (U+0085) is replaced, while C2 A0 (U+00A0) is kept.
      out += "\xEF\xBF\xBD";  // U+0080 to U+009F, the C1 controls
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
  return out;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  // Name and type go out unescaped, so they must already be valid in the format.
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(help), name, type);
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
}

void Exposition::Sample(std::string_view name, std::span<const Label> labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    bool first = true;
    for (const auto& [labelName, labelValue] : labels) {
      if (!first) {
        text_ += ',';
      }
      first = false;
      text_ += labelName;
      text_ += "=\"";
      if (plainLabelValue(labelValue)) {
        text_ += labelValue;
      } else {
        text_ += EscapeLabelValue(labelValue);
      }
      text_ += '"';
    }
    text_ += '}';
  }
  std::array<char, 32> buffer;
  text_ += ' ';
  text_ += number(value, buffer);
  text_ += '\n';
}

Histograms::Histograms(std::vector<std::string> labelNames, std::vector<double> bounds)
    : labelNames_(std::move(labelNames)), bounds_(std::move(bounds)) {}

void Histograms::Observe(std::span<const std::string_view> labelValues, double seconds) {
  // A thread keeps to the shard its id falls on (two threads may share one: still correct).
  const std::size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards;
  // The first bound not below the value is chosen, so a value equal to a bound counts under it.
  // With bounds 0.1 and 0.5, 0.5 goes to index 1 and 0.7 to index 2, the +Inf bucket.
  std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  Shard& mine = shards_[shard];
  std::lock_guard lock(mine.mutex);
  auto found = mine.series.find(labelValues);
  if (found == mine.series.end()) {
    Series fresh;
    fresh.buckets.resize(bounds_.size() + 1);
    // The key is copied into owned strings here, since the map outlives the views passed in.
    found = mine.series
                .emplace(std::vector<std::string>(labelValues.begin(), labelValues.end()),
                         std::move(fresh))
                .first;
  }
  Series& series = found->second;
  ++series.buckets[bucket];
  series.sum += seconds;
  ++series.count;
}

void Histograms::Write(Exposition& out, std::string_view name, std::string_view help,
                       std::string_view countName, std::string_view countHelp) const {
  SeriesMap series;
  for (Shard& shard : shards_) {
    // Observers in the other shards carry on meanwhile, so the totals are not a snapshot of one
    // instant.
    std::lock_guard lock(shard.mutex);
    for (const auto& [values, s] : shard.series) {
      Series& sum = series[values];
      sum.buckets.resize(bounds_.size() + 1);
      for (std::size_t b = 0; b < s.buckets.size(); ++b) {
        sum.buckets[b] += s.buckets[b];
      }
      sum.sum += s.sum;
      sum.count += s.count;
    }
  }
  // The labels are views into the label names and the merged map's keys, so both must stay
  // unchanged while they are used.
  auto labelsOf = [this](const std::vector<std::string>& values) {
    std::vector<Label> labels;
    for (std::size_t i = 0; i < labelNames_.size() && i < values.size(); ++i) {
      labels.emplace_back(labelNames_[i], values[i]);
    }
    return labels;
  };
  if (!countName.empty()) {
    out.Family(countName, "counter", countHelp);
    for (const auto& [values, s] : series) {
      out.Sample(countName, labelsOf(values), static_cast<double>(s.count));
    }
  }
  out.Family(name, "histogram", help);
  const std::string bucketName = std::string(name) + "_bucket";
  const std::string sumName = std::string(name) + "_sum";
  const std::string countSeries = std::string(name) + "_count";
  for (const auto& [values, s] : series) {
    std::vector<Label> labels = labelsOf(values);
    // Stored buckets 2, 3, 1 are written as 2, 5, 6; the last equals the series' count.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b <= bounds_.size(); ++b) {
      cumulative += s.buckets[b];
      std::string le = b < bounds_.size() ? number(bounds_[b]) : "+Inf";
      labels.emplace_back("le", le);
      out.Sample(bucketName, labels, static_cast<double>(cumulative));
      // The label views this pass's string, so it is removed before that string goes; the sum and
      // count lines then carry no "le".
      labels.pop_back();
    }
    out.Sample(sumName, labels, s.sum);
    out.Sample(countSeries, labels, static_cast<double>(s.count));
  }
}

}  // namespace tessavi::metrics
