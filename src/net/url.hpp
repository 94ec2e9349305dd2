#pragma once
// URL parsing by the WHATWG URL Standard (no base URL).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tez::net {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    HostKind host_kind = HostKind::None;
    std::string host;                  // serialised: ASCII domain, dotted IPv4, "[...]" IPv6
    std::optional<std::uint16_t> port;  // absent when none or the scheme's default
    std::string path;                  // serialised path
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    [[nodiscard]] bool special() const;
    [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
    [[nodiscard]] std::string href() const;  // the serialisation
};

// Fails with the error description (e.g. "empty host", "invalid port number").
Result<Url> parse_url(std::string_view input);

}  // namespace tez::net
