/*
 * Checks, row by row, which texts is_uuid_text accepts as a job id: 32 bare hex digits, the
 * hyphenated 8-4-4-4-12 form in either case, that form in braces, or that form after a lower-case
 * urn:uuid: prefix, while any other wrapping, length, character or padding is refused.
 */
#include "jobs/job_id.h"

#include <gtest/gtest.h>

TEST(JobIdArgument, AcceptsTheFourUuidTextForms)
{
    struct Row {
        std::string_view text;
        bool accepted;
    };
    Row const rows[] = {
        { "0f8fad5bd9cb469fa16570867728950e", true },
        { "0f8fad5b-d9cb-469f-a165-70867728950e", true },
        { "0F8FAD5B-D9CB-469F-A165-70867728950E", true },
        { "{0f8fad5b-d9cb-469f-a165-70867728950e}", true },
        { "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true },
        { "00000000-0000-0000-0000-000000000000", true }, // version and variant play no part
        { "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false },
        { "{0f8fad5bd9cb469fa16570867728950e}", false },
        { "0f8fad5b-d9cb-469f-a165-70867728950", false },
        { "0f8fad5b-d9cb-469f-a165-70867728950g", false },
        { "0f8fad5bd9cb-469f-a165-70867728950e-", false },
        { " 0f8fad5b-d9cb-469f-a165-70867728950e", false },
        { "{0f8fad5b-d9cb-469f-a165-70867728950e", false },
        { "", false },
        { "job-1", false },
    };
    for (auto const& row : rows) {
        // SCOPED_TRACE adds the row's text to any failure inside the loop, so a failing row can be
        // told apart from the others.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(tolvaren::jobs::is_uuid_text(row.text), row.accepted);
    }
}
