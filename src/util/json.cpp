/*
 * Holds a JSON document model together with its parser and two writers. parse feeds the whole text
 * to Boost.JSON's event parser, whose TreeBuilder handler builds Values bottom-up on a stack of
 * open containers, keeping number texts and member order as sent. write renders a finished Value
 * recursively, while Writer streams the same compact form call by call and tracks commas for each
 * open container. wipe clears a tree in place, and TreeBuilder's destructor wipes whatever it
 * still holds, whether the parse succeeded or not.
 */
#include "util/json.h"

#include "util/ascii.h"
#include "util/wipe.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace tolvaren::util::json {

Value const* Value::find(std::string_view key) const
{
    // A linear scan in stored order; with duplicate keys the first one wins.
    for (auto const& member : members)
        if (member.key == key)
            return &member.value;
    return nullptr;
}

std::size_t Value::count(std::string_view key) const
{
    return static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [&](Member const& member) { return member.key == key; }));
}

void wipe(Value& value)
{
    wipe_string(value.text);
    // Children are wiped before the vectors are cleared, so no nested text is destroyed unwiped by
    // clear.
    for (auto& element : value.elements)
        wipe(element);
    for (auto& member : value.members) {
        wipe_string(member.key);
        wipe(member.value);
    }
    value.elements.clear();
    value.members.clear();
    value.boolean = false;
    value.kind = Kind::Null;
}

Value Value::null()
{
    return {};
}

Value Value::from_bool(bool value)
{
    Value result;
    result.kind = Kind::Bool;
    result.boolean = value;
    return result;
}

Value Value::from_string(std::string text)
{
    Value result;
    result.kind = Kind::String;
    result.text = std::move(text);
    return result;
}

Value Value::from_integer(std::int64_t number)
{
    Value result;
    result.kind = Kind::Number;
    // std::to_string writes plain decimal, such as "-5" for -5, which is valid JSON number text
    // that write emits verbatim.
    result.text = std::to_string(number);
    return result;
}

Value Value::from_unsigned(std::uint64_t number)
{
    Value result;
    result.kind = Kind::Number;
    result.text = std::to_string(number);
    return result;
}

Value Value::array(std::vector<Value> elements)
{
    Value result;
    result.kind = Kind::Array;
    result.elements = std::move(elements);
    return result;
}

Value Value::array()
{
    return array(std::vector<Value> {});
}

Value Value::object()
{
    return object(std::vector<Member> {});
}

Value Value::object(std::vector<Member> members)
{
    Value result;
    result.kind = Kind::Object;
    result.members = std::move(members);
    return result;
}

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds a Value tree from the parser's events. Containers under construction live on a stack of
// values (not pointers), so growing a parent never invalidates a child being filled.
struct TreeBuilder {
    // basic_parser reads these limits from its handler; the largest size_t lifts every size limit,
    // leaving only the depth limit set in parse.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::vector<Value> open;
    std::vector<std::string> pending_keys; // one per open object
    std::string part; // string, key or number text split across events
    std::optional<Value> root;

    // The texts may be secrets (a backend key in a login answer): whatever a failed parse leaves
    // behind is wiped, and so is every buffer that a split text outgrows.
    TreeBuilder() = default;
    TreeBuilder(TreeBuilder const&) = delete;
    TreeBuilder& operator=(TreeBuilder const&) = delete;
    ~TreeBuilder()
    {
        for (auto& value : open)
            wipe(value);
        for (auto& key : pending_keys)
            wipe_string(key);
        wipe_string(part);
        if (root)
            wipe(*root);
    }

    void append_part(string_view piece)
    {
        // Growth goes through a fresh buffer so that the old one can be wiped before it is freed.
        // For size 10, capacity 15 and an 8-byte piece, max(30, 18) = 30 is reserved; doubling
        // keeps repeated growth cheap.
        if (part.size() + piece.size() > part.capacity()) {
            std::string grown;
            grown.reserve(std::max(part.capacity() * 2, part.size() + piece.size()));
            grown.append(part);
            wipe_string(part);
            part = std::move(grown);
        }
        part.append(piece.data(), piece.size());
    }

