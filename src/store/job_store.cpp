/*
 * Opening the job store always fails with the fixed database message, whatever path is given.
 */
#include "store/job_store.h"

namespace tolvaren::store {

Result<std::shared_ptr<JobStore>> open_job_store(std::filesystem::path const&)
{
    return fail("本地任务数据库操作失败");
}

} // namespace tolvaren::store
