/*
 * Reads an environment file into name and value pairs, in file order with duplicates kept, and
 * leaves the environment itself alone. ParseEnvFile walks the text through one shared position: a
 * quoted or continued value pulls further lines from it, and the main loop resumes after them. The
 * first malformed assignment refuses the whole text.
 */
#include "service/env_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text.h"

namespace tessavi::service {

namespace {

// A space fails too, so "export A=1" is refused.
bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
    return false;
  }
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<EnvAssignments> ParseEnvFile(std::string_view text) {
  EnvAssignments out;
  std::size_t pos = 0, lineNumber = 0;
  // Callers test `pos` first: at the end of the text this would still count a line.
  auto nextLine = [&]() -> std::string_view {
    std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return line;
  };
  while (pos < text.size()) {
    // A value may span lines; errors name the one where its assignment began.
    const std::size_t first = lineNumber + 1;
    std::string_view line = TrimBlanks(nextLine());
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    std::size_t eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? line : TrimBlanks(line.substr(0, eq));
    if (eq == std::string_view::npos || !validName(name)) {
      return Fail(Errc::kRefused, fmt::format("第 {} 行不是 NAME=VALUE", first));
    }
    std::string_view rest = TrimBlanks(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      const char quote = rest[0];
      std::string raw(rest.substr(1));
      // A quoted value may go on over several lines.
      std::size_t close = std::string::npos;
      for (;;) {
        // Starts over after each added line: a backslash that ended `raw` now pairs with the
        // newline after it.
        for (std::size_t i = 0; i < raw.size(); ++i) {
          if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
            ++i;
            continue;
          }
          if (raw[i] == quote) {
            close = i;
            break;
          }
        }
        if (close != std::string::npos || pos >= text.size()) {
          break;
        }
        raw += '\n';
        raw += nextLine();
      }
      if (close == std::string::npos) {
        return Fail(Errc::kRefused, fmt::format("第 {} 行的引号没有结束", first));
      }
      if (!TrimBlanks(std::string_view(raw).substr(close + 1)).empty()) {
        return Fail(Errc::kRefused, fmt::format("第 {} 行的引号后还有内容", first));
      }
      for (std::size_t i = 0; i < close; ++i) {
        // Other backslashes stay: "a\$b\d" gives a$b\d. A backslash before a newline vanishes with
        // it, joining the lines.
        if (quote == '"' && raw[i] == '\\' && i + 1 < close &&
            std::strchr("\"\\$`\n", raw[i + 1]) != nullptr) {
          if (raw[i + 1] != '\n') {
            value += raw[i + 1];
          }
          ++i;
          continue;
        }
        value += raw[i];
      }
    } else {
      std::string joined(rest);
      // "A=one \" followed by "  two" gives "one two". A backslash ending the text has nothing to
      // join and stays.
      while (!joined.empty() && joined.back() == '\\' && pos < text.size()) {
        joined.pop_back();
        joined += TrimBlanks(nextLine());
      }
      value = std::string(TrimBlanks(joined));
    }
    out.emplace_back(std::string(name), std::move(value));
  }
  return out;
}

Result<EnvAssignments> ReadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(Errc::kUnavailable, fmt::format("无法读取 {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream text;
  // An empty file sets failbit on `text`, but str() is still empty and parses to no assignments.
  text << in.rdbuf();
  auto parsed = ParseEnvFile(text.str());
  if (!parsed) {
    return Fail(parsed.error().code, path + ": " + parsed.error().text);
  }
  return parsed;
}

}  // namespace tessavi::service
