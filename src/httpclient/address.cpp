/*
 * Classifies IP addresses as public or not, and matches hosts against a list of proxy exceptions
 * or a parent domain. Text first goes through parseIp; what it does not accept as an address
 * literal is treated as a name. Addresses are then compared by their bytes or a bit prefix, names
 * by suffix once lowerName has normalised them. No name is resolved here and no state is kept
 * between calls.
 */
#include "httpclient/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/text.h"

namespace tessavi::httpclient {

namespace {

// An IPv4 address (the first four bytes) or an IPv6 address.
struct Ip {
  // In network order, so bytes[0] is the leading octet. An IPv4 address leaves the last twelve at
  // zero, which lets whole arrays be compared.
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = true;
};

std::optional<Ip> parseIp(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so text that passes leaves at least one zero
  // byte in the buffer, as inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
    return std::nullopt;
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  Ip ip;
  if (inet_pton(AF_INET, buffer, ip.bytes.data()) == 1) {
    return ip;
  }
  ip.v4 = false;
  if (inet_pton(AF_INET6, buffer, ip.bytes.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

// The masks keep only the bits a range fixes: for 172.20.x.x, 20 & 0xF0 is 16 and matches, while
// 172.32.x.x gives 32 and does not.
bool isPublicV4(const std::uint8_t* a) {
  return !(a[0] == 0 ||                             // 0.0.0.0/8
           a[0] == 10 ||                            // 10/8
           a[0] == 127 ||                           // 127/8
           (a[0] == 100 && (a[1] & 0xC0) == 64) ||  // 100.64/10
           (a[0] == 169 && a[1] == 254) ||          // 169.254/16
           (a[0] == 172 && (a[1] & 0xF0) == 16) ||  // 172.16/12
           (a[0] == 192 && a[1] == 168));           // 192.168/16
}

bool isPublicV6(const std::uint8_t* a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) {
    return isPublicV4(a + 12);
  }
  bool leadingZeros = std::all_of(a, a + 15, [](std::uint8_t b) { return b == 0; });
  if (leadingZeros && a[15] <= 1) {  // :: and ::1
    return false;
  }
  if ((a[0] & 0xFE) == 0xFC) {  // fc00::/7
    return false;
  }
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) {  // fe80::/10
    return false;
  }
  return true;
}

bool isPublic(const Ip& ip) {
  return ip.v4 ? isPublicV4(ip.bytes.data()) : isPublicV6(ip.bytes.data());
}

// Whether the first `bits` bits of two addresses of one family agree.
bool samePrefix(const Ip& a, const Ip& b, int bits) {
  // With 12 bits the first byte is compared under 0xFF and the second under 0xF0; then bits is -4
  // and the loop ends. Zero bits match any address. The caller keeps bits within the family's
  // width, so i stays inside the array.
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) {
      return false;
    }
  }
  return true;
}

// An address or CIDR range of the NO_PROXY list, brackets allowed around an IPv6 address.
bool rangeContains(std::string_view entry, const Ip& address) {
  std::string_view base = entry;
  std::optional<int> bits;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    base = entry.substr(0, slash);
    std::string_view digits = entry.substr(slash + 1);
    int value = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole suffix must be a number: "/", "/8x" or an overflowing value makes the entry match
    // nothing. A negative number parses and is turned down by the range check at the end.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return false;
    }
    bits = value;
  }
  if (base.size() >= 2 && base.front() == '[' && base.back() == ']') {
    base = base.substr(1, base.size() - 2);
  }
  auto range = parseIp(base);
  if (!range || range->v4 != address.v4) {
    return false;
  }
  int width = address.v4 ? 32 : 128;
  // Without a slash the full width applies, so a plain address matches only itself.
  int prefix = bits.value_or(width);
  return prefix >= 0 && prefix <= width && samePrefix(*range, address, prefix);
}

std::string lowerName(std::string_view name) {
  while (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  return AsciiLower(name);
}

// Whether the name `host` is `domain` or ends in "." and `domain`.
bool inDomain(std::string_view host, std::string_view domain) {
  if (host == domain) {
    return true;
  }
  // The size test keeps the index from wrapping around. For "example.com", "api.example.com" has a
  // dot at index 3 and matches; "badexample.com" has "d" at index 2 and does not.
  return !domain.empty() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool IsPublicAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return isPublicV4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return isPublicV6(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr));
  }
  return true;
}

bool IsPublicAddress(std::string_view text) {
  auto ip = parseIp(text);
  return !ip || isPublic(*ip);
}

bool GoesDirect(std::string_view host, std::string_view noProxy) {
  auto ip = parseIp(host);
  std::string name = ip ? std::string() : lowerName(host);
  while (!noProxy.empty()) {
    auto end = noProxy.find_first_of(", \t");
    std::string_view entry = noProxy.substr(0, end);
    // Steps over one separator, so "a, b" also yields an empty entry, skipped below.
    noProxy.remove_prefix(end == std::string_view::npos ? noProxy.size() : end + 1);
    entry = TrimBlanks(entry);
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    // An address host is compared only with ranges, never by name suffix, so an entry ".1" does
    // not match 10.0.0.1.
    if (ip) {
      if (rangeContains(entry, *ip)) {
        return true;
      }
      continue;
    }
    while (entry.starts_with('.')) {
      entry.remove_prefix(1);
    }
    if (inDomain(name, lowerName(entry))) {
      return true;
    }
  }
  return false;
}

bool IsSameHostOrSubdomain(std::string_view target, std::string_view first) {
  auto targetIp = parseIp(target);
  auto firstIp = parseIp(first);
  if (targetIp || firstIp) {
    // Comparing bytes makes different spellings equal, such as ::1 and 0:0:0:0:0:0:0:1. An address
    // never matches a name.
    return targetIp && firstIp && targetIp->v4 == firstIp->v4 && targetIp->bytes == firstIp->bytes;
  }
  return inDomain(lowerName(target), lowerName(first));
}

}  // namespace tessavi::httpclient
