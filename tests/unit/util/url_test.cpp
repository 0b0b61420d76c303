#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>

using namespace tolvaren::util;

namespace {

std::optional<std::string> reparsed(std::string_view input)
{
    auto url = parse_url(input);
    if (!url)
        return std::nullopt;
    return serialize_url(*url);
}

struct Row {
    std::string_view input;
    std::optional<std::string_view> serialized; // nullopt: refused
};

void check_rows(std::span<Row const> rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.input));
        auto result = reparsed(row.input);
        ASSERT_EQ(result.has_value(), row.serialized.has_value()) << result.value_or("");
        if (result) {
            EXPECT_EQ(*result, *row.serialized);
        }
    }
}

} // namespace

TEST(ParseUrl, SchemeAndAuthority)
{
    Row const rows[] = {
        { "https://Example.COM/a/b?x=1#f", "https://example.com/a/b?x=1#f" },
        { "HTTP://example.com:80/", "http://example.com/" },
        { "https://example.com:443", "https://example.com/" },
        { "http://example.com:0080/x", "http://example.com/x" },
        { "https://example.com:8443/x", "https://example.com:8443/x" },
        { "https://example.com:80/", "https://example.com:80/" },
        { "http://a:/x", "http://a/x" },
        { "wss://a.com:443/ws", "wss://a.com/ws" },
        { "Ws://A:80", "ws://a/" },
        { "https:a.com", "https://a.com/" }, // slashes after a special scheme are optional
        { "https:///\\\\a.com", "https://a.com/" }, // and may be many, of either kind
        { "https://user:pa:ss@host/", "https://user:pa%3Ass@host/" },
        { "https://a@b@host/", "https://a%40b@host/" },
        { "https://@host/", "https://host/" },
        { "https://:@host/", "https://host/" },
        { "  https://a.com/ \x01", "https://a.com/" }, // C0 controls and spaces at the ends
        { "https://a.com/a\tb\nc\r", "https://a.com/abc" },
        { "http://a:65535/", "http://a:65535/" },
        { "http://a:65536/", std::nullopt },
        { "http://a:99999999999999999999/", std::nullopt },
        { "http://a:8a/", std::nullopt },
        { "http://a:-1/", std::nullopt },
        { "https://", std::nullopt },
        { "https:///", std::nullopt },
        { "https://user@/x", std::nullopt },
        { "https://:80/", std::nullopt },
        { "https://?x", std::nullopt },
        { "ftp://a.com/", std::nullopt }, // only http, https, ws and wss are read
        { "mailto:x@example.com", std::nullopt },
        { "1http://a", std::nullopt },
        { "https", std::nullopt },
        { "", std::nullopt },
        { "//a.com/", std::nullopt },
    };
    check_rows(rows);
}

TEST(ParseUrl, PathQueryAndFragment)
{
    Row const rows[] = {
        { "https://a.com", "https://a.com/" },
        { "https://a.com?x", "https://a.com/?x" },
        { "https://a.com#f", "https://a.com/#f" },
        { "https://a.com/?", "https://a.com/?" }, // an empty query is still a query
        { "https://a.com/#", "https://a.com/#" },
        { "https://a.com\\x\\y", "https://a.com/x/y" },
        { "https://a.com/a/./b/../c", "https://a.com/a/c" },
        { "https://a.com/a/%2E%2e/c", "https://a.com/c" },
        { "https://a.com/a/.%2e", "https://a.com/" },
        { "https://a.com/..", "https://a.com/" },
        { "https://a.com/a/..", "https://a.com/" },
        { "https://a.com/a/.", "https://a.com/a/" },
        { "https://a.com/a/../../..", "https://a.com/" },
        { "https://a.com//x//", "https://a.com//x//" },
        { "https://a.com/...", "https://a.com/..." },
        { "https://a.com/a b<>\"`{}^|", "https://a.com/a%20b%3C%3E%22%60%7B%7D%5E|" },
        { "https://a.com/\xC3\xA9%41%zz", "https://a.com/%C3%A9%41%zz" },
        { "https://a.com/\xFF", "https://a.com/%EF%BF%BD" }, // ill-formed UTF-8 reads as U+FFFD
        { "https://a.com/p?a b'\"<>`{}", "https://a.com/p?a%20b%27%22%3C%3E`{}" },
        { "https://a.com/p?q=\xE4\xB8\xAD&r=%zz", "https://a.com/p?q=%E4%B8%AD&r=%zz" },
        { "https://a.com/p?q#a b`#c", "https://a.com/p?q#a%20b%60#c" },
        { "https://a.com/p#x?y", "https://a.com/p#x?y" },
    };
    check_rows(rows);
}

