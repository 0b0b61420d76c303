/*
 * Parses and serialises URLs whose scheme has a default port, and reads and writes form-urlencoded
 * text. parse_url goes in order: it trims and cleans the input, then takes the scheme, the slashes
 * and authority, the userinfo, host and port, and then the path, query and fragment. Each part is
 * stored in the Url already percent-encoded. Hosts are percent-decoded, mapped through UTS #46
 * with ICU, checked for forbidden bytes and then turned into canonical IPv4 or IPv6 text.
 * serialize_url joins the stored parts, and set_scheme and set_path each change one part under the
 * same rules.
 */
#include "util/url.h"

#include "util/ascii.h"
#include "util/text.h"

#include <boost/url/ipv6_address.hpp>
#include <unicode/uidna.h>

#include <array>
#include <charconv>

namespace tolvaren::util {

namespace {

// A percent-encode set of the standard, as a byte table: every byte at or above 0x7F is always in it,
// which encodes a code point above U+007E as its UTF-8 bytes.
struct EncodeSet {
    // Indexed by byte value; true means the byte is written as "%" and two upper-case hex digits.
    std::array<bool, 256> encode {};
};

constexpr EncodeSet c0_control_set()
{
    EncodeSet set;
    for (int byte = 0; byte < 0x20; ++byte)
        set.encode[byte] = true;
    for (int byte = 0x7F; byte < 0x100; ++byte)
        set.encode[byte] = true;
    return set;
}

constexpr EncodeSet with(EncodeSet set, std::string_view characters)
{
    for (char c : characters)
        set.encode[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr EncodeSet kFragmentSet = with(c0_control_set(), " \"<>`");
constexpr EncodeSet kQuerySet = with(c0_control_set(), " \"#<>");
constexpr EncodeSet kSpecialQuerySet = with(kQuerySet, "'");
// kPathSet, kUserinfoSet, kComponentSet and kFormSet each extend the set on the line above, so
// kFormSet encodes every byte that kPathSet does.
constexpr EncodeSet kPathSet = with(kQuerySet, "?^`{}");
constexpr EncodeSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");
constexpr EncodeSet kComponentSet = with(kUserinfoSet, "$%&+,");
constexpr EncodeSet kFormSet = with(kComponentSet, "!'()~");

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet const& set)
{
    std::size_t run_start = 0; // bytes that stay as they are go out in runs
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto const byte = static_cast<unsigned char>(bytes[i]);
        if (!set.encode[byte])
            continue;
        // Unencoded bytes go out in one append per run: for "a b" with the space in the set, this
        // writes "a" and "%20", and the final append after the loop writes "b".
        out.append(bytes.data() + run_start, i - run_start);
        char const escaped[3] = { '%', kUpperHexDigits[byte >> 4], kUpperHexDigits[byte & 0x0F] };
        out.append(escaped, 3);
        run_start = i + 1;
    }
    out.append(bytes.data() + run_start, bytes.size() - run_start);
}

std::string percent_encoded(std::string_view bytes, EncodeSet const& set)
{
    std::string out;
    out.reserve(bytes.size());
    append_percent_encoded(out, bytes, set);
    return out;
}

// "%" and two hex digits become that byte; a "%" without them stays. With `plus_as_space`, "+" is a space.
std::string percent_decoded(std::string_view text, bool plus_as_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        // The i + 2 < size test makes sure both hex digits exist, so a "%4" at the end or a "%zz"
        // is copied byte by byte.
        if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            // "%C3%A9" decodes to the two bytes of é. The result can be ill-formed UTF-8, which
            // form_urlencoded_decode then repairs.
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Tabs and newlines are removed everywhere, and ill-formed UTF-8 becomes U+FFFD; `storage` is used only
// when the text has to change.
std::string_view cleaned_input(std::string_view input, std::string& storage)
{
    // One branch-free pass tells whether anything has to change at all, which is rare.
    unsigned char all_bits = 0;
    // Bit 7 of all_bits is set only if some byte is non-ASCII. The control flag only decides
    // whether the slower search for tab, LF and CR is worth running.
    unsigned char any_control = 0;
    for (char c : input) {
        auto const byte = static_cast<unsigned char>(c);
        all_bits |= byte;
        any_control |= byte < 0x20 ? 1 : 0;
    }
    bool const has_non_ascii = (all_bits & 0x80) != 0;
    bool const has_tab_or_newline = any_control != 0 && input.find_first_of("\t\n\r") != std::string_view::npos;
    // In the common case the caller's view comes back as it is and storage is not touched.
    if (!has_tab_or_newline && (!has_non_ascii || is_valid_utf8(input)))
        return input;
    if (!has_tab_or_newline) {
        storage = to_valid_utf8(input);
        return storage;
    }
    storage.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            storage.push_back(c);
    }
    // Removing a tab can join bytes into a new sequence, as with C3, tab, A9, so validity is
    // judged only on the stripped text.
    if (has_non_ascii)
        storage = to_valid_utf8(storage);
    return storage;
}

// --- Path -------------------------------------------------------------------------------------------

enum class PathEnd { AtQueryOrFragment, AtEndOnly };

// The path start and path states of a special URL. `out` receives the serialised path ("/" plus each
// segment); the result is where the path ended in `input`.
std::size_t parse_path(std::string_view input, PathEnd end, std::string& out)
{
    out.clear();
    std::size_t i = 0;
    // The output path always starts with "/". A leading slash or backslash in the input is the one
    // that this "/" stands for.
    if (!input.empty() && (input[0] == '/' || input[0] == '\\'))
        i = 1;
    std::size_t segment_start = out.size();
    out.push_back('/');
    while (true) {
        bool const at_end = i >= input.size();
        char const c = at_end ? '\0' : input[i];
        bool const separator = !at_end && (c == '/' || c == '\\');
        bool const stop = !at_end && end == PathEnd::AtQueryOrFragment && (c == '?' || c == '#');
        if (!(at_end || separator || stop)) {
            auto segment_end = i + 1;
            while (segment_end < input.size() && input[segment_end] != '/' && input[segment_end] != '\\'
                && !(end == PathEnd::AtQueryOrFragment && (input[segment_end] == '?' || input[segment_end] == '#')))
                ++segment_end;
            // Segments are encoded before the dot checks. "." and "%" are not in kPathSet, so
            // those checks compare against forms such as "%2e".
            append_percent_encoded(out, input.substr(i, segment_end - i), kPathSet);
            i = segment_end;
            continue;
        }
        std::string_view const segment = std::string_view(out).substr(segment_start + 1);
        // Trace "/a/../b": "/a/.." is written, cut back to "/a" and then to "" by the rfind; the
        // separator adds "/", and "b" gives "/b".
        if (is_double_dot_segment(segment)) {
            out.resize(segment_start);
            // Removes the last segment, if there is one.
            if (!out.empty())
                out.resize(out.rfind('/'));
            // At the end of the path a dot segment still leaves a trailing "/", so "/a/.." gives
            // "/" and "/a/." gives "/a/".
            if (!separator)
                out.push_back('/');
        } else if (is_single_dot_segment(segment)) {
            out.resize(segment_start);
            if (!separator)
                out.push_back('/');
        }
        // Returns the index of the "?" or "#" that stopped the path, or the end of input;
        // parse_url strips that much from its rest.
        if (!separator)
            return i;
        ++i;
        segment_start = out.size();
        out.push_back('/');
    }
}

// --- Host -------------------------------------------------------------------------------------------

constexpr bool is_forbidden_domain_byte(unsigned char byte)
{
    if (byte <= 0x20 || byte == 0x7F)
        return true;
    switch (byte) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// UTS #46 as the standard configures it for URLs: non-transitional, bidi and joiner checks on,
// STD3 rules, hyphen checks and DNS length checks off.
UIDNA const* uts46()
{
    // The ICU object is opened once, on first use, by a static initialiser that C++ runs exactly
    // once even across threads. If opening fails, every call gets nullptr.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

bool has_punycode_label(std::string_view domain)
{
    std::size_t start = 0;
    // Testing start <= size makes the label after a trailing dot, and an empty domain, still get
    // checked once.
    while (start <= domain.size()) {
        auto dot = domain.find('.', start);
        auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--"))
            return true;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    bool const ascii
        = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // For such a domain UTS #46 does nothing but lower-case it.
    if (ascii && !has_punycode_label(domain))
        return ascii_lowercased(domain);
    UIDNA const* idna = uts46();
    // Domains over 0x10000 bytes are refused, which also keeps the buffer sizes cast to int32_t
    // below in range.
    if (idna == nullptr || domain.size() > 0x10000)
        return std::nullopt;
    // The first buffer allows four output bytes per input byte plus some slack. On
    // U_BUFFER_OVERFLOW_ERROR, ICU returns the length it needs and the call is repeated with
    // exactly that room.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    auto length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
        static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
            static_cast<std::int32_t>(out.size()), &info, &status);
    }
    // These are the length and hyphen errors that belong to checks the URL setup turns off, so
    // only other errors refuse the domain.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
        | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
        | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Saturates far above 2^32, which every caller refuses anyway.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t { 1 } << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    unsigned radix = 10;
    // "0x" or "0X" means hex, and any other leading "0" with more digits means octal, so "0x"
    // alone is 0, "010" is 8 and "0" is 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return std::nullopt;
        // After each step the value is at most 2^40, so multiplying by 16 cannot overflow 64 bits
        // however many digits follow.
        value = std::min(value * radix + static_cast<unsigned>(digit), kIpv4Saturated);
    }
    return value;
}

bool ends_in_a_number(std::string_view domain)
{
    if (domain.empty())
        return false;
    if (domain.back() == '.')
        domain.remove_suffix(1);
    auto dot = domain.rfind('.');
    auto last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    // An all-digit last label counts even when it is too big for an address, so "999999999999"
    // goes to parse_ipv4 and is refused rather than kept as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // A single trailing dot leaves an empty last part, which is dropped; any other empty part
    // fails in parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // With n numbers the last one fills the remaining 5 - n bytes, so its limit is 2^32 for one
    // number and 256 for four. "0x7f.1" gives 127 and 1, and 1 is below 2^24, so the address is
    // 127.0.0.1.
    if (numbers.back() >= (std::uint64_t { 1 } << (8 * (5 - numbers.size()))))
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out.push_back('.');
    }
    return out;
}

std::optional<std::string> parse_ipv6(std::string_view text)
{
    auto parsed = boost::urls::parse_ipv6_address(boost::urls::string_view(text.data(), text.size()));
    if (!parsed)
        return std::nullopt;
    auto const bytes = parsed->to_bytes();
    std::array<unsigned, 8> pieces {};
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // The first longest run of two or more zero pieces is written as "::".
    std::size_t compress = 8;
    // Because best starts at 1, only runs of two or more zeros are compressed. The strict ">"
    // keeps the first of two equally long runs. For 1:0:0:2:0:0:0:3 the run at index 4 wins,
    // giving "[1:0:0:2::3]".
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out { "[" };
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == compress) {
            // The piece before the run has already written its ":", so one more makes "::". Only a
            // run at index 0 needs both, as in "[::1]".
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        char digits[8];
        // to_chars writes lower-case hex with no leading zeros, so the piece 0x00AB becomes "ab".
        auto end = std::to_chars(digits, digits + sizeof digits, pieces[i], 16).ptr;
        out.append(digits, end);
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

std::optional<std::string> parse_host(std::string_view text)
{
    // text is never empty here, because parse_host_and_port refuses an empty host before calling.
    if (text.front() == '[') {
        if (text.back() != ']')
            return std::nullopt;
        return parse_ipv6(text.substr(1, text.size() - 2));
    }
    // Percent-decoding comes before IDNA, so "%41.com" is handled as "A.com" and comes out as
    // "a.com".
    auto ascii = text.find('%') == std::string_view::npos ? domain_to_ascii(text)
                                                          : domain_to_ascii(percent_decoded(text, false));
    if (!ascii || ascii->empty())
        return std::nullopt;
    // The check runs on the mapped result, so "a%2Fb", which decodes to "a/b", is refused here.
    for (char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    // A host whose last label is numeric is either an IPv4 address or refused; it never stays a
    // domain.
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// The scheme state: a letter, then letters, digits, "+", "-" and ".", up to ":". Sets `scheme` (lower
// case) and gives what follows the ":", or nullopt when there is no scheme or it is not a special one.
std::optional<std::string_view> parse_scheme(std::string_view input, std::string& scheme)
{
    if (input.empty() || !is_ascii_alpha(input[0]))
        return std::nullopt;
    std::size_t scheme_end = 1;
    while (scheme_end < input.size()
        && (is_ascii_alpha(input[scheme_end]) || is_ascii_digit(input[scheme_end]) || input[scheme_end] == '+'
            || input[scheme_end] == '-' || input[scheme_end] == '.'))
        ++scheme_end;
    // With no ":" after the scheme characters, as in "example.com/x", there is no scheme and the
    // input is refused.
    if (scheme_end == input.size() || input[scheme_end] != ':')
        return std::nullopt;
    scheme = ascii_lowercased(input.substr(0, scheme_end));
    // Only schemes with a default port pass, which here means http, https, ws and wss.
    if (!default_port(scheme))
        return std::nullopt;
    return input.substr(scheme_end + 1);
}

// Removes the slashes after the scheme and the authority after them from `rest`, and gives the authority.
std::string_view take_authority(std::string_view& rest)
{
    // However many slashes of either kind follow the scheme, they are skipped.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::size_t authority_end = 0;
    while (authority_end < rest.size() && rest[authority_end] != '/' && rest[authority_end] != '\\'
        && rest[authority_end] != '?' && rest[authority_end] != '#')
        ++authority_end;
    auto const authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
    return authority;
}

// Sets the URL's username and password from the authority and gives the host and port after them.
std::string_view take_userinfo(std::string_view authority, Url& url)
{
    // Everything before the last "@" is userinfo; earlier "@"s and later ":"s are percent-encoded in it.
    auto const at = authority.rfind('@');
    if (at == std::string_view::npos)
        return authority;
    auto const userinfo = authority.substr(0, at);
    auto const colon = userinfo.find(':');
    // The first ":" splits the user name from the password. In "a@b:c@host" the userinfo is
    // "a@b:c", so the user name is "a%40b" and the password is "c". The fields are appended to,
    // and parse_url passes a fresh Url.
    append_percent_encoded(url.username, userinfo.substr(0, colon), kUserinfoSet);
    if (colon != std::string_view::npos)
        append_percent_encoded(url.password, userinfo.substr(colon + 1), kUserinfoSet);
    return authority.substr(at + 1);
}

// The host and port states: sets the URL's host, and its port unless none is given or it is the
// scheme's default. False for an empty or refused host and for a port that is not a number up to 65535.
bool parse_host_and_port(std::string_view host_and_port, Url& url)
{
    // A ":" inside brackets belongs to an IPv6 address.
    std::size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_and_port.size(); ++i) {
        char const c = host_and_port[i];
        if (c == '[') {
            inside_brackets = true;
        } else if (c == ']') {
            inside_brackets = false;
        } else if (c == ':' && !inside_brackets) {
            colon = i;
            break;
        }
    }
    auto const host_text = host_and_port.substr(0, colon);
    if (host_text.empty())
        return false;
    auto host = parse_host(host_text);
    if (!host)
        return false;
    url.host = std::move(*host);
    auto const port_text = colon == std::string_view::npos ? std::string_view() : host_and_port.substr(colon + 1);
    if (port_text.empty())
        return true;
    auto const port = parse_decimal(port_text, LeadingZeros::Allowed);
    if (!port || *port > 65535)
        return false;
    // With https, "host:443" stores no port, and port_or_default still gives 443.
    if (*port != default_port(url.scheme))
        url.port = static_cast<std::uint16_t>(*port);
    return true;
}

} // namespace

bool is_single_dot_segment(std::string_view segment)
{
    // The comparison ignores case, so "%2E" and "%2e" both count as "." in an encoded segment.
    return segment == "." || ascii_iequals(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment)
{
    return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.")
        || ascii_iequals(segment, "%2e%2e");
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return std::nullopt;
}

std::uint16_t port_or_default(Url const& url)
{
    return url.port ? *url.port : default_port(url.scheme).value_or(0);
}

std::optional<Url> parse_url(std::string_view input)
{
    // Leading and trailing C0 controls and spaces are cut first, so they never reach the scheme or
    // the host.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    // storage must outlive every view taken from input, since cleaned_input may return a view into
    // it. The Url copies everything it keeps before returning.
    std::string storage;
    input = cleaned_input(input, storage);

    Url url;
    auto rest = parse_scheme(input, url.scheme);
    if (!rest)
        return std::nullopt;
    auto const authority = take_authority(*rest);
    auto const host_and_port = take_userinfo(authority, url);
    if (!parse_host_and_port(host_and_port, url))
        return std::nullopt;

    rest->remove_prefix(parse_path(*rest, PathEnd::AtQueryOrFragment, url.path));
    if (!rest->empty() && rest->front() == '?') {
        // hash is the size when there is no "#". For "?a=1#top" the query is "a=1" and what
        // remains is "#top".
        auto const hash = std::min(rest->find('#'), rest->size());
        url.query = percent_encoded(rest->substr(1, hash - 1), kSpecialQuerySet);
        rest->remove_prefix(hash);
    }
    if (!rest->empty() && rest->front() == '#')
        url.fragment = percent_encoded(rest->substr(1), kFragmentSet);
    return url;
}

std::string serialize_url(Url const& url)
{
    std::string out;
    out.reserve(url.scheme.size() + url.host.size() + url.path.size() + 16 + (url.query ? url.query->size() + 1 : 0)
        + (url.fragment ? url.fragment->size() + 1 : 0));
    out += url.scheme;
    out += "://";
    // The "@" is written when either part is set, and ":" only with a password, so an empty user
    // name with password pw gives ":pw@".
    if (!url.username.empty() || !url.password.empty()) {
        out += url.username;
        if (!url.password.empty()) {
            out.push_back(':');
            out += url.password;
        }
        out.push_back('@');
    }
    out += url.host;
    if (url.port) {
        out.push_back(':');
        out += std::to_string(*url.port);
    }
    out += url.path;
    if (url.query) {
        out.push_back('?');
        out += *url.query;
    }
    if (url.fragment) {
        out.push_back('#');
        out += *url.fragment;
    }
    return out;
}

bool set_scheme(Url& url, std::string_view scheme)
{
    auto lowered = ascii_lowercased(scheme);
    auto const port = default_port(lowered);
    if (!port)
        return false;
    url.scheme = std::move(lowered);
    if (url.port == port)
        url.port.reset();
    return true;
}

void set_path(Url& url, std::string_view path)
{
    std::string storage;
    // With AtEndOnly, "?" and "#" stay inside the path, where kPathSet encodes them as %3F and
    // %23.
    parse_path(cleaned_input(path, storage), PathEnd::AtEndOnly, url.path);
}

std::string form_urlencoded_decode(std::string_view text)
{
    // Decoding can produce ill-formed UTF-8, such as from a lone "%FF", so the bytes are repaired
    // with U+FFFD.
    return to_valid_utf8(percent_decoded(text, true));
}

std::vector<FormPair> form_urlencoded_parse(std::string_view text)
{
    std::vector<FormPair> pairs;
    std::size_t start = 0;
    // The loop runs while start <= size, so the last piece is read. Empty pieces, as in "a=1&&b",
    // are skipped, and a piece without "=" gets an empty value.
    while (start <= text.size()) {
        auto const amp = std::min(text.find('&', start), text.size());
        auto const piece = text.substr(start, amp - start);
        if (!piece.empty()) {
            auto const equals = piece.find('=');
            auto const name = piece.substr(0, equals);
            auto const value = equals == std::string_view::npos ? std::string_view {} : piece.substr(equals + 1);
            pairs.emplace_back(form_urlencoded_decode(name), form_urlencoded_decode(value));
        }
        start = amp + 1;
    }
    return pairs;
}

std::string form_urlencoded_encode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
        auto const space = std::min(text.find(' ', start), text.size());
        append_percent_encoded(out, text.substr(start, space - start), kFormSet);
        if (space == text.size())
            break;
        // Spaces become "+", while a literal "+" is in kFormSet and becomes %2B, so "a b+c"
        // encodes as "a+b%2Bc".
        out.push_back('+');
        start = space + 1;
    }
    return out;
}

std::string form_urlencoded_serialize(std::span<FormPair const> pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        out += form_urlencoded_encode(name);
        // The "=" is always written, so an empty value gives "name=", which form_urlencoded_parse
        // reads back as the same pair.
        out.push_back('=');
        out += form_urlencoded_encode(value);
    }
    return out;
}

} // namespace tolvaren::util
