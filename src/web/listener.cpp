/*
 * Opens, binds and starts a TCP acceptor, and turns a failure into a Status naming the step that
 * failed. A given host is bound directly; without one, an IPv6 socket that also takes IPv4 is
 * tried, then the IPv4 wildcard. Whether the acceptor is still open tells the later steps which
 * attempt succeeded.
 */
#include "web/listener.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>

#include "web/http_util.h"

namespace tessavi::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A fresh socket bound to `endpoint`; the step that failed, if any.
const char* bindTo(tcp::acceptor& a, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  a.open(endpoint.protocol(), ec);
  if (ec) {
    return "socket";
  }
  // Set before the bind, where it takes effect: a restarted server can then bind although old
  // connections linger in TIME_WAIT.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(endpoint, ec);
  if (ec) {
    // This overload leaves `ec` alone, so the caller still reads the bind error from it.
    a.close();
    return "bind";
  }
  return nullptr;
}

}  // namespace

Status OpenListener(tcp::acceptor& a, const ListenAddress& address) {
  const std::uint16_t port = address.port;
  auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(
        Errc::kUnavailable,
        fmt::format("listen tcp {}: {}: {}", address.Text(), step, LowerFirst(ec.message())),
        ec.value());
  };
  boost::system::error_code ec;
  if (!address.host.empty()) {
    auto ip = asio::ip::make_address(address.host, ec);
    if (const char* step = bindTo(a, tcp::endpoint(ip, port), ec)) {
      return failure(step, ec);
    }
  } else {
    // Dual stack first; a machine without IPv6 gets the IPv4 wildcard.
    a.open(tcp::v6(), ec);
  }
  if (address.host.empty() && !ec) {
    // An IPv6 socket's IPv4 setting must be chosen before it is bound.
    a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(tcp::v6(), port), ec);
    // Only these two errors mean that IPv6 is missing; another one, such as a port in use, is
    // reported and not retried on IPv4.
    if (ec == boost::system::errc::address_not_available ||
        ec == boost::system::errc::address_family_not_supported) {
      a.close();
    } else if (ec) {
      a.close();
      return failure("bind", ec);
    }
  }
  if (address.host.empty() && !a.is_open()) {
    if (const char* step = bindTo(a, tcp::endpoint(tcp::v4(), port), ec)) {
      return failure(step, ec);
    }
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return failure("listen", ec);
  }
  return {};
}

}  // namespace tessavi::web
