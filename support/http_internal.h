#pragma once
// What the HTTP client's tests need of its inside: the rule for where a redirect may lead.
#include <string_view>

struct sockaddr;

namespace qbl::http {

// Whether a connection to the address reaches the public network: not loopback, link-local,
// private, shared, multicast, reserved or documentation space, nor one of this machine's own.
bool public_destination(const sockaddr *address);
// The same for an address in text form ("192.0.2.7", "fe80::1"); false for anything else.
bool public_address(std::string_view ip);

} // namespace qbl::http
