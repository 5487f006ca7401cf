#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/embed.h"
#include "common/error.h"
#include "web/context.h"

namespace tessavi::web {

// A read-only file tree in memory: files with their bytes and the folders that hold them.
class StaticTree {
 public:
  struct Entry {
    std::string name;  // relative to the tree's root; the root itself is "."
    bool isDir = false;
    std::string_view bytes;  // files: the content, which lives as long as the process
    std::string listing;     // folders: the index page
  };

  // The subtree below folder `dir` of a built-in tree (files named "static/css/style.css"
  // become "css/style.css" for dir "static"). Fails when `dir` is not a valid name.
  static Result<StaticTree> Sub(std::span<const embed::File> tree, std::string_view dir);

  // The entry of a valid name ("." for the root), or nullptr.
  const Entry* Lookup(std::string_view name) const;

 private:
  std::vector<Entry> entries_;  // sorted by name
};

// Whether `name` is a valid name inside a tree: valid UTF-8, "." alone, or elements separated
// by single "/" with no empty, "." or ".." element.
bool IsValidTreeName(std::string_view name);

// The content type of a file by its name's extension (".css" gives "text/css; charset=utf-8").
std::string_view ContentTypeFor(std::string_view name, std::string_view bytes);

// The static file handler for GET and HEAD on a "*filepath" route: files with byte ranges,
// the root's index page, a 301 to "name/" for other folders, an empty 404 otherwise.
// `tree` must outlive the handler.
Handler StaticFiles(const StaticTree& tree);

}  // namespace tessavi::web
