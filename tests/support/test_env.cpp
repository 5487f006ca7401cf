/*
 * Gives the tests a private MariaDB, the real server binary as a child process, and a small
 * blocking HTTP client. PrivateMariaDb keeps its data in a temporary directory and is driven
 * through a script; its ServiceEnv supplies the environment that ServerProcess::Start hands to the
 * server. The database therefore has to be started first, and WaitUntilListening should succeed
 * before requests are sent. SignedInCookie ties the parts together by signing a session with the
 * same secret the server receives. Failures in setup and in the HTTP exchange are thrown as
 * std::runtime_error, while the waiting methods report a timeout through their return value.
 */
#include "test_env.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "session/codec.h"
#include "session/session.h"
#include "test_text.h"

using namespace tessavi;

extern char** environ;

namespace testenv {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// Runs a command, waits for it, returns its exit status; output goes to the test's own.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    // The status a shell gives for a command it cannot find, so callers need only compare with 0.
    return 127;
  }
  int status = 0;
  // A signal arriving in the test process can interrupt the wait; without the retry the status
  // would be read before the child had ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string script() {
  return SourceDir() + "/scripts/mariadb.sh";
}

// Connects through the Unix socket in the data directory, without a password. An empty `database`
// selects none, which Start needs because its database does not exist yet. The caller owns the
// handle and must close it.
MYSQL* rootConnect(const std::string& dir, const std::string& database) {
  MYSQL* m = mysql_init(nullptr);
  std::string sock = dir + "/mysqld.sock";
  if (!mysql_real_connect(m, nullptr, "root", nullptr,
                          database.empty() ? nullptr : database.c_str(), 0, sock.c_str(),
                          CLIENT_MULTI_STATEMENTS)) {
    // The message lives in the handle, so it is copied before the handle is closed.
    std::string err = mysql_error(m);
    mysql_close(m);
    fail("connecting as root: " + err);
  }
  mysql_set_character_set(m, "utf8mb4");
  return m;
}

// Runs one or more statements separated by semicolons and throws on the first that fails. The
// handle stays open either way.
void execAll(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    fail("SQL failed: " + std::string(mysql_error(m)) + " in: " + std::string(sql.substr(0, 300)));
  }
  // Each result has to be fetched before the connection accepts another command. mysql_next_result
  // gives -1 when no results are left and a positive value when a later statement failed; both end
  // the loop, so the error number is checked afterwards.
  do {
    MYSQL_RES* res = mysql_store_result(m);
    if (res) {
      mysql_free_result(res);
    }
  } while (mysql_next_result(m) == 0);
  if (mysql_errno(m) != 0) {
    fail("SQL failed: " + std::string(mysql_error(m)));
  }
}

}  // namespace

std::string SourceDir() {
  return TESSAVI_SOURCE_DIR;
}
std::string ServerBinary() {
  // The test command runs the end-to-end tests a second time against the release binary.
  if (const char* other = std::getenv("TESSAVI_TEST_SERVER_BINARY"); other && *other) {
    return other;
  }
  return TESSAVI_SERVER_BINARY;
}

std::string MakeTempDir(std::string_view prefix) {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the real path.
  std::string templ = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (!mkdtemp(templ.data())) {
    fail("mkdtemp failed");
  }
  return templ;
}

// A file that cannot be opened reads as an empty string, not as an error. The wait functions below
// depend on this when a file is not there yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // closed before returning so that the caller's server can bind the port; nothing reserves it in
  // between.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// ---- PrivateMariaDb -----------------------------------------------------------------------

