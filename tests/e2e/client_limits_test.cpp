// The real binary against hostile or careless clients: its time limits (shortened by the test
// setting), its connection bounds, what it does with bodies, and strict framing.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_socket.h"
#include "fake_upstream.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using testenv::ClientSocket;

// A private database with one operator and one channel whose upstream is `upstream`, and the
// binary started against it with `extra` settings.
class Service {
 public:
  explicit Service(const std::map<std::string, std::string>& extra,
                   const std::string& upstream = "http://127.0.0.1:9") {
    db_.Start();
    db_.Exec(
        "INSERT INTO channels (id, type, `key`, name, status, base_url, models) VALUES"
        " (1, 1, 'sk-1', 'one', 1, '" +
        upstream + "', 'gpt-4o-mini')");
    cookie_ = testenv::SignedInCookie(db_);
    auto env = db_.ServiceEnv();
    for (const auto& [k, v] : extra) {
      env[k] = v;
    }
    server_.Start(env);
    EXPECT_TRUE(server_.WaitUntilListening()) << server_.Stderr();
  }
  const std::string& Cookie() const { return cookie_; }
  testenv::ServerProcess& Server() { return server_; }

 private:
  testenv::PrivateMariaDb db_;
  testenv::ServerProcess server_;
  std::string cookie_;
};

std::string get(const std::string& target, const std::string& cookie = "") {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
  if (!cookie.empty()) {
    head += "Cookie: " + cookie + "\r\n";
  }
  return head + "\r\n";
}

// With every limit at 2 %: a first head within 600 ms of the accept, a later one within 600 ms
// of its first byte, bodies within 1.2 s and pauses of 600 ms, idle connections 1.5 s, answers
// that are not read 1.2 s.
class TimeLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new testenv::FakeUpstream;
    upstream_->OnRequest([](const testenv::RecordedRequest&) {
      auto reply = testenv::FakeUpstream::DefaultReply();
      reply.delay = 3s;  // longer than every shortened limit
      return reply;
    });
    service_ = new Service({{"TEST_TIME_LIMIT_PERCENT", "2"}}, upstream_->BaseUrl());
  }
  static void TearDownTestSuite() {
    delete service_;
    delete upstream_;
  }
  static Service* service_;
  static testenv::FakeUpstream* upstream_;
};

Service* TimeLimits::service_ = nullptr;
testenv::FakeUpstream* TimeLimits::upstream_ = nullptr;

TEST_F(TimeLimits, ClientsThatStallAreCutOffWithoutAnAnswer) {
  struct Case {
    const char* what;
    std::string sent;
  } cases[] = {
      {"nothing at all", ""},
      {"half a head", "GET /login HTTP/1.1\r\nHost: x\r\nAcc"},
      {"half a body", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientSocket client;
    ASSERT_TRUE(client.Write(c.sent));
    EXPECT_TRUE(client.ClosedWithin(10s));
    EXPECT_EQ(client.Received(), "");
  }
}

TEST_F(TimeLimits, AnIdleKeepAliveConnectionIsClosedAfterItsAnswer) {
  ClientSocket client;
  ASSERT_TRUE(client.Write(get("/login")));
  EXPECT_NE(client.Read("</html>").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(client.ClosedWithin(10s));
}

TEST_F(TimeLimits, ASlowButSteadyClientAndALongHandlerAreServed) {
  // A head in pieces, each well within the pause, is read; the probe then waits three seconds on
  // its upstream, longer than any client limit, and still answers.
  ClientSocket client;
  std::string request = get("/api/channel/1/test", service_->Cookie());
  for (std::size_t i = 0; i < request.size(); i += request.size() / 4 + 1) {
    ASSERT_TRUE(client.Write(request.substr(i, request.size() / 4 + 1)));
    std::this_thread::sleep_for(50ms);
  }
  std::string answer = client.Read(R"("time":)", 20s);
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"message":"","success":true,"time":3.)"), std::string::npos) << answer;
}

// Bounds of 40 connections in all and 10 per client address, 127.0.0.9 a trusted proxy.
class ConnectionBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service({{"MAX_CONNECTIONS", "40"},
                            {"MAX_CONNECTIONS_PER_CLIENT", "10"},
                            {"TRUSTED_PROXIES", "127.0.0.9, 10.0.0.0/8"}});
  }
  static void TearDownTestSuite() { delete service_; }
  static Service* service_;
};

Service* ConnectionBounds::service_ = nullptr;

// Whether a connection from `source` is served: it answers a request on it.
bool served(ClientSocket& client) {
  return client.Write(get("/login")) &&
         client.Read("</html>", 5s).find("HTTP/1.1 200 OK") != std::string::npos;
}

// Opens `count` connections from `source`, each served once and kept open.
std::vector<std::unique_ptr<ClientSocket>> openServed(const char* source, int count) {
  std::vector<std::unique_ptr<ClientSocket>> open;
  for (int i = 0; i < count; ++i) {
    open.push_back(std::make_unique<ClientSocket>(8080, source));
    EXPECT_TRUE(served(*open.back())) << source << " #" << i;
  }
  return open;
}

