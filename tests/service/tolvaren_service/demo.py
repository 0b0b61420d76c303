"""The demo account that --demo serves (scripts/run): its Key and its seeded jobs, as specs of
jobs.add_job. Plain data only, without the service's imports, so that a window test can seed the
very same jobs into a service of its own."""

import datetime

DEMO_KEY = "TOLVAREN-DEMO-KEY-2026"
# The queued job's ID: a fixed one, so that its short form reads the same in every demo.
QUEUED_JOB_ID = "7e1d2c3b-4a59-4e68-9f70-8a9b0c1d2e3f"


def finished_job_specs() -> list:
    """Three finished jobs of early December: two completed with a package each, and one whose
    items all failed, so that no package was made."""
    specs = []
    for i, (status, size) in enumerate((("COMPLETED", 48 * 1024), ("COMPLETED", 8 * 1024), ("PACKAGE_FAILED", None))):
        spec = {
            "ownerKey": DEMO_KEY,
            "status": status,
            "createdAt": f"2026-12-0{i + 1}T09:30:00+00:00",
            "itemIds": [str(600000000000 + i * 10 + n) for n in range(3)],
            "itemStatus": "SUCCEEDED_CACHE" if status == "COMPLETED" else "FAILED",
        }
        if size:
            spec.update(packageSize=size, fileName=f"演示结果-{i + 1}.tolv")
        else:
            spec.update(successCount=0, failedCount=3)
        specs.append(spec)
    return specs


def queued_job_spec(owner_key: str = DEMO_KEY, now: datetime.datetime | None = None) -> dict:
    """A job waiting third in the queue, with a deadline a day after `now` (the service's start).
    Nothing ever starts it: it stays queued until the client withdraws it ("撤销排队"). It was made
    a little before `now`, so that every job submitted to this service is newer and comes first."""
    now = now or datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return {
        "jobId": QUEUED_JOB_ID,
        "ownerKey": owner_key,
        "status": "QUEUED",
        "queueState": "WAITING",
        "queuePosition": 3,
        "queueDeadlineAt": (now + datetime.timedelta(days=1)).isoformat(),
        "createdAt": (now - datetime.timedelta(minutes=10)).isoformat(),
        "itemIds": ["600000000031", "600000000032"],
        "itemStatus": "PENDING",
        "completedCount": 0,
        "successCount": 0,
    }


def job_specs() -> list:
    """Every seeded job of the demo account."""
    return finished_job_specs() + [queued_job_spec()]
