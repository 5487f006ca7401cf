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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
      // clang-format off
      {"empty Location is final",
       make([](Reply& r) { r.status = 301, r.headers.push_back({"Location", ""}); }), 301,
       "hello upstream"},
      // clang-format on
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
    bool followed;       // else the redirect is the final answer
    std::string method;  // of the request after the redirect
    bool keepsBody;
  };
  std::vector<Case> cases = {
      {301, true, "GET", false}, {302, true, "GET", false}, {303, true, "GET", false},
      {307, true, "POST", true}, {308, true, "POST", true}, {300, false, "", false},
      {304, false, "", false},   {305, false, "", false},
  };
  const std::string movedBody = "<a href=\"/next?x=1\">moved</a>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeUpstream up;
    up.OnRequest([&](const RecordedRequest& r) {
      if (r.target != "/start") {
        return FakeUpstream::DefaultReply();
      }
      Reply redirect = Reply::Redirect(c.status, "/next?x=1");
      redirect.body = c.status == 304 ? "" : movedBody;
      return redirect;
    });
    Outcome o = send(probe(up.BaseUrl() + "/start"));
    ASSERT_TRUE(o) << failureText(o);
    auto requests = up.Requests();
    if (!c.followed) {
      EXPECT_EQ(o->status, c.status);
      EXPECT_EQ(o->body, c.status == 304 ? "" : movedBody);
      EXPECT_EQ(o->Header("Location"), "/next?x=1");
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_EQ(o->status, 200);
    EXPECT_EQ(o->body, FakeUpstream::DefaultReply().body);
    EXPECT_EQ(o->bodySize, o->body.size()) << "the redirect's own body is not counted";
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& next = requests[1];
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(next.target, "/next?x=1");
    EXPECT_EQ(next.Header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(next.Header("Content-Type"), "application/json");
    if (c.keepsBody) {
      EXPECT_EQ(next.body, kProbeBody);
      EXPECT_EQ(next.Header("Content-Length"), "98");
    } else {
      EXPECT_EQ(next.body, "");
      EXPECT_EQ(next.Header("Content-Length"), std::nullopt);
    }
  }
}