TEST_F(ConnectionBounds, OneClientCannotFillTheBoundAndConnectionsPastItAreClosed) {
  auto first = openServed("127.0.0.2", 10);
  {
    // The eleventh from the same address is closed at once; another address is served, and so
    // is the trusted proxy past the per-client bound.
    ClientSocket eleventh(8080, "127.0.0.2");
    EXPECT_TRUE(eleventh.ClosedWithin(5s));
    EXPECT_EQ(eleventh.Received(), "");
  }
  auto proxy = openServed("127.0.0.9", 15);
  auto others = openServed("127.0.0.3", 10);
  auto rest = openServed("127.0.0.4", 5);  // 40 in all

  ClientSocket past(8080, "127.0.0.5");
  EXPECT_TRUE(past.ClosedWithin(5s));
  EXPECT_EQ(past.Received(), "");

  // The connections already open keep working meanwhile.
  EXPECT_TRUE(served(*first.front()));
  EXPECT_TRUE(served(*proxy.back()));

  // As soon as some end, new ones are served again.
  rest.clear();
  std::this_thread::sleep_for(200ms);
  ClientSocket later(8080, "127.0.0.5");
  EXPECT_TRUE(served(later));
}

class Bodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service({}); }
  static void TearDownTestSuite() { delete service_; }
  static Service* service_;
};

Service* Bodies::service_ = nullptr;

std::string withBody(const std::string& method, const std::string& target, std::size_t length,
                     const std::string& cookie = "") {
  std::string head = method + " " + target +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!cookie.empty()) {
    head += "Cookie: " + cookie + "\r\n";
  }
  return head + "\r\n" + std::string(length, 'x');
}

TEST_F(Bodies, EachRouteTakesOnlyTheBodyItDeclares) {
  const std::string& cookie = service_->Cookie();
  {
    // Sign-in takes up to 64 KiB; more is refused before it is read.
    ClientSocket client;
    client.Write(withBody("POST", "/api/login", 64 * 1024 + 1));
    std::string answer = client.Read();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << answer;
  }
  {
    // A route that takes no body reads and drops a small one, and the connection goes on.
    ClientSocket client;
    ASSERT_TRUE(client.Write(withBody("GET", "/api/channels", 1000, cookie)));
    EXPECT_NE(client.Read(R"("success":true})").find("HTTP/1.1 200 OK"), std::string::npos);
    ASSERT_TRUE(client.Write(get("/api/channels", cookie)));
    std::string second = client.Read(R"(HTTP/1.1 200 OK)");
    EXPECT_NE(second.find(R"("success":true})"), second.rfind("HTTP/1.1 200 OK"));
  }
  {
    // A larger one is answered, then the connection ends.
    ClientSocket client;
    client.Write(withBody("GET", "/api/channels", 200 * 1024, cookie));
    EXPECT_TRUE(client.ClosedWithin(10s));
    EXPECT_EQ(client.Received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(client.Received().find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(client.Received().find(R"("success":true})"), std::string::npos);
  }
}

TEST_F(Bodies, BodiesHeldAtOnceStayWithinTheirBudget) {
  // 260 sign-ins each announcing 64 KiB and sending all but the last byte hold 16 MiB and a
  // little more: the one that would pass 16 MiB is answered 503, the others wait.
  constexpr int kClients = 260;
  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(64 * 1024) +
      "\r\n\r\n";
  std::vector<std::unique_ptr<ClientSocket>> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string source = "127.0.1." + std::to_string(1 + i / 200);
    clients.push_back(std::make_unique<ClientSocket>(8080, source.c_str()));
    clients.back()->Write(head + std::string(64 * 1024 - 1, 'x'));
  }
  int refused = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       refused < kClients - 256 && std::chrono::steady_clock::now() < end;) {
    refused = 0;
    for (auto& c : clients) {
      if (c->Read("\r\n\r\n", 2ms).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0) {
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, kClients - 256);
  // ... and no more than those: the others still wait for their last byte.
  std::this_thread::sleep_for(300ms);
  int answered = 0;
  for (auto& c : clients) {
    answered += c->Read("\r\n\r\n", 1ms).empty() ? 0 : 1;
  }
  EXPECT_EQ(answered, kClients - 256);
  // Signed-in operators are still served meanwhile.
  ClientSocket other(8080, "127.0.2.1");
  ASSERT_TRUE(other.Write(get("/api/channels", service_->Cookie())));
  EXPECT_NE(other.Read(R"("success":true})").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(Bodies, RequestsFramedAgainstTheRulesAreRefused) {
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"a coding after chunked",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "0\r\n\r\nGET /login HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an unknown coding",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: foo\r\n\r\n"},
      {"identity", "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"},
      {"two codings headers",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a length beside chunked",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET /login HTTP/1.1\r\n\r\n"},
      {"two Host headers", "GET /login HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientSocket client;
    client.Write(c.request);
    EXPECT_TRUE(client.ClosedWithin(10s));
    const std::string& answer = client.Received();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    // Only one answer: nothing after the refused head was run as a request of its own.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
  // HTTP/1.0 needs no Host, and a well-formed chunked body is read.
  ClientSocket old;
  old.Write("GET /login HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  ClientSocket chunked;
  chunked.Write(
      "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\n{}\r\n0\r\n\r\n");
  EXPECT_NE(chunked.Read(R"("success":false})").find(R"({"message":"无效的参数","success":false})"),
            std::string::npos);
}

}  // namespace
