// A small JSON document that keeps what the strict readers need and Boost.JSON's value drops:
// every object member in wire order (duplicates included) and the exact text of every number.
// Parsing and writing live in json.cpp; no Boost type appears here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::util::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
    Kind kind { Kind::Null };
    bool boolean { false };
    // For String: the decoded text (UTF-8). For Number: the number exactly as written on the wire.
    std::string text;
    std::vector<Value> elements; // Array
    std::vector<Member> members; // Object, in wire order; a repeated key appears as often as it was sent

    bool is_null() const { return kind == Kind::Null; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }

    // The first member under `key` (byte-exact), or nullptr. Only for objects.
    Value const* find(std::string_view key) const;
    // How many members carry `key`.
    std::size_t count(std::string_view key) const;

    static Value null();
    static Value from_bool(bool);
    static Value from_string(std::string);
    static Value from_integer(std::int64_t);
    static Value from_unsigned(std::uint64_t);
    // Overloads rather than default arguments: clang completes a default argument with the class,
    // before Member is complete.
    static Value array();
    static Value array(std::vector<Value>);
    static Value object();
    static Value object(std::vector<Member>);
};

struct Member {
    std::string key;
    Value value;
};

// Overwrites every text the document holds (strings, number texts, keys) with zeros and empties it:
// for documents that may carry secrets.
void wipe(Value&);

// Wipes a document it does not own when the scope ends, on every path out of it.
class WipeOnExit {
public:
    explicit WipeOnExit(Value& value)
        : m_value(value)
    {
    }
    ~WipeOnExit() { wipe(m_value); }
    WipeOnExit(WipeOnExit const&) = delete;
    WipeOnExit& operator=(WipeOnExit const&) = delete;

private:
    Value& m_value;
};

// One JSON text in UTF-8. Space, tab, line feed and carriage return may surround the value; anything
// else after it, an empty text, invalid UTF-8 or nesting deeper than 64 levels gives nullopt.
std::optional<Value> parse(std::string_view text);

// Number text helpers. `integer_text` is true for the JSON form without fraction or exponent;
// `parse_i64` accepts only that form within the signed 64-bit range ("-0" reads as 0).
bool is_integer_text(std::string_view number_text);
std::optional<std::int64_t> parse_i64(std::string_view number_text);
std::optional<std::uint64_t> parse_u64(std::string_view number_text);
std::optional<double> parse_double(std::string_view number_text);

// Compact writing. Strings are escaped minimally (", \ and control characters); everything else,
// non-ASCII included, is written as UTF-8. Numbers are written from their stored text.
enum class KeyOrder { AsStored, Ascending };
std::string write(Value const&, KeyOrder = KeyOrder::AsStored);
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Streams compact JSON without building a document; commas are placed by the writer.
// Used for the records whose members go out in declaration order.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view);
    Writer& string(std::string_view);
    Writer& integer(std::int64_t);
    Writer& unsigned_integer(std::uint64_t);
    Writer& boolean(bool);
    Writer& null();
    Writer& raw(std::string_view json_text); // an already written JSON value
    Writer& value(Value const&, KeyOrder = KeyOrder::AsStored);

    // Members that are left out when absent.
    Writer& optional_string(std::string_view name, std::optional<std::string> const&);
    Writer& optional_integer(std::string_view name, std::optional<std::int64_t> const&);
    Writer& optional_boolean(std::string_view name, std::optional<bool> const&);

    std::string const& text() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();
    std::string m_out;
    std::vector<bool> m_first; // one entry per open container: no element written yet
    bool m_after_key { false };
};

} // namespace tolvaren::util::json
