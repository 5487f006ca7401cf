#pragma once

// Inside the probe client: which addresses count as public (the reach of redirects) and which
// destinations go past the proxy (the NO_PROXY list).

#include <sys/socket.h>

#include <string_view>

namespace tessavi::httpclient {

// Whether an address is public: neither loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0/8,
// ::), private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10) nor
// shared (100.64/10), nor the IPv4-mapped form (::ffff:a.b.c.d) of one of these. Documentation
// ranges and everything else count as public; so does any family other than IPv4 and IPv6.
bool IsPublicAddress(const sockaddr* address);

// The same for an address in text form (dotted decimal or IPv6 without brackets); text that is
// no address counts as public.
bool IsPublicAddress(std::string_view text);

// Whether a request to `host` (a name, or an IP address without brackets) goes direct rather
// than through the proxy, by the entries of `noProxy` (separated by commas or blanks): "*"
// matches every host; an IP address or CIDR range ("10.0.0.0/8", "[fd00::]/8") matches hosts
// given as an address in it; a name matches itself and its subdomains, a leading dot ignored.
// Letter case and a trailing dot do not count.
bool GoesDirect(std::string_view host, std::string_view noProxy);

// Whether `target` is `first` or a subdomain of it, letter case and a trailing dot aside; an IP
// address only equals itself.
bool IsSameHostOrSubdomain(std::string_view target, std::string_view first);

}  // namespace tessavi::httpclient
