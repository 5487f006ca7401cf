/*
 * Parses small page templates into a flat list of literal and value pieces, and renders a page by
 * joining them. Templates::Parse takes the embedded files whose path fits a glob, parses each,
 * renders it once without data and collects a SHA-256 policy source for every inline script it
 * finds in that page. It scans the rendered page rather than the file because parsing drops HTML
 * comments, and a hash has to cover the text as it is sent. A syntax error in one file fails the
 * whole set. Afterwards Find and Render only read.
 */
#include "web/templates.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "common/text.h"
#include "web/text.h"

namespace tessavi::web {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

// Lines count from 1: the result is one more than the number of line breaks before `pos`.
std::size_t lineOf(std::string_view text, std::size_t pos) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
}

// Glob match where "*" stands for any run of characters other than "/".
bool globMatch(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) {
    return path.empty();
  }
  if (pattern[0] == '*') {
    // Tries the star with 0, 1, 2 and more characters until the rest fits, and gives up at a "/"
    // or the end. "*.html" against "a.html" fails with 0 characters and matches with 1; against
    // "x/a.html" it stops at the slash.
    for (std::size_t i = 0;; ++i) {
      if (globMatch(pattern.substr(1), path.substr(i))) {
        return true;
      }
      if (i == path.size() || path[i] == '/') {
        return false;
      }
    }
  }
  return !path.empty() && pattern[0] == path[0] && globMatch(pattern.substr(1), path.substr(1));
}

// Differs from isBlank by the form feed, which HTML counts as white space inside a tag.
bool isTagBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether the attributes of a start tag (the text between its name and its ">") hold `name`.
bool hasAttribute(std::string_view attributes, std::string_view name) {
  std::size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && (isTagBlank(attributes[i]) || attributes[i] == '/')) {
      ++i;
    }
    std::size_t start = i;
    while (i < attributes.size() && !isTagBlank(attributes[i]) && attributes[i] != '=' &&
           attributes[i] != '/') {
      ++i;
    }
    if (i > start && EqualsIgnoreAsciiCase(attributes.substr(start, i - start), name)) {
      return true;
    }
    while (i < attributes.size() && isTagBlank(attributes[i])) {
      ++i;
    }
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && isTagBlank(attributes[i])) {
        ++i;
      }
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        std::size_t close = attributes.find(attributes[i], i + 1);
        // A quoted value ends at the same kind of quote that opened it, so blanks and the other
        // quote may occur inside. If it is not closed, the rest of the text belongs to it.
        i = close == std::string_view::npos ? attributes.size() : close + 1;
      } else {
        while (i < attributes.size() && !isTagBlank(attributes[i])) {
          ++i;
        }
      }
    }
  }
  return false;
}

// Position of `needle` in `text` from `from` on, ignoring ASCII case; npos if absent.
std::size_t findIgnoringCase(std::string_view text, std::string_view needle, std::size_t from) {
  // The bound is written as a sum because text.size() - needle.size() would wrap around for a text
  // shorter than the needle.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (EqualsIgnoreAsciiCase(text.substr(i, needle.size()), needle)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The text of each script element of `page` that has no src attribute.
std::vector<std::string_view> inlineScripts(std::string_view page) {
  std::vector<std::string_view> scripts;
  std::size_t at = 0;
  while ((at = findIgnoringCase(page, "<script", at)) != std::string_view::npos) {
    std::size_t afterName = at + 7;
    // The name has to end here, or a longer one such as "<scripted>" would be taken for a script.
    if (afterName >= page.size() || !(isTagBlank(page[afterName]) || page[afterName] == '>')) {
      at = afterName;
      continue;
    }
    std::size_t tagEnd = page.find('>', afterName);
    if (tagEnd == std::string_view::npos) {
      break;
    }
    std::size_t close = findIgnoringCase(page, "</script", tagEnd + 1);
    if (close == std::string_view::npos) {
      close = page.size();
    }
    if (!hasAttribute(page.substr(afterName, tagEnd - afterName), "src")) {
      scripts.push_back(page.substr(tagEnd + 1, close - tagEnd - 1));
    }
    // Going on from the end tag keeps a "<script" inside the script's own text from being counted
    // as another element. For an unclosed script this is the end of the page, and the search ends.
    at = close;
  }
  return scripts;
}

// The policy source that allows a script of exactly this text: "'sha256-<base64>'".
std::string sha256Source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns every 3 bytes, or a rest of them, into 4 characters, and EVP_EncodeBlock adds a
  // NUL that its return value leaves out. A SHA-256 digest of 32 bytes gives 44 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(encoded),
                                                     static_cast<std::size_t>(written)));
}

}  // namespace

