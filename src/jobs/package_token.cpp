#include "jobs/package_token.h"

#include "api/envelope.h"
#include "util/ascii.h"

namespace tolvaren::jobs {

namespace {

using api::MemberReader;

constexpr MemberReader<PackageToken> kMembers[] = {
    { "packageId", [](PackageToken& t, util::json::Value const* v) { return api::read_string(v, t.packageId); } },
    { "fileName", [](PackageToken& t, util::json::Value const* v) { return api::read_string(v, t.fileName); } },
    { "sizeBytes", [](PackageToken& t, util::json::Value const* v) { return api::read_opt_i64(v, t.sizeBytes); } },
    { "sha256", [](PackageToken& t, util::json::Value const* v) { return api::read_string(v, t.sha256); } },
    { "downloadUrl", [](PackageToken& t, util::json::Value const* v) { return api::read_string(v, t.downloadUrl); } },
    { "tokenHeader", [](PackageToken& t, util::json::Value const* v) { return api::read_string(v, t.tokenHeader); } },
    { "token", [](PackageToken& t, util::json::Value const* v) { return api::read_string(v, t.token); } },
};

} // namespace

std::optional<PackageToken> deserialize_package_token(util::json::Value const& data)
{
    return api::read_record(data, kMembers);
}

bool is_header_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!util::is_token_char(c))
            return false;
    return true;
}

bool is_header_value(std::string_view value)
{
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

} // namespace tolvaren::jobs