TEST(ParseUrl, Hosts)
{
    Row const rows[] = {
        { "https://EXA%4dPLE.com/", "https://example.com/" },
        { "https://a^b.com/", std::nullopt },
        { "https://a|b/", std::nullopt },
        { "https://a%2Fb/", std::nullopt }, // forbidden after percent-decoding too
        { "https://%zz/", std::nullopt },
        { "https://a b/", std::nullopt },
        { "https://a<b/", std::nullopt },
        { "https://a..b./", "https://a..b./" },
        // IPv4 in all the forms the standard reads.
        { "http://192.168.0.1/", "http://192.168.0.1/" },
        { "http://0x7f.1/", "http://127.0.0.1/" },
        { "http://2130706433/", "http://127.0.0.1/" },
        { "http://010.0.0.1/", "http://8.0.0.1/" },
        { "http://1.2.3.4./", "http://1.2.3.4/" },
        { "http://0x/", "http://0.0.0.0/" },
        { "http://1.2.3.256/", std::nullopt },
        { "http://256.1.1.1/", std::nullopt },
        { "http://1.2.3.4.5/", std::nullopt },
        { "http://1.2.3.09/", std::nullopt }, // 09 is no octal number
        { "http://4294967296/", std::nullopt },
        { "http://foo.09/", std::nullopt }, // ends in a number, so must be IPv4
        { "http://foo.0x1g/", "http://foo.0x1g/" }, // does not end in a number
        { "http://example.1a/", "http://example.1a/" },
        // IPv6, serialised in the compressed form.
        { "http://[::1]:8080/", "http://[::1]:8080/" },
        { "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/" },
        { "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/" },
        { "http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/" },
        { "http://[ABCD::]/", "http://[abcd::]/" },
        { "http://[::]/", "http://[::]/" },
        { "http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/" },
        { "http://[1::2::3]/", std::nullopt },
        { "http://[::1/", std::nullopt },
        { "http://[::1]x/", std::nullopt },
        { "http://[]/", std::nullopt },
        { "http://[::01.2.3.4]/", std::nullopt },
        // International names through UTS #46.
        { "https://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/", "https://xn--fsqu00a.xn--0zwm56d/" },
        { "https://B\xC3\xBC"
          "cher.de/",
            "https://xn--bcher-kva.de/" },
        { "https://\xEF\xBC\xA7\xEF\xBC\xAF.com/", "https://go.com/" }, // full-width letters
        { "https://%EF%BC%A7%EF%BC%AF.com/", "https://go.com/" },
        { "https://a\xE3\x80\x82"
          "b/",
            "https://a.b/" }, // ideographic full stop
        { "https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/" },
        { "https://a\xEF\xBF\xBD"
          "b/",
            std::nullopt }, // U+FFFD is disallowed
        { "https://\xFF.com/", std::nullopt },
        { "https://%FF.com/", std::nullopt },
    };
    check_rows(rows);
}

TEST(ParseUrl, KeepsThePartsApart)
{
    auto url = parse_url("https://u:p@Host.example:8443/a/b?x=1&y=%20#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "host.example");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1&y=%20");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_EQ(port_or_default(*url), 8443);

    auto plain = parse_url("http://h");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->port);
    EXPECT_EQ(port_or_default(*plain), 80);
    EXPECT_FALSE(plain->query);
    EXPECT_FALSE(plain->fragment);
}

TEST(SetPath, FollowsThePathnameSetter)
{
    struct PathRow {
        std::string_view path;
        std::string_view serialized;
    };
    PathRow const rows[] = {
        { "/api/auth/login", "https://svc.example:8443/api/auth/login" },
        { "/api/a b", "https://svc.example:8443/api/a%20b" },
        { "/x?y#z", "https://svc.example:8443/x%3Fy%23z" }, // no query or fragment can start here
        { "", "https://svc.example:8443/" },
        { "a", "https://svc.example:8443/a" },
        { "/a/../b/./c", "https://svc.example:8443/b/c" },
        { "\\a\\b", "https://svc.example:8443/a/b" },
        { "/\xE4\xB8\xAD", "https://svc.example:8443/%E4%B8%AD" },
        { "/a\tb\n", "https://svc.example:8443/ab" },
        { " /a ", "https://svc.example:8443/%20/a%20" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.path));
        auto url = parse_url("https://svc.example:8443/old/path");
        ASSERT_TRUE(url);
        set_path(*url, row.path);
        EXPECT_EQ(serialize_url(*url), row.serialized);
    }
}

