#pragma once

// A real engine and server in the test process, on an ephemeral loopback port, with the request
// log and crash reports going to files the test reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_env.h"
#include "web/context.h"
#include "web/crash_guard.h"
#include "web/engine.h"
#include "web/request_log.h"
#include "web/server.h"

namespace webtest {

using namespace tessavi;

// The names of the middleware a request has passed, as a request-scoped object.
struct Trail {
  std::string text;
};

// A middleware that notes its name in the request's trail and goes on.
inline web::Handler Note(std::string name) {
  return [name](web::Context& c) -> boost::asio::awaitable<void> {
    if (Trail* trail = c.Find<Trail>()) {
      trail->text += name + ">";
      co_await c.Next();
      co_return;
    }
    Trail trail{name + ">"};
    auto provided = c.Provide(&trail);
    co_await c.Next();
  };
}

// A handler that answers the trail so far and the route's `id` parameter.
inline web::Handler AnswerTrail(int status = 200) {
  return [status](web::Context& c) -> boost::asio::awaitable<void> {
    const Trail* trail = c.Find<Trail>();
    c.Data(status, "text/plain",
           (trail ? trail->text : "") + "handler " + std::string(c.Param("id")));
    co_return;
  };
}

class Serving {
 public:
  Serving() {
    dir_ = testenv::MakeTempDir("tessavi-web");
    logFd_ = open((dir_ + "/requests.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    crashFd_ = open((dir_ + "/crashes.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    engine.SetVerbose(false);
    engine.Use(web::RequestLogger(logFd_, false));
    engine.Use(web::CrashGuard(crashFd_));
  }

  ~Serving() {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    close(logFd_);
    close(crashFd_);
  }

  // Starts serving once the routes are registered.
  void Start() {
    server_ = std::make_unique<web::Server>(engine, 2);
    auto st = server_->Listen(0);
    ASSERT_TRUE(st.has_value()) << st.error().text;
    thread_ = std::thread([this] { server_->Run(); });
  }

  int Port() const { return server_->Port(); }

  testenv::HttpResponse Send(std::string method, std::string target,
                             std::vector<std::pair<std::string, std::string>> headers = {},
                             std::optional<std::string> body = std::nullopt) const {
    testenv::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return testenv::Send(r, Port());
  }

  std::string RequestLog() const { return testenv::ReadFile(dir_ + "/requests.log"); }
  std::string CrashLog() const { return testenv::ReadFile(dir_ + "/crashes.log"); }

  // Waits until the request log holds `needle` (the line is written just after the answer).
  bool WaitForLog(std::string_view needle) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (RequestLog().find(needle) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  web::Engine engine;

 private:
  std::string dir_;
  int logFd_ = -1;
  int crashFd_ = -1;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

}  // namespace webtest
