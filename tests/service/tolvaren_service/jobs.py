"""The job side of the stand-in service: the job list, job details, queue withdrawal, package tokens
and package downloads, for the jobs of the signed-in account.

Tests add jobs through the control interface (POST /control/jobs), read a job's detail as the service
holds it now (GET /control/jobs/{jobId}) and switch behaviours with POST /control/settings:
- detailDelayMs: a pause before a detail is answered; the detail is read when the request arrives, so
  an answer that waits shows the job as it was then (answered details: GET /control/jobs/stats);
- detailHold: true -- detail answers wait (after detailDelayMs) until it is set false again;
- packageWrongDigest, packageWrongSize: the token names a digest or a size that does not match;
- packageNullSize: the token gives sizeBytes null;  packageTokenArrayForm: the token as an array;
- packageFileName: the suggested file name;  packageDownloadUrl: the download path the token names;
- packageCutAt: the body stops after that many bytes and the connection closes;
- packageChunkDelayMs: a pause before every 64 KiB of body;
- packageHoldAt: every body pauses once it has sent that many bytes, for as long as the setting stays
  (null releases them);
- packageExtraBytes: that many bytes more than the package (and the token's size), within the
  declared length;  packageEndless: after the package the body goes on, chunked and without a
  declared length, 64 KiB every 20 ms, until the client goes away;
- queueCancelRefused: withdrawal answers COLLECTION_QUEUE_ALREADY_STARTED.
"""

import asyncio
import base64
import copy
import hashlib
import secrets
import uuid

from aiohttp import web

from . import signing
from .state import ServiceError, ServiceState, envelope_ok

TOKEN_HEADER = "X-Qab-Package-Token"
CHUNK = 64 * 1024


def jobs_of(state: ServiceState) -> dict:
    """job id -> job entry: {"owner", "detail", "package": bytes | None, "token"}."""
    if not hasattr(state, "jobs"):
        state.jobs = {}
    return state.jobs


def add_job(state: ServiceState, spec: dict) -> dict:
    job_id = spec.get("jobId") or str(uuid.uuid4())
    items = spec.get("items")
    if items is None:
        items = [
            {"itemId": item_id, "position": i, "status": spec.get("itemStatus", "SUCCEEDED_CACHE"), "title": f"商品 {item_id}"}
            for i, item_id in enumerate(spec.get("itemIds", ["100000001", "100000002"]))
        ]
    job = {
        "jobId": job_id,
        "requestId": spec.get("requestId", str(uuid.uuid4())),
        "clientJobId": spec.get("clientJobId"),
        "status": spec.get("status", "COMPLETED"),
        "totalCount": len(items),
        "completedCount": spec.get("completedCount", len(items)),
        "successCount": spec.get("successCount", len(items)),
        "failedCount": spec.get("failedCount", 0),
        "cancelledCount": spec.get("cancelledCount", 0),
        "queueState": spec.get("queueState"),
        "queuePosition": spec.get("queuePosition"),
        "queueDeadlineAt": spec.get("queueDeadlineAt"),
        "createdAt": spec.get("createdAt", "2026-12-01T08:00:00+00:00"),
        "eventSeq": spec.get("eventSeq", 0),
    }
    package = None
    package_info = None
    if "packageBase64" in spec or "packageSize" in spec:
        if "packageBase64" in spec:
            package = base64.b64decode(spec["packageBase64"])
        else:
            package = secrets.token_bytes(int(spec["packageSize"]))
        package_info = {
            "packageId": spec.get("packageId", "pkg-" + job_id[:8]),
            "fileName": spec.get("fileName", "result-" + job_id[:8] + ".tolv"),
            "sha256": hashlib.sha256(package).hexdigest(),
            "sizeBytes": len(package),
        }
    detail = {"job": job, "items": items}
    if package_info:
        detail["packageInfo"] = package_info
    entry = {"owner": spec.get("ownerKey", ""), "detail": detail, "package": package, "token": None}
    jobs_of(state)[job_id] = entry
    return entry


def detail_stats(state: ServiceState) -> dict:
    if not hasattr(state, "detail_stats"):
        state.detail_stats = {"inFlight": 0, "maxInFlight": 0, "answered": []}
    return state.detail_stats


def own_job(state: ServiceState, session, job_id: str) -> dict:
    entry = jobs_of(state).get(job_id)
    if entry is None or entry["owner"] != session.owner_key:
        raise ServiceError(404, "COLLECTION_JOB_NOT_FOUND", "任务不存在")
    return entry


