/*
 * Turns argv into one Command and carries out those that end without serving. ParseCommandLine
 * collects flags in a single pass and settles the action only after the last argument, so --check
 * may stand before or after its --env-file options. RunCommand answers version and help at once;
 * for the other two it first puts the files' assignments into the process environment and only
 * then builds Settings from it, which is how a file's value replaces an inherited one.
 */
#include "service/command_line.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "common/write_all.h"
#include "service/env_file.h"
#include "service/init_store.h"
#include "service/preflight.h"

#ifndef TESSAVI_VERSION
#error "TESSAVI_VERSION is set by src/service/CMakeLists.txt from debian/changelog"
#endif

namespace tessavi::service {

namespace {

// The exit codes named in the last line are those RunCommand and UsageError return, so a change
// there has to be made here too.
constexpr std::string_view kHelp =
    "用法：tessavi [--check [--env-file 路径]... | --init-store [--env-file 路径]... | --version "
    "|\n"
    "               --help]\n"
    "\n"
    "不带选项时启动服务。设置从环境变量读取（DB_HOST、DB_PORT、DB_USER、DB_PASSWORD、DB_NAME、\n"
    "SESSION_SECRET、LISTEN_ADDR、SHUTDOWN_TIMEOUT 等，见 tessavi(8)）。\n"
    "收到 SIGTERM 或 SIGINT 时平稳停止：/readyz 立即回答 503，不再接受连接，关闭空闲连接，\n"
    "等进行中的请求完成（最多 SHUTDOWN_TIMEOUT，默认 35s）；再收到一次则立即退出，退出码 1。\n"
    "由 systemd 以 Type=notify 启动时，数据库检查通过、端口开始监听后才报告就绪，\n"
    "并在 I/O 线程正常时喂看门狗（WatchdogSec=）。\n"
    "\n"
    "选项：\n"
    "  --check             不启动服务，只检查：设置、数据库连接、两张表及服务读取的列、\n"
    "                      SELECT/UPDATE 权限（以及多余的权限）、users.deleted_at、\n"
    "                      在 LOGIN_MIN_ROLE 下可登录的账号数；服务能正常工作时退出码为 0\n"
    "  --init-store        不启动服务，只在 STORE_DB 指定的存储库里建表或升级表（需要那里的\n"
    "                      CREATE 权限，不碰中转站的数据库）；已是最新时什么也不改\n"
    "  --env-file 路径     与 --check 或 --init-store 一起用：先读入这个环境文件（systemd\n"
    "                      EnvironmentFile= 的格式），其中的设置覆盖环境变量；可以给多次，\n"
    "                      按顺序读入\n"
    "  --version           显示版本\n"
    "  --help              显示本帮助\n"
    "\n"
    "退出码：0 正常结束；1 启动失败或检查未通过；2 命令行有误。\n";

}  // namespace

Result<Command> ParseCommandLine(int argc, char** argv) {
  Command command;
  bool check = false;
  bool initStore = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      // Written straight into the action, so it wins over --check and --init-store, which are
      // applied only while the action is still kServe; of --version and --help, the later one
      // stands.
      command.action = Command::Action::kVersion;
    } else if (arg == "--help" || arg == "-h") {
      command.action = Command::Action::kHelp;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--init-store") {
      initStore = true;
    } else if (arg == "--env-file" || arg.starts_with("--env-file=")) {
      if (arg == "--env-file") {
        if (i + 1 >= argc) {
          return Fail(Errc::kRefused, "--env-file 后面缺少路径");
        }
        // The increment consumes the path, so the loop does not take it for an option; the test
        // above keeps the index inside argv.
        command.envFiles.emplace_back(argv[++i]);
      } else {
        // "--env-file=/etc/a" gives "/etc/a".
        command.envFiles.emplace_back(arg.substr(std::string_view("--env-file=").size()));
      }
    } else {
      return Fail(Errc::kRefused, fmt::format("无法识别的参数 \"{}\"", arg));
    }
  }
  if (check && initStore) {
    return Fail(Errc::kRefused, "--check 和 --init-store 不能一起用");
  }
  if (command.action == Command::Action::kServe && check) {
    command.action = Command::Action::kCheck;
  }
  if (command.action == Command::Action::kServe && initStore) {
    command.action = Command::Action::kInitStore;
  }
  // Tests the flags and not the action, so --version together with --env-file alone is refused as
  // well.
  if (!command.envFiles.empty() && !check && !initStore) {
    return Fail(Errc::kRefused, "--env-file 只能与 --check 或 --init-store 一起用");
  }
  return command;
}

int UsageError(const Error& error) {
  WriteAll(STDERR_FILENO, fmt::format("tessavi: {}\n用法见 tessavi --help\n", error.text));
  return 2;
}

int RunCommand(const Command& command) {
  switch (command.action) {
    case Command::Action::kVersion:
      WriteAll(STDOUT_FILENO, fmt::format("tessavi {}\n", TESSAVI_VERSION));
      return EXIT_SUCCESS;
    case Command::Action::kHelp:
      WriteAll(STDOUT_FILENO, std::string(kHelp));
      return EXIT_SUCCESS;
    case Command::Action::kServe:
      return EXIT_FAILURE;  // main serves itself
    case Command::Action::kCheck:
    case Command::Action::kInitStore:
      break;
  }
  // A later file overrides an earlier one, because setenv is told to overwrite. The first file
  // that cannot be read ends the run before any check starts.
  for (const std::string& path : command.envFiles) {
    auto assignments = ReadEnvFile(path);
    if (!assignments) {
      WriteAll(STDOUT_FILENO,
               fmt::format("[失败] 环境文件 {}\n检查未通过：1 项失败\n", assignments.error().text));
      return EXIT_FAILURE;
    }
    for (const auto& [name, value] : *assignments) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  if (command.action == Command::Action::kInitStore) {
    return InitStore(config::Settings::FromEnvironment());
  }
  auto report = Preflight(config::Settings::FromEnvironment());
  WriteAll(STDOUT_FILENO, report.text);
  return report.passed ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace tessavi::service
