#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "common/listen_address.h"

namespace tessavi::web {

// Opens `acceptor` listening on `address`; with no host, on every local address: [::] accepting
// IPv4 too, or 0.0.0.0 where IPv6 is unavailable. The error reads like
// "listen tcp :8080: bind: address already in use".
Status OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const ListenAddress& address);

}  // namespace tessavi::web
