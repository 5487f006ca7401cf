#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessavi {

// An IPv4 or IPv6 address. IPv4 addresses, and IPv6 addresses of the IPv4-mapped form
// (::ffff:a.b.c.d), are kept as IPv4.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four
  bool v4 = true;

  // A textual address (dotted decimal, or IPv6 without a zone); absent for anything else.
  static std::optional<IpAddress> Parse(std::string_view text);
  // From the bytes of a socket address (4 or 16 of them).
  static IpAddress FromBytes(const std::uint8_t* data, std::size_t size);

  std::string ToString() const;
  // The address as a key for counting clients: IPv4 whole, IPv6 by its /64 network, since one
  // host commonly holds a whole /64.
  std::string ClientKey() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An address range in CIDR form ("10.0.0.0/8", "fd00::/8"); a single address is a range of
// one (/32 or /128).
struct IpRange {
  IpAddress base;
  int prefix = 32;

  static std::optional<IpRange> Parse(std::string_view text);
  bool Contains(const IpAddress& address) const;
};

// A list of addresses and ranges separated by commas or blanks ("127.0.0.1, 10.0.0.0/8");
// empty text gives an empty list. Fails naming the first entry that is neither.
Result<std::vector<IpRange>> ParseIpRanges(std::string_view text);

// Whether any range of `ranges` contains `address`.
bool AnyContains(const std::vector<IpRange>& ranges, const IpAddress& address);

}  // namespace tessavi