def register(app: web.Application, state: ServiceState) -> None:
    settings = state.settings

    async def list_jobs(request: web.Request):
        session = await signing.verify_signed(state, request)
        limit = int(request.rel_url.query.get("limit", "50"))
        mine = [e for e in jobs_of(state).values() if e["owner"] == session.owner_key]
        mine.sort(key=lambda e: e["detail"]["job"]["createdAt"], reverse=True)
        return envelope_ok({"items": [{"jobId": e["detail"]["job"]["jobId"]} for e in mine[:limit]]})

    async def job_detail(request: web.Request):
        session = await signing.verify_signed(state, request)
        entry = own_job(state, session, request.match_info["job_id"])
        stats = detail_stats(state)
        stats["inFlight"] += 1
        stats["maxInFlight"] = max(stats["maxInFlight"], stats["inFlight"])
        try:
            detail = copy.deepcopy(entry["detail"])
            delay = float(settings.get("detailDelayMs", 0)) / 1000
            if delay:
                await asyncio.sleep(delay)
            while settings.get("detailHold"):
                await asyncio.sleep(0.01)
            if detail["job"]["jobId"] in settings.get("detailFails", []):
                raise ServiceError(500, "SERVER_BUSY", "busy")
            stats["answered"].append({"jobId": detail["job"]["jobId"], "eventSeq": detail["job"]["eventSeq"]})
            return envelope_ok(detail)
        finally:
            stats["inFlight"] -= 1

    async def queue_cancel(request: web.Request):
        session = await signing.verify_signed(state, request)
        entry = own_job(state, session, request.match_info["job_id"])
        job = entry["detail"]["job"]
        if settings.get("queueCancelRefused") or job["status"] != "QUEUED":
            raise ServiceError(409, "COLLECTION_QUEUE_ALREADY_STARTED", "任务已开始")
        job.update(status="CANCELLED", queueState="CANCELLED", queuePosition=None)
        return envelope_ok({"jobId": job["jobId"], "status": "CANCELLED"})

    async def package_token(request: web.Request):
        session = await signing.verify_signed(state, request)
        entry = own_job(state, session, request.match_info["job_id"])
        info = entry["detail"].get("packageInfo")
        if entry["package"] is None or info is None:
            raise ServiceError(409, "COLLECTION_PACKAGE_EXPIRED", "加密包尚未就绪")
        entry["token"] = secrets.token_urlsafe(24)
        digest = info["sha256"]
        if settings.get("packageWrongDigest"):
            digest = ("0" if digest[0] != "0" else "1") + digest[1:]
        size = info["sizeBytes"] + (1 if settings.get("packageWrongSize") else 0)
        if settings.get("packageNullSize"):
            size = None
        token = {
            "packageId": info["packageId"],
            "fileName": settings.get("packageFileName", info["fileName"]),
            "sizeBytes": size,
            "sha256": digest.upper() if settings.get("packageDigestUpper") else digest,
            "downloadUrl": settings.get("packageDownloadUrl", f"/api/packages/{info['packageId']}"),
            "tokenHeader": settings.get("packageTokenHeader", TOKEN_HEADER),
            "token": entry["token"],
        }
        if settings.get("packageTokenArrayForm"):
            return envelope_ok(list(token.values()))
        return envelope_ok(token)

    async def download(request: web.Request):
        await signing.verify_signed(state, request)
        package_id = request.match_info["package_id"]
        entry = next(
            (e for e in jobs_of(state).values() if (e["detail"].get("packageInfo") or {}).get("packageId") == package_id),
            None,
        )
        if entry is None or entry["package"] is None:
            raise ServiceError(404, "COLLECTION_PACKAGE_EXPIRED", "加密包不存在")
        if not entry["token"] or request.headers.get(TOKEN_HEADER) != entry["token"]:
            raise ServiceError(403, "COLLECTION_PACKAGE_TOKEN_INVALID", "下载授权无效")
        body = entry["package"]
        cut_at = settings.get("packageCutAt")
        delay = float(settings.get("packageChunkDelayMs", 0)) / 1000
        extra = int(settings.get("packageExtraBytes", 0))
        endless = bool(settings.get("packageEndless"))
        response = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        if endless:
            response.enable_chunked_encoding()
        else:
            response.content_length = len(body) + extra
        await response.prepare(request)
        sent = 0
        while sent < len(body):
            if delay:
                await asyncio.sleep(delay)
            end = min(len(body), sent + CHUNK)
            if cut_at is not None and end >= int(cut_at):
                await response.write(body[sent : int(cut_at)])
                request.transport.close()  # the body stops short of its declared length
                return response
            await response.write(body[sent:end])
            sent = end
            while settings.get("packageHoldAt") is not None and int(settings["packageHoldAt"]) <= sent < len(body):
                await asyncio.sleep(0.01)
        if extra:
            await response.write(secrets.token_bytes(extra))
        try:
            while endless:
                await asyncio.sleep(0.02)
                await response.write(bytes(CHUNK))
        except ConnectionError:
            return response  # the client stopped reading and closed
        await response.write_eof()
        return response

    app.router.add_get("/api/collection-jobs", list_jobs)
    app.router.add_get("/api/collection-jobs/{job_id}", job_detail)
    app.router.add_post("/api/collection-jobs/{job_id}/queue-cancel", queue_cancel)
    app.router.add_post("/api/collection-jobs/{job_id}/package-token", package_token)
    app.router.add_get("/api/packages/{package_id}", download)


def register_control(app: web.Application, state: ServiceState) -> None:
    async def add(request: web.Request):
        spec = await request.json()
        entry = add_job(state, spec)
        package = entry["package"] if spec.get("returnPackage", True) else None
        return web.json_response({"jobId": entry["detail"]["job"]["jobId"], "detail": entry["detail"],
                                  "packageBase64": base64.b64encode(package).decode() if package else None})

    async def stats(request: web.Request):
        return web.json_response(detail_stats(state))

    async def detail(request: web.Request):
        entry = jobs_of(state).get(request.match_info["job_id"])
        if entry is None:
            return web.json_response({"error": "no such job"}, status=404)
        return web.json_response(entry["detail"])

    app.router.add_post("/control/jobs", add)
    app.router.add_get("/control/jobs/stats", stats)
    app.router.add_get("/control/jobs/{job_id}", detail)
