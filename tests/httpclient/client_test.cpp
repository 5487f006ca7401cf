#include "httpclient/client.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "test_env.h"

using namespace tessavi;

extern char** environ;

namespace {

using httpclient::Outcome;
using httpclient::Request;
using httpclient::Stage;
using testenv::FakeUpstream;
using testenv::RecordedRequest;
using testenv::Reply;
using namespace std::chrono_literals;

const std::string kProbeBody =
    R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o-mini","stream":false})";

// The client every test of this file shares, as the service shares one.
httpclient::Client& sharedClient() {
  static httpclient::Client client(httpclient::ProxySettings::FromEnvironment());
  return client;
}

// Sends one request through the shared client from a coroutine and waits for its outcome.
Outcome send(Request request) {
  boost::asio::io_context io;
  std::optional<Outcome> outcome;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        outcome = co_await sharedClient().Send(std::move(request));
      },
      boost::asio::detached);
  io.run();
  return std::move(*outcome);
}

Request probe(const std::string& url, std::string key = "sk-test") {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  r.body = kProbeBody;
  return r;
}

std::string failureText(const Outcome& o) {
  return o ? "(succeeded)" : o.error().text;
}

TEST(HttpClient, SendsTheProbeWithExactlyTheExpectedHeadersAndBody) {
  FakeUpstream up;
  Outcome o = send(probe(up.BaseUrl() + "/v1/chat/completions", "sk-abc 123"));

  ASSERT_TRUE(o) << failureText(o);
  EXPECT_EQ(o->status, 200);
  EXPECT_EQ(o->body, FakeUpstream::DefaultReply().body);
  EXPECT_EQ(o->Header("content-type"), "application/json");
  auto requests = up.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.version, "HTTP/1.1");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", fmt::format("127.0.0.1:{}", up.Port())},
      {"User-Agent", "Tessavi-Probe/1.0"},
      {"Accept-Encoding", "gzip"},
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer sk-abc 123"},
      {"Content-Length", "98"},
  };
  EXPECT_EQ(r.headers, expected) << r.head;
  EXPECT_EQ(r.body, kProbeBody);
}

TEST(HttpClient, ReadsEveryKindOfWellFormedAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;
  };
  auto make = [](auto change) {
    Reply r = Reply::Json(200, "hello upstream");
    change(r);
    return r;
  };
  std::string big(3 * 1024 * 1024, 'a');
  std::vector<Case> cases = {
      {"plain", make([](Reply&) {}), 200, "hello upstream"},
      {"gzip unpacked", make([](Reply& r) { r.gzip = true; }), 200, "hello upstream"},
      {"big gzip unpacked", make([&](Reply& r) { r.gzip = true, r.body = big; }), 200, big},
      {"chunked", make([](Reply& r) { r.framing = Reply::Framing::kChunked; }), 200,
       "hello upstream"},
      {"gzip and chunked",
       make([](Reply& r) { r.gzip = true, r.framing = Reply::Framing::kChunked; }), 200,
       "hello upstream"},
      {"until close", make([](Reply& r) { r.framing = Reply::Framing::kUntilClose; }), 200,
       "hello upstream"},
      {"error status keeps its body", Reply::Json(401, R"({"error":"bad key"})"), 401,
       R"({"error":"bad key"})"},
      {"redirect without Location is final", make([](Reply& r) { r.status = 302; }), 302,
       "hello upstream"},
      {"empty Location is final",
       make([](Reply& r) { r.status = 301, r.headers.push_back({"Location", ""}); }), 301,
       "hello upstream"},
      {"no content", make([](Reply& r) { r.status = 204, r.body.clear(); }), 204, ""},
  };
  FakeUpstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up.OnRequest([&](const RecordedRequest&) { return c.reply; });
    Outcome o = send(probe(up.BaseUrl() + "/v1/chat/completions"));
    ASSERT_TRUE(o) << failureText(o);
    EXPECT_EQ(o->status, c.status);
    EXPECT_EQ(o->body, c.body);
  }
}

TEST(HttpClient, ReusesTheConnectionForTheNextRequest) {
  FakeUpstream up;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(probe(up.BaseUrl() + "/v1/chat/completions")));
  }
  EXPECT_EQ(up.Connections(), 1);

  up.OnRequest([](const RecordedRequest&) {
    Reply r = FakeUpstream::DefaultReply();
    r.close = true;
    return r;
  });
  ASSERT_TRUE(send(probe(up.BaseUrl() + "/v1/chat/completions")));
  ASSERT_TRUE(send(probe(up.BaseUrl() + "/v1/chat/completions")));
  EXPECT_EQ(up.Connections(), 2);
}