PrivateMariaDb::~PrivateMariaDb() {
  // The server has to be gone before its data directory is removed. Killing is enough, as the data
  // is thrown away.
  if (running_) {
    Kill();
  }
  // Some 50 MB of data files each: a test run starts dozens of servers.
  if (!dir_.empty()) {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PrivateMariaDb::startServer() {
  if (run({script(), "start", dir_, std::to_string(port_)}) != 0) {
    fail("mariadb did not start");
  }
  // Set only after the script succeeds; the destructor and Restart use it to decide whether there
  // is a server to stop.
  running_ = true;
}

void PrivateMariaDb::Start(std::string database) {
  database_ = std::move(database);
  dir_ = MakeTempDir("tessavi-db");
  port_ = FreePort();
  startServer();
  MYSQL* m = rootConnect(dir_, "");
  std::string schema = ReadFile(SourceDir() + "/scripts/schema.sql");
  // USE makes the schema's tables land in the new database. The service user may read all tables
  // but update only `channels`, so any other write through that account is refused by MariaDB.
  std::string setup = "CREATE DATABASE `" + database_ +
                      "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;" + "USE `" + database_ +
                      "`;" + schema +
                      "CREATE USER 'tessavi'@'127.0.0.1' IDENTIFIED BY 'tessavi-pw';"
                      "GRANT SELECT ON `" +
                      database_ +
                      "`.* TO 'tessavi'@'127.0.0.1';"
                      "GRANT UPDATE ON `" +
                      database_ + "`.`channels` TO 'tessavi'@'127.0.0.1';";
  execAll(m, setup);
  mysql_close(m);
}

// The data directory and port are kept, so Restart can bring the same database back after a kill
// as well as after a graceful stop.
void PrivateMariaDb::Kill() {
  run({script(), "kill", dir_});
  running_ = false;
}

void PrivateMariaDb::StopGracefully() {
  run({script(), "stop", dir_});
  running_ = false;
}

void PrivateMariaDb::Restart() {
  if (running_) {
    StopGracefully();
  }
  startServer();
}

// Opens a new root connection for each call, so session variables, temporary tables and open
// transactions do not last until the next call. RootSession keeps one connection for those cases.
void PrivateMariaDb::Exec(std::string_view sql) {
  MYSQL* m = rootConnect(dir_, database_);
  try {
    execAll(m, sql);
  } catch (...) {
    mysql_close(m);
    throw;
  }
  mysql_close(m);
}

std::vector<std::vector<std::optional<std::string>>> PrivateMariaDb::Query(std::string_view sql) {
  MYSQL* m = rootConnect(dir_, database_);
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    std::string err = mysql_error(m);
    mysql_close(m);
    fail("query failed: " + err);
  }
  MYSQL_RES* res = mysql_store_result(m);
  // A statement that yields no result set leaves this null, and the answer is an empty list of
  // rows.
  if (res) {
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // Values may contain NUL bytes, so their lengths come from the client library and not from
      // strlen.
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<std::optional<std::string>> r;
      for (unsigned i = 0; i < n; ++i) {
        // A null pointer is SQL NULL, which stays distinct from an empty string.
        if (row[i]) {
          r.emplace_back(std::string(row[i], lengths[i]));
        } else {
          r.emplace_back(std::nullopt);
        }
      }
      rows.push_back(std::move(r));
    }
    mysql_free_result(res);
  }
  mysql_close(m);
  return rows;
}

// Returns the first column of the first row. No row and a NULL value both come back as nullopt, so
// a caller cannot tell them apart.
std::optional<std::string> PrivateMariaDb::Scalar(std::string_view sql) {
  auto rows = Query(sql);
  if (rows.empty() || rows[0].empty()) {
    return std::nullopt;
  }
  return rows[0][0];
}

std::map<std::string, std::string> PrivateMariaDb::ServiceEnv() const {
  return {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(port_)},
          {"DB_USER", kUser},       {"DB_PASSWORD", kPassword},
          {"DB_NAME", database_},   {"SESSION_SECRET", "test-session-secret"}};
}

// ---- ServerProcess ------------------------------------------------------------------------

