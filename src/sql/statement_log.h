#pragma once

#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "sql/database.h"

// The statement log: one entry per operation of the query layer, written whole to a file
// descriptor (standard output in the service). The formatting functions are pure so that the
// exact entry texts can be checked on their own.
namespace tessavi::sql {

// The caller's position as "folder/file.cpp:line", the path taken relative to the src/ folder.
std::string Position(const std::source_location& at);

// A value as it is shown inside a logged statement: a number in decimal, a text in single
// quotes with a backslash before each single quote inside it, control characters escaped and
// cut after 256 bytes (LogSafe).
std::string ShowValue(const Value& value);

// The statement with each "?" replaced by the shown value of the next argument.
std::string ShowStatement(std::string_view statement, const std::vector<Value>& args);

// What one finished operation left for the log.
struct Entry {
  std::string position;
  double elapsedMs = 0;
  std::uint64_t rows = 0;
  std::string statement;  // with its values written in
  const Error* error = nullptr;
};

// Statements that take longer than this are logged in the slow form.
inline constexpr int kSlowThresholdMs = 200;

// The entry text of a finished operation: the error form, else the slow form, else the
// ordinary form.
std::string FormatEntry(const Entry& entry);

// The entry text written when the first connection of a new pool cannot be made or checked.
std::string FormatOpenFailure(std::string_view position, std::string_view error);

// Where the records of one database go. Each record is CR LF, the local date and time, a blank,
// the entry text and a line feed, written whole: records of other threads never interleave. A
// descriptor below 0 writes nothing.
class StatementLog {
 public:
  explicit StatementLog(int fd) : fd_(fd) {}
  void Write(std::string_view entryText);

 private:
  const int fd_;
  std::mutex mutex_;
};

}  // namespace tessavi::sql
