#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

// Escaping and decoding of the texts that the web layer reads and writes.
namespace tessavi::web {

// & < > " ' as &amp; &lt; &gt; &#34; &#39; (links and listings).
std::string HtmlEscape(std::string_view s);

// Appends `s` escaped for HTML text in a page: & < > " ' + as &amp; &lt; &gt; &#34; &#39; &#43;
// and NUL as U+FFFD.
void AppendTemplateText(std::string& out, std::string_view s);

// Percent-decodes a URL path ("+" stays "+"); nullopt when a "%" is not followed by two hex
// digits.
std::optional<std::string> PercentDecodePath(std::string_view s);

// Percent-decodes one key or value of a query string ("+" is a blank); nullopt on a bad escape.
std::optional<std::string> DecodeQueryComponent(std::string_view s);

// Percent-encodes a path for a URL: letters, digits, "-_.~" and "$&+,/:;=@" stay, every other
// byte becomes %XX.
std::string EscapePath(std::string_view path);

// For Location headers: bytes of 0x80 and above (and control characters) as %xx.
std::string HexEscapeNonAscii(std::string_view s);

// Appends `s` in double quotes, with backslash escapes for quotes, backslashes, control and
// other non-printable characters and bytes that are not UTF-8 (\x.., \u...., \U........).
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace tessavi::web