// Goes from one "{{" or "<!--" to the next, gathering plain text in `literal` until a value
// interrupts it. Errors carry the template's name and the line where the open construct began.
Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  t.name_ = std::string(name);
  auto fail = [&](std::size_t pos, std::string_view what) {
    return Fail(fmt::format("template: {}:{}: {}", name, lineOf(text, pos), what));
  };
  std::string literal;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t action = text.find("{{", i);
    std::size_t comment = text.find("<!--", i);
    // npos is the largest value, so this also holds if there is no action left, and fails if
    // neither is found. Text around a comment joins up: "a<!-- {{.X}} -->b" becomes the one
    // literal "ab", and the action inside is not parsed.
    if (comment < action) {
      literal.append(text.substr(i, comment - i));
      std::size_t end = text.find("-->", comment + 4);
      if (end == std::string_view::npos) {
        return fail(comment, "unclosed comment");
      }
      i = end + 3;
      continue;
    }
    if (action == std::string_view::npos) {
      literal.append(text.substr(i));
      break;
    }
    literal.append(text.substr(i, action - i));
    std::size_t close = text.find("}}", action + 2);
    if (close == std::string_view::npos) {
      return fail(action, "unclosed action");
    }
    std::string_view inner = text.substr(action + 2, close - action - 2);
    while (!inner.empty() && isBlank(inner.front())) {
      inner.remove_prefix(1);
    }
    while (!inner.empty() && isBlank(inner.back())) {
      inner.remove_suffix(1);
    }
    // A dot and one name is the whole grammar: "{{ .Title }}" passes, while "{{Title}}", "{{.}}"
    // and "{{.A.B}}" are errors. The size test must come first, as inner[1] is read after it.
    bool ok = inner.size() >= 2 && inner[0] == '.' && isNameStart(inner[1]) &&
              std::all_of(inner.begin() + 1, inner.end(), isNameChar);
    if (!ok) {
      return fail(action, fmt::format("unexpected \"{}\" in action", inner));
    }
    if (!literal.empty()) {
      // The size has to be added before the move. The clear() afterwards is needed because a
      // moved-from string may hold anything.
      t.literalSize_ += literal.size();
      t.pieces_.push_back({false, std::move(literal)});
      literal.clear();
    }
    t.pieces_.push_back({true, std::string(inner.substr(1))});
    i = close + 2;
  }
  if (!literal.empty()) {
    t.literalSize_ += literal.size();
    t.pieces_.push_back({false, std::move(literal)});
  }
  return t;
}

std::string Template::Render(std::initializer_list<TemplateValue> data) const {
  std::string out;
  // Reserves room for all literals plus a little for the values, so that a typical page needs few
  // reallocations.
  out.reserve(literalSize_ + 64);
  for (const Piece& p : pieces_) {
    if (!p.isValue) {
      out += p.text;
      continue;
    }
    // Names are compared without the dot, as Parse stored them. The first match wins, and a name
    // that is absent or has no value adds nothing, which lets Templates::Parse render with no data
    // at all.
    for (const TemplateValue& v : data) {
      if (v.name == p.text) {
        if (v.value) {
          AppendTemplateText(out, *v.value);
        }
        break;
      }
    }
  }
  return out;
}

// Templates are known by file name without folder. If no file matches, the result is an empty set,
// not an error.
Result<Templates> Templates::Parse(std::span<const embed::File> tree, std::string_view pattern) {
  Templates set;
  for (const embed::File& f : tree) {
    if (!globMatch(pattern, f.path)) {
      continue;
    }
    std::string_view base = f.path.substr(f.path.rfind('/') + 1);
    auto t = Template::Parse(base, f.bytes);
    if (!t) {
      return std::unexpected(t.error());
    }
    // Every value is left empty here, so a hash covers the script text with nothing filled in.
    // `page` must stay alive during the loop, because the scripts are views into it.
    const std::string page = t->Render({});
    for (std::string_view script : inlineScripts(page)) {
      std::string source = sha256Source(script);
      // A script shared by several templates is listed once.
      if (std::find(set.scriptSources_.begin(), set.scriptSources_.end(), source) ==
          set.scriptSources_.end()) {
        set.scriptSources_.push_back(std::move(source));
      }
    }
    set.templates_.push_back(std::move(*t));
  }
  return set;
}

// Searches in tree order, so of two templates with the same file name the first is found. The
// pointer is into the set and must not outlive it.
const Template* Templates::Find(std::string_view name) const {
  for (const Template& t : templates_) {
    if (t.Name() == name) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace tessavi::web