TEST(HttpClient, FollowsRedirectsAsTheStatusSays) {
  struct Case {
    int status;
    std::string method;  // of the request after the redirect
    bool keepsBody;
  };
  std::vector<Case> cases = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeUpstream up;
    up.OnRequest([&](const RecordedRequest& r) {
      if (r.target != "/start") {
        return FakeUpstream::DefaultReply();
      }
      Reply redirect = Reply::Redirect(c.status, "/next?x=1");
      redirect.body = "<a href=\"/next?x=1\">moved</a>";
      return redirect;
    });
    Outcome o = send(probe(up.BaseUrl() + "/start"));
    ASSERT_TRUE(o) << failureText(o);
    EXPECT_EQ(o->status, 200);
    EXPECT_EQ(o->body, FakeUpstream::DefaultReply().body);
    auto requests = up.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& next = requests[1];
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(next.target, "/next?x=1");
    EXPECT_EQ(next.Header("Authorization"), "Bearer sk-test");
    if (c.keepsBody) {
      EXPECT_EQ(next.body, kProbeBody);
      EXPECT_EQ(next.Header("Content-Length"), "98");
    } else {
      EXPECT_EQ(next.body, "");
      EXPECT_EQ(next.Header("Content-Length"), std::nullopt);
    }
  }
}

TEST(HttpClient, SendsAuthorizationOnlyToTheFirstHost) {
  struct Case {
    const char* name;
    std::string address;  // where the redirect leads
    bool sameUpstream;
    bool keepsAuthorization;
  };
  std::vector<Case> cases = {
      {"same host and port", "127.0.0.1", true, true},
      {"another host", "127.0.0.2", false, false},
      {"same host, another port", "127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream first;
    FakeUpstream other(c.address);
    FakeUpstream& target = c.sameUpstream ? first : other;
    std::string next = target.BaseUrl() + "/landing";
    first.OnRequest([&](const RecordedRequest& r) {
      return r.target == "/start" ? Reply::Redirect(307, next) : FakeUpstream::DefaultReply();
    });
    Request request = probe(first.BaseUrl() + "/start");
    request.headers.push_back({"X-Trace", "t-1"});
    Outcome o = send(request);
    ASSERT_TRUE(o) << failureText(o);
    auto landed = target.Requests();
    ASSERT_FALSE(landed.empty());
    const RecordedRequest& r = landed.back();
    EXPECT_EQ(r.target, "/landing");
    EXPECT_EQ(r.Header("Authorization").has_value(), c.keepsAuthorization) << r.head;
    EXPECT_EQ(r.Header("X-Trace"), "t-1");
    EXPECT_EQ(r.body, kProbeBody);
  }
}

TEST(HttpClient, StopsAfterTenRedirects) {
  FakeUpstream up;
  std::atomic<int> hops = 0;
  // "/hop/N" redirects to "/hop/N+1" until N reaches `hops`.
  up.OnRequest([&](const RecordedRequest& r) {
    int n = std::stoi(r.target.substr(5));
    return n < hops ? Reply::Redirect(302, fmt::format("/hop/{}", n + 1))
                    : FakeUpstream::DefaultReply();
  });

  hops = 10;
  Outcome ten = send(probe(up.BaseUrl() + "/hop/0"));
  ASSERT_TRUE(ten) << failureText(ten);
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(up.Requests().size(), 11u);

  hops = 11;
  Outcome eleven = send(probe(up.BaseUrl() + "/hop/0"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().stage, Stage::kSend);
  EXPECT_EQ(eleven.error().text,
            fmt::format("Post \"{}/hop/0\": Maximum (10) redirects followed", up.BaseUrl()));
  EXPECT_EQ(up.Requests().size(), 11u + 11u);
}

TEST(HttpClient, RefusesUnsafeHeadersBeforeSendingAnything) {
  struct Case {
    std::string name;
    std::string value;
  };
  std::vector<Case> cases = {
      {"Authorization", "Bearer sk-1\r\nX-Injected: 1"},
      {"Authorization", "Bearer sk-1\n"},
      {"Authorization", std::string("Bearer sk-\0", 11)},
      {"Authorization", "Bearer \x7f"},
      {"X-Key", "\x1b[31m"},
      {"Bad Name", "v"},
      {"X-Split:Name", "v"},
      {"", "v"},
  };
  FakeUpstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Request request = probe(up.BaseUrl() + "/v1/chat/completions");
    request.headers.push_back({c.name, c.value});
    Outcome o = send(request);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().stage, Stage::kSend);
    EXPECT_TRUE(o.error().text.starts_with(
        fmt::format("Post \"{}/v1/chat/completions\": invalid header field", up.BaseUrl())))
        << o.error().text;
    EXPECT_EQ(o.error().text.find("sk-1"), std::string::npos) << "the value must not show";
  }
  // A tab is allowed; and this is the only request that reached the upstream.
  Request tabbed = probe(up.BaseUrl() + "/v1/chat/completions", "sk\t1");
  ASSERT_TRUE(send(tabbed));
  auto requests = up.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk\t1");
}

