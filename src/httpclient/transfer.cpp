#include "httpclient/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "common/text.h"

namespace tessavi::httpclient {

namespace {

constexpr const char* kUserAgent = "Tessavi-Probe/1.0";
constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";
constexpr long kIdleSeconds = 90;
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxRedirects = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const auto& h) { return EqualsIgnoreAsciiCase(h.first, name); });
}

// "POST" reads "Post" in error texts.
std::string methodWord(std::string_view method) {
  std::string word = lower(method);
  if (!word.empty()) {
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  }
  return word;
}

// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + '"';
}

// The address as error texts show it: a password in it is replaced by "***".
std::string shownAddress(boost::urls::url_view address) {
  if (!address.has_password()) {
    return std::string(address.buffer());
  }
  boost::urls::url copy(address);
  copy.set_password("***");
  return std::string(copy.buffer());
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return fmt::format("{} MiB", bytes / kMiB);
  }
  if (bytes >= kKiB && bytes % kKiB == 0) {
    return fmt::format("{} KiB", bytes / kKiB);
  }
  return fmt::format("{} bytes", bytes);
}

// A header name must be a token: letters, digits and !#$%&'*+-.^_`|~.
bool validToken(std::string_view name) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// No control character other than tab: libcurl would send a line break as it is.
bool validHeaderValue(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Why libcurl would not take the address, if it would not.
std::optional<std::string> curlParseError(const std::string& url) {
  CURLU* check = curl_url();
  CURLUcode rc = curl_url_set(check, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(check);
  if (rc == CURLUE_OK) {
    return std::nullopt;
  }
  return curl_url_strerror(rc);
}

std::string firstSet(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      return value;
    }
  }
  return {};
}

// The end of a head: the final answer's head unless it is a 1xx or a redirect that libcurl
// follows (any 3xx with a non-empty Location).
void endOfHead(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  bool informational = code >= 100 && code < 200;
  bool followed = code >= 300 && code < 400 &&
                  std::ranges::any_of(
                      t.pending,
                      [](const auto& h) {
                        return EqualsIgnoreAsciiCase(h.first, "Location") && !h.second.empty();
                      });
  if (!informational && !followed) {
    t.headDone = true;
    t.response.headers = std::move(t.pending);
  }
  t.pending.clear();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t.headDone) {
    return n;  // trailers of a chunked body
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.empty()) {
    endOfHead(t);
  } else if (line.starts_with("HTTP/")) {
    t.pending.clear();
  } else if ((line.front() == ' ' || line.front() == '\t') && !t.pending.empty()) {
    t.pending.back().second += ' ';
    t.pending.back().second += TrimBlanks(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.pending.emplace_back(std::string(line.substr(0, colon)),
                           std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t.headDone) {
    return n;  // the body of a followed redirect
  }
  if (n > t.request.bodyLimit - t.response.body.size()) {
    t.bodyTooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t.response.body.append(data, n);
  return n;
}

// Sets every option of one request; the first option libcurl refuses is returned.
CURLcode configure(Transfer& t, const ProxySettings& proxy, bool https) {
  CURL* e = t.easy;
  const Request& r = t.request;
  for (const auto& [name, value] : r.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headerList = curl_slist_append(t.headerList, line.c_str());
  }
  // Keep libcurl from adding headers of its own beyond Host, User-Agent, Accept-Encoding and
  // Content-Length.
  if (!hasHeader(r.headers, "Accept")) {
    t.headerList = curl_slist_append(t.headerList, "Accept:");
  }
  if (!hasHeader(r.headers, "Expect")) {
    t.headerList = curl_slist_append(t.headerList, "Expect:");
  }
  bool post = r.method == "POST";
  bool sendsBody = post || (r.method != "GET" && r.method != "HEAD" && !r.body.empty());
  if (sendsBody && !hasHeader(r.headers, "Content-Type")) {
    t.headerList = curl_slist_append(t.headerList, "Content-Type:");
  }
  if (!t.headerList) {
    return CURLE_OUT_OF_MEMORY;
  }

  const std::string& proxyUrl = https ? proxy.https : proxy.http;
  std::string noProxy = proxy.noProxy.empty() ? kLoopback : proxy.noProxy + "," + kLoopback;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(e, option, value);
    }
  };
  set(CURLOPT_PRIVATE, &t);
  set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTPHEADER, t.headerList);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeLimit.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_MAXAGE_CONN, kIdleSeconds);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_POSTREDIR, 0L);  // 301/302/303 turn a POST into a GET; 307/308 repeat it
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // An explicit value, even an empty one, keeps libcurl from reading the environment itself.
  set(CURLOPT_PROXY, proxyUrl.c_str());
  set(CURLOPT_NOPROXY, noProxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (r.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (!post) {
      set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (sendsBody) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());
    }
  }
  return rc;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreAsciiCase(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings{firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
                       firstSet("NO_PROXY", "no_proxy")};
}

