#pragma once

// Shared fixtures for the tests: a private MariaDB, the real server binary as a child process,
// and a raw HTTP/1.1 client that shows answers exactly as sent.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct st_mysql MYSQL;

namespace testenv {

// Folders and files of this build, fixed at configure time.
std::string SourceDir();
// The server binary the end-to-end tests start: this build's, or TESSAVI_TEST_SERVER_BINARY.
std::string ServerBinary();
// A fresh temporary folder, removed by nobody (the system's /tmp cleaner does it).
std::string MakeTempDir(std::string_view prefix);
std::string ReadFile(const std::string& path);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A MariaDB server of our own in a temporary folder, on 127.0.0.1 and a free port, started by
// scripts/mariadb.sh. The service user "tessavi" (password "tessavi-pw", host 127.0.0.1) may read
// both tables and update `channels`, as the service needs on a real relay database.
class PrivateMariaDb {
 public:
  PrivateMariaDb() = default;
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  ~PrivateMariaDb();

  // Starts the server and creates `database` with the two tables of scripts/schema.sql.
  void Start(std::string database = "quenlo_v2");
  // Ends the server at once (its data is thrown away with the folder).
  void Kill();
  // Stops the server and starts it again on the same port with the same data.
  void StopGracefully();
  void Restart();

  int port() const { return port_; }
  const std::string& database() const { return database_; }
  const std::string& dir() const { return dir_; }
  static constexpr const char* kUser = "tessavi";
  static constexpr const char* kPassword = "tessavi-pw";

  // Runs statements as root in the test database; aborts the test on failure.
  void Exec(std::string_view sql);
  // The rows of a query as text (NULL as std::nullopt).
  std::vector<std::vector<std::optional<std::string>>> Query(std::string_view sql);
  // The first column of the first row, or std::nullopt.
  std::optional<std::string> Scalar(std::string_view sql);
  // Settings that point the service at this database.
  std::map<std::string, std::string> ServiceEnv() const;

 private:
  void startServer();
  std::string dir_;
  std::string database_;
  int port_ = 0;
  bool running_ = false;
};

// A root session of its own on a private MariaDB that stays open, for locks that must outlive
// one statement (LOCK TABLES, GET_LOCK). Throws std::runtime_error when a statement fails.
class RootSession {
 public:
  explicit RootSession(const PrivateMariaDb& db);
  ~RootSession();
  RootSession(const RootSession&) = delete;
  RootSession& operator=(const RootSession&) = delete;
  void Exec(const std::string& statement);

 private:
  MYSQL* m_;
};

// The real `tessavi` binary, started with a given environment; its standard output and error
// go to files that the test reads.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ~ServerProcess();

  // Starts the binary with exactly `env` (plus PATH and TZ when not given) and `args`.
  void Start(const std::map<std::string, std::string>& env,
             const std::vector<std::string>& args = {});
  // Waits until 127.0.0.1:8080 accepts connections; false when the process ended first or the
  // time ran out.
  bool WaitUntilListening(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end; returns its exit status, or -1 on timeout, or 128+signal.
  int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends SIGTERM (the service stops gracefully: at once when no request is in flight) and
  // reaps it; SIGKILL when it has not ended within 10 s.
  void Stop();
  bool Running();
  int pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (or error) holds `needle`; true when it does.
  bool WaitForStdout(std::string_view needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool WaitForStderr(std::string_view needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::string dir_;
  int pid_ = -1;
  std::optional<int> exitStatus_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string raw;  // the whole answer as received

  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
  // Every header of that name.
  std::vector<std::string> Headers(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // when set, Content-Length is added unless given
};

// One request on a new connection to host:port, read until the answer is complete.
// Throws std::runtime_error on a connection failure or a malformed answer.
HttpResponse Send(const HttpRequest& request, int port = 8080, std::string_view host = "127.0.0.1",
                  std::chrono::milliseconds limit = std::chrono::seconds(40));
// Shorthands for the common calls.
HttpResponse Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {});
HttpResponse Request(std::string method, std::string target, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {});

// A bcrypt hash of `password`, by default of cost 4 (fast for tests).
std::string BcryptHash(std::string_view password, int cost = 4);

// Inserts an operator account (role 100, status 1, password "operator-pw") into `db` unless one
// with that name exists, and returns a "Cookie" header value carrying a signed-in session for it,
// signed with the SESSION_SECRET of PrivateMariaDb::ServiceEnv().
std::string SignedInCookie(PrivateMariaDb& db, std::string_view username = "operator");

// The value of `name` in a Set-Cookie header ("channel_session=VALUE; Path=/..." gives VALUE).
std::optional<std::string> CookieValue(const HttpResponse& response, std::string_view name);

}  // namespace testenv