TEST(HttpClient, CapsTheBodyHeldInMemory) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t limit;
    std::optional<std::string> failure;  // the cause when it fails
  };
  auto sized = [](std::size_t n, bool gzip = false) {
    Reply r = Reply::Json(200, std::string(n, 'z'));
    r.gzip = gzip;
    return r;
  };
  Reply endless;
  endless.framing = Reply::Framing::kEndless;
  std::vector<Case> cases = {
      {"exactly the limit", sized(1024), 1024, std::nullopt},
      {"one byte more", sized(1025), 1024, "response body exceeds 1 KiB"},
      {"unpacked size counts", sized(2 * 1024 * 1024, true), 1024 * 1024,
       "response body exceeds 1 MiB"},
      {"endless body, probe limit", endless, 10 * 1024 * 1024, "response body exceeds 10 MiB"},
      {"odd limit", sized(1001), 1000, "response body exceeds 1000 bytes"},
  };
  FakeUpstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up.OnRequest([&](const RecordedRequest&) { return c.reply; });
    Request request = probe(up.BaseUrl() + "/v1/chat/completions");
    request.bodyLimit = c.limit;
    Outcome o = send(request);
    if (!c.failure) {
      ASSERT_TRUE(o) << failureText(o);
      EXPECT_EQ(o->body.size(), c.limit);
      continue;
    }
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().stage, Stage::kRead);
    EXPECT_EQ(o.error().text,
              fmt::format("Post \"{}/v1/chat/completions\": {}", up.BaseUrl(), *c.failure));
  }
}

TEST(HttpClient, TellsFailuresBeforeTheHeadFromFailuresInTheBody) {
  struct Case {
    const char* name;
    Reply reply;
    Stage stage;
    int curlCode;
  };
  auto make = [](auto change) {
    Reply r = Reply::Json(200, R"({"choices":[]})");
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"head too late", make([](Reply& r) { r.delay = 5s; }), Stage::kSend, 28},
      {"never answers", make([](Reply& r) { r.neverAnswer = true; }), Stage::kSend, 28},
      {"late redirect", make([](Reply& r) { r.status = 302, r.headers = {{"Location", "/x"}}; }),
       Stage::kSend, 28},
      {"body drips", make([](Reply& r) { r.dripEvery = 400ms; }), Stage::kRead, 28},
      {"chunked body drips",
       make([](Reply& r) { r.dripEvery = 400ms, r.framing = Reply::Framing::kChunked; }),
       Stage::kRead, 28},
      {"body cut short", make([](Reply& r) { r.framing = Reply::Framing::kCutShort; }),
       Stage::kRead, 18},
      {"invalid gzip", make([](Reply& r) { r.headers.push_back({"Content-Encoding", "gzip"}); }),
       Stage::kRead, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    // The redirect case: the first answer redirects at once, the next one comes too late.
    up.OnRequest([&](const RecordedRequest& r) {
      if (r.target == "/x") {
        return make([](Reply& late) { late.delay = 5s; });
      }
      return c.reply;
    });
    Request request = probe(up.BaseUrl() + "/v1/chat/completions");
    request.timeLimit = 1s;
    Outcome o = send(request);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().stage, c.stage) << o.error().text;
    EXPECT_EQ(o.error().code, c.curlCode) << o.error().text;
    EXPECT_TRUE(
        o.error().text.starts_with(fmt::format("Post \"{}/v1/chat/completions\": ", up.BaseUrl())))
        << o.error().text;
  }
}

TEST(HttpClient, ReportsARefusedConnectionWithMethodAddressAndCause) {
  int port = testenv::FreePort();
  std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  Outcome o = send(probe(url));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().stage, Stage::kSend);
  EXPECT_EQ(o.error().code, 7);
  EXPECT_TRUE(o.error().text.starts_with(
      fmt::format("Post \"{}\": Failed to connect to 127.0.0.1 port {}", url, port)))
      << o.error().text;
}

