/*
 * Reads a PackageToken from a JSON value through a table of member readers, one per field, that
 * api::read_record applies to the value.
 */
#include "jobs/package_token.h"

#include "api/envelope.h"

namespace tolvaren::jobs {

namespace {

using api::MemberReader;

// The entries follow the struct's field order; sizeBytes is the one read with read_opt_i64, so it
// may be absent, and every other member is read as a string.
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
    // The whole record either comes back filled or does not come back at all.
    return api::read_record(data, kMembers);
}

} // namespace tolvaren::jobs
