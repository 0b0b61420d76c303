/*
 * Checks a JSON record against field specs, accepting an object keyed by field name or an array
 * with one element per field in spec order, and reads integers within inclusive bounds.
 */
#include "realtime/details/record.h"

namespace tolvaren::realtime::details {

std::optional<std::vector<util::json::Value const*>> record_fields(
    util::json::Value const& record, std::span<FieldSpec const> fields)
{
    std::vector<util::json::Value const*> values(fields.size(), nullptr);
    std::vector<bool> seen(fields.size(), false);
    if (record.is_object()) {
        // Members whose key matches no spec are ignored; a key that appears twice rejects the
        // record.
        for (auto const& member : record.members) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (member.key != fields[i].key)
                    continue;
                if (seen[i])
                    return std::nullopt;
                seen[i] = true;
                values[i] = &member.value;
            }
        }
    } else if (record.is_array()) {
        if (record.elements.size() != fields.size())
            return std::nullopt;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            seen[i] = true;
            values[i] = &record.elements[i];
        }
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Required rejects a missing field or a null, RequiredNullable only a missing one;
        // Optional turns a null into nullptr, so callers see absent and null alike.
        switch (fields[i].presence) {
        case Presence::Required:
            if (!seen[i] || values[i]->is_null())
                return std::nullopt;
            break;
        case Presence::RequiredNullable:
            if (!seen[i])
                return std::nullopt;
            break;
        case Presence::Optional:
            if (seen[i] && values[i]->is_null())
                values[i] = nullptr;
            break;
        }
    }
    return values;
}

std::optional<std::int64_t> read_integer(util::json::Value const& value, std::int64_t min, std::int64_t max)
{
    if (!value.is_number())
        return std::nullopt;
    // Parsed from the number's own text; the bounds are inclusive, so with min 1 and max 10 the
    // value 10 passes and 11 fails.
    auto number = util::json::parse_i64(value.text);
    if (!number || *number < min || *number > max)
        return std::nullopt;
    return number;
}

} // namespace tolvaren::realtime::details
