// The database's own limit for the channel list: THREADS threads, each with its own
// Connector/C connection, issue the list's statement back to back for SECONDS and fetch every
// row of every answer. Prints the statements per second, p50/p99 of one statement, and the rows
// of one answer.
//
//   tessavi-bench-raw-query HOST PORT USER PASSWORD DATABASE [THREADS] [SECONDS]
//                                                            defaults: 20 threads, 10 s
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each thread runs the statement over its own connection and writes only to its own Tally, so the
// threads need no lock. They share one deadline, fixed before the first thread starts, so
// connecting uses up part of the run. After joining them all, main merges and sorts the times; a
// single failed thread ends the program with status 1 and no figures.
constexpr const char* kStatement = "SELECT * FROM `channels` ORDER BY id DESC";

// One entry in `milliseconds` per completed statement, so its size is also the statement count.
struct Tally {
  std::vector<double> milliseconds;
  std::size_t bytes = 0;
  unsigned long long rows = 0;
  bool failed = false;
};

void run(const char* host, unsigned port, const char* user, const char* password,
         const char* database, std::chrono::steady_clock::time_point until, Tally& tally) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // An empty PASSWORD argument goes in as null, meaning no password.
  if (!mysql_real_connect(m, host, user, *password ? password : nullptr, database, port, nullptr,
                          0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    tally.failed = true;
    mysql_close(m);
    return;
  }
  // The deadline is checked only between statements: one already under way runs to its end and is
  // counted.
  while (std::chrono::steady_clock::now() < until) {
    auto start = std::chrono::steady_clock::now();
    if (mysql_query(m, kStatement) != 0) {
      std::fprintf(stderr, "query: %s\n", mysql_error(m));
      tally.failed = true;
      break;
    }
    // Reads the whole answer into client memory, so the transfer falls within the measured time
    // and a null row below can only mean the end.
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) {
      tally.failed = true;
      break;
    }
    unsigned fields = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      for (unsigned i = 0; i < fields; ++i) {
        tally.bytes += row[i] ? lengths[i] : 0;
      }
      ++tally.rows;
    }
    mysql_free_result(res);
    tally.milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  mysql_close(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DATABASE [THREADS] [SECONDS]\n",
                 argv[0]);
    return 2;
  }
  unsigned port = static_cast<unsigned>(std::atoi(argv[2]));
  int threads = argc > 6 ? std::atoi(argv[6]) : 20;
  int seconds = argc > 7 ? std::atoi(argv[7]) : 10;
  // Must run before the threads start, as the library's initialization is not thread-safe.
  mysql_library_init(0, nullptr, nullptr);

  // Sized once and not resized afterwards, which keeps the threads' pointers into it valid.
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  auto started = std::chrono::steady_clock::now();
  auto until = started + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (auto& tally : tallies) {
    workers.emplace_back([&, t = &tally] {
      mysql_thread_init();
      run(argv[1], port, argv[3], argv[4], argv[5], until, *t);
      mysql_thread_end();
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  // Taken after the joins, so it includes statements that ran past the deadline.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::vector<double> all;
  unsigned long long rows = 0;
  for (auto& t : tallies) {
    if (t.failed) {
      return 1;
    }
    all.insert(all.end(), t.milliseconds.begin(), t.milliseconds.end());
    rows += t.rows;
  }
  // With SECONDS 0 no statement runs; stopping here also protects the index and the division
  // below.
  if (all.empty()) {
    return 1;
  }
  std::sort(all.begin(), all.end());
  // The index is rounded down: of 1000 times, p99 takes index 989 (0.99 * 999 = 989.01).
  auto at = [&](double p) { return all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  std::printf("statements/s %.1f\np50_ms %.3f\np99_ms %.3f\nrows_per_answer %llu\n",
              static_cast<double>(all.size()) / wall, at(0.5), at(0.99), rows / all.size());
  mysql_library_end();
  return 0;
}