std::expected<std::unique_ptr<Transfer>, Failure> NewTransfer(Request request,
                                                              const ProxySettings& proxy) {
  auto t = std::make_unique<Transfer>();
  auto fail = [](Stage stage, std::string text, int code = 0) {
    return std::unexpected(Failure{stage, std::move(text), code});
  };
  std::string method = methodWord(request.method);

  auto parsed = boost::urls::parse_uri_reference(request.url);
  if (!parsed) {
    std::string cause = curlParseError(request.url).value_or("malformed URL");
    return fail(Stage::kBuild, fmt::format("parse {}: {}", quote(request.url), cause));
  }
  t->label = fmt::format("{} {}", method, quote(shownAddress(*parsed)));
  std::string scheme = lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return fail(Stage::kSend,
                fmt::format("{}: unsupported protocol scheme {}", t->label, quote(scheme)));
  }
  if (parsed->encoded_host().empty()) {
    return fail(Stage::kSend, fmt::format("{}: no host in request URL", t->label));
  }
  if (auto cause = curlParseError(request.url)) {
    return fail(Stage::kBuild, fmt::format("parse {}: {}", quote(request.url), *cause));
  }
  if (!validToken(request.method)) {
    return fail(Stage::kSend,
                fmt::format("{}: invalid method {}", t->label, quote(request.method)));
  }
  for (const auto& [name, value] : request.headers) {
    if (!validToken(name)) {
      return fail(Stage::kSend,
                  fmt::format("{}: invalid header field name {}", t->label, quote(name)));
    }
    if (!validHeaderValue(value)) {
      // The value itself stays out of the text: it may hold a key.
      return fail(Stage::kSend,
                  fmt::format("{}: invalid header field value for {}", t->label, quote(name)));
    }
  }

  t->request = std::move(request);
  t->easy = curl_easy_init();
  if (!t->easy) {
    return fail(Stage::kSend, fmt::format("{}: out of memory", t->label));
  }
  if (CURLcode rc = configure(*t, proxy, scheme == "https"); rc != CURLE_OK) {
    return fail(Stage::kSend, fmt::format("{}: {}", t->label, curl_easy_strerror(rc)), rc);
  }
  return t;
}

Outcome OutcomeOf(Transfer& t, CURLcode result) {
  if (result == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
    if (!t.headDone) {
      t.response.headers = std::move(t.pending);
    }
    return std::move(t.response);
  }
  if (t.bodyTooLarge) {
    return std::unexpected(
        Failure{Stage::kRead,
                fmt::format("{}: response body exceeds {}", t.label, sizeText(t.request.bodyLimit)),
                static_cast<int>(result)});
  }
  std::string_view cause = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result);
  while (!cause.empty() && std::isspace(static_cast<unsigned char>(cause.back()))) {
    cause.remove_suffix(1);
  }
  return std::unexpected(Failure{t.headDone ? Stage::kRead : Stage::kSend,
                                 fmt::format("{}: {}", t.label, cause), static_cast<int>(result)});
}

}  // namespace tessavi::httpclient
