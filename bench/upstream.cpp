// A fast stand-in upstream for the probe benchmark, on our own web layer: every
// POST /v1/chat/completions waits DELAY_MS on a timer (holding no thread) and then answers a
// canned chat completion. Thousands of requests may wait at once on one I/O thread.
//
//   tessavi-bench-upstream PORT DELAY_MS [IO_THREADS [ERROR_BYTES]]   IO_THREADS default 1
//
// With ERROR_BYTES above 0 it plays a hostile upstream instead: every answer is a 200 holding
// {"error":"xxx..."} with an error of that many bytes.
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections, then for every answer
// the line "KEY HELD_US": the bearer key of the request and the microseconds from the handler's
// start to the answer being set, the delay the upstream itself gave that request. Runs until
// killed.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/context.h"
#include "web/engine.h"
#include "web/server.h"

using namespace tessavi;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT DELAY_MS [IO_THREADS]\n", argv[0]);
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::chrono::milliseconds delay(std::atoi(argv[2]));
  std::size_t threads = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 1;
  std::size_t errorBytes = argc > 4 ? static_cast<std::size_t>(std::atoll(argv[4])) : 0;
  const std::string hostile =
      errorBytes > 0 ? R"({"error":")" + std::string(errorBytes, 'x') + R"("})" : std::string();

  web::Engine engine;
  engine.SetVerbose(false);
  engine.Post("/v1/chat/completions", "Completion",
              [delay, &hostile](web::Context& c) -> boost::asio::awaitable<void> {
                auto start = std::chrono::steady_clock::now();
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
                co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                if (!hostile.empty()) {
                  c.Json(200, hostile);
                  co_return;
                }
                c.Json(200,
                       R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)"
                       R"("model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":)"
                       R"("assistant","content":"Hi"},"finish_reason":"length"}],"usage":)"
                       R"({"prompt_tokens":8,"completion_tokens":1,"total_tokens":9}})");
                auto held = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start);
                std::string key(c.request.Header("Authorization").value_or("-"));
                if (key.starts_with("Bearer ")) {
                  key.erase(0, 7);
                }
                std::string line = key + " " + std::to_string(held.count()) + "\n";
                // One write per line: lines of concurrent answers never interleave.
                [[maybe_unused]] auto written = write(STDOUT_FILENO, line.data(), line.size());
              });

  web::Server server(engine, threads);
  if (auto listening = server.Listen(port); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().text.c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  server.Run();
  return 0;
}