TEST(HttpClient, RefusesAddressesItCannotUse) {
  struct Case {
    std::string url;
    Stage stage;
    std::string text;
  };
  std::vector<Case> cases = {
      {"http://exa mple.com/v1", Stage::kBuild, "parse \"http://exa mple.com/v1\": Bad hostname"},
      {"http://[::1/v1", Stage::kBuild, "parse \"http://[::1/v1\": Bad IPv6 address"},
      {"http://127.0.0.1/%zz", Stage::kBuild, "parse \"http://127.0.0.1/%zz\": malformed URL"},
      {"http://127.0.0.1:99999/", Stage::kBuild,
       "parse \"http://127.0.0.1:99999/\": Port number was not a decimal number"},
      {"http://a\nb/", Stage::kBuild, "parse \"http://a\\nb/\": Bad hostname"},
      {"ftp://127.0.0.1/v1", Stage::kSend,
       "Post \"ftp://127.0.0.1/v1\": unsupported protocol scheme \"ftp\""},
      {"api.example.com/v1/chat/completions", Stage::kSend,
       "Post \"api.example.com/v1/chat/completions\": unsupported protocol scheme \"\""},
      {"http:///v1", Stage::kSend, "Post \"http:///v1\": no host in request URL"},
      {"http://user:secret@127.0.0.1:1/v1", Stage::kSend,
       "Post \"http://user:***@127.0.0.1:1/v1\": Failed to connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome o = send(probe(c.url));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().stage, c.stage);
    EXPECT_TRUE(o.error().text.starts_with(c.text)) << o.error().text;
  }
}

TEST(HttpClient, RefusesAnUntrustedCertificate) {
  std::string dir = testenv::MakeTempDir("tessavi-tls");
  std::string make = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem 2>/dev/null",
      dir);
  ASSERT_EQ(std::system(make.c_str()), 0);
  int port = testenv::FreePort();
  std::string accept = fmt::format("127.0.0.1:{}", port);
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::vector<const char*> argv = {"openssl", "s_server",     "-quiet", "-www",
                                   "-accept", accept.c_str(), "-cert",  cert.c_str(),
                                   "-key",    key.c_str(),    nullptr};
  pid_t pid = -1;
  ASSERT_EQ(
      posix_spawnp(&pid, "openssl", nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
  // A TLS server with a self-signed certificate, listening once a plain request gets through.
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    Outcome plain = send(probe(fmt::format("http://127.0.0.1:{}/", port)));
    listening = plain || plain.error().code != 7;
    if (!listening) {
      std::this_thread::sleep_for(50ms);
    }
  }
  Outcome o = send(probe(fmt::format("https://127.0.0.1:{}/v1/chat/completions", port)));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);

  ASSERT_TRUE(listening);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().stage, Stage::kSend);
  EXPECT_EQ(o.error().code, 60) << o.error().text;  // CURLE_PEER_FAILED_VERIFICATION
}

TEST(HttpClient, FailsRequestsInFlightWhenShutDown) {
  FakeUpstream up;
  up.OnRequest([](const RecordedRequest&) {
    Reply silent;
    silent.neverAnswer = true;
    return silent;
  });
  auto client = std::make_unique<httpclient::Client>(httpclient::ProxySettings{});
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::optional<Outcome> outcome;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        outcome = co_await client->Send(probe(up.BaseUrl() + "/v1/chat/completions"));
      },
      boost::asio::detached);
  ASSERT_TRUE(up.WaitForRequests(1));
  client.reset();
  work.reset();
  runner.join();

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().stage, Stage::kSend);
  EXPECT_EQ(outcome->error().text,
            fmt::format("Post \"{}/v1/chat/completions\": client shut down", up.BaseUrl()));
}

// Threads of this process that are not the fake upstream's.
int ownThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
    std::string name;
    std::getline(comm, name);
    if (name != "fake-upstream") {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

TEST(HttpClient, CarriesHundredsOfRequestsOnItsOneThread) {
  constexpr int kRequests = 200;
  FakeUpstream up;
  up.OnRequest([](const RecordedRequest&) {
    Reply r = FakeUpstream::DefaultReply();
    r.delay = 1s;
    return r;
  });
  ASSERT_TRUE(send(probe(up.BaseUrl() + "/warm-up")));  // the client and its thread exist

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int before = ownThreads();
  std::atomic<int> succeeded = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          Outcome o = co_await sharedClient().Send(
              probe(fmt::format("{}/v1/chat/completions?n={}", up.BaseUrl(), i)));
          if (o && o->status == 200) {
            ++succeeded;
          }
          ++finished;
        },
        boost::asio::detached);
  }
  ASSERT_TRUE(up.WaitForRequests(1 + kRequests, 60s));
  int during = ownThreads();
  work.reset();
  runner.join();

  EXPECT_EQ(finished, kRequests);
  EXPECT_EQ(succeeded, kRequests);
  EXPECT_EQ(during, before);
}

}  // namespace
