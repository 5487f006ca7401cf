/*
 * Serves the metrics scrape behind a bearer token and records the timing of handled requests. A
 * scrape first obtains a channel table, shared through a cache so that frequent scrapes do not
 * each query the database, then turns it and the live counters into a list of writer functions.
 * These run one by one as the connection takes the answer, after the handler has returned, so they
 * share ownership of the table and need the `App` to outlive the stream. The live counters are
 * read when their part runs, so one answer is not a snapshot of a single moment.
 */
#include "controller/metrics.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "controller/uptime.h"
#include "metrics/exposition.h"
#include "metrics/process.h"
#include "model/channel.h"

namespace tessavi::controller {

namespace {

// Whether `given` equals `expected`, in a time that does not depend on where they differ.
bool sameSecret(std::string_view given, std::string_view expected) {
  // This early return depends on the lengths alone; the loop below indexes both texts by the same
  // `i` and needs them equal.
  if (given.size() != expected.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Gathers differing bits instead of stopping at the first: 'a' against 'b' leaves 3 in
    // `difference`, and no later byte can clear it.
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// Whether the request carries "Authorization: Bearer <token>" (the scheme in any case).
bool bearerMatches(const web::Request& request, std::string_view token) {
  auto header = request.Header("Authorization");
  if (!header) {
    return false;
  }
  std::string_view value = TrimWhiteSpace(*header);
  constexpr std::string_view kScheme = "bearer ";
  // The scheme's seven characters include its space. A bare "Bearer" has six and is refused here,
  // while "Bearerabc" passes this test and fails the comparison below.
  if (value.size() <= kScheme.size()) {
    return false;
  }
  if (!EqualsIgnoreAsciiCase(value.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return sameSecret(TrimWhiteSpace(value.substr(kScheme.size())), token);
}

// Converts to fractional seconds, the unit of the duration families: 250 ms gives 0.25.
double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// The channels are read from the database at most once per this interval, however often
// /metrics is scraped; scrapes within it show the figures of the last reading and their age.
constexpr std::chrono::seconds kChannelReadInterval{5};

using ChannelReading = metrics::PartCache<model::ChannelFigureTable>;

// The channels as the database holds them, with room for as many as `before` held.
boost::asio::awaitable<model::ChannelFigureTable> readChannels(
    App& app, const model::ChannelFigureTable* before) {
  model::ChannelFigureTable table;
  // `before` is null when there is no earlier table; its sizes are just a hint, and the new table
  // can grow past them.
  if (before != nullptr) {
    table.Rows.reserve(before->Rows.size());
    table.Names.reserve(before->Names.size());
  }
  auto read = co_await model::GetChannelFigures(
      app.Db(), [&table](const model::ChannelFigures& channel) { table.Add(channel); });
  // A failed reading is returned as a table with `Read` false, not as an error. It is published
  // like a good one, so scrapes within the interval see the failure without asking the database
  // again.
  table.Read = read.has_value();
  if (!table.Read) {
    // Rows that arrived before the failure are dropped, so that part of a list is not taken for
    // the whole.
    table.Rows.clear();
    table.Names.clear();
  }
  co_return table;
}

// The last reading of the channels, read afresh when it is older than the interval.
boost::asio::awaitable<ChannelReading::Held> channelReading(App& app) {
  using Clock = ChannelReading::Clock;
  ChannelReading::Held held = app.ChannelFigures().Get(Clock::now(), kChannelReadInterval);
  // `make` puts this scrape in charge of the new reading: it must end in either `Put` or
  // `Abandon`. Without it, the held reading is returned as it is.
  if (held.make) {
    // Another scrape may read meanwhile only if this one never publishes.
    struct Abandon {
      ChannelReading* cache;
      // Covers the ways out that skip `Put`: an exception from the reading, or the coroutine being
      // destroyed while it waits for the database.
      ~Abandon() {
        if (cache != nullptr) {
          cache->Abandon();
        }
      }
    } abandon{&app.ChannelFigures()};
    // Taken before the query starts, so the time spent waiting for the database counts towards the
    // age shown.
    held.madeAt = Clock::now();
    auto fresh = std::make_shared<const model::ChannelFigureTable>(
        co_await readChannels(app, held.reading.get()));
    // Replaces just this scrape's pointer. The old table lives on while another scrape still
    // streams from it.
    held.reading = std::move(fresh);
    app.ChannelFigures().Put(held.reading, held.madeAt);
    // Disarms the guard, and does so after `Put`: were publishing to throw, the destructor would
    // still give up the turn.
    abandon.cache = nullptr;
  }
  co_return held;
}

// The age is worked out when this part is written, not when the scrape began, so a slow connection
// can show more than the reading interval.
void writeChannelsAge(metrics::Exposition& out, ChannelReading::Clock::time_point madeAt) {
  out.Family("tessavi_channels_scrape_age_seconds", "gauge",
             fmt::format("Seconds since the channel figures shown were read from the database "
                         "(they are read at most every {} seconds).",
                         kChannelReadInterval.count()));
  out.Sample("tessavi_channels_scrape_age_seconds",
             std::chrono::duration<double>(ChannelReading::Clock::now() - madeAt).count());
}

// Whether the database answered the reading, the channels by status and each channel's name (in
// one info series).
void writeChannelNames(const model::ChannelFigureTable& channels, metrics::Exposition& out) {
  out.Family("tessavi_database_up", "gauge",
             "Whether the database answered the last reading of the channels.");
  // Written for a failed reading too. The channel families are then left out altogether, since
  // zeros would look like real figures.
  out.Sample("tessavi_database_up", channels.Read ? 1 : 0);
  if (!channels.Read) {
    return;
  }
  // The three statuses start at 0 so that their series exist without channels: rows with statuses
  // 1, 1 and 3 give 2, 0 and 1. Another status found in a row adds its own series.
  std::map<std::int64_t, std::uint64_t> byStatus{{1, 0}, {2, 0}, {3, 0}};
  for (const auto& channel : channels.Rows) {
    ++byStatus[channel.Status];
  }
  out.Family("tessavi_channels", "gauge", "Channels by status.");
  for (const auto& [code, count] : byStatus) {
    const std::string label = std::to_string(code);
    out.Sample("tessavi_channels", {{"status", label}}, static_cast<double>(count));
  }
  out.Family("tessavi_channel_info", "gauge", "Each channel's name, by id (the value is 1).");
  // `Reserve` is given the total size, hence the text already written is added: 3500 channels ask
  // for 168000 bytes more, plus their names.
  out.Reserve(out.Text().size() + channels.Rows.size() * 48 + channels.Names.size());
  for (const auto& channel : channels.Rows) {
    const std::string id = std::to_string(channel.Id);
    out.Sample("tessavi_channel_info", {{"id", id}, {"name", channels.Name(channel)}}, 1);
  }
}

// One series per channel of a family, labelled by id alone.
void writeChannelFamily(const model::ChannelFigureTable& channels, metrics::Exposition& out,
                        std::string_view name, std::string_view help,
                        double (*valueOf)(const model::ChannelFigureTable::Row&)) {
  // Leaves the part empty after a failed reading; `InParts` passes over empty parts.
  if (!channels.Read) {
    return;
  }
  out.Family(name, "gauge", help);
  // Room per line is the name plus 32 bytes for label and value: 54 bytes a channel for
  // "tessavi_channel_status".
  out.ReserveMore(channels.Rows.size(), name.size() + 32);
  for (const auto& channel : channels.Rows) {
    const std::string id = std::to_string(channel.Id);
    out.Sample(name, {{"id", id}}, valueOf(channel));
  }
}

// An answer in parts: each part is written when the connection has taken the one before, into
// one buffer used again and again, so that the answer is never held whole.
class InParts {
 public:
  using Part = std::function<void(metrics::Exposition&)>;
  explicit InParts(std::vector<Part> parts)
      : parts_(std::make_shared<const std::vector<Part>>(std::move(parts))) {}

  // Returns the next piece of the answer, or an empty view once the parts are used up. The view
  // points into `text_` and holds until the next call, which clears the buffer.
  std::string_view operator()() {
    while (next_ < parts_->size()) {
      text_.Clear();
      (*parts_)[next_++](text_);
      // An empty view means the end, so a part that wrote nothing must be skipped. Otherwise a
      // failed channel reading would cut off the parts after it.
      if (!text_.Text().empty()) {
        return text_.Text();
      }
    }
    return {};
  }

 private:
  std::shared_ptr<const std::vector<Part>> parts_;  // shared: a std::function copies its callable
  // Unlike the parts, the position and the buffer belong to each copy, so a copy advances on its
  // own.
  std::size_t next_ = 0;
  metrics::Exposition text_;
};

void writeSweeps(App& app, metrics::Exposition& out) {
  // Copied once, so that the figures below come from one call. `probeFailures` is a share of
  // `probes`: 50 probes with 4 failures are written as 46 successes and 4 failures.
  const fleet::Sweeper::Counts s = app.Sweeper().Stats();
  // For families with a single unlabelled series. Those with labels write their header once and
  // then their samples, because a family's samples belong together under one header.
  auto counter = [&out](std::string_view name, std::string_view help, std::uint64_t value) {
    out.Family(name, "counter", help);
    out.Sample(name, static_cast<double>(value));
  };
  counter("tessavi_sweeps_total", "Sweeps this instance ran.", s.sweeps);
  out.Family("tessavi_sweep_probes_total", "counter", "Probes of this instance's sweeps.");
  out.Sample("tessavi_sweep_probes_total", {{"outcome", "success"}},
             static_cast<double>(s.probes - s.probeFailures));
  out.Sample("tessavi_sweep_probes_total", {{"outcome", "failure"}},
             static_cast<double>(s.probeFailures));
  counter("tessavi_sweep_disabled_total", "Channels this instance's sweeps disabled.", s.disabled);
  counter("tessavi_sweep_enabled_total", "Channels this instance's sweeps enabled again.",
          s.enabled);
  out.Family("tessavi_sweep_change_failures_total", "counter",
             "Automatic status changes that failed (the next sweep tries them again).");
  out.Sample("tessavi_sweep_change_failures_total", {{"change", "disable"}},
             static_cast<double>(s.disableFailed));
  out.Sample("tessavi_sweep_change_failures_total", {{"change", "enable"}},
             static_cast<double>(s.enableFailed));
  counter("tessavi_sweep_valve_held_total",
          "Sweeps that disabled nothing because more than half of their probes failed.",
          s.valveHeld);
  counter("tessavi_sweep_ticks_skipped_total", "Scheduled ticks skipped while a sweep still ran.",
          s.ticksSkipped);
  out.Family("tessavi_sweep_duration_seconds_total", "counter", "Time spent sweeping.");
  out.Sample("tessavi_sweep_duration_seconds_total", s.totalSeconds);
  out.Family("tessavi_sweep_last_duration_seconds", "gauge", "Duration of the last sweep.");
  out.Sample("tessavi_sweep_last_duration_seconds", s.lastSeconds);
  out.Family("tessavi_sweep_lock_held", "gauge",
             "Whether this instance holds the sweep lock (and so runs the scheduled sweeps).");
  out.Sample("tessavi_sweep_lock_held", s.holdsLock ? 1 : 0);
}

void writePools(App& app, metrics::Exposition& out) {
  const sql::Database::Load db = app.Db().CurrentLoad();
  out.Family("tessavi_db_connections_open", "gauge",
             "Database connections open (in use and idle).");
  out.Sample("tessavi_db_connections_open", static_cast<double>(db.open));
  out.Family("tessavi_db_operations_running", "gauge", "Database operations running now.");
  out.Sample("tessavi_db_operations_running", static_cast<double>(db.running));
  out.Family("tessavi_db_operations_waiting", "gauge", "Database operations waiting for a worker.");
  out.Sample("tessavi_db_operations_waiting", static_cast<double>(db.waiting));

  // A separate call from the database load above, so the two groups may stem from slightly
  // different moments.
  const password::Verifier::Stats bcrypt = app.Passwords().Counts();
  out.Family("tessavi_bcrypt_waiting", "gauge", "Password verifications queued or running.");
  out.Sample("tessavi_bcrypt_waiting", static_cast<double>(bcrypt.waiting));
  out.Family("tessavi_bcrypt_verifications_total", "counter",
             "Password verifications by what became of them.");
  out.Sample("tessavi_bcrypt_verifications_total", {{"result", "computed"}},
             static_cast<double>(bcrypt.computed));
  out.Sample("tessavi_bcrypt_verifications_total", {{"result", "skipped"}},
             static_cast<double>(bcrypt.skipped));
  out.Sample("tessavi_bcrypt_verifications_total", {{"result", "refused"}},
             static_cast<double>(bcrypt.refused));

  out.Family("tessavi_login_throttled_total", "counter",
             "Sign-ins refused because of too many failures.");
  out.Sample("tessavi_login_throttled_total", static_cast<double>(app.Throttle().Refused()));
}

// The method as a label: a standard method as sent, anything else "other", so that no client can
// add series (the route is a pattern or "unmatched", the status a number).
std::string_view methodLabel(std::string_view method) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    // Case matters here: "GET" keeps its name, "get" becomes "other". The returned view is of the
    // literal, not of the request's text.
    if (method == known) {
      return known;
    }
  }
  return "other";
}

// The scrape's parts in the order of its families: each a family, or a few small ones.
std::vector<InParts::Part> scrapeParts(App& app, const ChannelReading::Held& held) {
  std::vector<InParts::Part> parts{
      [&app](metrics::Exposition& out) {
        app.Requests().Write(out, "tessavi_http_request_duration_seconds",
                             "Time from the start of handling to the end of writing the answer.",
                             "tessavi_http_requests_total",
                             "Requests answered, by route and status.");
        app.Prober().Durations().Write(out, "tessavi_probe_duration_seconds",
                                       "Time of each probe's request and answer.", "", "");
        app.Prober().WriteCounts(out);
      },
  };
  for (std::size_t family = 0; family < probe::Headroom::kFamilies; ++family) {
    // `family` is captured by value because the loop has ended long before the part runs. A part
    // per family keeps the shared buffer small.
    parts.emplace_back([&app, family](metrics::Exposition& out) {
      app.Prober().ChannelHeadroom().WriteFamily(out, family);
    });
  }
  // The closures that write channels copy this pointer, which keeps the table alive until the
  // stream is done, even if the cache has moved on to a newer one.
  const std::shared_ptr<const model::ChannelFigureTable> channels = held.reading;
  parts.insert(
      parts.end(),
      {
          [&app](metrics::Exposition& out) { app.Speed().WriteChannelTtft(out); },
          [&app](metrics::Exposition& out) { app.Speed().WriteChannelTokensPerSecond(out); },
          [&app](metrics::Exposition& out) {
            app.Speed().WriteHistograms(out);
            writeSweeps(app, out);
            writePools(app, out);
            app.WriteStoreMetrics(out);
          },
          [&app](metrics::Exposition& out) { WriteUptimeGauges(app, out); },
          [&app, madeAt = held.madeAt, channels](metrics::Exposition& out) {
            metrics::WriteProcess(out, app.Started());
            writeChannelsAge(out, madeAt);
            writeChannelNames(*channels, out);
          },
      });
  using Row = model::ChannelFigureTable::Row;
  struct Family {
    std::string_view name;
    std::string_view help;
    double (*valueOf)(const Row&);
  };
  // Must be static: the parts made below keep references to these elements and run after this
  // function has returned. The lambdas capture nothing, so they convert to plain function
  // pointers. Response times are held in milliseconds, so 850 is written as 0.85.
  static constexpr std::array<Family, 3> kChannelFamilies{{
      {"tessavi_channel_status",
       "Status of each channel: 1 enabled, 2 disabled by hand, 3 disabled automatically.",
       [](const Row& row) { return static_cast<double>(row.Status); }},
      {"tessavi_channel_response_time_seconds",
       "Response time of each channel's last successful probe (0: none recorded).",
       [](const Row& row) { return static_cast<double>(row.ResponseTime) / 1000.0; }},
      {"tessavi_channel_test_time_seconds",
       "Unix time of each channel's last successful probe (0: none recorded).",
       [](const Row& row) { return static_cast<double>(row.TestTime); }},
  }};
  for (const Family& family : kChannelFamilies) {
    parts.emplace_back([channels, &family](metrics::Exposition& out) {
      writeChannelFamily(*channels, out, family.name, family.help, family.valueOf);
    });
  }
  return parts;
}

}  // namespace

boost::asio::awaitable<void> Metrics(App& app, web::Context& c) {
  // Checked before anything else, so a refused request causes no database reading.
  if (!bearerMatches(c.request, app.Settings().METRICS_TOKEN)) {
    c.response.SetHeader("WWW-Authenticate", "Bearer");
    c.Data(401, "text/plain; charset=utf-8", "unauthorized\n");
    co_return;
  }
  // The channels first: their reading may wait for the database. The rest is written as the
  // connection takes it, a part at a time.
  const ChannelReading::Held channels = co_await channelReading(app);
  // The status is settled before the parts run. A failed channel reading therefore still answers
  // 200 and shows up as `tessavi_database_up` 0.
  c.Stream(200, metrics::kContentType, InParts(scrapeParts(app, channels)));
}

void ObserveRequest(App& app, const web::Engine::Observation& seen) {
  // On every request's path: nothing here allocates.
  char status[12];
  // Twelve characters hold any 32-bit number, sign included, so the conversion has room and its
  // error code is not looked at.
  auto end = std::to_chars(std::begin(status), std::end(status), seen.status).ptr;
  // Route, method and status, in that order, as views into `seen`, literals and the local buffer;
  // they are good for this call alone. A request without a route counts as "unmatched", so that
  // made-up paths add no series.
  const std::array<std::string_view, 3> labels{
      seen.route.empty() ? std::string_view("unmatched") : seen.route, methodLabel(seen.method),
      std::string_view(status, static_cast<std::size_t>(end - status))};
  app.Requests().Observe(labels, seconds(seen.latency));
}

}  // namespace tessavi::controller
