#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessavi {

// Where the server listens: an IP address (empty: every local address) and a port, as written
// in the LISTEN_ADDR setting (":8080", "127.0.0.1:8081", "[::1]:8080").
struct ListenAddress {
  std::string host;  // empty: every local address
  std::uint16_t port = 8080;

  // "host:port" with an IP address or nothing as the host (IPv6 in brackets), the port 1 to
  // 65535 (0 takes any free port, for tests).
  static Result<ListenAddress> Parse(std::string_view text);
  // As written: ":8080", "127.0.0.1:8081", "[::1]:8080".
  std::string Text() const;
  // As a browser reaches it: "localhost:8080" for every local address.
  std::string UrlAuthority() const;
};

}  // namespace tessavi
