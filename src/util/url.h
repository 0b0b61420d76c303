// Absolute http(s) and ws(s) URLs by the WHATWG URL standard's rules for special schemes: parsing,
// serialising, the scheme and path setters, and the application/x-www-form-urlencoded codec.
// Every part of a Url holds its serialised (percent-encoded) form, so serialising is plain joining.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::util {

struct Url {
    std::string scheme; // lower case: "http", "https", "ws" or "wss"
    std::string username; // percent-encoded; empty when absent
    std::string password; // percent-encoded; empty when absent
    // Lower-case ASCII domain (IDNA applied), dotted-decimal IPv4, or compressed IPv6 in brackets.
    std::string host;
    std::optional<std::uint16_t> port; // absent when not given or equal to the scheme's default
    std::string path { "/" }; // always begins with "/"; dot segments resolved
    std::optional<std::string> query; // without the "?"; absent differs from empty
    std::optional<std::string> fragment; // without the "#"; absent differs from empty
};

using FormPair = std::pair<std::string, std::string>;

// Parses an absolute URL whose scheme is http, https, ws or wss (any case). Leading and trailing C0
// controls and spaces are stripped and tabs and newlines removed, as the standard does. Gives nullopt
// for anything the standard refuses (no host, bad port, forbidden host character, failed IDNA, bad
// IPv4 or IPv6) and for every other scheme. Ill-formed UTF-8 is read as U+FFFD.
std::optional<Url> parse_url(std::string_view input);

// The standard's serialisation: scheme "://" [userinfo "@"] host [":" port] path ["?" query] ["#" fragment].
std::string serialize_url(Url const&);

// Replaces the scheme with one of http, https, ws or wss (any case); drops a port that becomes the
// default. Any other scheme is refused: false, and the URL is unchanged.
bool set_scheme(Url&, std::string_view scheme);

// Replaces the path by the standard's pathname setter: "\" separates segments, dot segments are
// resolved, and characters outside the path set, "?" and "#" included, are percent-encoded.
void set_path(Url&, std::string_view path);

// The standard's "." and ".." path segments: "." or "%2e", and "..", ".%2e", "%2e." or "%2e%2e", in
// any case.
bool is_single_dot_segment(std::string_view segment);
bool is_double_dot_segment(std::string_view segment);

// 80 for http and ws, 443 for https and wss; nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The port to connect to: the explicit one, else the scheme's default.
std::uint16_t port_or_default(Url const&);

// Decodes one form-urlencoded name or value: "+" is a space, "%" and two hex digits is that byte,
// any other "%" stays, and the bytes are then read as UTF-8 with U+FFFD for ill-formed sequences.
std::string form_urlencoded_decode(std::string_view text);

// Splits at "&", skips empty pieces, cuts each at its first "=" (none: empty value) and decodes both.
std::vector<FormPair> form_urlencoded_parse(std::string_view text);

// Encodes one name or value: ASCII letters, digits, "*", "-", ".", "_" stay, a space becomes "+",
// every other byte becomes "%" and two upper-case hex digits.
std::string form_urlencoded_encode(std::string_view text);

// name "=" value pairs, encoded as above, joined by "&", in the given order.
std::string form_urlencoded_serialize(std::span<FormPair const> pairs);

} // namespace tolvaren::util
