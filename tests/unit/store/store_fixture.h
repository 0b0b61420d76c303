// A job store on a real client.sqlite3 in a fresh temporary folder, plus a second raw connection for
// looking at (and tampering with) the file the way another program would.
#pragma once

#include "store/details/sqlite.h"
#include "store/job_store.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace tolvaren::store::testing {

inline constexpr char kDbError[] = "本地任务数据库操作失败";
inline constexpr char kScopeA[] = "scope-a";
inline constexpr char kScopeB[] = "scope-b";

// Parses a JSON literal of a test; a broken literal is a broken test.
inline util::json::Value json(std::string_view text)
{
    auto value = util::json::parse(text);
    if (!value)
        ADD_FAILURE() << "bad JSON in test: " << text;
    return value ? std::move(*value) : util::json::Value {};
}

// A raw connection of its own; NULL values come back as nullopt, everything else as text.
class RawDb {
public:
    explicit RawDb(std::filesystem::path const& path)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~RawDb() { sqlite3_close(m_db); }
    RawDb(RawDb const&) = delete;
    RawDb& operator=(RawDb const&) = delete;

    sqlite3* get() const { return m_db; }

    void exec(std::string const& sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
            ADD_FAILURE() << "SQL failed: " << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }

    std::vector<std::vector<std::optional<std::string>>> rows(std::string const& sql)
    {
        std::vector<std::vector<std::optional<std::string>>> result;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "SQL failed: " << sql << ": " << sqlite3_errmsg(m_db);
            return result;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::optional<std::string>> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (sqlite3_column_type(statement, i) == SQLITE_NULL)
                    row.emplace_back();
                else
                    row.emplace_back(std::string(reinterpret_cast<char const*>(sqlite3_column_text(statement, i)),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return result;
    }

    // The one value of a one-row, one-column query; nullopt for NULL or no row.
    std::optional<std::string> value(std::string const& sql)
    {
        auto all = rows(sql);
        if (all.empty() || all.front().empty())
            return std::nullopt;
        return all.front().front();
    }

    std::int64_t count(std::string const& sql) { return std::stoll(value(sql).value_or("-1")); }

private:
    sqlite3* m_db { nullptr };
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = open_job_store(path());
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        store = std::move(*opened);
        raw = std::make_unique<RawDb>(path());
    }

    std::filesystem::path path() const { return dir / "client.sqlite3"; }

    // Everything in the jobs and job_items tables, as text, for before/after comparisons.
    std::vector<std::vector<std::optional<std::string>>> dump()
    {
        auto all = raw->rows("SELECT * FROM jobs ORDER BY job_id");
        auto items = raw->rows("SELECT * FROM job_items ORDER BY job_id,item_id");
        all.insert(all.end(), items.begin(), items.end());
        return all;
    }

    JobRecord save(std::string_view owner, std::string_view detail_json)
    {
        auto saved = save_job_detail(*store, owner, json(detail_json));
        if (!saved) {
            ADD_FAILURE() << "save failed: " << saved.error().text;
            return {};
        }
        return std::move(*saved);
    }

    tolvaren::testing::TempDir dir;
    std::shared_ptr<JobStore> store;
    std::unique_ptr<RawDb> raw;
};

} // namespace tolvaren::store::testing