ServerProcess::~ServerProcess() {
  // Once an exit status is recorded the child has been reaped, and its pid may belong to another
  // process.
  if (pid_ > 0 && !exitStatus_) {
    Stop();
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

RootSession::RootSession(const PrivateMariaDb& db) : m_(mysql_init(nullptr)) {
  std::string socket = db.dir() + "/mysqld.sock";
  if (!mysql_real_connect(m_, nullptr, "root", nullptr, db.database().c_str(), 0, socket.c_str(),
                          0)) {
    // A constructor that throws gets no destructor call, so the handle is closed by hand, after
    // its message is copied.
    std::string error = mysql_error(m_);
    mysql_close(m_);
    fail(error);
  }
}

RootSession::~RootSession() {
  mysql_close(m_);
}

// Takes a single statement, as the connection is opened without multi-statement support. It should
// return no rows: a result left unread would make the next command fail.
void RootSession::Exec(const std::string& statement) {
  if (mysql_query(m_, statement.c_str()) != 0) {
    fail(mysql_error(m_));
  }
}

void ServerProcess::Start(const std::map<std::string, std::string>& env,
                          const std::vector<std::string>& args) {
  dir_ = MakeTempDir("tessavi-server");
  // The server sees only `env` and the few variables added below, not the whole environment of the
  // test. Values given by the caller win over the additions.
  std::map<std::string, std::string> full = env;
  if (!full.count("PATH")) {
    full["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  }
  if (!full.count("TZ") && std::getenv("TZ")) {
    full["TZ"] = std::getenv("TZ");
  }
  // The sanitizers' settings of the test run (where their reports go, suppressions) hold for
  // the server too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (std::getenv(name) && !full.count(name)) {
      full[name] = std::getenv(name);
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : full) {
    envStrings.push_back(k + "=" + v);
  }
  // Pointers are taken only once envStrings is complete, because growing the vector could move the
  // strings.
  std::vector<char*> envp;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = ServerBinary();
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv{bin.data()};
  for (auto& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns its error number directly, so the message is built from rc and not from
  // errno.
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fail("could not start " + bin + ": " + std::strerror(rc));
  }
  pid_ = pid;
  // Forgets the status of an earlier run, which would otherwise make Running report the new
  // process as ended.
  exitStatus_.reset();
}

// Also reaps the child. waitpid hands out an exit status only once, so it is stored here for
// WaitForExit, with a death by signal recorded as 128 plus the signal number.
bool ServerProcess::Running() {
  if (pid_ <= 0 || exitStatus_) {
    return false;
  }
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool ServerProcess::WaitUntilListening(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // A server that exits during startup ends the wait at once instead of using up the limit.
    if (!Running()) {
      return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(8080);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns -1 when the limit passes first or no process was started. Real statuses are never
// negative, so the value cannot be mistaken for one.
int ServerProcess::WaitForExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!Running()) {
      return exitStatus_.value_or(-1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServerProcess::Stop() {
  if (pid_ <= 0 || !Running()) {
    return;
  }
  kill(pid_, SIGTERM);
  // The server gets 10 seconds to shut down on SIGTERM before it is killed. The second wait reaps
  // it; the recorded status is then 128 + 9 = 137 if SIGKILL ended it.
  if (WaitForExit(std::chrono::seconds(10)) == -1) {
    kill(pid_, SIGKILL);
    WaitForExit(std::chrono::seconds(10));
  }
}

std::string ServerProcess::Stdout() const {
  return ReadFile(dir_ + "/stdout");
}
std::string ServerProcess::Stderr() const {
  return ReadFile(dir_ + "/stderr");
}

namespace {
bool waitForText(const std::string& path, std::string_view needle,
                 std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The text is looked for before the clock is checked, so even a zero limit gets one look.
  do {
    if (ReadFile(path).find(needle) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}
}  // namespace

bool ServerProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds limit) const {
  return waitForText(dir_ + "/stdout", needle, limit);
}
bool ServerProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds limit) const {
  return waitForText(dir_ + "/stderr", needle, limit);
}

// ---- HTTP client --------------------------------------------------------------------------

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  // Returns the first match; Headers below collects repeated fields such as Set-Cookie in the
  // order received.
  for (auto& [k, v] : headers) {
    if (EqualsIgnoringCase(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers) {
    if (EqualsIgnoringCase(k, name)) {
      out.push_back(v);
    }
  }
  return out;
}

namespace {

// The socket of one exchange and the bytes received on it. The buffer only grows, so offsets into
// it stay valid across reads, and the destructor closes the socket when a failure is thrown
// midway.
struct Connection {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string buffer;
  bool eof = false;

  ~Connection() {
    if (fd >= 0) {
      close(fd);
    }
  }

  // Does one receive and either appends the bytes or sets eof. The deadline is shared by all reads
  // of an answer, so a slow trickle of data cannot extend it.
  void readMore() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so an expired deadline has to be caught
    // first.
    if (left.count() <= 0) {
      fail("timed out waiting for the answer");
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) {
      fail("timed out waiting for the answer");
    }
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      fail(std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) {
      eof = true;
    }
    buffer.append(buf, static_cast<size_t>(n));
  }
};

}  // namespace

HttpResponse Send(const HttpRequest& request, int port, std::string_view host,
                  std::chrono::milliseconds limit) {
  Connection c;
  c.deadline = std::chrono::steady_clock::now() + limit;
  // Only an IPv6 literal contains a colon. The host must be a numeric address, since inet_pton
  // does not resolve names.
  bool v6 = host.find(':') != std::string_view::npos;
  c.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int rc;
  std::string h(host);
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, h.c_str(), &a.sin6_addr);
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, h.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    fail("connect to " + h + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }

  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  // A header supplied by the caller replaces the automatic one, so a test can send, for example, a
  // Content-Length that differs from the body.
  bool hasHost = false, hasLength = false, hasConnection = false;
  for (auto& [k, v] : request.headers) {
    hasHost |= EqualsIgnoringCase(k, "Host");
    hasLength |= EqualsIgnoringCase(k, "Content-Length");
    hasConnection |= EqualsIgnoringCase(k, "Connection");
    out += k + ": " + v + "\r\n";
  }
  if (!hasHost) {
    out += "Host: " + h + ":" + std::to_string(port) + "\r\n";
  }
  if (!hasConnection) {
    out += "Connection: close\r\n";
  }
  if (request.body && !hasLength) {
    out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  }
  out += "\r\n";
  if (request.body) {
    out += *request.body;
  }
  size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = ::send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      fail(std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }

  size_t headEnd;
  while ((headEnd = c.buffer.find("\r\n\r\n")) == std::string::npos) {
    if (c.eof) {
      fail("connection closed before the answer's head: [" + c.buffer + "]");
    }
    c.readMore();
  }
  HttpResponse resp;
  std::string head = c.buffer.substr(0, headEnd);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  // "HTTP/1.1 200" is the shortest line accepted, at 12 characters: the code sits at 9 to 11 and
  // the reason, if any, starts at 13.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
    fail("bad status line: " + line);
  }
  resp.status = std::stoi(line.substr(9, 3));
  resp.reason = line.size() > 13 ? line.substr(13) : "";
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    // For a blank value find_first_not_of gives npos, and the erase then clears the whole string.
    value.erase(0, value.find_first_not_of(" \t"));
    resp.headers.emplace_back(line.substr(0, colon), value);
  }
  size_t bodyStart = headEnd + 4;
  // These answers end with the head even when they carry a Content-Length, as one to HEAD may.
  // Waiting for a body would end in a timeout or a truncation error.
  bool noBody = request.method == "HEAD" || resp.status == 204 || resp.status == 304 ||
                (resp.status >= 100 && resp.status < 200);
  auto te = resp.Header("Transfer-Encoding");
  if (noBody) {
  } else if (te && EqualsIgnoringCase(*te, "chunked")) {
    // Decodes chunk by chunk, with `pos` at the start of a size line. For
    // "5\r\nhello\r\n0\r\n\r\n", counted from the body's start, the size is 5 and `pos` moves to
    // 3; "hello" is taken and `pos` becomes 3 + 5 + 2 = 10. There the size is 0, and the loop ends
    // after the last two bytes have arrived.
    size_t pos = bodyStart;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = c.buffer.find("\r\n", pos)) == std::string::npos) {
        if (c.eof) {
          fail("truncated chunked body");
        }
        c.readMore();
      }
      // Sizes are hexadecimal; stoul stops at the first other character, so an extension after a
      // semicolon is ignored.
      size_t size = std::stoul(c.buffer.substr(pos, lineEnd - pos), nullptr, 16);
      pos = lineEnd + 2;
      while (c.buffer.size() < pos + size + 2) {
        if (c.eof) {
          fail("truncated chunk");
        }
        c.readMore();
      }
      resp.body += c.buffer.substr(pos, size);
      pos += size + 2;
      if (size == 0) {
        break;
      }
    }
  } else if (auto len = resp.Header("Content-Length")) {
    size_t n = std::stoul(*len);
    while (c.buffer.size() < bodyStart + n) {
      if (c.eof) {
        fail("truncated body");
      }
      c.readMore();
    }
    resp.body = c.buffer.substr(bodyStart, n);
  } else {
    // With neither header the body runs until the server closes the connection, which the default
    // "Connection: close" asks for.
    while (!c.eof) {
      c.readMore();
    }
    resp.body = c.buffer.substr(bodyStart);
  }
  // Holds everything received, with the head and the chunk framing, for tests that look at the
  // bytes themselves.
  resp.raw = c.buffer;
  return resp;
}

HttpResponse Get(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.target = std::move(target);
  r.headers = std::move(headers);
  return Send(r);
}

HttpResponse Request(std::string method, std::string target, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  // The body is always set, so an empty one still sends "Content-Length: 0".
  r.body = std::move(body);
  return Send(r);
}

std::string BcryptHash(std::string_view password, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes make the library draw the salt itself, so hashing the same password twice
  // gives different strings.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting)) {
    fail("crypt_gensalt_rn");
  }
  // crypt_data is tens of kilobytes in size, so it is kept off the stack.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
  if (!hash || hash[0] == '*') {
    fail("crypt_rn failed");
  }
  return hash;
}

