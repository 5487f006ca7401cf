/*
 * Turns finished operations into coloured log text and writes each as one record. Position() and
 * ShowStatement() produce the strings an Entry carries, FormatEntry() picks its form, and
 * StatementLog::Write() adds the time and sends it. Only Write() touches shared state, the
 * descriptor, under its mutex.
 */
#include "sql/statement_log.h"

#include <fmt/format.h>

#include <mutex>

#include "common/log_text.h"
#include "common/process_log.h"
#include "common/write_all.h"

namespace tessavi::sql {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";
constexpr std::string_view kRedBold = "\x1b[31;1m";

}  // namespace

std::string Position(const std::source_location& at) {
  std::string_view file = at.file_name();
  if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) {
    file.remove_prefix(pos + 5);
  }
  return fmt::format("{}:{}", file, at.line());
}

std::string ShowValue(const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return std::to_string(*number);
  }
  // Values come from outside (a user name at sign-in): shown so that they cannot forge a line.
  const std::string text = LogSafe(std::get<std::string>(value));
  std::string out = "'";
  // Quoting comes after LogSafe has cut the text, so the closing quote is never lost: O'Neil
  // becomes 'O\'Neil'.
  for (char c : text) {
    if (c == '\'') {
      out += '\\';
    }
    out += c;
  }
  out += '\'';
  return out;
}

std::string ShowStatement(std::string_view statement, const std::vector<Value>& args) {
  std::string out;
  std::size_t next = 0;
  for (char c : statement) {
    // Values are appended without being scanned, so a "?" inside one takes no argument. Once the
    // arguments run out, a "?" stays as it is.
    if (c == '?' && next < args.size()) {
      out += ShowValue(args[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatEntry(const Entry& e) {
  // The error is tested first, so a slow failure takes the error form.
  if (e.error != nullptr) {
    return fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kRedBold, e.position,
                       kMagentaBold, e.error->text, kReset, kYellow, e.elapsedMs, kBlueBold, e.rows,
                       kReset, e.statement);
  }
  // Exactly 200 ms is still ordinary; 200.5 ms is slow.
  if (e.elapsedMs > kSlowThresholdMs) {
    return fmt::format("{}{} {}SLOW SQL >= {}ms\n{}{}[{:.3f}ms] {}[rows:{}]{} {}{}", kGreen,
                       e.position, kYellow, kSlowThresholdMs, kReset, kRedBold, e.elapsedMs,
                       kYellow, e.rows, kMagenta, e.statement, kReset);
  }
  return fmt::format("{}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kGreen, e.position, kReset, kYellow,
                     e.elapsedMs, kBlueBold, e.rows, kReset, e.statement);
}

std::string FormatOpenFailure(std::string_view position, std::string_view error) {
  return fmt::format("{}{}\n{}{}[error] {}failed to initialize database, got error {}", kMagenta,
                     position, kReset, kRed, kReset, error);
}

void StatementLog::Write(std::string_view entryText) {
  if (fd_ < 0) {
    return;
  }
  std::string record = "\r\n";
  record += LocalDateTimeNow();
  record += ' ';
  record += entryText;
  record += '\n';
  // The record is complete before the lock is taken, so the mutex covers just the write; records
  // may therefore land slightly out of time order.
  std::lock_guard lock(mutex_);
  WriteAll(fd_, record);
}

}  // namespace tessavi::sql
