// The proxy variables of the environment. Each test sets them and then makes a client of its own,
// because a client reads them once, when it is made.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "httpclient/client.h"

using namespace tessavi;

namespace {

using httpclient::Client;
using httpclient::Outcome;
using httpclient::ProxySettings;
using httpclient::Request;
using httpclient::Stage;
using testenv::FakeUpstream;

// Sets exactly the given proxy variables (all others unset) for the life of the object.
class ProxyEnvironment {
 public:
  // Saves what was set, clears the whole list, then sets the given values. Keys in values must be
  // names from kNames, because the destructor clears and restores by that list.
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      // The old value is copied into a string before unsetenv, which may invalidate the pointer
      // getenv returned. A variable set to an empty text still counts as set here, so it comes
      // back empty rather than unset.
      if (const char* old = std::getenv(name)) {
        saved_[name] = old;
      }
      unsetenv(name);
    }
    for (const auto& [name, value] : values) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Clears the list first, so that a variable the test added but the process did not have before
  // is gone afterwards; then puts the saved values back.
  ~ProxyEnvironment() {
    for (const char* name : kNames) {
      unsetenv(name);
    }
    for (const auto& [name, value] : saved_) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  // Holds just the variables that were set at construction; a name missing here was unset and
  // stays unset after the restore.
  std::map<std::string, std::string> saved_;
};

// Runs one GET-style call to its end on a private io_context, so the tests can stay synchronous.
// The coroutine captures locals by reference, which works because io.run() blocks in this same
// function until the coroutine is done.
Outcome send(Client& client, std::string url) {
  Request request;
  request.url = std::move(url);
  // The key goes along with every request, so that tests can check which server gets to see it.
  request.headers = {{"Authorization", "Bearer sk-proxy"}};
  request.timeLimit = std::chrono::seconds(5);
  boost::asio::io_context io;
  // Empty until the coroutine assigns it; the dereference below relies on io.run() having driven
  // the coroutine that far.
  std::optional<Outcome> outcome;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { outcome = co_await client.Send(std::move(request)); },
      boost::asio::detached);
  io.run();
  return std::move(*outcome);
}

TEST(HttpClientProxy, ReadsUpperCaseBeforeLowerCase) {
  struct Case {
    std::map<std::string, std::string> env;
    // Written in the order http, https, noProxy; an empty text means that setting was not found.
    ProxySettings expected;
  };
  std::vector<Case> cases = {
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, {"http://up:1", "", ""}},
      {{{"http_proxy", "http://low:1"}, {"https_proxy", "http://low:2"}, {"no_proxy", "a.b"}},
       {"http://low:1", "http://low:2", "a.b"}},
      {{{"HTTPS_PROXY", "http://up:2"}, {"NO_PROXY", "x.y,10.0.0.0/8"}, {"no_proxy", "a.b"}},
       {"", "http://up:2", "x.y,10.0.0.0/8"}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, {"http://low:1", "", ""}},
      {{{"ALL_PROXY", "http://all:1"}}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so the variables of one case are gone before the next case
    // sets its own.
    ProxyEnvironment env(c.env);
    ProxySettings got = ProxySettings::FromEnvironment();
    EXPECT_EQ(got.http, c.expected.http);
    EXPECT_EQ(got.https, c.expected.https);
    EXPECT_EQ(got.noProxy, c.expected.noProxy);
  }
}

TEST(HttpClientProxy, SendsOtherHostsThroughTheUpperCaseHttpProxy) {
  FakeUpstream proxy;
  // Would record the request if the lower-case variable were picked, which the last check rules
  // out.
  FakeUpstream lowerCaseProxy;
  ProxyEnvironment env({{"HTTP_PROXY", proxy.BaseUrl()}, {"http_proxy", lowerCaseProxy.BaseUrl()}});
  Client client(ProxySettings::FromEnvironment());

  // Names under .invalid are reserved and do not resolve, so a 200 here can come only by way of
  // the proxy.
  Outcome o = send(client, "http://upstream.invalid/v1/chat/completions");

  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(o->status, 200);
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A proxy is sent the whole URL as the target, while a server reached directly sees just the
  // path, as "/v1" in the next test.
  EXPECT_EQ(requests[0].target, "http://upstream.invalid/v1/chat/completions");
  EXPECT_EQ(requests[0].Header("Host"), "upstream.invalid");
  // Plain http has no tunnel, so the proxy receives the upstream's key along with the other
  // headers.
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-proxy");
  EXPECT_TRUE(lowerCaseProxy.Requests().empty());
}

