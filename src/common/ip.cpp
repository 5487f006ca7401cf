#include "common/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tessavi {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // 45 characters is the longest textual IPv6 form; the buffer has one more for the terminator
  // inet_pton needs, which a string_view does not promise.
  if (text.empty() || text.size() > 45) {
    return std::nullopt;
  }
  char buf[46];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  std::uint8_t bytes[16];
  if (text.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buf, bytes) != 1) {
      return std::nullopt;
    }
    return FromBytes(bytes, 16);
  }
  if (inet_pton(AF_INET, buf, bytes) != 1) {
    return std::nullopt;
  }
  return FromBytes(bytes, 4);
}

IpAddress IpAddress::FromBytes(const std::uint8_t* data, std::size_t size) {
  IpAddress a;
  if (size == 16 && std::memcmp(data, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    data += 12;
    size = 4;
  }
  a.v4 = size == 4;
  // For IPv4 the other twelve bytes stay zero, which the defaulted operator== relies on because it
  // compares the whole array.
  std::copy_n(data, a.v4 ? 4 : 16, a.bytes.begin());
  return a;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string IpAddress::ClientKey() const {
  if (v4) {
    return ToString();
  }
  IpAddress network = *this;
  // Clearing the low 64 bits gives neighbours one key: 2001:db8::1 and 2001:db8::2 both become
  // "2001:db8::/64".
  std::fill(network.bytes.begin() + 8, network.bytes.end(), 0);
  return network.ToString() + "/64";
}

std::optional<IpRange> IpRange::Parse(std::string_view text) {
  std::size_t slash = text.find('/');
  auto base = IpAddress::Parse(text.substr(0, slash));
  if (!base) {
    return std::nullopt;
  }
  // The family is the one after normalising, so a mapped base takes a prefix of 0 to 32. Host bits
  // in the base are kept, and Contains ignores them.
  const int bits = base->v4 ? 32 : 128;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars stops at the first non-digit, so the end check is what rejects "8x".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
        prefix > bits) {
      return std::nullopt;
    }
  }
  return IpRange{*base, prefix};
}

bool IpRange::Contains(const IpAddress& address) const {
  if (address.v4 != base.v4) {
    return false;
  }
  int whole = prefix / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + whole, address.bytes.begin())) {
    return false;
  }
  int rest = prefix % 8;
  // Besides saving work, this return keeps a /128 from reading bytes[16], past the end of the
  // array.
  if (rest == 0) {
    return true;
  }
  // For a /20, two whole bytes were compared above and 4 bits remain: the mask is 0xf0, applied to
  // the third byte.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (base.bytes[static_cast<std::size_t>(whole)] & mask) ==
         (address.bytes[static_cast<std::size_t>(whole)] & mask);
}

Result<std::vector<IpRange>> ParseIpRanges(std::string_view text) {
  std::vector<IpRange> ranges;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of(", \t", pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    // ", " yields an empty item between its two separators, so empty items are skipped, not
    // refused.
    if (item.empty()) {
      continue;
    }
    auto range = IpRange::Parse(item);
    if (!range) {
      return Fail(Errc::kRefused, fmt::format("\"{}\" 不是 IP 地址或 CIDR 网段", item));
    }
    ranges.push_back(*range);
  }
  return ranges;
}

bool AnyContains(const std::vector<IpRange>& ranges, const IpAddress& address) {
  return std::ranges::any_of(ranges, [&](const IpRange& r) { return r.Contains(address); });
}

}  // namespace tessavi
