/*
 * Runs a real server on the loopback interface and looks at what reaches the client and the
 * request log. Each test registers its routes on the engine of a webtest::Serving, calls Start()
 * and then sends requests, either through the ready-made client or as raw bytes through
 * RawConnection where framing, pipelining or a broken connection matters. Handlers run apart from
 * the test's own thread, so what they report back goes through atomics, and log lines are waited
 * for.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "serving.h"

using namespace tessavi;

namespace {

using boost::asio::awaitable;
using web::Context;

// A raw connection for keep-alive and malformed requests.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // connection closed by the peer into an error return; otherwise SIGPIPE would end the whole test
  // program.
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        throw std::runtime_error("send failed");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the peer closes or `until` appears.
  std::string Read(std::string_view until = {}) {
    std::string got;
    for (;;) {
      // Searches all that has arrived, so `until` may be split over two recv() calls. Bytes that
      // came in after it are returned too and not kept for the next Read().
      if (!until.empty() && got.find(until) != std::string::npos) {
        return got;
      }
      pollfd p{fd_, POLLIN, 0};
      // Ten seconds of silence end the read with what is there, so a server that never answers
      // fails an expectation instead of hanging the test. The time starts anew with each wait.
      if (poll(&p, 1, 10000) <= 0) {
        return got;
      }
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    // Keeps the destructor from closing the same number again, which could belong to another
    // descriptor by then.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(Server, AFailedWriteAppearsAsAnErrorLineOfTheRequestLog) {
  webtest::Serving s;
  s.engine.Get("/big", "Big", [](Context& c) -> awaitable<void> {
    // 64 MiB is meant to be far more than the socket buffers take, so the server is still writing
    // when the client resets the connection.
    c.Data(200, "application/octet-stream", std::string(64 << 20, 'x'));
    co_return;
  });
  // The same in pieces of 1 MiB, made as the connection takes them.
  s.engine.Get("/pieces", "Pieces", [](Context& c) -> awaitable<void> {
    // The callable owns `piece`, so the returned views stay valid between calls. It yields the
    // piece 64 times, and the empty view of the 65th call would end the body.
    c.Stream(200, "application/octet-stream",
             [piece = std::string(1 << 20, 'x'), left = 64]() mutable -> std::string_view {
               return left-- > 0 ? std::string_view(piece) : std::string_view();
             });
    co_return;
  });
  s.Start();
  for (std::string_view path : {"/big", "/pieces"}) {
    RawConnection conn(s.Port());
    conn.Write(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
    conn.Read("HTTP/1.1 200");  // the answer is under way; the peer now goes away
    conn.Reset();
    // The server notices the reset in its own time, so the log is polled. The pattern spans two
    // lines: the request's line ends with the quoted path, and the error line must follow
    // directly.
    ASSERT_TRUE(s.WaitForLog(fmt::format("\"{}\"\nError #01: write tcp 127.0.0.1:", path)))
        << s.RequestLog();
  }
  // The status had already gone out when the write failed, so the log still shows 200.
  EXPECT_NE(s.RequestLog().find("| 200 |"), std::string::npos);
  EXPECT_NE(s.RequestLog().find("->127.0.0.1:"), std::string::npos);
}

TEST(Server, HeadAnswersTheSameHeadWithoutBody) {
  webtest::Serving s;
  // One handler serves both methods and sets a body each time; leaving it out for HEAD is the
  // server's work.
  auto file = [](Context& c) -> awaitable<void> {
    c.Data(200, "text/css; charset=utf-8", "body { color: red }");
    co_return;
  };
  s.engine.Get("/f", "F", file);
  s.engine.Head("/f", "F", file);
  s.Start();
  auto get = s.Send("GET", "/f");
  auto head = s.Send("HEAD", "/f");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), get.Header("Content-Length"));
  EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
  EXPECT_EQ(get.body, "body { color: red }");
  // Nothing follows the head on the wire.
  EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n");
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  webtest::Serving s;
  s.engine.Get("/open/:id", "Open", webtest::AnswerTrail());
  s.engine.Post(
      "/echo", "Echo",
      [](Context& c) -> awaitable<void> {
        c.Data(200, "text/plain", "got " + c.request.body);
        co_return;
      },
      web::BodyLimit{1024});
  s.Start();

  RawConnection conn(s.Port());
  conn.Write("GET /open/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = conn.Read("handler 1");
  // rfind() with position 0 can match only at the start, so this asks whether the answer begins
  // with the status line.
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(first.find("Connection:"), std::string::npos);
  // Two requests in one write: the second begins right after the blank line that ends the chunked
  // body, so it is found only if the body's end is found exactly. Its "Connection: close" lets the
  // Read() below run to the end of the connection.
  conn.Write(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /open/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest = conn.Read();
  auto echo = rest.find("got abc"), second = rest.find("handler 2");
  EXPECT_NE(echo, std::string::npos) << rest;
  EXPECT_NE(second, std::string::npos) << rest;
  EXPECT_LT(echo, second);
  EXPECT_NE(rest.find("Connection: close\r\n"), std::string::npos);

  // HTTP/1.0 closes unless asked to keep the connection.
  RawConnection old(s.Port());
  old.Write("GET /open/3 HTTP/1.0\r\n\r\n");
  std::string answer = old.Read();
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("handler 3"), std::string::npos);
}

// A body in pieces: chunked to HTTP/1.1 (the connection kept alive after it), whole with its
// length to HTTP/1.0, never made for HEAD; logged like any other answer.
TEST(Server, WritesABodyInPiecesAsChunksOrWholeForHttp10) {
  webtest::Serving s;
  std::atomic<int> made{0};  // the answers whose pieces were asked for
  auto pieces = [&made](Context& c) -> awaitable<void> {
    // Each answer gets its own callable with `next` at 0. `made` goes up only on a callable's
    // first call, so it counts answers and not pieces.
    c.Stream(200, "text/plain; version=0.0.4", [&made, next = 0]() mutable -> std::string_view {
      constexpr std::array<std::string_view, 2> kPieces{"first piece\n", "second\n"};
      made += next == 0 ? 1 : 0;
      return next < 2 ? kPieces[next++] : std::string_view();
    });
    co_return;
  };
  s.engine.Get("/pieces", "Pieces", pieces);
  s.engine.Head("/pieces", "Pieces", pieces);
  s.Start();

  RawConnection conn(s.Port());
  // Three requests at once: the GET shows that the connection outlives a chunked body, the HEAD
  // that no chunk follows its head, and the last one closes so that Read() ends.
  conn.Write(
      "GET /pieces HTTP/1.1\r\nHost: x\r\n\r\nHEAD /pieces HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = conn.Read();
  const std::string chunked =
      "Content-Type: text/plain; version=0.0.4\r\nTransfer-Encoding: chunked\r\n";
  // Chunk sizes are hexadecimal: "first piece\n" has 12 bytes, written c, and "second\n" has 7.
  // The chunk of size 0 ends the body.
  const std::string body = "c\r\nfirst piece\n\r\n7\r\nsecond\n\r\n0\r\n\r\n";
  std::size_t first = got.find("HTTP/1.1 200 OK\r\n");
  std::size_t head = got.find("HTTP/1.1 200 OK\r\n", first + 1);
  std::size_t last = got.find("HTTP/1.1 200 OK\r\n", head + 1);
  ASSERT_EQ(first, 0u) << got;
  ASSERT_NE(last, std::string::npos) << got;
  // The positions of the three status lines cut the stream into one text per answer.
  const std::string getAnswer = got.substr(first, head - first);
  const std::string headAnswer = got.substr(head, last - head);
  EXPECT_NE(getAnswer.find(chunked), std::string::npos) << getAnswer;
  EXPECT_EQ(getAnswer.find("Content-Length"), std::string::npos) << getAnswer;
  EXPECT_TRUE(getAnswer.ends_with("\r\n\r\n" + body)) << getAnswer;
  EXPECT_NE(headAnswer.find(chunked), std::string::npos) << headAnswer;
  EXPECT_TRUE(headAnswer.ends_with("nosniff\r\n\r\n")) << headAnswer;
  EXPECT_TRUE(got.ends_with("Connection: close\r\n\r\n" + body)) << got;
  // The two GETs; had the HEAD asked for its pieces, this would be 3. It is read before the
  // HTTP/1.0 request below, which counts as well.
  EXPECT_EQ(made.load(), 2);

  RawConnection old(s.Port());
  old.Write("GET /pieces HTTP/1.0\r\n\r\n");
  std::string whole = old.Read();
  EXPECT_EQ(whole.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << whole;
  // HTTP/1.0 has no chunks, so the pieces are joined and measured: 12 + 7 = 19.
  EXPECT_NE(whole.find("Content-Length: 19\r\n"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("Transfer-Encoding"), std::string::npos) << whole;
  EXPECT_TRUE(whole.ends_with("\r\n\r\nfirst piece\nsecond\n")) << whole;
  ASSERT_TRUE(s.WaitForLog("| 200 |"));
}

TEST(Server, AnswersExpectContinueAndRefusesOversizedOrMalformedRequests) {
  webtest::Serving s;
  s.engine.Post(
      "/echo", "Echo",
      [](Context& c) -> awaitable<void> {
        c.Data(200, "text/plain", std::to_string(c.request.body.size()));
        co_return;
      },
      web::BodyLimit{1 << 20});
  s.engine.Get("/x", "X", webtest::AnswerTrail());
  s.Start();

  {
    RawConnection conn(s.Port());
    conn.Write(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The body is still held back here, so the interim answer must be all that arrives.
    EXPECT_EQ(conn.Read("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.Write("hello");
    EXPECT_NE(conn.Read("\r\n\r\n5").find("HTTP/1.1 200 OK"), std::string::npos);
  }
  // The limits are passed in turn by a header of 9000 bytes and by a body of 1048577 bytes, one
  // more than the route allows. The others fail on the target's escape, on a target without a
  // leading slash and on a line that is not HTTP.
  struct Case {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((1 << 20) + 1) +
           "\r\n\r\n" + std::string((1 << 20) + 1, 'b'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    RawConnection conn(s.Port());
    try {
      conn.Write(c.request);
    } catch (const std::exception&) {
      // The server may close before the whole oversized body is sent.
    }
    std::string answer = conn.Read();
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer.substr(0, 200);
    // A refused request may leave unread bytes behind that could be taken for the next request, so
    // the connection must not be kept.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  // A body of exactly the limit is read and handled.
  auto full = s.Send("POST", "/echo", {}, std::string(1 << 20, 'c'));
  // The limit is inclusive: 1048576 bytes pass, and the handler answers with that number.
  EXPECT_EQ(full.body, std::to_string(1 << 20));
}

testenv::HttpRequest getX() {
  testenv::HttpRequest r;
  r.target = "/x";
  return r;
}

TEST(Server, ListensOnIpv4AndIpv6AndReportsABusyPort) {
  webtest::Serving s;
  s.engine.Get("/x", "X", webtest::AnswerTrail());
  s.Start();
  EXPECT_EQ(testenv::Send(getX(), s.Port(), "127.0.0.1").status, 200);
  // A std::runtime_error from the client is taken to mean that the machine has no IPv6 loopback,
  // which skips the test instead of failing it.
  try {
    EXPECT_EQ(testenv::Send(getX(), s.Port(), "::1").status, 200);
    // The log pads the client's address on the left to 15 columns, the width of the longest IPv4
    // address.
    EXPECT_TRUE(s.WaitForLog("|             ::1 |"));
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }

  // A second server on the port the first still holds. Listen() reports the failure as a value,
  // and its text must name the port and the cause.
  web::Server second(s.engine, 1);
  auto st = second.Listen(static_cast<std::uint16_t>(s.Port()));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text,
            "listen tcp :" + std::to_string(s.Port()) + ": bind: address already in use");
}

}  // namespace

TEST(Server, MarksARequestAbandonedWhenItsClientLeavesWhileItIsHandled) {
  webtest::Serving s;
  std::atomic<bool> handling{false};
  std::atomic<int> seen{-1};  // what the handler saw at its end: 1 abandoned, 0 not
  s.engine.Get("/slow/:ms", "Slow", [&](Context& c) -> awaitable<void> {
    // Tells the test that the request has reached the handler; leaving earlier would not test a
    // request being handled.
    handling = true;
    const int wait = std::stoi(std::string(c.Param("ms")));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Looks every 10 ms whether the client has gone, for at most `ms` milliseconds: 5000 allows
    // 500 rounds, 200 allows 20.
    for (int waited = 0; waited < wait && !c.request.Abandoned(); waited += 10) {
      timer.expires_after(std::chrono::milliseconds(10));
      // Suspends the coroutine instead of blocking its thread, so the server can go on watching
      // the connection meanwhile.
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Stored before the answer is made, so a client that has received "done" can rely on the value
    // being there.
    seen = c.request.Abandoned() ? 1 : 0;
    c.Data(200, "text/plain", "done");
  });
  s.Start();
  // Polls for about ten seconds at most, longer than the 5 s of the slow request. If the mark were
  // missing, the handler would thus still finish and store 0, and the test would show that instead
  // of a timeout.
  auto waitFor = [](auto condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  };

  {
    RawConnection conn(s.Port());
    conn.Write("GET /slow/5000 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return handling.load(); }));
  }  // the client leaves
  ASSERT_TRUE(waitFor([&] { return seen.load() != -1; }));
  EXPECT_EQ(seen, 1);

  // A client that waits for its answer is not marked.
  seen = -1;
  RawConnection conn(s.Port());
  conn.Write("GET /slow/200 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(conn.Read("done").find("done"), std::string::npos);
  // Needs no waiting, since the answer has been read and `seen` was stored before it.
  EXPECT_EQ(seen, 0);
}
