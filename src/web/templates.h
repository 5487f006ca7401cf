#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/embed.h"
#include "common/error.h"
#include "web/context.h"

namespace tessavi::web {

// One page template. Its only construct is {{.name}} (blanks allowed inside the braces), which
// inserts the value of `name` escaped as HTML text; HTML comments are dropped when parsing.
class Template {
 public:
  // Parses `text`; errors read "template: NAME:LINE: what".
  static Result<Template> Parse(std::string_view name, std::string_view text);

  const std::string& Name() const { return name_; }
  // The page with every {{.name}} replaced by its escaped value (absent values insert nothing).
  std::string Render(std::initializer_list<TemplateValue> data) const;

 private:
  struct Piece {
    bool isValue;  // true: `text` names a value; false: literal text
    std::string text;
  };
  std::string name_;
  std::vector<Piece> pieces_;
  std::size_t literalSize_ = 0;
};

// The page templates, parsed once at start-up.
class Templates {
 public:
  // Parses every file of `tree` whose path matches `pattern` ("*" matches within one folder);
  // each template is named by its file's base name.
  static Result<Templates> Parse(std::span<const embed::File> tree,
                                 std::string_view pattern = "templates/*.html");

  // The template of that name, or nullptr.
  const Template* Find(std::string_view name) const;
  const std::vector<Template>& All() const { return templates_; }

  // The Content-Security-Policy sources ("'sha256-<base64>'") that let the browser run the
  // inline scripts of these pages (script elements without a src attribute), each once, in the
  // order met. Taken from the pages as rendered without values: a script holding a {{.name}}
  // would change with its value and is not covered.
  const std::vector<std::string>& InlineScriptSources() const { return scriptSources_; }

 private:
  std::vector<Template> templates_;
  std::vector<std::string> scriptSources_;
};

}  // namespace tessavi::web