// Authorization goes along while every host so far is the first request's host or a subdomain
// of it, whatever the port; once it has been left behind it stays behind.
TEST(HttpClient, SendsAuthorizationOnlyWithinTheFirstHostsDomain) {
  FakeUpstream a("127.0.0.1");
  FakeUpstream b("127.0.0.2");
  FakeUpstream aOtherPort("127.0.0.1");
  std::string hostA = fmt::format("127.0.0.1:{}", a.Port());
  std::string hostB = fmt::format("127.0.0.2:{}", b.Port());
  std::string hostAOtherPort = fmt::format("127.0.0.1:{}", aOtherPort.Port());
  // Names under "localhost" reach 127.0.0.1 without a name server.
  std::string named = fmt::format("localhost:{}", a.Port());
  std::string subdomain = fmt::format("api.localhost:{}", a.Port());
  std::string deeper = fmt::format("v1.API.localhost:{}", a.Port());

  struct Case {
    const char* name;
    std::vector<std::string> hosts;   // of each request in turn, the first one's included
    std::vector<bool> authorization;  // whether each request after the first carries it
  };
  std::vector<Case> cases = {
      {"same host and port", {hostA, hostA}, {true}},
      {"same host, another port", {hostA, hostAOtherPort}, {true}},
      {"another host", {hostA, hostB}, {false}},
      {"back to the first host after another", {hostA, hostB, hostA}, {false, false}},
      {"subdomains of the first host", {named, subdomain, deeper, named}, {true, true, true}},
      {"the parent of the first host", {subdomain, named}, {false}},
      {"a name for the same address", {hostA, named}, {false}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // Request i goes to "/<case>/hop/i" of hosts[i] and redirects to the next one.
    std::string prefix = fmt::format("/{}/hop/", n);
    auto handler = [&](const RecordedRequest& r) {
      std::size_t i = std::stoul(r.target.substr(prefix.size()));
      if (i + 1 == c.hosts.size()) {
        return FakeUpstream::DefaultReply();
      }
      return Reply::Redirect(307, fmt::format("http://{}{}{}", c.hosts[i + 1], prefix, i + 1));
    };
    for (FakeUpstream* up : {&a, &b, &aOtherPort}) {
      up->OnRequest(handler);
    }
    std::size_t before = a.Requests().size() + b.Requests().size() + aOtherPort.Requests().size();
    Request request = probe(fmt::format("http://{}{}0", c.hosts[0], prefix));
    request.headers.push_back({"X-Trace", "t-1"});
    Outcome o = send(request);
    ASSERT_TRUE(o) << failureText(o);
    EXPECT_EQ(o->status, 200);

    std::map<std::size_t, RecordedRequest> hops;
    for (FakeUpstream* up : {&a, &b, &aOtherPort}) {
      for (const RecordedRequest& r : up->Requests()) {
        if (r.target.starts_with(prefix)) {
          hops[std::stoul(r.target.substr(prefix.size()))] = r;
        }
      }
    }
    EXPECT_EQ(a.Requests().size() + b.Requests().size() + aOtherPort.Requests().size(),
              before + c.hosts.size());
    ASSERT_EQ(hops.size(), c.hosts.size());
    EXPECT_EQ(hops[0].Header("Authorization"), "Bearer sk-test");
    for (std::size_t i = 1; i < c.hosts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(hops[i].Header("Host"), c.hosts[i]);
      EXPECT_EQ(hops[i].Header("Authorization").has_value(), c.authorization[i - 1])
          << hops[i].head;
      EXPECT_EQ(hops[i].Header("X-Trace"), "t-1");
      EXPECT_EQ(hops[i].body, kProbeBody);
    }
  }
}

TEST(HttpClient, FollowsARedirectWithoutWaitingForItsBody) {
  // A redirect's body that would take 40 s to trickle in, or never end, holds up neither the next
  // hop (the time limit is 5 s) nor the other requests meanwhile.
  struct Case {
    std::string name;
    std::function<void(Reply&)> shape;
  } cases[] = {
      {"trickling",
       [](Reply& r) {
         r.body = std::string(4000, 'x');
         r.dripEvery = 10ms;
       }},
      {"endless", [](Reply& r) { r.framing = Reply::Framing::kEndless; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    up.OnRequest([&](const RecordedRequest& r) {
      if (r.target != "/start") {
        return FakeUpstream::DefaultReply();
      }
      Reply redirect = Reply::Redirect(302, "/next");
      c.shape(redirect);
      return redirect;
    });
    Request redirected = probe(up.BaseUrl() + "/start");
    redirected.timeLimit = 5s;
    Outcome o = send(redirected);
    ASSERT_TRUE(o) << failureText(o);
    EXPECT_EQ(o->status, 200);
    ASSERT_EQ(up.Requests().size(), 2u);
    EXPECT_EQ(up.Requests().at(1).target, "/next");
  }

  // A redirect that says it has no body leaves its connection for the next hop.
  FakeUpstream up;
  up.OnRequest([](const RecordedRequest& r) {
    if (r.target != "/start") {
      return FakeUpstream::DefaultReply();
    }
    return Reply::Redirect(307, "/next");  // with Content-Length: 0
  });
  Outcome o = send(probe(up.BaseUrl() + "/start"));
  ASSERT_TRUE(o) << failureText(o);
  EXPECT_EQ(o->status, 200);
  EXPECT_EQ(up.Connections(), 1);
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

TEST(HttpClient, TheTimeLimitCoversEveryHop) {
  FakeUpstream up;
  // "/hop/N" redirects to "/hop/N+1" after 600 ms, twice; then the answer.
  up.OnRequest([](const RecordedRequest& r) {
    int n = std::stoi(r.target.substr(5));
    Reply reply =
        n < 2 ? Reply::Redirect(302, fmt::format("/hop/{}", n + 1)) : FakeUpstream::DefaultReply();
    reply.delay = n < 2 ? 600ms : 0ms;
    return reply;
  });
  Request slow = probe(up.BaseUrl() + "/hop/0");
  slow.timeLimit = 1s;  // each hop alone would be in time, both together are not
  Outcome late = send(slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().stage, Stage::kSend);
  EXPECT_EQ(late.error().code, 28) << late.error().text;
  EXPECT_EQ(late.error().errc, Errc::kTimeout);

  slow.timeLimit = 5s;
  Outcome inTime = send(slow);
  ASSERT_TRUE(inTime) << failureText(inTime);
  EXPECT_EQ(inTime->status, 200);
}

TEST(HttpClient, RefusesRedirectsItCannotFollow) {
  struct Case {
    std::string location;
    std::string cause;  // after the first request's method and address
  };
  std::vector<Case> cases = {
      {"ftp://127.0.0.1/x",
       R"(redirect to "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"http://[zz/", R"(failed to parse Location header "http://[zz/")"},
      {"http://user:s3cret@[zz/", R"(failed to parse Location header "http://user:***@[zz/")"},
      {"http://127.0.0.1:99999/", R"(redirect to "http://127.0.0.1:99999/": )"},
  };
  FakeUpstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    up.OnRequest([&](const RecordedRequest&) { return Reply::Redirect(302, c.location); });
    Outcome o = send(probe(up.BaseUrl() + "/start"));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().stage, Stage::kSend);
    EXPECT_TRUE(
        o.error().text.starts_with(fmt::format("Post \"{}/start\": {}", up.BaseUrl(), c.cause)))
        << o.error().text;
  }
}

// An address that parses but holds characters a URL may not hold in its path or query is sent
// with them percent-encoded; so is a Location.
TEST(HttpClient, PercentEncodesWhatAnAddressMayNotHold) {
  struct Case {
    std::string path;    // after the upstream's address
    std::string target;  // as the upstream receives it
  };
  std::vector<Case> cases = {
      {"/a b/v1", "/a%20b/v1"},
      {"/caf\xC3\xA9/\xE6\xB8\xA0\xE9\x81\x93", "/caf%C3%A9/%E6%B8%A0%E9%81%93"},
      {"/a|b{c}/d^e`f", "/a%7Cb%7Bc%7D/d%5Ee%60f"},
      {"/x\"<>\\[]", "/x%22%3C%3E%5C%5B%5D"},
      {"/q?x=a b&y=|", "/q?x=a%20b&y=%7C"},
      {"/kept%20as%20is/~!$&'()*+,;=:@", "/kept%20as%20is/~!$&'()*+,;=:@"},
      {"/frag#a b", "/frag"},
  };
  FakeUpstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::size_t before = up.Requests().size();
    Outcome o = send(probe(up.BaseUrl() + c.path));
    ASSERT_TRUE(o) << failureText(o);
    auto requests = up.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, c.target);
  }

  up.OnRequest([](const RecordedRequest& r) {
    return r.target == "/start" ? Reply::Redirect(307, "/next step|{x}")
                                : FakeUpstream::DefaultReply();
  });
  ASSERT_TRUE(send(probe(up.BaseUrl() + "/start")));
  EXPECT_EQ(up.Requests().back().target, "/next%20step%7C%7Bx%7D");
}

// Of an answer other than 200 only the start is held, however long its body, while its size is
// counted whole; a 200 answer is held whole.
TEST(HttpClient, HoldsOnlyTheStartOfAnErrorBody) {
  struct Case {
    const char* name;
    Reply reply;
    std::string kept;
    std::size_t size;
  };
  const std::string mib(1024 * 1024, 'x');
  auto make = [&](int status, auto change) {
    Reply r = Reply::Json(status, mib);
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"500", make(500, [](Reply&) {}), std::string(100, 'x'), mib.size()},
      {"gzip: the unpacked size",
       make(503, [](Reply& r) { r.gzip = true, r.framing = Reply::Framing::kChunked; }),
       std::string(100, 'x'), mib.size()},
      {"until close", make(404, [](Reply& r) { r.framing = Reply::Framing::kUntilClose; }),
       std::string(100, 'x'), mib.size()},
      {"short", make(401, [](Reply& r) { r.body = "bad key"; }), "bad key", 7},
      {"200 whole", make(200, [](Reply&) {}), mib, mib.size()},
  };
  FakeUpstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up.OnRequest([&](const RecordedRequest&) { return c.reply; });
    Request request = probe(up.BaseUrl() + "/v1/chat/completions");
    request.errorBodyKeep = 100;
    Outcome o = send(request);
    ASSERT_TRUE(o) << failureText(o);
    EXPECT_EQ(o->status, c.reply.status);
    EXPECT_EQ(o->body, c.kept);
    EXPECT_EQ(o->bodySize, c.size);
  }

  // The cap on what is read stays.
  Reply endless;
  endless.status = 500;
  endless.framing = Reply::Framing::kEndless;
  up.OnRequest([&](const RecordedRequest&) { return endless; });
  Request request = probe(up.BaseUrl() + "/v1/chat/completions");
  request.errorBodyKeep = 100;
  request.bodyLimit = 1024 * 1024;
  Outcome o = send(request);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().stage, Stage::kRead);
  EXPECT_TRUE(o.error().text.ends_with(": response body exceeds 1 MiB")) << o.error().text;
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

// What a body sink saw of a request: its slices, and when the first one came.
struct Sunk {
  std::mutex mutex;
  std::string bytes;
  int slices = 0;
  std::optional<std::chrono::steady_clock::duration> first;
};

Request sinking(Request request, const std::shared_ptr<Sunk>& sunk, std::size_t stopAfter = 0) {
  auto started = std::chrono::steady_clock::now();
  request.bodySink = [sunk, started, stopAfter](std::string_view slice) {
    std::lock_guard lock(sunk->mutex);
    if (!sunk->first) {
      sunk->first = std::chrono::steady_clock::now() - started;
    }
    sunk->bytes.append(slice);
    ++sunk->slices;
    return stopAfter == 0 || sunk->bytes.size() < stopAfter;
  };
  return request;
}

TEST(HttpClient, HandsTheBodyOfA200ToItsSinkAsItArrives) {
  struct Case {
    const char* name;
    std::function<Reply(const RecordedRequest&)> reply;
    std::string sunk;  // what the sink gets
    std::string held;  // what Response::body holds
    std::size_t size;  // Response::bodySize
    int status = 200;
  };
  const std::string part1 = "data: one\n\n", part2 = "data: two\n\n";
  Reply paced;
  paced.framing = Reply::Framing::kChunked;
  paced.pieces = {{0us, part1}, {2s, part2}};
  const std::string big(300 * 1024, 'b');
  Reply gzipped = Reply::Json(200, big);
  gzipped.gzip = true;
  std::vector<Case> cases = {
      {"paced pieces", [&](const RecordedRequest&) { return paced; }, part1 + part2, "",
       part1.size() + part2.size()},
      {"gzip, unpacked", [&](const RecordedRequest&) { return gzipped; }, big, "", big.size()},
      {"a non-200 is held as without a sink",
       [](const RecordedRequest&) { return Reply::Json(429, "slow down please"); }, "", "slow down",
       16, 429},
      {"only the final answer of a redirect",
       [](const RecordedRequest& r) {
         if (r.target == "/v1/chat/completions") {
           Reply moved = Reply::Redirect(307, "/final");
           moved.body = "moved";
           return moved;
         }
         return Reply::Json(200, "final body");
       },
       "final body", "", 10},
  };
  FakeUpstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up.OnRequest(c.reply);
    auto sunk = std::make_shared<Sunk>();
    Request request = sinking(probe(up.BaseUrl() + "/v1/chat/completions"), sunk);
    request.errorBodyKeep = 9;
    auto started = std::chrono::steady_clock::now();
    Outcome o = send(request);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(o) << failureText(o);
    EXPECT_EQ(o->status, c.status);
    EXPECT_EQ(o->body, c.held);
    EXPECT_EQ(o->bodySize, c.size);
    std::lock_guard lock(sunk->mutex);
    EXPECT_EQ(sunk->bytes, c.sunk);
    if (std::string_view(c.name) == "paced pieces") {
      // The first piece reached the sink well before the second was sent, two seconds later.
      ASSERT_TRUE(sunk->first);
      EXPECT_GE(took, 2s);
      EXPECT_LT(*sunk->first, took - 1s);
      EXPECT_GE(sunk->slices, 2);
    }
  }
}

