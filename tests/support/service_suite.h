#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "test_env.h"

namespace testenv {

// Base of the test suites that talk to the real server binary: a private MariaDB and the server
// started against it once per suite, and a signed-in operator's Cookie header value when the
// suite asks for one. Suites run one after another, so the members serve whichever one runs.
class ServiceSuite : public ::testing::Test {
 protected:
  enum class Session { kNone, kSignedIn };

  // Starts the database `database`, runs `prepare` on it, signs an operator in when asked, then
  // starts the server and waits until it listens.
  static void StartService(Session session = Session::kNone, std::string database = "quenlo_v2",
                           const std::function<void(PrivateMariaDb&)>& prepare = {}) {
    db_ = std::make_unique<PrivateMariaDb>();
    db_->Start(database);
    if (prepare) {
      prepare(*db_);
    }
    if (session == Session::kSignedIn) {
      cookie_ = SignedInCookie(*db_);
    }
    server_ = std::make_unique<ServerProcess>();
    server_->Start(db_->ServiceEnv());
    ASSERT_TRUE(server_->WaitUntilListening()) << server_->Stderr();
  }

  static void TearDownTestSuite() {
    server_.reset();
    db_.reset();
    cookie_.clear();
  }

  static inline std::unique_ptr<PrivateMariaDb> db_;
  static inline std::unique_ptr<ServerProcess> server_;
  static inline std::string cookie_;
};

}  // namespace testenv