TEST(SetPath, BaseUrlKeepsOnlyTheOrigin)
{
    auto url = parse_url("https://svc.example:8443/some/path?x=1#frag");
    ASSERT_TRUE(url);
    set_path(*url, "/");
    url->query.reset();
    url->fragment.reset();
    EXPECT_EQ(serialize_url(*url), "https://svc.example:8443/");
}

TEST(SetScheme, SwitchesBetweenTheSpecialSchemes)
{
    struct SchemeRow {
        std::string_view input;
        std::string_view scheme;
        std::optional<std::string_view> serialized; // nullopt: refused, URL unchanged
    };
    SchemeRow const rows[] = {
        { "https://a.example/", "wss", "wss://a.example/" },
        { "http://a.example:8080/", "ws", "ws://a.example:8080/" },
        { "http://a.example:443/", "wss", "wss://a.example/" }, // the port became the default
        { "https://a.example:80/", "ws", "ws://a.example/" },
        { "https://a.example:8443/", "WSS", "wss://a.example:8443/" },
        { "https://a.example/", "ftp", std::nullopt },
        { "https://a.example/", "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.input) + " " + std::string(row.scheme));
        auto url = parse_url(row.input);
        ASSERT_TRUE(url);
        bool const accepted = set_scheme(*url, row.scheme);
        EXPECT_EQ(accepted, row.serialized.has_value());
        EXPECT_EQ(serialize_url(*url), row.serialized.value_or(row.input));
    }
}

TEST(FormUrlencoded, DecodesPlusPercentAndIllFormedUtf8)
{
    struct DecodeRow {
        std::string_view text;
        std::string_view decoded;
    };
    DecodeRow const rows[] = {
        { "a+b", "a b" },
        { "%41%42%2b", "AB+" },
        { "%4", "%4" },
        { "%zz%", "%zz%" },
        { "%e4%b8%ad", "\xE4\xB8\xAD" },
        { "%ff", "\xEF\xBF\xBD" },
        { "%e4%b8", "\xEF\xBF\xBD" },
        { "%e4%b8%41",
            "\xEF\xBF\xBD"
            "A" },
        { "\xE4\xB8\xAD", "\xE4\xB8\xAD" },
        { "", "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        EXPECT_EQ(form_urlencoded_decode(row.text), row.decoded);
    }
}

TEST(FormUrlencoded, ParseSplitsAtAmpersandsAndTheFirstEquals)
{
    std::vector<FormPair> const expected
        = { { "a", "1" }, { "b", "2" }, { "c", "" }, { "", "d" }, { "e", "=f" }, { "g h", "\xE4\xB8\xAD" } };
    EXPECT_EQ(form_urlencoded_parse("a=1&&b=2&c&=d&e==f&g+h=%E4%B8%AD&"), expected);
    EXPECT_TRUE(form_urlencoded_parse("").empty());
    EXPECT_TRUE(form_urlencoded_parse("&&").empty());
}

TEST(FormUrlencoded, EncodesAllButTheUnreservedFew)
{
    EXPECT_EQ(form_urlencoded_encode("aZ09*-._"), "aZ09*-._");
    EXPECT_EQ(form_urlencoded_encode("a b"), "a+b");
    EXPECT_EQ(form_urlencoded_encode("&=+/?~!'()%#"), "%26%3D%2B%2F%3F%7E%21%27%28%29%25%23");
    EXPECT_EQ(form_urlencoded_encode("\xE4\xB8\xAD"), "%E4%B8%AD");
    std::vector<FormPair> const pairs = { { "limit", "200" }, { "a b", "x&y=z" }, { "", "" } };
    EXPECT_EQ(form_urlencoded_serialize(pairs), "limit=200&a+b=x%26y%3Dz&=");
    EXPECT_EQ(form_urlencoded_serialize({}), "");
    // What the serialiser writes, the parser reads back.
    EXPECT_EQ(form_urlencoded_parse(form_urlencoded_serialize(pairs)),
        (std::vector<FormPair> { { "limit", "200" }, { "a b", "x&y=z" }, { "", "" } }));
}