TEST(HttpClient, ASinkThatRefusesEndsTheTransferWhileReading) {
  Reply endless;
  endless.framing = Reply::Framing::kEndless;
  FakeUpstream up;
  up.OnRequest([&](const RecordedRequest&) { return endless; });
  auto sunk = std::make_shared<Sunk>();
  Outcome o = send(sinking(probe(up.BaseUrl() + "/v1/chat/completions"), sunk, 64 * 1024));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().stage, Stage::kRead);
  EXPECT_EQ(o.error().text, fmt::format("Post \"{}/v1/chat/completions\": the reader of the "
                                        "response body stopped it",
                                        up.BaseUrl()));
  std::lock_guard lock(sunk->mutex);
  EXPECT_GE(sunk->bytes.size(), 64u * 1024);
  EXPECT_LT(sunk->bytes.size(), 1024u * 1024);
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
      // clang-format off
      {"late redirect", make([](Reply& r) { r.status = 302, r.headers = {{"Location", "/x"}}; }),
       Stage::kSend, 28},
      // clang-format on
      {"body drips", make([](Reply& r) { r.dripEvery = 400ms; }), Stage::kRead, 28},
      {"chunked body drips",
       make([](Reply& r) { r.dripEvery = 400ms, r.framing = Reply::Framing::kChunked; }),
       Stage::kRead, 28},
      {"body cut short", make([](Reply& r) { r.framing = Reply::Framing::kCutShort; }),
       Stage::kRead, 18},
      // clang-format off
      {"invalid gzip", make([](Reply& r) { r.headers.push_back({"Content-Encoding", "gzip"}); }),
       Stage::kRead, 61},
      // clang-format on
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
  EXPECT_EQ(o.error().errc, Errc::kFailed);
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
      {"http://user:secret@[zz/v1", Stage::kBuild,
       "parse \"http://user:***@[zz/v1\": Bad IPv6 address"},
      {"http://user:se/cr@et@exa mple.com/", Stage::kBuild,
       "parse \"http://user:***@exa mple.com/\": "},
      {"http://127.0.0.1/a\tb", Stage::kBuild, "parse \"http://127.0.0.1/a\\tb\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome o = send(probe(c.url));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().stage, c.stage);
    EXPECT_TRUE(o.error().text.starts_with(c.text)) << o.error().text;
    EXPECT_EQ(o.error().text.find("secret"), std::string::npos) << "a password shows";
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