// Makes a Cookie header value for `username`, adding the user with role 100 and status 1 if there
// is none. Later calls with the same name reuse the row with the lowest id.
std::string SignedInCookie(PrivateMariaDb& db, std::string_view username) {
  std::string name(username);
  auto id = db.Scalar("SELECT id FROM users WHERE username = '" + name + "' ORDER BY id LIMIT 1");
  if (!id) {
    db.Exec("INSERT INTO users (username, password, role, status) VALUES ('" + name + "', '" +
            BcryptHash("operator-pw") + "', 100, 1)");
    id = db.Scalar("SELECT id FROM users WHERE username = '" + name + "' ORDER BY id LIMIT 1");
  }
  session::Store store(db.ServiceEnv().at("SESSION_SECRET"));
  // The credential tag is computed from the stored hash, so the hash is read back from the row;
  // this also covers a user that existed before the call.
  auto hash = db.Scalar("SELECT password FROM users WHERE id = " + *id);
  auto value = store.Codec().Encode("channel_session", {{"user_id", std::stoll(*id)},
                                                        {"username", name},
                                                        {"role", std::int64_t{100}},
                                                        {"credential", store.CredentialTag(*hash)},
                                                        {"sign_in", store.NewSignInId()}});
  if (!value) {
    fail("signing the session cookie: " + value.error().text);
  }
  return "channel_session=" + *value;
}

std::optional<std::string> CookieValue(const HttpResponse& response, std::string_view name) {
  for (auto& v : response.Headers("Set-Cookie")) {
    // The character after the name must be "=", so looking for "sid" does not match "sid2=x". The
    // size check comes first and keeps that index in range.
    if (v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=') {
      auto end = v.find(';');
      // For the name "sid" and "sid=abc; Path=/" the semicolon is at 7, so 7 - 3 - 1 = 3
      // characters are taken from position 4: "abc".
      return v.substr(name.size() + 1,
                      end == std::string::npos ? std::string::npos : end - name.size() - 1);
    }
  }
  return std::nullopt;
}

}  // namespace testenv
