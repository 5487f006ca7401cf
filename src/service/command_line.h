#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace tessavi::service {

// What the command line asks for. Without options the service serves.
struct Command {
  enum class Action { kServe, kCheck, kInitStore, kVersion, kHelp } action = Action::kServe;
  std::vector<std::string> envFiles;  // --env-file, in order (with --check or --init-store only)
};

// Reads argv. An unknown option, a missing path, --env-file without --check or --init-store, or
// both of these, is an error whose text names it.
Result<Command> ParseCommandLine(int argc, char** argv);

// Runs a command other than kServe and returns the exit status: --version and --help print to
// standard output (0); --check reads the environment files into the environment, then runs the
// preflight with the settings and prints its report (0 when the service would work, else 1);
// --init-store reads them likewise, then creates or upgrades the store's tables (0 done, 1 not). A
// command-line error is printed by main with UsageError() (status 2).
int RunCommand(const Command& command);

// The message and exit status for a command line that ParseCommandLine refused.
int UsageError(const Error& error);

}  // namespace tessavi::service
