/*
 * Turns an exception that escapes the handler chain into a report on a file descriptor and, where
 * no answer exists yet, an empty 500. The guard runs the rest of the chain through Next(), keeps
 * what was thrown, and has describe() sort it into a lost client or a real failure. A lost client
 * gets a short report and an entry for the request log; a real failure also gets a stack trace.
 * Both end by aborting the chain.
 */
#include "web/crash_guard.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>

#include "common/log_text.h"
#include "common/process_log.h"
#include "common/write_all.h"
#include "web/request_log.h"
#include "web/text.h"

namespace tessavi::web {

namespace {

// Whether an error code says the client went away: the peer closed (EPIPE) or reset
// (ECONNRESET) the connection while the request was being answered.
bool isBrokenConnection(const std::error_code& code) {
  return code == std::errc::broken_pipe || code == std::errc::connection_reset;
}

bool isBrokenConnection(const boost::system::error_code& code) {
  return code == boost::system::errc::broken_pipe || code == boost::system::errc::connection_reset;
}

// What escaped the chain: its text, and whether it only says that the client went away.
struct Failure {
  std::string text;
  bool brokenConnection = false;
};

Failure describe(const std::exception_ptr& failure) {
  try {
    // Rethrowing is the way to learn the stored type. Both system_error types derive from
    // std::exception, so they must be caught before it or their codes would be lost.
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return {e.what(), isBrokenConnection(e.code())};
  } catch (const std::system_error& e) {
    return {e.what(), isBrokenConnection(e.code())};
  } catch (const std::exception& e) {
    return {e.what()};
  } catch (...) {
    return {"unknown failure"};
  }
}

// One frame per line: "binary(symbol+offset) [address]" with the symbol demangled.
std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The names come as one allocated block, so a single free releases them all. If that allocation
  // fails, each frame is shown as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string_view line = symbols ? std::string_view(symbols.get()[i]) : std::string_view("?");
    std::size_t open = line.find('('), plus = line.find('+', open);
    // Needs at least one character between "(" and "+". "app(_Z1fv+0x1a)" becomes "app(f()+0x1a)",
    // while "app(+0x1a)" has no symbol and is copied unchanged.
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(line.substr(open + 1, plus - open - 1));
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> plain(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      // A name that is not mangled, such as "main", gives a nonzero status and falls through to
      // the plain line.
      if (status == 0 && plain) {
        out += line.substr(0, open + 1);
        out += plain.get();
        out += line.substr(plus);
        out += '\n';
        continue;
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string MaskedRequestHead(const Request& request) {
  // What the client sent is shown so that it cannot forge or repaint lines (LogSafe).
  std::string head = LogSafe(request.method);
  head += ' ';
  head += LogSafe(request.target);
  head += ' ';
  head += request.version;
  head += "\r\n";
  for (auto& [name, value] : request.headers) {
    head += LogSafe(name);
    head += ": ";
    bool secret = EqualsIgnoreAsciiCase(name, "Authorization") ||
                  EqualsIgnoreAsciiCase(name, "Proxy-Authorization") ||
                  EqualsIgnoreAsciiCase(name, "Cookie");
    // The whole value is hidden, including a scheme word such as "Bearer"; the header's name stays
    // visible.
    head += secret ? std::string("*") : LogSafe(value);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

Handler CrashGuard() {
  return CrashGuard(STDERR_FILENO);
}

Handler CrashGuard(int fd) {
  return [fd](Context& c) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await c.Next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      co_return;
    }
    const auto [text, brokenConnection] = describe(failure);
    std::string report = "\n\n\x1b[31m";
    report += LocalDateTimeNow();
    report += ' ';
    // The error code decides this, not the text. The response is left untouched, and the recorded
    // error lets the request log show what happened.
    if (brokenConnection) {
      report += text;
      report += '\n';
      report += MaskedRequestHead(c.request);
      report += "\x1b[0m\n";
      WriteAll(fd, report);
      c.RecordError(text);
      c.Abort();
      co_return;
    }
    report += "[crash guard] ";
    report += LogTime(std::chrono::system_clock::now());
    report += " recovered from a failure:\n";
    report += MaskedRequestHead(c.request);
    report += '\n';
    report += LogSafe(text, 4096);
    report += '\n';
    // Taken once the exception has been caught, so the frames are those leading to this guard.
    report += stackTrace();
    report += "\x1b[0m\n";
    WriteAll(fd, report);
    // An answer set before the failure is kept. Otherwise all three body forms are emptied, so
    // that the 500 carries nothing, and written is set so that later answers are ignored. Headers
    // set earlier remain.
    if (!c.response.written) {
      c.response.status = 500;
      c.response.body.clear();
      c.response.staticBody.reset();
      c.response.pieces = nullptr;
      c.response.written = true;
    }
    c.Abort();
  };
}

}  // namespace tessavi::web
