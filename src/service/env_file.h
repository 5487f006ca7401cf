#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessavi::service {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// The assignments of a file of settings, read as systemd reads an EnvironmentFile=: one
// NAME=VALUE per line; blank lines and lines whose first non-blank character is # or ; are
// skipped; blanks around the name and around an unquoted value are dropped; a value in double
// quotes keeps its blanks and takes \" \\ \$ \` as escapes, one in single quotes is taken as it
// stands; a backslash at the end of an unquoted line continues it on the next. A line without
// "=" or with an invalid name is an error naming the line.
Result<EnvAssignments> ParseEnvFile(std::string_view text);
// The same, read from the file at `path`.
Result<EnvAssignments> ReadEnvFile(const std::string& path);

}  // namespace tessavi::service
