#include "httpclient/transfer.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "common/shown_address.h"
#include "common/text.h"
#include "httpclient/address.h"

namespace tessavi::httpclient {

namespace {

constexpr const char* kUserAgent = "Tessavi-Probe/1.0";
constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";
constexpr long kIdleSeconds = 90;
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr int kMaxRedirects = 10;

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const auto& h) { return EqualsIgnoreAsciiCase(h.first, name); });
}

// "POST" reads "Post" in error texts.
std::string methodWord(std::string_view method) {
  std::string word = AsciiLower(method);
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

// Whether a URL may hold the byte as it is after its authority: unreserved characters,
// sub-delimiters, ":", "@", "/", "?" and the "%" of an escape.
bool allowedAfterAuthority(char c) {
  static constexpr std::string_view kOthers = "-._~!$&'()*+,;=:@/?%";
  return std::isalnum(static_cast<unsigned char>(c)) || kOthers.find(c) != std::string_view::npos;
}

// The address as it is sent: in its path, query and fragment every byte that a URL may not hold
// there (a blank, a byte beyond ASCII, one of "<>[\]^`{|}, a second "#") is percent-encoded.
// Control characters stay as they are, so that an address holding one does not parse.
std::string encodeUnsafe(std::string_view address) {
  std::size_t start = 0;
  auto colon = address.find(':');
  auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(address[0])) &&
      std::ranges::all_of(address.substr(0, colon), schemeChar)) {
    start = colon + 1;
  }
  if (address.substr(start).starts_with("//")) {
    start = std::min(address.find_first_of("/?#", start + 2), address.size());
  }
  std::string out(address.substr(0, start));
  bool inFragment = false;
  for (char c : address.substr(start)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || allowedAfterAuthority(c) || (c == '#' && !inFragment)) {
      inFragment = inFragment || c == '#';
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// The host of a parsed address as compared and matched: without the brackets of an IPv6
// address.
std::string hostOf(boost::urls::url_view address) {
  return address.host_address();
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

bool isFollowedStatus(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Whether the head being received says that no body follows it.
bool noBodyFollows(const Transfer& t) {
  if (t.request.method == "HEAD") {
    return true;
  }
  auto length = std::ranges::find_if(
      t.pending, [](const auto& h) { return EqualsIgnoreAsciiCase(h.first, "Content-Length"); });
  return length != t.pending.end() && length->second == "0";
}

// The end of a head: the final answer's head unless it is a 1xx or a redirect to follow (301,
// 302, 303, 307 or 308 whose first Location is not empty). The body of a redirect to follow is
// not read: the hop ends here (its connection closed) unless the head says no body follows.
void endOfHead(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  bool informational = code >= 100 && code < 200;
  auto location = std::ranges::find_if(
      t.pending, [](const auto& h) { return EqualsIgnoreAsciiCase(h.first, "Location"); });
  bool redirect =
      isFollowedStatus(code) && location != t.pending.end() && !location->second.empty();
  if (redirect) {
    t.location = location->second;
    t.redirectCut = !noBodyFollows(t);
  } else if (!informational) {
    t.headDone = true;
    t.response.headers = std::move(t.pending);
    t.keep = code == 200 ? SIZE_MAX : t.request.errorBodyKeep;
    t.sinking = code == 200 && t.request.bodySink != nullptr;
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
    if (t.redirectCut) {
      return 0;  // ends the hop with CURLE_WRITE_ERROR; FollowRedirect takes it as done
    }
  } else if (line.starts_with("HTTP/")) {
    t.pending.clear();
    t.location.clear();
    t.redirectCut = false;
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
    return n;  // the body of a 1xx answer, or of a redirect that says it has none
  }
  if (n > t.request.bodyLimit - t.response.bodySize) {
    t.bodyTooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t.response.bodySize += n;
  if (t.sinking) {
    if (!t.request.bodySink(std::string_view(data, n))) {
      t.sinkRefused = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return n;
  }
  std::size_t room = t.keep - std::min(t.keep, t.response.body.size());
  t.response.body.append(data, std::min(n, room));
  return n;
}

// Opens each socket libcurl connects with; on a hop that must stay public, refuses a non-public
// address before anything is sent to it.
curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.checkAddress && !IsPublicAddress(&address->addr)) {
    t.refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Sets every option of the current hop; the first option libcurl refuses is returned.
CURLcode configure(Transfer& t, boost::urls::url_view address) {
  CURL* e = t.easy;
  const Request& r = t.request;
  const ProxySettings& proxy = *t.proxy;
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

  // The client decides on the proxy itself, so that it knows which hops it sees the address of.
  const std::string& proxyUrl = AsciiLower(address.scheme()) == "https" ? proxy.https : proxy.http;
  t.viaProxy = !proxyUrl.empty() && !GoesDirect(hostOf(address), proxy.noProxy + "," + kLoopback);
  t.checkAddress = t.guardReach && !t.viaProxy;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());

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
  set(CURLOPT_HTTPHEADER, t.headerList);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &t);
  // A pooled connection may lead anywhere an earlier probe went: a checked hop opens its own.
  set(CURLOPT_FRESH_CONNECT, t.checkAddress ? 1L : 0L);
  // What is left of the time limit; at least a millisecond, as 0 would mean none.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_MAXAGE_CONN, kIdleSeconds);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // An explicit value, even an empty one, keeps libcurl from reading the environment itself.
  set(CURLOPT_PROXY, t.viaProxy ? proxyUrl.c_str() : "");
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

// Makes the easy handle of the transfer's current hop (its request already checked).
std::optional<Failure> startHop(Transfer& t, boost::urls::url_view address) {
  t.Release();
  t.easy = curl_easy_init();
  if (!t.easy) {
    return Failure{Stage::kSend, fmt::format("{}: out of memory", t.label), 0};
  }
  if (CURLcode rc = configure(t, address); rc != CURLE_OK) {
    return Failure{Stage::kSend, fmt::format("{}: {}", t.label, curl_easy_strerror(rc)), rc};
  }
  return std::nullopt;
}

// Why an address cannot be requested: a scheme other than http and https, or no host.
std::optional<std::string> unusable(boost::urls::url_view address) {
  std::string scheme = AsciiLower(address.scheme());
  if (scheme != "http" && scheme != "https") {
    return fmt::format("unsupported protocol scheme {}", quote(scheme));
  }
  if (address.encoded_host().empty()) {
    return "no host in request URL";
  }
  return std::nullopt;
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

Cause CauseOf(const Failure& f) {
  if (f.stage == Stage::kBuild || f.errc == Errc::kRefused) {
    return Cause::kNotSent;
  }
  if (f.errc == Errc::kTimeout || f.code == CURLE_OPERATION_TIMEDOUT) {
    return Cause::kTimeout;
  }
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return Cause::kNetwork;
    case CURLE_WRITE_ERROR:  // the body limit
    case CURLE_BAD_CONTENT_ENCODING:
      return f.stage == Stage::kRead ? Cause::kBadBody : Cause::kOther;
    default:
      return Cause::kOther;
  }
}

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings{firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
                       firstSet("NO_PROXY", "no_proxy")};
}

std::expected<std::unique_ptr<Transfer>, Failure> NewTransfer(Request request,
                                                              const ProxySettings& proxy) {
  auto t = std::make_unique<Transfer>();
  // Everything refused here is refused before anything is sent.
  auto fail = [](Stage stage, std::string text, int code = 0) {
    return std::unexpected(Failure{stage, std::move(text), code, Errc::kRefused});
  };
  std::string method = methodWord(request.method);

  std::string address = encodeUnsafe(request.url);
  auto parsed = boost::urls::parse_uri_reference(address);
  auto notParsed = [&] {
    std::string cause = curlParseError(address).value_or("malformed URL");
    return fail(Stage::kBuild,
                fmt::format("parse {}: {}", quote(ShownAddressText(request.url)), cause));
  };
  if (!parsed) {
    return notParsed();
  }
  t->label = fmt::format("{} {}", method, quote(ShownAddress(parsed->buffer())));
  if (auto cause = unusable(*parsed)) {
    return fail(Stage::kSend, fmt::format("{}: {}", t->label, *cause));
  }
  if (curlParseError(address)) {
    return notParsed();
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

  t->proxy = &proxy;
  t->deadline = std::chrono::steady_clock::now() + request.timeLimit;
  t->firstHost = hostOf(*parsed);
  request.url = std::move(address);
  t->request = std::move(request);
  if (auto failed = startHop(*t, *parsed)) {
    return std::unexpected(std::move(*failed));
  }
  return t;
}

bool FollowRedirect(Transfer& t, CURLcode result) {
  const bool hopDone = result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.redirectCut);
  if (!hopDone || t.headDone || t.location.empty()) {
    return false;
  }
  auto refuse = [&](std::string cause, int code = 0) {
    t.failure = Failure{Stage::kSend, fmt::format("{}: {}", t.label, cause), code};
    return false;
  };
  if (t.redirects == kMaxRedirects) {
    return refuse(fmt::format("Maximum ({}) redirects followed", kMaxRedirects),
                  CURLE_TOO_MANY_REDIRECTS);
  }
  if (t.redirects == 0) {
    char* ip = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
    t.guardReach = t.viaProxy || IsPublicAddress(ip ? std::string_view(ip) : "");
  }

  // Where to: the Location read as the address is, against the current address.
  std::string location = encodeUnsafe(t.location);
  auto reference = boost::urls::parse_uri_reference(location);
  auto current = boost::urls::parse_uri(t.request.url);
  boost::urls::url next;
  if (!reference || !current || !boost::urls::resolve(*current, *reference, next)) {
    return refuse(
        fmt::format("failed to parse Location header {}", quote(ShownAddressText(t.location))));
  }
  std::string shown = quote(ShownAddress(next.buffer()));
  if (auto cause = unusable(next)) {
    return refuse(fmt::format("redirect to {}: {}", shown, *cause));
  }
  if (auto cause = curlParseError(std::string(next.buffer()))) {
    return refuse(fmt::format("redirect to {}: {}", shown, *cause));
  }

  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  Request& r = t.request;
  if (code == 301 || code == 302 || code == 303) {
    if (r.method != "GET" && r.method != "HEAD") {
      r.method = "GET";
      r.body.clear();
    }
  }
  // Once a host outside the first one's domain has been asked, the key stays behind for good.
  if (!IsSameHostOrSubdomain(hostOf(next), t.firstHost)) {
    std::erase_if(r.headers,
                  [](const auto& h) { return EqualsIgnoreAsciiCase(h.first, "Authorization"); });
  }
  r.url = next.buffer();
  ++t.redirects;
  t.location.clear();
  t.redirectCut = false;
  t.pending.clear();
  t.response = Response{};
  t.refusedAddress = false;
  t.errorBuffer[0] = '\0';
  if (auto failed = startHop(t, next)) {
    t.failure = std::move(*failed);
    return false;
  }
  return true;
}

Outcome OutcomeOf(Transfer& t, CURLcode result) {
  if (t.failure) {
    return std::unexpected(std::move(*t.failure));
  }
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
  if (t.sinkRefused) {
    return std::unexpected(Failure{
        Stage::kRead, fmt::format("{}: the reader of the response body stopped it", t.label),
        static_cast<int>(result)});
  }
  if (t.refusedAddress && result == CURLE_COULDNT_CONNECT) {
    return std::unexpected(
        Failure{Stage::kSend, fmt::format("{}: redirect to a non-public address refused", t.label),
                static_cast<int>(result)});
  }
  std::string_view cause = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result);
  while (!cause.empty() && std::isspace(static_cast<unsigned char>(cause.back()))) {
    cause.remove_suffix(1);
  }
  return std::unexpected(
      Failure{t.headDone ? Stage::kRead : Stage::kSend, fmt::format("{}: {}", t.label, cause),
              static_cast<int>(result),
              result == CURLE_OPERATION_TIMEDOUT ? Errc::kTimeout : Errc::kFailed});
}

}  // namespace tessavi::httpclient
