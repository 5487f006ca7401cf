// With port 8080 taken, the service still logs its start-up line, then the listen error, and
// ends with exit status 1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "test_env.h"

namespace {

TEST(PortBusy, LogsTheErrorAndEndsWithStatusOne) {
  // Holds port 8080 on every IPv4 address from before the server starts until it has exited, so
  // that the server's own bind must fail. If the port is already in use, the test stops here.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(8080);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(listen(fd, 1), 0);

  testenv::PrivateMariaDb db;
  db.Start();
  testenv::ServerProcess server;
  server.Start(db.ServiceEnv());
  EXPECT_EQ(server.WaitForExit(), 1);
  close(fd);

  std::string err = server.Stderr();
  auto started = err.find(" 服务启动在 http://localhost:8080\n");
  auto failed = err.find("[WEB-debug] [ERROR] listen tcp :8080: bind: address already in use\n");
  ASSERT_NE(started, std::string::npos) << err;
  ASSERT_NE(failed, std::string::npos) << err;
  EXPECT_LT(started, failed);
  // The listening line appears even though the bind fails, so finding it in the output doesn't
  // prove that the port is open.
  EXPECT_NE(server.Stdout().find("[WEB-debug] Listening and serving HTTP on :8080\n"),
            std::string::npos);
}

}  // namespace
