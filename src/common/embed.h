#pragma once

#include <span>
#include <string_view>

namespace embed {

// One file built into the executable, named by its path relative to its tree's base folder.
struct File {
  std::string_view path;
  std::string_view bytes;
};

}  // namespace embed

// The two trees built into the executable (see src/CMakeLists.txt).
std::span<const embed::File> EmbeddedTemplates();
std::span<const embed::File> EmbeddedStatic();
