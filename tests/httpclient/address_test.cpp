#include "httpclient/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

using namespace tessavi;

namespace {

using httpclient::GoesDirect;
using httpclient::IsPublicAddress;
using httpclient::IsSameHostOrSubdomain;

// The edges of every non-public range, from both sides, in text and as a socket address.
TEST(HttpClientAddress, TellsPublicFromNonPublicAddresses) {
  struct Case {
    const char* address;
    bool isPublic;
  };
  std::vector<Case> cases = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.169.254", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.168.1.1", false},
      {"192.169.0.0", true},
      {"198.51.100.7", true},  // documentation ranges count as public
      {"203.0.113.1", true},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"::2", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:8.8.8.8", true},
      {"fbff:ffff::", true},
      {"fc00::", false},
      {"fdff:ffff::1", false},
      {"fe00::", true},
      {"fe7f:ffff::", true},
      {"fe80::1", false},
      {"febf:ffff::", false},
      {"fec0::", true},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsPublicAddress(std::string_view(c.address)), c.isPublic);

    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
      v6->sin6_family = AF_INET6;
    }
    EXPECT_EQ(IsPublicAddress(reinterpret_cast<const sockaddr*>(&storage)), c.isPublic);
  }
  EXPECT_TRUE(IsPublicAddress(std::string_view("api.example.com")));
}

TEST(HttpClientAddress, MatchesHostsAgainstTheNoProxyList) {
  struct Case {
    const char* host;
    const char* noProxy;
    bool direct;
  };
  std::vector<Case> cases = {
      {"api.example.com", "", false},
      {"api.example.com", "*", true},
      {"api.example.com", "other.org, *", true},
      {"api.example.com", "example.com", true},
      {"API.Example.COM.", ".example.com", true},
      {"example.com", ".example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"api.example.com", "other.org,\texample.com", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.4", "10.1.2.3", false},
      {"10.1.2.3", "10.1.2.3/40", false},
      {"10.1.2.3", "10.0.0.0/x", false},
      {"fd00::5", "[fd00::]/8", true},
      {"fd00::5", "fd00::/8", true},
      {"fe00::5", "fd00::/8", false},
      {"::1", "127.0.0.0/8,::1", true},
      {"127.0.0.1", "::/0", false},
      {"10.1.2.3", "example.com", false},
      {"example.com", "10.0.0.0/8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in " + c.noProxy);
    EXPECT_EQ(GoesDirect(c.host, c.noProxy), c.direct);
  }
}

TEST(HttpClientAddress, TellsTheFirstHostAndItsSubdomainsFromOthers) {
  struct Case {
    const char* target;
    const char* first;
    bool same;
  };
  std::vector<Case> cases = {
      {"api.example.com", "api.example.com", true},
      {"API.example.com.", "api.EXAMPLE.com", true},
      {"v1.api.example.com", "api.example.com", true},
      {"example.com", "api.example.com", false},
      {"evilapi.example.com", "api.example.com", false},
      {"api.example.com.evil.org", "api.example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"1.127.0.0.1", "127.0.0.1", false},
      {"0:0::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " after " + c.first);
    EXPECT_EQ(IsSameHostOrSubdomain(c.target, c.first), c.same);
  }
}

}  // namespace
