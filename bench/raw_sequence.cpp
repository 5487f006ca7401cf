// The database's own limit for a status change and for a probe's database steps: THREADS
// threads, each with its own Connector/C connection set up as the service sets up its own, send
// the statements of one operation back to back for SECONDS, each statement text prepared once per
// connection and kept. Prints the operations per second, p50/p99 of one operation, and how many
// operations failed (none is expected).
//
//   tessavi-bench-raw-sequence MODE HOST PORT USER PASSWORD DATABASE [THREADS] [SECONDS] [CHANNELS]
//                                         defaults: 20 threads, 10 s, channels 1..1000
//
// MODE is what one operation sends (each statement one round trip):
//   status       the access gate's account lookup (user 1), the channel lookup, then
//                START TRANSACTION, the UPDATE of `status`, COMMIT: a status change
//   probe        the channel lookup, then START TRANSACTION, the UPDATE of `response_time` and
//                `test_time`, COMMIT: a probe's two database steps
//   probe-gated  the account lookup first, then the same as probe: every database step of a
//                probe request, the gate's included
// The channel of each operation is drawn at random from 1..CHANNELS, the new status from 1 and 2
// (so about half the updates change the row, as with bench/pool.sh's PUT requests), the probe's
// response time from 0..99 ms; rows are fetched whole, every column as text, as the service does.
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUserById =
    "SELECT * FROM `users` WHERE `users`.`id` = ? ORDER BY `users`.`id` LIMIT 1";
constexpr const char* kChannelById =
    "SELECT * FROM `channels` WHERE `channels`.`id` = ? ORDER BY `channels`.`id` LIMIT 1";
constexpr const char* kUpdateStatus = "UPDATE `channels` SET `status`=? WHERE `id` = ?";
constexpr const char* kUpdateTest =
    "UPDATE `channels` SET `response_time`=?,`test_time`=? WHERE `id` = ?";
// The service's per-column fetch buffer; longer values are fetched again at their length.
constexpr unsigned long kColumnBuffer = 256;

enum class Mode { kStatus, kProbe, kProbeGated };

struct Settings {
  Mode mode = Mode::kStatus;
  const char* host = nullptr;
  unsigned port = 0;
  const char* user = nullptr;
  const char* password = nullptr;
  const char* database = nullptr;
  int channels = 1000;
};

struct Tally {
  std::vector<double> milliseconds;
  unsigned long long rows = 0;
  bool failed = false;
};

class Failed {};

void fail(const char* what, const char* error) {
  std::fprintf(stderr, "%s: %s\n", what, error);
  throw Failed{};
}

MYSQL_STMT* prepare(MYSQL* m, const char* text) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (st == nullptr || mysql_stmt_prepare(st, text, std::char_traits<char>::length(text)) != 0) {
    fail("prepare", st ? mysql_stmt_error(st) : mysql_error(m));
  }
  return st;
}

// Executes a kept statement with integer arguments; for a SELECT, fetches every row with every
// column as text and returns the number of rows.
unsigned long long execute(MYSQL_STMT* st, std::vector<long long> args) {
  std::vector<MYSQL_BIND> params(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    params[i].buffer_type = MYSQL_TYPE_LONGLONG;
    params[i].buffer = &args[i];
  }
  if (mysql_stmt_bind_param(st, params.data()) != 0 || mysql_stmt_execute(st) != 0) {
    fail("execute", mysql_stmt_error(st));
  }
  unsigned n = mysql_stmt_field_count(st);
  if (n == 0) {
    return 0;
  }
  std::vector<MYSQL_BIND> columns(n);
  std::vector<std::string> buffers(n, std::string(kColumnBuffer, '\0'));
  std::vector<unsigned long> lengths(n);
  std::vector<char> isNull(n), truncated(n);
  for (unsigned i = 0; i < n; ++i) {
    columns[i].buffer_type = MYSQL_TYPE_STRING;
    columns[i].buffer = buffers[i].data();
    columns[i].buffer_length = kColumnBuffer;
    columns[i].length = &lengths[i];
    columns[i].is_null = reinterpret_cast<my_bool*>(&isNull[i]);
    columns[i].error = reinterpret_cast<my_bool*>(&truncated[i]);
  }
  if (mysql_stmt_bind_result(st, columns.data()) != 0 || mysql_stmt_store_result(st) != 0) {
    fail("fetch", mysql_stmt_error(st));
  }
  unsigned long long rows = 0;
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) {
      break;
    }
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
      fail("fetch", mysql_stmt_error(st));
    }
    for (unsigned i = 0; i < n; ++i) {
      if (truncated[i] != 0 && isNull[i] == 0) {
        std::string whole(lengths[i], '\0');
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = lengths[i];
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) {
          fail("fetch", mysql_stmt_error(st));
        }
      }
    }
    ++rows;
  }
  mysql_stmt_free_result(st);
  return rows;
}