// NO_PROXY lists only upstream.invalid, so the loopback addresses must bypass the proxy by a rule
// of the client. The two cases without a server fail to connect, and the empty proxy log at the
// end shows that they were tried directly as well.
TEST(HttpClientProxy, LoopbackAndNoProxyHostsGoDirect) {
  FakeUpstream proxy;
  FakeUpstream direct("127.0.0.1");
  // A second loopback address shows that the bypass covers more than 127.0.0.1.
  FakeUpstream other("127.0.0.2");
  ProxyEnvironment env({{"HTTP_PROXY", proxy.BaseUrl()}, {"NO_PROXY", "upstream.invalid"}});
  Client client(ProxySettings::FromEnvironment());

  struct Case {
    std::string url;
    FakeUpstream* reached;  // nullptr: no one answers
  };
  std::vector<Case> cases = {
      {direct.BaseUrl() + "/v1", &direct},
      {other.BaseUrl() + "/v1", &other},
      {fmt::format("http://localhost:{}/v1", direct.Port()), &direct},
      {fmt::format("http://[::1]:{}/v1", direct.Port()), nullptr},
      {"http://upstream.invalid/v1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The same server answers more than one case, so the check is for one more request than before
    // rather than for a fixed count.
    std::size_t before = c.reached ? c.reached->Requests().size() : 0;
    Outcome o = send(client, c.url);
    if (c.reached) {
      ASSERT_TRUE(o) << o.error().text;
      EXPECT_EQ(c.reached->Requests().size(), before + 1);
      EXPECT_EQ(c.reached->Requests().back().target, "/v1");
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().stage, Stage::kSend);
    }
  }
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(HttpClientProxy, TunnelsHttpsThroughTheHttpsProxy) {
  FakeUpstream proxy;
  // The proxy turns the CONNECT down with 403, so the test needs no TLS server. The refusal must
  // surface as a failure in the send stage, not as an outcome with status 403.
  proxy.OnRequest([](const testenv::RecordedRequest&) {
    testenv::Reply refused;
    refused.status = 403;
    return refused;
  });
  ProxyEnvironment env({{"HTTPS_PROXY", proxy.BaseUrl()}});
  Client client(ProxySettings::FromEnvironment());

  Outcome o = send(client, "https://upstream.invalid/v1/chat/completions");

  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().stage, Stage::kSend);
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  // The URL names no port, so 443, the default of https, is filled in for the tunnel.
  EXPECT_EQ(requests[0].target, "upstream.invalid:443");
  EXPECT_FALSE(requests[0].Header("Authorization")) << "the key is for the upstream only";
}

// A request that a proxy carries counts as one to a public address: a redirect from it may go
// on through the proxy, but not straight to a non-public address.
TEST(HttpClientProxy, KeepsRedirectsFromAProxiedRequestOffNonPublicAddresses) {
  FakeUpstream proxy;
  FakeUpstream local("127.0.0.1");
  // Matches on whole URLs, because that is the target a proxy sees. The final return answers the
  // second hop of the to-proxied case.
  proxy.OnRequest([&](const testenv::RecordedRequest& r) {
    if (r.target == "http://upstream.invalid/to-local") {
      return testenv::Reply::Redirect(302, local.BaseUrl() + "/reached");
    }
    if (r.target == "http://upstream.invalid/to-proxied") {
      return testenv::Reply::Redirect(302, "http://other.invalid/reached");
    }
    return FakeUpstream::DefaultReply();
  });
  ProxyEnvironment env({{"HTTP_PROXY", proxy.BaseUrl()}});
  Client client(ProxySettings::FromEnvironment());

  Outcome refused = send(client, "http://upstream.invalid/to-local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::kSend);
  EXPECT_EQ(refused.error().text,
            "Get \"http://upstream.invalid/to-local\": redirect to a non-public address refused");
  EXPECT_TRUE(local.Requests().empty());

  Outcome proxied = send(client, "http://upstream.invalid/to-proxied");
  ASSERT_TRUE(proxied) << proxied.error().text;
  EXPECT_EQ(proxied->status, 200);
  ASSERT_FALSE(proxy.Requests().empty());
  // The last request the proxy saw is the redirect's target, so the second hop went through it
  // too.
  EXPECT_EQ(proxy.Requests().back().target, "http://other.invalid/reached");
}

// The variables are set, but the client gets empty settings instead of FromEnvironment(). It must
// then try the host directly and fail, leaving the proxy without a request.
TEST(HttpClientProxy, IgnoresTheEnvironmentItWasNotGiven) {
  FakeUpstream proxy;
  ProxyEnvironment env({{"http_proxy", proxy.BaseUrl()}, {"ALL_PROXY", proxy.BaseUrl()}});
  Client client(ProxySettings{});

  Outcome o = send(client, "http://upstream.invalid/v1");

  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().stage, Stage::kSend);
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
