// Opens many TCP connections to 127.0.0.1:8080 from a range of loopback source addresses, sends
// the same bytes on each (possibly nothing), then holds them open without a further word for
// SECONDS. It prints one line when every connection has been tried: "open N refused M" (M: the
// connection failed, or the service closed it at once), and one more at the end:
// "closed-by-service K" (those the service had closed by then).
//
//   tessavi-bench-hold COUNT PER_ADDRESS SOURCE_BASE SECONDS [BYTES_FILE]
//     SOURCE_BASE: the first source address, e.g. 127.0.3.1 (the next ones count up)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s COUNT PER_ADDRESS SOURCE_BASE SECONDS [BYTES_FILE]\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const int perAddress = std::atoi(argv[2]);
  in_addr base{};
  inet_pton(AF_INET, argv[3], &base);
  const int seconds = std::atoi(argv[4]);
  std::string bytes;
  if (argc > 5) {
    std::ifstream in(argv[5], std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8080);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> open;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++refused;
      continue;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(ntohl(base.s_addr) + static_cast<unsigned>(i / perAddress));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      ++refused;
      continue;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    open.push_back(fd);
  }
  // Connections the service closed at once count as refused too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<int> kept;
  for (int fd : open) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      close(fd);
      ++refused;
    } else {
      kept.push_back(fd);
    }
  }
  std::printf("open %zu refused %d\n", kept.size(), refused);
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int closedByService = 0;
  for (int fd : kept) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      ++closedByService;
    }
    close(fd);
  }
  std::printf("closed-by-service %d\n", closedByService);
  return 0;
}
