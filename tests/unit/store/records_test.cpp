/*
 * Checks the JSON text the job store writes for a JobRecord by comparing it byte for byte with
 * literals. full_record sets every member to an edge value, and minimal_record sets only the
 * required ones. The same single-record text is expected from the list, value, embedded-writer and
 * item serializers. clone_job_record is checked for a deep, independent copy.
 */
#include "store/job_store.h"

#include <gtest/gtest.h>

namespace {

using namespace tolvaren::store;

JobRecord full_record()
{
    JobRecord job;
    job.job_id = "j-1";
    job.request_id = "r-1";
    job.client_job_id = "c-1";
    job.status = "QUEUED";
    job.total_count = 3;
    job.completed_count = 2;
    job.success_count = 1;
    job.failed_count = 1;
    // A negative count is written as-is.
    job.cancelled_count = -4;
    job.queue_state = "WAITING";
    // A position of zero still counts as present, so queuePosition appears in the output.
    job.queue_position = 0;
    job.queue_deadline_at = "2026-01-01T00:00:00+00:00";
    job.created_at = "2026-01-01T00:00:00.250+00:00";
    job.updated_at = "2026-01-02T00:00:00+00:00";
    job.package_id = "p";
    // The embedded quotes must come out escaped as \" inside packageFileName.
    job.package_file_name = "a \"b\".tolv";
    job.package_sha256 = "ab";
    // This is the largest 64-bit signed value, and it must be written in full digits.
    job.package_size_bytes = 9223372036854775807;
    job.downloaded_path = "/home/u/下载/Tolvaren/a.tolv";
    // The second item leaves its title, error code and error message absent, so its object holds
    // only itemId and status. The first item's newline is written as \n.
    job.items = { { "111111", "标题", "SUCCESS", "E1", "坏\n" }, { "222222", std::nullopt, "PENDING", {}, {} } };
    return job;
}

JobRecord minimal_record()
{
    JobRecord job;
    job.job_id = "j-2";
    // An empty request id is still written as "", unlike unset optional members, which are left
    // out.
    job.request_id = "";
    job.status = "ACCEPTED";
    job.created_at = "c";
    job.updated_at = "u";
    return job;
}

TEST(JobRecordJson, KeysInFieldOrderWithEveryPresentMember)
{
    EXPECT_EQ(serialize_job_record(full_record()),
        R"({"jobId":"j-1","requestId":"r-1","clientJobId":"c-1","status":"QUEUED","totalCount":3,)"
        R"("completedCount":2,"successCount":1,"failedCount":1,"cancelledCount":-4,"queueState":"WAITING",)"
        R"("queuePosition":0,"queueDeadlineAt":"2026-01-01T00:00:00+00:00",)"
        R"("createdAt":"2026-01-01T00:00:00.250+00:00","updatedAt":"2026-01-02T00:00:00+00:00",)"
        R"("packageId":"p","packageFileName":"a \"b\".tolv","packageSha256":"ab",)"
        R"("packageSizeBytes":9223372036854775807,"downloadedPath":"/home/u/下载/Tolvaren/a.tolv",)"
        R"("items":[{"itemId":"111111","title":"标题","status":"SUCCESS","errorCode":"E1","errorMessage":"坏\n"},)"
        R"({"itemId":"222222","status":"PENDING"}]})");
}

TEST(JobRecordJson, AbsentOptionsAreLeftOutAndCountsAndItemsAlwaysWritten)
{
    EXPECT_EQ(serialize_job_record(minimal_record()),
        R"({"jobId":"j-2","requestId":"","status":"ACCEPTED","totalCount":0,"completedCount":0,"successCount":0,)"
        R"("failedCount":0,"cancelledCount":0,"createdAt":"c","updatedAt":"u","items":[]})");
}

TEST(JobRecordJson, ListsAndEmbeddedRecords)
{
    EXPECT_EQ(serialize_job_list({}), "[]");
    auto const one = serialize_job_record(minimal_record());
    EXPECT_EQ(serialize_job_list({ minimal_record(), minimal_record() }), "[" + one + "," + one + "]");
    // job_record_to_value must compare equal to the same text serialize_job_record produces.
    EXPECT_EQ(job_record_to_value(minimal_record()), one);

    // Written inside a larger object, as the "job" event carries it.
    tolvaren::util::json::Writer writer;
    // key("job") leaves the writer expecting a value, which write_job_record supplies before
    // end_object closes the outer object.
    writer.begin_object().key("kind").string("job").key("job");
    write_job_record(writer, minimal_record());
    writer.end_object();
    EXPECT_EQ(writer.text(), R"({"kind":"job","job":)" + one + "}");

    EXPECT_EQ(serialize_job_items({}), "[]");
}

TEST(JobRecordJson, TextsAreEscapedMinimally)
{
    JobRecord job = minimal_record();
    // The array ends in a terminator of its own, so sizeof - 1 keeps the embedded \0 and the "z"
    // after it.
    static char const status[] = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0z 任务";
    job.status = std::string(status, sizeof status - 1);
    EXPECT_EQ(serialize_job_record(job),
        R"({"jobId":"j-2","requestId":"","status":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
        "\x7f"
        R"(\u0000z 任务","totalCount":0,"completedCount":0,"successCount":0,)"
        R"("failedCount":0,"cancelledCount":0,"createdAt":"c","updatedAt":"u","items":[]})");
}

TEST(JobRecordJson, CloneIsIndependent)
{
    auto original = full_record();
    auto copy = clone_job_record(original);
    // The copy first compares equal to the original. Changing its item title and job id must then
    // leave the original untouched.
    EXPECT_EQ(copy, original);
    copy.items[0].title = "changed";
    copy.job_id.clear();
    EXPECT_EQ(original.items[0].title, "标题");
    EXPECT_EQ(original.job_id, "j-1");
}

} // namespace
