#include "controller/metrics.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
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
  if (given.size() != expected.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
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
  if (value.size() <= kScheme.size()) {
    return false;
  }
  if (!EqualsIgnoreAsciiCase(value.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return sameSecret(TrimWhiteSpace(value.substr(kScheme.size())), token);
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// The channels are read from the database at most once per this interval, however often
// /metrics is scraped; scrapes within it show the figures of the last reading and their age.
constexpr std::chrono::seconds kChannelReadInterval{5};

// The channel families as the database holds them: each channel's name (in one info series),
// status, last response time and test time, and the count per status.
boost::asio::awaitable<std::string> readChannels(App& app) {
  struct Figures {
    std::int64_t id, status, responseTime, testTime;
    std::string name;
  };
  std::vector<Figures> channels;
  std::size_t nameBytes = 0;
  auto read =
      co_await model::GetChannelFigures(app.Db(), [&](const model::ChannelFigures& channel) {
        channels.push_back(Figures{channel.Id, channel.Status, channel.ResponseTime,
                                   channel.TestTime, std::string(channel.Name)});
        nameBytes += channel.Name.size();
      });
  metrics::Exposition out;
  out.Family("tessavi_database_up", "gauge",
             "Whether the database answered the last reading of the channels.");
  out.Sample("tessavi_database_up", read ? 1 : 0);
  if (!read) {
    co_return out.Take();
  }
  // About 200 bytes a channel besides its name: written once, never grown and copied.
  out.Reserve(4096 + nameBytes + channels.size() * 224);
  std::map<std::int64_t, std::uint64_t> byStatus{{1, 0}, {2, 0}, {3, 0}};
  for (const Figures& channel : channels) {
    ++byStatus[channel.status];
  }
  out.Family("tessavi_channels", "gauge", "Channels by status.");
  for (const auto& [code, count] : byStatus) {
    const std::string label = std::to_string(code);
    out.Sample("tessavi_channels", {{"status", label}}, static_cast<double>(count));
  }
  // One series per channel in each family, labelled by id alone; `name` only in the info series.
  auto family = [&](std::string_view name, std::string_view help, auto valueOf) {
    out.Family(name, "gauge", help);
    for (const Figures& channel : channels) {
      const std::string id = std::to_string(channel.id);
      out.Sample(name, {{"id", id}}, valueOf(channel));
    }
  };
  out.Family("tessavi_channel_info", "gauge", "Each channel's name, by id (the value is 1).");
  for (const Figures& channel : channels) {
    const std::string id = std::to_string(channel.id);
    out.Sample("tessavi_channel_info", {{"id", id}, {"name", channel.name}}, 1);
  }
  family("tessavi_channel_status",
         "Status of each channel: 1 enabled, 2 disabled by hand, 3 disabled automatically.",
         [](const Figures& c) { return static_cast<double>(c.status); });
  family("tessavi_channel_response_time_seconds",
         "Response time of each channel's last successful probe (0: none recorded).",
         [](const Figures& c) { return static_cast<double>(c.responseTime) / 1000.0; });
  family("tessavi_channel_test_time_seconds",
         "Unix time of each channel's last successful probe (0: none recorded).",
         [](const Figures& c) { return static_cast<double>(c.testTime); });
  co_return out.Take();
}

// The channel families of the last reading, read afresh when it is older than the interval, and
// the reading's age.
boost::asio::awaitable<void> writeChannels(App& app, metrics::Exposition& out) {
  using Clock = metrics::PartCache::Clock;
  metrics::PartCache::Held held = app.ChannelFigures().Get(Clock::now(), kChannelReadInterval);
  if (held.make) {
    // Another scrape may read meanwhile only if this one never publishes.
    struct Abandon {
      metrics::PartCache* cache;
      ~Abandon() {
        if (cache != nullptr) {
          cache->Abandon();
        }
      }
    } abandon{&app.ChannelFigures()};
    held.madeAt = Clock::now();
    held.text = std::make_shared<const std::string>(co_await readChannels(app));
    app.ChannelFigures().Put(held.text, held.madeAt);
    abandon.cache = nullptr;
  }
  out.Family("tessavi_channels_scrape_age_seconds", "gauge",
             fmt::format("Seconds since the channel figures shown were read from the database "
                         "(they are read at most every {} seconds).",
                         kChannelReadInterval.count()));
  out.Sample("tessavi_channels_scrape_age_seconds",
             std::chrono::duration<double>(Clock::now() - held.madeAt).count());
  out.Reserve(out.Text().size() + held.text->size());
  out.Append(*held.text);
}

void writeSweeps(App& app, metrics::Exposition& out) {
  const fleet::Sweeper::Counts s = app.Sweeper().Stats();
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
    if (method == known) {
      return known;
    }
  }
  return "other";
}

}  // namespace

boost::asio::awaitable<void> Metrics(App& app, web::Context& c) {
  if (!bearerMatches(c.request, app.Settings().METRICS_TOKEN)) {
    c.response.SetHeader("WWW-Authenticate", "Bearer");
    c.Data(401, "text/plain; charset=utf-8", "unauthorized\n");
    co_return;
  }
  metrics::Exposition out;
  app.Requests().Write(out, "tessavi_http_request_duration_seconds",
                       "Time from the start of handling to the end of writing the answer.",
                       "tessavi_http_requests_total", "Requests answered, by route and status.");
  app.Prober().Durations().Write(out, "tessavi_probe_duration_seconds",
                                 "Time of each probe's request and answer.", "", "");
  app.Prober().WriteCounts(out);
  app.Prober().ChannelHeadroom().Write(out);
  app.Speed().WriteMetrics(out);
  writeSweeps(app, out);
  writePools(app, out);
  app.WriteStoreMetrics(out);
  WriteUptimeGauges(app, out);
  metrics::WriteProcess(out, app.Started());
  // Last: the biggest part, appended once to what is already there.
  co_await writeChannels(app, out);
  c.Data(200, metrics::kContentType, out.Take());
}

void ObserveRequest(App& app, const web::Engine::Observation& seen) {
  // On every request's path: nothing here allocates.
  char status[12];
  auto end = std::to_chars(std::begin(status), std::end(status), seen.status).ptr;
  const std::array<std::string_view, 3> labels{
      seen.route.empty() ? std::string_view("unmatched") : seen.route, methodLabel(seen.method),
      std::string_view(status, static_cast<std::size_t>(end - status))};
  app.Requests().Observe(labels, seconds(seen.latency));
}

}  // namespace tessavi::controller
