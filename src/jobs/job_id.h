// The job id argument of the commands that name one job: a UUID in one of its four standard text forms.
#pragma once

#include <string_view>

namespace tolvaren::jobs {

// 32 hex digits; 8-4-4-4-12; the same inside braces; or after the lower-case prefix "urn:uuid:".
// Hex digits of either case; version and variant play no part.
bool is_uuid_text(std::string_view text);

} // namespace tolvaren::jobs
