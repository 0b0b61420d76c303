// The store's thin layer over SQLite: the connection with its cache of prepared statements, typed
// binding, the column value rules of every read, and a transaction that rolls back unless committed.
// Every failure here is the one database message; SQLite's own words are dropped.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvaren::store::details {

class Connection;

// A prepared statement borrowed from the connection's cache. Going out of scope resets it, clears its
// bindings and hands it back, so the next user of the same SQL text skips the preparation.
class Statement {
public:
    Statement(Connection& owner, std::string sql, sqlite3_stmt* statement);
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(Statement const&) = delete;
    ~Statement();

    sqlite3_stmt* get() const { return m_statement; }

    // Numbered parameters count from 1, as the SQL's ?1, ?2, ... do.
    Result<void> bind_text(int index, std::string_view text);
    Result<void> bind_optional_text(int index, std::optional<std::string> const& text);
    Result<void> bind_int64(int index, std::int64_t number);
    Result<void> bind_optional_int64(int index, std::optional<std::int64_t> number);

    // true: a row is ready; false: the statement has finished.
    Result<bool> step();
    // Runs a statement that returns no rows of interest to its end.
    Result<void> run();

private:
    Connection* m_owner;
    std::string m_sql;
    sqlite3_stmt* m_statement;
};

// The one connection. Not thread-safe by itself: the JobStore mutex serialises every use.
class Connection {
public:
    static constexpr std::size_t kStatementCacheCapacity = 16;

    explicit Connection(sqlite3* database);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    // Cached statements are finalised first: a connection with live statements would not close.
    ~Connection();

    sqlite3* get() const { return m_database; }

    // Reuses a cached statement of exactly this SQL text, else prepares a new one.
    Result<Statement> prepare_cached(std::string_view sql);
    // Runs a batch of statements one by one, each in its own implicit transaction, stopping at the
    // first failure. Statements that ran before the failure stay done.
    Result<void> execute_batch(char const* sql);
    bool in_transaction() const;

    std::size_t cached_statement_count() const { return m_cache.size(); }

private:
    friend class Statement;
    void give_back(std::string sql, sqlite3_stmt* statement);

    struct CacheEntry {
        std::string sql;
        sqlite3_stmt* statement;
    };
    sqlite3* m_database;
    std::vector<CacheEntry> m_cache; // most recently returned last
};

// One write of the store: BEGIN DEFERRED at the start; unless `commit` succeeded, ROLLBACK when the
// connection is still inside the transaction (its own failure ignored), so nothing of it stays.
class Transaction {
public:
    static Result<Transaction> begin(Connection&);
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Connection& connection)
        : m_connection(&connection)
    {
    }
    Connection* m_connection;
    bool m_done { false };
};

// Column value rules: a text field takes only a TEXT value in valid UTF-8, an integer field only an
// INTEGER value; optional fields also take NULL as absent. Anything else fails the whole read.
Result<std::string> column_text(sqlite3_stmt*, int column);
Result<std::optional<std::string>> column_optional_text(sqlite3_stmt*, int column);
Result<std::int64_t> column_int64(sqlite3_stmt*, int column);
Result<std::optional<std::int64_t>> column_optional_int64(sqlite3_stmt*, int column);

} // namespace tolvaren::store::details
