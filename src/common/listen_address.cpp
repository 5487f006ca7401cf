/*
 * Turns a host:port setting into its parts and back into text. The host is stored without brackets
 * and they are added again on output when it contains a colon. Only literal IP addresses or an
 * empty host pass; names are refused.
 */
#include "common/listen_address.h"

#include <fmt/format.h>

#include <charconv>

#include "common/ip.h"

namespace tessavi {

Result<ListenAddress> ListenAddress::Parse(std::string_view text) {
  auto invalid = [&] {
    return Fail(Errc::kRefused,
                fmt::format("\"{}\" 不是 主机:端口（例如 :8080、127.0.0.1:8080）", text));
  };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return invalid();
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets, "::1:8080" could also be read as one whole address, so it is refused.
    return invalid();
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing into a wider type lets 65536 be refused here instead of wrapping to 0 in the cast
  // below.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return invalid();
  }
  if (!host.empty() && !IpAddress::Parse(host)) {
    return invalid();
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string ListenAddress::Text() const {
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string ListenAddress::UrlAuthority() const {
  return host.empty() ? fmt::format("localhost:{}", port) : Text();
}

}  // namespace tessavi