    void attach(Value value)
    {
        if (open.empty()) {
            root = std::move(value);
            return;
        }
        auto& parent = open.back();
        // The object's pending key was set by on_key just before this value arrived. It is moved
        // out here, and the next on_key overwrites the emptied slot.
        if (parent.kind == Kind::Object)
            parent.members.push_back(Member { std::move(pending_keys.back()), std::move(value) });
        else
            parent.elements.push_back(std::move(value));
    }

    std::string take_part(string_view last)
    {
        append_part(last);
        // A moved-from string is valid but unspecified, so clear makes sure the next text starts
        // empty.
        std::string text = std::move(part);
        part.clear();
        return text;
    }

    bool number(string_view last)
    {
        Value value;
        value.kind = Kind::Number;
        // The parser's binary value is ignored and the text joined from the number's parts is kept
        // as sent, so 1.50 stays "1.50".
        value.text = take_part(last);
        attach(std::move(value));
        return true;
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&)
    {
        open.push_back(Value::array());
        return true;
    }
    bool on_array_end(std::size_t, error_code&)
    {
        // The finished container is popped before attach, so that attach sees its parent, not the
        // container itself, at open.back().
        Value done = std::move(open.back());
        open.pop_back();
        attach(std::move(done));
        return true;
    }
    bool on_object_begin(error_code&)
    {
        open.push_back(Value::object());
        pending_keys.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, error_code&)
    {
        Value done = std::move(open.back());
        open.pop_back();
        // The object's key slot goes with it, leaving the parent object's pending key at
        // pending_keys.back() for attach.
        pending_keys.pop_back();
        attach(std::move(done));
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&)
    {
        // Partial texts accumulate in part until the closing event completes them through
        // take_part.
        append_part(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&)
    {
        attach(Value::from_string(take_part(s)));
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&)
    {
        append_part(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&)
    {
        // The key waits in the slot of the innermost open object until its value arrives in
        // attach.
        pending_keys.back() = take_part(s);
        return true;
    }
    bool on_number_part(string_view s, error_code&)
    {
        append_part(s);
        return true;
    }
    // All three number events end the same way, so integers, unsigned values and doubles share the
    // one Number kind.
    bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
    bool on_double(double, string_view s, error_code&) { return number(s); }
    bool on_bool(bool b, error_code&)
    {
        attach(Value::from_bool(b));
        return true;
    }
    bool on_null(error_code&)
    {
        attach(Value::null());
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

} // namespace

std::optional<Value> parse(std::string_view text)
{
    boost::json::parse_options options;
    // Nesting beyond 64 levels is a parser error, which parse turns into nullopt.
    options.max_depth = 64;
    boost::json::basic_parser<TreeBuilder> parser(options);
    error_code error;
    // Passing false for more marks the text as complete, so a value cut short becomes an error
    // instead of waiting for more input.
    auto consumed = parser.write_some(false, text.data(), text.size(), error);
    // Bytes left after the value show up through consumed, and done refuses a document that never
    // finished.
    if (error || consumed != text.size() || !parser.done())
        return std::nullopt;
    // The root is moved out, and the handler's destructor then wipes only the moved-from shell; on
    // each nullopt return it wipes the partial tree instead.
    return std::move(parser.handler().root);
}

bool is_integer_text(std::string_view text)
{
    // Checks only for an optional leading '-' followed by at least one digit: "-" and "" are
    // false, "12" and "-0" are true, and "1.0" is false.
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

std::optional<std::int64_t> parse_i64(std::string_view text)
{
    bool const negative = text.starts_with('-');
    // The sign is stripped and the digits are read as unsigned, so a magnitude of 2^63 still fits
    // before the range check below.
    auto magnitude = parse_decimal(negative ? text.substr(1) : text, LeadingZeros::Allowed);
    // The negative range reaches one further: -9223372036854775808.
    constexpr auto kLargestPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!magnitude || *magnitude > kLargestPositive + (negative ? 1 : 0))
        return std::nullopt;
    // Modular, so the negation of 2^63 is the smallest value.
    return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    return parse_decimal(text, LeadingZeros::Allowed);
}

std::optional<double> parse_double(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    double value = 0;
    // The whole text must be consumed and in range: "1e400" is out of range and gives nullopt, and
    // so does "1x".
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

void append_quoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    // Bytes that need no escape go out in runs: long lists of records are mostly such runs.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        // Bytes 0x80 and above pass unchanged, so UTF-8 sequences are copied as they are.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            out += "\\u00";
            out.push_back(kLowerHexDigits[c >> 4]);
            out.push_back(kLowerHexDigits[c & 0xF]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

std::string quoted(std::string_view text)
{
    std::string out;
    append_quoted(out, text);
    return out;
}

namespace {

void write_into(std::string& out, Value const& value, KeyOrder order)
{
    switch (value.kind) {
    case Kind::Null:
        out += "null";
        return;
    case Kind::Bool:
        out += value.boolean ? "true" : "false";
        return;
    case Kind::Number:
        out += value.text;
        return;
    case Kind::String:
        append_quoted(out, value.text);
        return;
    case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (auto const& element : value.elements) {
            if (!first)
                out.push_back(',');
            first = false;
            write_into(out, element, order);
        }
        out.push_back(']');
        return;
    }
    case Kind::Object: {
        // Sorting pointers leaves the stored order untouched, and stable_sort keeps members with
        // equal keys in their stored order. std::string's < compares bytes as unsigned char, so
        // keys with non-ASCII bytes sort after ASCII ones.
        std::vector<Member const*> members;
        members.reserve(value.members.size());
        for (auto const& member : value.members)
            members.push_back(&member);
        if (order == KeyOrder::Ascending)
            std::stable_sort(
                members.begin(), members.end(), [](Member const* a, Member const* b) { return a->key < b->key; });
        out.push_back('{');
        bool first = true;
        for (auto const* member : members) {
            if (!first)
                out.push_back(',');
            first = false;
            append_quoted(out, member->key);
            out.push_back(':');
            write_into(out, member->value, order);
        }
        out.push_back('}');
        return;
    }
    }
}

} // namespace

std::string write(Value const& value, KeyOrder order)
{
    std::string out;
    write_into(out, value, order);
    return out;
}

void Writer::before_value()
{
    // A value right after its key gets no comma, since key already placed one where one was
    // needed.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    // Outside any container nothing is separated; inside one, every item after the first is
    // preceded by a comma. begin_object, key("a"), integer(1), key("b"), boolean(true), end_object
    // gives {"a":1,"b":true}.
    if (!m_first.empty()) {
        if (!m_first.back())
            m_out.push_back(',');
        m_first.back() = false;
    }
}

Writer& Writer::begin_object()
{
    before_value();
    m_out.push_back('{');
    m_first.push_back(true);
    return *this;
}

Writer& Writer::end_object()
{
    m_out.push_back('}');
    m_first.pop_back();
    return *this;
}

Writer& Writer::begin_array()
{
    before_value();
    m_out.push_back('[');
    m_first.push_back(true);
    return *this;
}

Writer& Writer::end_array()
{
    m_out.push_back(']');
    m_first.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name)
{
    // The key, not its value, takes the comma slot, and m_after_key then spares the value its own.
    before_value();
    append_quoted(m_out, name);
    m_out.push_back(':');
    m_after_key = true;
    return *this;
}

Writer& Writer::string(std::string_view text)
{
    before_value();
    append_quoted(m_out, text);
    return *this;
}

Writer& Writer::integer(std::int64_t number)
{
    before_value();
    m_out += std::to_string(number);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t number)
{
    before_value();
    m_out += std::to_string(number);
    return *this;
}

Writer& Writer::boolean(bool flag)
{
    before_value();
    m_out += flag ? "true" : "false";
    return *this;
}

Writer& Writer::null()
{
    before_value();
    m_out += "null";
    return *this;
}

Writer& Writer::raw(std::string_view json_text)
{
    before_value();
    // Copied as given, so the output stays valid JSON only if the text is one complete JSON value.
    m_out += json_text;
    return *this;
}

Writer& Writer::value(Value const& value, KeyOrder order)
{
    before_value();
    write_into(m_out, value, order);
    return *this;
}

Writer& Writer::optional_string(std::string_view name, std::optional<std::string> const& text)
{
    // When absent, neither the key nor a value is written, so the member is simply not there.
    if (text)
        key(name).string(*text);
    return *this;
}

Writer& Writer::optional_integer(std::string_view name, std::optional<std::int64_t> const& number)
{
    if (number)
        key(name).integer(*number);
    return *this;
}

Writer& Writer::optional_boolean(std::string_view name, std::optional<bool> const& flag)
{
    if (flag)
        key(name).boolean(*flag);
    return *this;
}

} // namespace tolvaren::util::json