void control(MYSQL* m, std::string_view text) {
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    fail("query", mysql_error(m));
  }
  if (MYSQL_RES* r = mysql_store_result(m)) {
    mysql_free_result(r);
  }
}

void run(const Settings& s, unsigned seed, std::chrono::steady_clock::time_point until,
         Tally& tally) {
  MYSQL* m = mysql_init(nullptr);
  std::vector<MYSQL_STMT*> kept;
  try {
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4");
    if (!mysql_real_connect(m, s.host, s.user, *s.password ? s.password : nullptr, s.database,
                            s.port, nullptr, 0)) {
      fail("connect", mysql_error(m));
    }
    MYSQL_STMT* user = prepare(m, kUserById);
    MYSQL_STMT* channel = prepare(m, kChannelById);
    MYSQL_STMT* update = prepare(m, s.mode == Mode::kStatus ? kUpdateStatus : kUpdateTest);
    kept = {user, channel, update};
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> channelIds(1, s.channels);
    std::uniform_int_distribution<long long> statuses(1, 2);
    std::uniform_int_distribution<long long> responseTimes(0, 99);
    while (std::chrono::steady_clock::now() < until) {
      long long id = channelIds(random);
      auto start = std::chrono::steady_clock::now();
      if (s.mode != Mode::kProbe) {
        tally.rows += execute(user, {1});
      }
      tally.rows += execute(channel, {id});
      control(m, "START TRANSACTION");
      if (s.mode == Mode::kStatus) {
        execute(update, {statuses(random), id});
      } else {
        execute(update, {responseTimes(random), static_cast<long long>(std::time(nullptr)), id});
      }
      control(m, "COMMIT");
      tally.milliseconds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  } catch (const Failed&) {
    tally.failed = true;
  }
  for (MYSQL_STMT* st : kept) {
    mysql_stmt_close(st);
  }
  mysql_close(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s status|probe|probe-gated HOST PORT USER PASSWORD DATABASE [THREADS] "
                 "[SECONDS] [CHANNELS]\n",
                 argv[0]);
    return 2;
  }
  Settings s;
  std::string_view mode = argv[1];
  if (mode == "status") {
    s.mode = Mode::kStatus;
  } else if (mode == "probe") {
    s.mode = Mode::kProbe;
  } else if (mode == "probe-gated") {
    s.mode = Mode::kProbeGated;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  s.host = argv[2];
  s.port = static_cast<unsigned>(std::atoi(argv[3]));
  s.user = argv[4];
  s.password = argv[5];
  s.database = argv[6];
  int threads = argc > 7 ? std::atoi(argv[7]) : 20;
  int seconds = argc > 8 ? std::atoi(argv[8]) : 10;
  s.channels = argc > 9 ? std::atoi(argv[9]) : 1000;
  if (threads < 1 || seconds < 1 || s.channels < 1) {
    return 2;
  }
  mysql_library_init(0, nullptr, nullptr);

  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  auto started = std::chrono::steady_clock::now();
  auto until = started + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    workers.emplace_back([&, i] {
      mysql_thread_init();
      run(s, static_cast<unsigned>(i + 1), until, tallies[i]);
      mysql_thread_end();
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::vector<double> all;
  unsigned long long rows = 0;
  int failed = 0;
  for (auto& t : tallies) {
    failed += t.failed ? 1 : 0;
    all.insert(all.end(), t.milliseconds.begin(), t.milliseconds.end());
    rows += t.rows;
  }
  if (failed > 0 || all.empty()) {
    std::fprintf(stderr, "%d of %d connections failed\n", failed, threads);
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double p) { return all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  std::printf(
      "operations %zu\noperations/s %.1f\np50_ms %.3f\np99_ms %.3f\nrows_per_operation %.2f\n",
      all.size(), static_cast<double>(all.size()) / wall, at(0.5), at(0.99),
      static_cast<double>(rows) / static_cast<double>(all.size()));
  mysql_library_end();
  return 0;
}
