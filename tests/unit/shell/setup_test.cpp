/*
 * Checks two parts of shell setup. check_service_base_url cuts a configured service address down
 * to its https origin, or rejects it with one of two messages. setup_app creates its data folder
 * and SQLite database under XDG_DATA_HOME and keeps the client instance id across runs. When it
 * fails, it returns a fixed message and leaves whatever blocked it untouched. Each setup test
 * first points XDG_DATA_HOME at its own temporary folder, so the database lands there.
 */
#include "shell/setup.h"
#include "shell/snapshot.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace shell = tolvaren::shell;
namespace util = tolvaren::util;
namespace ts = tolvaren::testing;
using ts::read_file;
using ts::TempDir;

TEST(ServiceBaseUrl, KeepsOnlyTheHttpsOrigin)
{
    struct Row {
        std::string_view setting;
        std::string_view expected; // the base URL, or the message
        bool ok;
    };
    // Scheme and host come out lower-cased, and path, query and fragment are dropped, with a
    // single trailing slash added. The default port 443 disappears, while a non-default port such
    // as 47443 is kept. Plain http gets its own message. Any other scheme, a missing scheme, empty
    // input, an empty host or a space in the host all share the second message.
    Row const rows[] = {
        { "https://svc.example.com", "https://svc.example.com/", true },
        { "https://svc.example.com/api/v2?x=1#frag", "https://svc.example.com/", true },
        { "HTTPS://SVC.Example.COM:443/", "https://svc.example.com/", true },
        { "https://localhost:47443/x", "https://localhost:47443/", true },
        { "http://svc.example.com/", "正式客户端必须使用 HTTPS 服务配置", false },
        { "ftp://svc.example.com/", "客户端服务配置无效", false },
        { "svc.example.com", "客户端服务配置无效", false },
        { "", "客户端服务配置无效", false },
        { "https://", "客户端服务配置无效", false },
        { "https://exa mple.com/", "客户端服务配置无效", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.setting);
        auto result = shell::check_service_base_url(row.setting);
        ASSERT_EQ(result.has_value(), row.ok);
        // On success the URL is compared, on failure the error text, both against the same
        // expected column.
        EXPECT_EQ(row.ok ? *result : result.error().text, row.expected);
    }
}

TEST(Setup, CreatesTheDataFolderAndDatabaseAndKeepsTheInstanceId)
{
    TempDir home;
    auto data_home = home / "nested" / "data";
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    auto first = shell::setup_app({});
    ASSERT_TRUE(first) << first.error().text;
    auto database = data_home / "com.tolvaren.client" / "client.sqlite3";
    EXPECT_TRUE(std::filesystem::is_regular_file(database));
    // The id is the 12-character prefix plus 36 more characters, 48 in all. The API client
    // receives the same id, and its base URL ends in a slash, so paths can be appended directly.
    auto id = (*first)->store->client_instance_id;
    EXPECT_EQ(id.rfind("tolv-client-", 0), 0u);
    EXPECT_EQ(id.size(), 48u);
    EXPECT_EQ((*first)->api->client_instance_id, id);
    EXPECT_EQ((*first)->api->base_url.back(), '/');

    // A second setup on the same folder must read the stored id back rather than make a new one.
    auto second = shell::setup_app({});
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ((*second)->store->client_instance_id, id);
}

TEST(Setup, AnUncreatableDataFolderGivesItsMessage)
{
    TempDir home;
    auto blocker = home / "file";
    // A regular file sits where the data folder's parent should be, so creating the folder beneath
    // it fails. Reading the file afterwards shows setup neither removed nor overwrote it.
    std::ofstream(blocker) << "not a folder";
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    auto state = shell::setup_app({});
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text, "无法创建客户端数据目录");
    EXPECT_EQ(read_file(blocker), "not a folder");
}

TEST(Setup, ACorruptDatabaseGivesTheDatabaseMessageAndStaysAsItWas)
{
    TempDir home;
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    auto folder = home / "com.tolvaren.client";
    std::filesystem::create_directories(folder);
    // Eight kilobytes of one repeated byte, which is not a valid database file, so opening it
    // fails. Comparing the bytes afterwards shows setup neither deletes nor rebuilds the corrupt
    // file.
    std::string garbage(8192, '\x5a');
    std::ofstream(folder / "client.sqlite3", std::ios::binary) << garbage;
    auto state = shell::setup_app({});
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text, "本地任务数据库操作失败");
    EXPECT_EQ(read_file(folder / "client.sqlite3"), garbage);
}
