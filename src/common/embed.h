#pragma once

#include <span>
#include <string_view>

namespace tessavi::embed {

// One file built into the executable, named by its path relative to its tree's base folder.
struct File {
  std::string_view path;
  std::string_view bytes;
};

}  // namespace tessavi::embed

namespace tessavi {

// The two trees built into the executable (see src/CMakeLists.txt).
std::span<const embed::File> EmbeddedTemplates();
std::span<const embed::File> EmbeddedStatic();

}  // namespace tessavi
