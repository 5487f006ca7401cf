// Every saved input of every fuzz target (tests/fuzz/corpus/<target>/), run through the same
// checks as under libFuzzer: the inputs that once found a fault, and those that reach the most
// code.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "targets.h"
#include "test_env.h"

namespace {

TEST(FuzzCorpus, EverySavedInputKeepsItsProperties) {
  for (const auto& target : fuzz::Targets()) {
    SCOPED_TRACE(target.name);
    std::filesystem::path folder =
        std::filesystem::path(testenv::SourceDir()) / "tests/fuzz/corpus" / target.name;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      ++inputs;
      auto finding = target.check(testenv::ReadFile(entry.path()));
      EXPECT_FALSE(finding.has_value()) << entry.path().filename() << ": " << *finding;
    }
    EXPECT_GT(inputs, 0) << "no saved inputs in " << folder;
  }
}

}  // namespace
