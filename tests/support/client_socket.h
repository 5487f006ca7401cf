#pragma once

// A raw TCP client for tests that need what an HTTP client hides: a chosen source address,
// requests sent in pieces or never finished, and watching for the server to close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testenv {

class ClientSocket {
 public:
  // Connects from `source` (any 127.x address works on the loopback device) to host:port.
  explicit ClientSocket(int port = 8080, const char* source = "127.0.0.1",
                        const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::string error = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect: " + error);
    }
  }
  ~ClientSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ClientSocket(ClientSocket&& other) noexcept
      : fd_(other.fd_), received_(std::move(other.received_)), closed_(other.closed_) {
    other.fd_ = -1;
  }

  // Sends all of `data`; false when the server has closed.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `until` has arrived (when given), the server closes, or `limit` passes; returns
  // everything received so far.
  std::string Read(std::string_view until = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_ && (until.empty() || received_.find(until) == std::string::npos)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) {
        break;
      }
    }
    return received_;
  }

  // Whether the server closed (or reset) the connection within `limit`; what it sent before is
  // in Received().
  bool ClosedWithin(std::chrono::milliseconds limit) {
    Read({}, limit);
    return closed_;
  }

  const std::string& Received() const { return received_; }

 private:
  // Waits up to `ms` for data; false on timeout.
  bool readSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, ms);
    if (ready <= 0) {
      return false;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return true;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

}  // namespace testenv
