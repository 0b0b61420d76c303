#include "shell/page_origin.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace tolvaren::shell;

// Each row is a document that could be in the view, by the origin its requests carry.
TEST(PageOrigin, OnlyThePagesOwnOriginIsAnswered)
{
    struct Row {
        std::string_view origin;
        bool answered;
    };
    Row const rows[] = {
        { "tolvaren://localhost", true },
        { "", false }, // no Origin header at all
        { "null", false }, // an opaque origin: sandboxed frame, data: document
        { "tolvaren://localhost/", false }, // an origin never has a path
        { "tolvaren://localhost:80", false },
        { "tolvaren://localhost.other", false },
        { "TOLVAREN://localhost", false }, // origins arrive serialised in lower case
        { "tolvaren://LOCALHOST", false },
        { "ipc://localhost", false },
        { "http://localhost", false },
        { "http://ipc.localhost", false },
        { "https://tolvaren.localhost", false },
        { " tolvaren://localhost", false },
        { "tolvaren://localhost ", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << "origin=\"" << row.origin << '"');
        EXPECT_EQ(is_page_origin(row.origin), row.answered);
    }
}

// Each row is a navigation of the view; only those within the page's origin may go ahead.
TEST(PageOrigin, TheViewNavigatesOnlyWithinThePagesOrigin)
{
    struct Row {
        std::string_view uri;
        bool allowed;
    };
    Row const rows[] = {
        { "tolvaren://localhost/index.html", true },
        { "tolvaren://localhost/", true },
        { "tolvaren://localhost/assets/index-686y3luG.js", true },
        { "tolvaren://localhost/index.html?x=1#top", true },
        { "tolvaren://localhost", false }, // no path: no document the shell serves
        { "tolvaren://localhost.other/index.html", false },
        { "tolvaren://localhost:8080/index.html", false },
        { "tolvaren://localhost@other/index.html", false },
        { "tolvaren://other/index.html", false },
        { "tolvaren:index.html", false },
        { "http://localhost/index.html", false },
        { "https://item.taobao.com/item.htm?id=123456", false },
        { "file:///etc/passwd", false },
        { "data:text/html,<p>x</p>", false },
        { "about:blank", false },
        { "ipc://localhost/logout", false },
        { "", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << "uri=\"" << row.uri << '"');
        EXPECT_EQ(is_page_uri(row.uri), row.allowed);
    }
}
