// What several benchmarks measure alike: the raw commit rate of SQLite with the store's journal
// settings, the processor time of the process, and the median of a round's figures.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace tolvaren::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system time of every thread of this process.
inline double process_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds
        = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The smallest and the largest of a round's figures, for the spread beside a median.
inline std::pair<double, double> spread(std::vector<double> values)
{
    if (values.empty())
        return { 0, 0 };
    auto const [low, high] = std::minmax_element(values.begin(), values.end());
    return { *low, *high };
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One pair of a comparison run one right after the other, which of the two goes first turning each
// round, so that a disk or a load that changes between rounds changes both sides alike.
template<typename First, typename Second> void in_turns(int round, First&& first, Second&& second)
{
    if (round % 2 == 0) {
        first();
        second();
    } else {
        second();
        first();
    }
}

// One SQLite connection, opened once and kept open as the store's is, and the statements prepared on
// it, finalized with it. Every failure throws with SQLite's message.
class RawDatabase {
public:
    explicit RawDatabase(std::filesystem::path const& path)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.string());
    }
    ~RawDatabase()
    {
        for (auto* statement : m_statements)
            sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }
    RawDatabase(RawDatabase const&) = delete;
    RawDatabase& operator=(RawDatabase const&) = delete;

    sqlite3* get() const { return m_db; }
    void exec(char const* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(sql);
    }
    sqlite3_stmt* prepare(char const* sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            fail(sql);
        m_statements.push_back(statement);
        return statement;
    }
    // Runs a statement that returns no row, and resets it.
    void step(sqlite3_stmt* statement)
    {
        if (sqlite3_step(statement) != SQLITE_DONE)
            fail(sqlite3_sql(statement));
        sqlite3_reset(statement);
    }
    [[noreturn]] void fail(char const* sql) const
    {
        throw std::runtime_error(std::string("raw ") + sql + ": " + sqlite3_errmsg(m_db));
    }

private:
    sqlite3* m_db { nullptr };
    std::vector<sqlite3_stmt*> m_statements;
};

// The floor under any store write: BEGIN, INSERT one row, COMMIT, on one connection that stays open
// for the whole benchmark as the store's does, with the store's journal settings (WAL,
// synchronous=FULL), so every commit pays one WAL append and its fsync and nothing else.
class RawCommits {
public:
    explicit RawCommits(std::filesystem::path const& path)
        : m_db(path)
    {
        m_db.exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;"
                  "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT NOT NULL);");
        m_begin = m_db.prepare("BEGIN DEFERRED");
        m_insert = m_db.prepare("INSERT INTO t(v) VALUES(?1)");
        m_commit = m_db.prepare("COMMIT");
        // The WAL file is created and grown before anything is timed.
        commit_rate(200);
    }

    // Commits per second over `count` transactions.
    double commit_rate(int count)
    {
        auto const start = Clock::now();
        for (int i = 0; i < count; ++i) {
            m_db.step(m_begin);
            sqlite3_bind_text(m_insert, 1, "2026-01-01T00:00:00.123+00:00", -1, SQLITE_STATIC);
            m_db.step(m_insert);
            m_db.step(m_commit);
        }
        return count / seconds_since(start);
    }

private:
    RawDatabase m_db;
    sqlite3_stmt* m_begin { nullptr };
    sqlite3_stmt* m_insert { nullptr };
    sqlite3_stmt* m_commit { nullptr };
};

enum class Better { Higher, Lower };

// The closing summary: one line per comparison with our figure, its anchor and their ratio, judged
// against the target; `met` stays true only while every target holds.
struct Verdict {
    bool met { true };

    // `fault`, when given, says what in the code would make the ratio miss its target.
    void line(char const* what, double ours, char const* anchor_name, double anchor, char const* unit, Better better,
        double target, char const* fault = nullptr)
    {
        ratio_line(what, ours, anchor_name, anchor, unit, anchor > 0 ? ours / anchor : 0, better, target, fault);
    }

    // The same with a ratio of the caller's (a median of paired ratios, say) instead of ours / anchor.
    void ratio_line(char const* what, double ours, char const* anchor_name, double anchor, char const* unit,
        double ratio, Better better, double target, char const* fault = nullptr)
    {
        bool const ok = better == Better::Higher ? ratio >= target : ratio <= target;
        met = met && ok;
        std::printf("%s: %.1f %s; anchor %s: %.1f %s; ratio %.2f (target %s %.2f) %s\n", what, ours, unit, anchor_name,
            anchor, unit, ratio, better == Better::Higher ? ">=" : "<=", target, ok ? "met" : "MISSED");
        if (fault)
            std::printf("    fails when: %s\n", fault);
    }

    // A comparison shown without a target.
    void info(char const* what, double ours, char const* anchor_name, double anchor, char const* unit)
    {
        std::printf("%s: %.1f %s; anchor %s: %.1f %s; ratio %.2f (no target)\n", what, ours, unit, anchor_name, anchor,
            unit, anchor > 0 ? ours / anchor : 0);
    }
};

} // namespace tolvaren::bench
