// The release identity of a signature's trusted comment. A comment carries an identity exactly when it
// begins with "delta-v"; a valid one meets every field rule and, written back field by field, is the
// comment itself; an identity compared with its own values differs nowhere, and with one value
// changed differs first at that field. The semantic versions it names are ordered soundly.
#include "fuzz_support.h"

#include "updater/details/identity.h"
#include "updater/details/semver.h"

#include <string>

namespace {

namespace updater = tolvaren::updater::details;

bool only(std::string_view text, std::string_view extra, bool upper)
{
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (upper && c >= 'A' && c <= 'Z')
                || extra.find(c) != std::string_view::npos))
            return false;
    return true;
}

void check_valid(std::string_view comment, updater::ReleaseIdentity const& id)
{
    FUZZ_CHECK(comment.size() <= 512);
    for (char c : comment)
        FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    FUZZ_CHECK(!id.app.empty() && id.app.size() <= 155 && only(id.app, "._-", true));
    FUZZ_CHECK(updater::is_canonical_semver(id.version));
    auto const dash = id.plat.find('-');
    FUZZ_CHECK(dash != std::string::npos && dash > 0 && dash + 1 < id.plat.size());
    FUZZ_CHECK(only(id.plat.substr(0, dash), "_", false) && only(id.plat.substr(dash + 1), "_", false));
    FUZZ_CHECK(!id.rep.empty() && id.rep.size() <= 64 && only(id.rep, "-._", false));
    FUZZ_CHECK(id.b3.size() == 64 && only(id.b3, "", false));
    for (char c : id.b3)
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    FUZZ_CHECK(id.size != 0);

    auto const written = "delta-v1 app:" + id.app + " v:" + id.version + " plat:" + id.plat + " rep:" + id.rep
        + " b3:" + id.b3 + " sz:" + std::to_string(id.size) + " ts:" + std::to_string(id.ts);
    FUZZ_CHECK(written == comment);

    updater::IdentityExpectation same { id.app, id.version, id.plat, id.b3, id.size };
    FUZZ_CHECK(updater::first_difference(id, same) == updater::IdentityField::None);
    auto other_plat = same;
    other_plat.plat = "x";
    FUZZ_CHECK(updater::first_difference(id, other_plat) == updater::IdentityField::Plat);
    auto other_size = same;
    other_size.size = id.size + 1;
    FUZZ_CHECK(updater::first_difference(id, other_size) == updater::IdentityField::Size);
    auto other_app = other_size;
    other_app.app = "";
    FUZZ_CHECK(updater::first_difference(id, other_app) == updater::IdentityField::App);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const comment = tolvaren::fuzz::as_text(data, size);
    auto const parsed = updater::parse_release_identity(comment);
    FUZZ_CHECK((parsed.status == updater::IdentityStatus::None) == !comment.starts_with("delta-v"));
    if (parsed.status == updater::IdentityStatus::Valid)
        check_valid(comment, parsed.identity);
    if (parsed.status == updater::IdentityStatus::UnknownTag)
        FUZZ_CHECK(!comment.starts_with("delta-v1 "));

    // Two semantic versions from the same bytes, split at a NUL: the order is a total order in which
    // only the same version is equal.
    auto const [first, second] = tolvaren::fuzz::split_at_nul(comment);
    auto const a = updater::parse_semver(first);
    auto const b = updater::parse_semver(second);
    if (a && b) {
        auto const ab = updater::compare(*a, *b);
        auto const ba = updater::compare(*b, *a);
        FUZZ_CHECK((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0));
        FUZZ_CHECK((ab == 0) == (updater::to_string(*a) == updater::to_string(*b)));
    }

    // Semantic versions read from the same bytes: a canonical text renders as itself.
    if (auto const version = updater::parse_semver(comment)) {
        FUZZ_CHECK(updater::compare(*version, *version) == std::strong_ordering::equal);
        FUZZ_CHECK(updater::is_canonical_semver(comment) == (updater::to_string(*version) == comment));
        auto const again = updater::parse_semver(updater::to_string(*version));
        FUZZ_CHECK(again && updater::compare(*again, *version) == std::strong_ordering::equal);
    }
    return 0;
}
