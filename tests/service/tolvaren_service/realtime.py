"""The realtime side of the stand-in service: connection tickets and the /ws/collection WebSocket.

A client gets a single-use ticket with a signed POST /api/connection-tickets/client, connects, sends
AUTH with it and receives AUTH_OK (repeating the AUTH's messageId); HELLO with its job cursors is
answered with the events it has not acknowledged, HELLO_ACK and SERVICE_STATUS. JOB_SUBMIT is accepted
(JOB_SUBMIT_OK, then JOB_ACCEPTED, one JOB_PROGRESS per item, PACKAGE_READY and JOB_TERMINAL, with
rising seq per job) or refused with ERROR. With --demo an accepted job is also one of its account's
jobs as the job routes serve them (a detail that follows its events, a place in the job list, a
package that downloads); otherwise its PACKAGE_READY names a package that does not exist. Every
frame received is appended to the request log as
{"method": "WS", "path": "/ws/collection", "body": text}.

Tests steer it through /control/settings:
  realtimeActions: a list of actions run on the newest connection (taken once):
      {"do": "send", "frame": {...}} or {"do": "send", "text": "..."} -- any frame, as given
      {"do": "drop"}  -- the TCP connection goes away without a Close frame
      {"do": "close"} -- a Close frame
      {"do": "ping", "data": "..."} -- a WebSocket Ping frame
      {"do": "raw", "frames": [{"frame": {...}} | {"text": "..."} | {"hex": "..."}, ...]} -- the parts in
          one transport write below the WebSocket, so that one TLS record carries them all: a frame
          or text as a final text frame, hex as those bytes, also those of a frame the protocol forbids
      {"do": "job", "items": n, "failed": k} -- a job of the signed-in account run without JOB_SUBMIT
          (the actions are taken once the connection has said HELLO);
          it also has a job detail (GET /api/collection-jobs/{jobId}) that follows its events, with
          eventSeq the seq of the last event recorded
      {"do": "expire", "expiresAtMs": t} -- every session now expires at t
  realtimeSilent: true -- nothing is answered (frames are still logged)
  realtimeRefuseSubmit: {"code": ..., "detail": ...} -- JOB_SUBMIT is answered with this ERROR
  realtimeSubmitOkPayload: a payload sent as JOB_SUBMIT_OK instead of the real one (the job is not run)
  realtimeAuthOkMessageId: the messageId AUTH_OK carries instead of the AUTH's
  realtimeProtocol: the protocol of every envelope sent (default 1)
  realtimeTicketProtocol: the protocolVersion of new tickets (default 1)
  realtimeFailedItems: how many items of a submitted job fail (default 0)
  realtimeRunJobs: false -- accepted submissions are not run
  realtimeIgnoreSubmit: true -- JOB_SUBMIT is left unanswered
  realtimeDropAfterEvents: [n, ...] -- the connection is dropped after the n-th job event sent by it
  realtimeEventDelayMs: a pause before each event of a job that is run, so a window can follow its progress
  realtimeCloseAnswerDelayMs: the client's Close frame is answered only after this pause, and the log
      gets {"method": "WS-CLOSE", "body": "answered"} or, when the client's connection ended during
      the pause, "left first"

Benchmarks drive jobs through control routes of their own, so that reading how a job went never means
fetching the whole request log:
  POST /control/realtime/jobs {"ownerKey", "items", "jobId"?, "failed"?}
      runs a job of that account, as the "job" action does, on its newest connection that has said
      HELLO (409 when there is none); answers {"jobId"}
  GET /control/realtime/jobs/{jobId}?acked=N&timeoutMs=T
      waits (at most T ms, default 0) until the job's events up to seq N are acknowledged; answers
      {"events", "acked", "firstSentAt", "lastAckAt"}: the times on the service's monotonic clock, in
      seconds (null until the first event went out / the first acknowledgement came in)
  GET /control/realtime/jobs/{jobId}/events
      the job's events as sent, oldest first
  GET /control/realtime/cpu
      {"processSeconds"}: the processor time the service has used so far, to tell how busy it was
"""

import asyncio
import datetime
import hashlib
import json
import secrets
import time
import uuid

from aiohttp import WSMsgType, web

from . import jobs as job_details
from . import signing
from .state import ServiceState, envelope_ok

TICKET_TTL_S = 60
# The size of the package of a job submitted to the demo.
DEMO_PACKAGE_BYTES = 32 * 1024


# How many events of a job that runs without pauses are made before the pumps get their turn: enough
# that a pump sends them back to back, few enough that the loop stays responsive.
EVENT_BATCH = 64


class Realtime:
    def __init__(self, state: ServiceState):
        self.state = state
        self.tickets = {}  # ticket -> (session id, issued at)
        # job id -> {"owner": key, "events": [envelope dict], "texts": [their JSON], "acked": int,
        #            "firstSentAt", "lastAckAt": monotonic seconds or None, "waiters": [(seq, future)]}
        self.jobs = {}
        self.connections = []  # newest last


def realtime_of(state: ServiceState) -> Realtime:
    if not hasattr(state, "realtime"):
        state.realtime = Realtime(state)
    return state.realtime


def job_item_ids(count: int) -> list:
    return [str(10000000 + i) for i in range(count)]


def now_text() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def envelope(state: ServiceState, type_: str, payload, correlation_id=None, seq=None, message_id=None) -> dict:
    frame = {
        "protocol": state.settings.get("realtimeProtocol", 1),
        "type": type_,
        "messageId": message_id or str(uuid.uuid4()),
        "sentAt": now_text(),
        "payload": payload,
    }
    if correlation_id is not None:
        frame["correlationId"] = correlation_id
    if seq is not None:
        frame["seq"] = seq
    return frame


def raw_part(part: dict) -> bytes:
    """One part of a "raw" action as it goes on the wire (server frames are not masked)."""
    if "hex" in part:
        return bytes.fromhex(part["hex"])
    text = part["text"] if "text" in part else json.dumps(part["frame"], ensure_ascii=False)
    data = text.encode("utf-8")
    if len(data) < 126:
        head = bytes([0x81, len(data)])
    elif len(data) < 65536:
        head = bytes([0x81, 126]) + len(data).to_bytes(2, "big")
    else:
        head = bytes([0x81, 127]) + len(data).to_bytes(8, "big")
    return head + data


class Cork:
    """Stands in for a connection's transport while a run of frames is written, and hands them on in
    one write: frames written through it by other tasks meanwhile keep their place in the stream."""

    def __init__(self, real):
        self.real = real
        self.chunks = []

    def write(self, data) -> None:
        self.chunks.append(bytes(data))

    def is_closing(self) -> bool:
        return self.real.is_closing()

    def flush(self) -> None:
        if self.chunks and not self.real.is_closing():
            self.real.write(b"".join(self.chunks))
        self.chunks.clear()

    def __getattr__(self, name):
        return getattr(self.real, name)


class Connection:
    def __init__(self, rt: Realtime, request: web.Request, ws: web.WebSocketResponse):
        self.rt = rt
        self.request = request
        self.ws = ws
        self.owner = None  # the account Key of the authenticated session
        self.events_sent = 0
        self.closed = False
        self.sent = {}  # job id -> how many of its events this connection has sent (after HELLO)
        self.wake = asyncio.Event()
        self.pump_task = None

    @property
    def state(self) -> ServiceState:
        return self.rt.state

    async def send(self, frame: dict) -> None:
        await self.send_text(json.dumps(frame, ensure_ascii=False))

    async def send_text(self, text: str) -> None:
        if self.closed:
            return
        try:
            await self.ws.send_str(text)
        except ConnectionError:
            # The connection went away under the writer (dropped or cut): nothing more goes out on it.
            self.closed = True

    def drop(self) -> None:
        self.closed = True
        if self.request.transport is not None:
            self.request.transport.abort()

    async def send_event(self, text: str, cork=None) -> None:
        await self.send_text(text)
        self.events_sent += 1
        drops = self.state.settings.get("realtimeDropAfterEvents") or []
        if self.events_sent in drops:
            self.state.settings["realtimeDropAfterEvents"] = [n for n in drops if n != self.events_sent]
            if cork is not None:
                cork.flush()
            self.drop()

    async def send_events(self, texts: list) -> None:
        """Sends a run of events; their frames leave in one write, so one TLS record carries them all."""
        writer = getattr(self.ws, "_writer", None)
        real = getattr(writer, "transport", None)
        if real is None:
            for text in texts:
                await self.send_event(text)
            return
        cork = Cork(real)
        writer.transport = cork
        try:
            for text in texts:
                await self.send_event(text, cork)
                if self.closed:
                    break
        finally:
            writer.transport = real
            cork.flush()

    async def pump(self) -> None:
        """Sends each job's events in seq order, one connection-wide writer, so none overtakes another."""
        while not self.closed:
            await self.wake.wait()
            self.wake.clear()
            for job_id, job in list(self.rt.jobs.items()):
                if job["owner"] != self.owner or job_id not in self.sent:
                    continue
                texts = job["texts"]
                while not self.closed and self.sent[job_id] < len(texts):
                    start = self.sent[job_id]
                    batch = texts[start:start + EVENT_BATCH]
                    self.sent[job_id] = start + len(batch)
                    if job["firstSentAt"] is None:
                        job["firstSentAt"] = time.monotonic()
                    await self.send_events(batch)

    def add_event(self, job_id: str, type_: str, payload: dict) -> None:
        job = self.rt.jobs[job_id]
        # Written once as it is made: every connection, and every resend after a HELLO, sends this text.
        event = envelope(self.state, type_, payload, seq=len(job["events"]) + 1)
        job["events"].append(event)
        job["texts"].append(json.dumps(event, ensure_ascii=False))
        if job.get("detail") is not None:
            follow_event(job["detail"], type_, payload, len(job["events"]))
        for connection in self.rt.connections:
            if connection.owner == job["owner"] and connection.pump_task is not None:
                connection.wake.set()

    def new_job(self, job_id: str) -> None:
        self.rt.jobs[job_id] = {"owner": self.owner, "events": [], "texts": [], "acked": 0, "firstSentAt": None,
                                "lastAckAt": None, "waiters": []}
        for connection in self.rt.connections:
            if connection.owner == self.owner and connection.pump_task is not None:
                connection.sent.setdefault(job_id, 0)

    async def run_job(self, job_id: str, item_ids: list, failed: int) -> None:
        """Records the job's events one by one; the connections' pumps send them."""
        total = len(item_ids)
        counts = {"totalCount": total, "completedCount": 0, "successCount": 0, "failedCount": 0, "cancelledCount": 0}
        events = [("JOB_ACCEPTED", {"jobId": job_id, "status": "RUNNING", **counts})]
        for position, item_id in enumerate(item_ids):
            ok = position >= failed
            counts["completedCount"] += 1
            counts["successCount" if ok else "failedCount"] += 1
            item = {"jobId": job_id, "itemId": item_id, "position": position, "status": "SUCCEEDED_DEVICE" if ok else "FAILED",
                    "title": f"item {item_id}", **counts}
            if not ok:
                item["errorCode"] = "ITEM_FAILED"
                item["errorMessage"] = "failed"
            events.append(("JOB_PROGRESS", item))
        package = self.rt.jobs[job_id].get("package") or {
            "packageId": "pkg-" + job_id, "fileName": job_id + ".tolv", "sha256": "0" * 64, "sizeBytes": 1024}
        events.append(("PACKAGE_READY", {"jobId": job_id, **package}))
        events.append(("JOB_TERMINAL", {"jobId": job_id, "status": "COMPLETED", **counts}))
        delay = float(self.state.settings.get("realtimeEventDelayMs", 0)) / 1000
        for index, (type_, payload) in enumerate(events):
            if delay > 0 or index % EVENT_BATCH == 0:
                await asyncio.sleep(delay)
            self.add_event(job_id, type_, payload)

    async def on_frame(self, text: str) -> None:
        state = self.state
        state.requests.append({"method": "WS", "path": "/ws/collection", "body": text, "headers": [], "query": ""})
        try:
            frame = json.loads(text)
        except ValueError:
            return
        if not isinstance(frame, dict) or frame.get("protocol") != 1:
            return
        type_ = frame.get("type")
        message_id = frame.get("messageId")
        payload = frame.get("payload") if isinstance(frame.get("payload"), dict) else {}
        if type_ == "AUTH":
            entry = self.rt.tickets.pop(payload.get("ticket"), None)
            if entry is None or time.time() - entry[1] > TICKET_TTL_S:
                self.closed = True
                await self.ws.close(code=4001, message=b"bad ticket")
                return
            session = state.sessions.get(entry[0])
            self.owner = session.owner_key if session else ""
            if state.settings.get("realtimeSilent"):
                return
            await self.send(envelope(state, "AUTH_OK", {}, correlation_id=message_id,
                                     message_id=state.settings.get("realtimeAuthOkMessageId", message_id)))
            return
        if self.owner is None or state.settings.get("realtimeSilent"):
            return
        if type_ == "HELLO":
            cursors = {c.get("jobId"): c.get("lastAckedSeq", 0) for c in payload.get("jobCursors", [])
                       if isinstance(c, dict)}
            await self.send(envelope(state, "HELLO_ACK", {}, correlation_id=message_id))
            await self.send(envelope(state, "SERVICE_STATUS", {
                "available": True, "status": "OPEN", "availabilityVersion": 1, "maxItemsPerClientRequest": 500,
                "professionalParserAvailable": True}))
            for job_id, job in self.rt.jobs.items():
                if job["owner"] == self.owner:
                    self.sent[job_id] = max(0, min(len(job["events"]), int(cursors.get(job_id, job["acked"]) or 0)))
            if self.pump_task is None:
                self.pump_task = asyncio.get_running_loop().create_task(self.pump())
            self.wake.set()
        elif type_ == "PING":
            await self.send(envelope(state, "PONG", {"serverTime": now_text()}, correlation_id=message_id,
                                     seq=frame.get("seq")))
        elif type_ == "JOB_EVENT_ACK":
            job = self.rt.jobs.get(payload.get("jobId"))
            if job is not None and isinstance(payload.get("seq"), int):
                job["acked"] = max(job["acked"], payload["seq"])
                job["lastAckAt"] = time.monotonic()
                if job["waiters"]:
                    wake_waiters(job)
        elif type_ == "JOB_SUBMIT":
            await self.on_submit(message_id, payload)

    async def on_submit(self, message_id: str, payload: dict) -> None:
        state = self.state
        refuse = state.settings.get("realtimeRefuseSubmit")
        items = payload.get("itemIds")
        valid = (payload.get("requiredCapabilityFlags") == 3 and isinstance(items, list) and items
                 and all(isinstance(i, str) for i in items)
                 and payload.get("parserEdition") in ("STANDARD", "PROFESSIONAL")
                 and isinstance(payload.get("requestId"), str) and isinstance(payload.get("clientJobId"), str))
        if state.settings.get("realtimeIgnoreSubmit"):
            return
        if not valid:
            refuse = {"code": "BAD_REQUEST", "detail": "malformed submission"}
        if refuse:
            await self.send(envelope(state, "ERROR", refuse, correlation_id=message_id))
            return
        if "realtimeSubmitOkPayload" in state.settings:
            await self.send(envelope(state, "JOB_SUBMIT_OK", state.settings["realtimeSubmitOkPayload"],
                                     correlation_id=message_id))
            return
        job_id = str(uuid.uuid4()) if state.demo else "job-" + secrets.token_hex(6)
        self.new_job(job_id)
        if state.demo:
            self.serve_submitted_job(job_id, payload)
        await self.send(envelope(state, "JOB_SUBMIT_OK", {"jobId": job_id, "status": "QUEUED",
                                                          "totalCount": len(items)}, correlation_id=message_id))
        if state.settings.get("realtimeRunJobs", True):
            failed = int(state.settings.get("realtimeFailedItems", 0))
            asyncio.get_running_loop().create_task(self.run_job(job_id, items, failed))

    def serve_submitted_job(self, job_id: str, payload: dict) -> None:
        """Makes a submitted job one of the account's jobs, as the job routes serve the seeded ones: its
        detail follows its events, the job list names it, and its package, whose digest and size its
        PACKAGE_READY names, downloads."""
        package = secrets.token_bytes(DEMO_PACKAGE_BYTES)
        entry = job_details.add_job(self.state, {
            "jobId": job_id, "requestId": payload["requestId"], "clientJobId": payload["clientJobId"],
            "ownerKey": self.owner, "status": "ACCEPTED", "completedCount": 0, "successCount": 0,
            "createdAt": now_text(),
            "items": [{"itemId": item_id, "position": i, "status": "PENDING", "title": f"商品 {item_id}"}
                      for i, item_id in enumerate(payload["itemIds"])]})
        entry["package"] = package
        job = self.rt.jobs[job_id]
        job["detail"] = entry["detail"]
        job["package"] = {"packageId": "pkg-" + job_id[:8], "fileName": f"解析结果-{job_id[:8]}.tolv",
                          "sha256": hashlib.sha256(package).hexdigest(), "sizeBytes": len(package)}

    async def run_actions(self) -> None:
        state = self.state
        while not self.closed:
            await asyncio.sleep(0.01)
            if self.rt.connections and self.rt.connections[-1] is not self:
                continue
            waiting = state.settings.get("realtimeActions") or []
            if self.pump_task is None and any(action.get("do") == "job" for action in waiting):
                # A job belongs to the signed-in account: it waits until this connection has said HELLO.
                continue
            actions = state.settings.pop("realtimeActions", None) or []
            for action in actions:
                kind = action.get("do")
                if kind == "send":
                    text = action["text"] if "text" in action else json.dumps(action["frame"], ensure_ascii=False)
                    await self.ws.send_str(text)
                elif kind == "drop":
                    self.drop()
                elif kind == "close":
                    self.closed = True
                    await self.ws.close()
                elif kind == "ping":
                    await self.ws.ping(action.get("data", "").encode("utf-8"))
                elif kind == "raw":
                    if self.request.transport is not None and not self.request.transport.is_closing():
                        self.request.transport.write(b"".join(raw_part(part) for part in action.get("frames", [])))
                elif kind == "job":
                    items = job_item_ids(int(action.get("items", 1)))
                    job_id = action.get("jobId") or "job-" + secrets.token_hex(6)
                    self.new_job(job_id)
                    self.rt.jobs[job_id]["detail"] = job_details.add_job(state, {
                        "jobId": job_id, "requestId": job_id, "ownerKey": self.owner, "status": "ACCEPTED",
                        "completedCount": 0, "successCount": 0, "createdAt": now_text(),
                        "items": [{"itemId": item_id, "position": i, "status": "PENDING"}
                                  for i, item_id in enumerate(items)]})["detail"]
                    asyncio.get_running_loop().create_task(self.run_job(job_id, items, int(action.get("failed", 0))))
                elif kind == "expire":
                    for session in state.sessions.values():
                        session.expires_at_ms = int(action["expiresAtMs"])


JOB_STATE_EVENTS = ("JOB_ACCEPTED", "JOB_TERMINAL", "JOB_QUEUE_EXPIRED", "JOB_QUEUE_CANCELLED")
COUNT_KEYS = ("totalCount", "completedCount", "successCount", "failedCount", "cancelledCount")
ITEM_KEYS = ("position", "title", "status", "errorCode", "errorMessage")


def follow_event(detail: dict, type_: str, payload: dict, seq: int) -> None:
    """The job's detail after one of its events: the service's own view, which a detail answers with."""
    job = detail["job"]
    job["eventSeq"] = seq
    if type_ in JOB_STATE_EVENTS or type_ == "JOB_PROGRESS":
        job.update({key: payload[key] for key in COUNT_KEYS if key in payload})
    if type_ in JOB_STATE_EVENTS and "status" in payload:
        job["status"] = payload["status"]
        if payload["status"] != "QUEUED":
            job.update(queueState=None, queuePosition=None, queueDeadlineAt=None)
    elif type_ == "JOB_PROGRESS":
        item = next((i for i in detail["items"] if i["itemId"] == payload["itemId"]), None)
        if item is None:
            item = {"itemId": payload["itemId"]}
            detail["items"].append(item)
        item.update({key: payload.get(key) for key in ITEM_KEYS if key != "position" or key in payload})
    elif type_ == "PACKAGE_READY":
        detail["packageInfo"] = {key: payload.get(key) for key in ("packageId", "fileName", "sha256", "sizeBytes")}


def wake_waiters(job: dict) -> None:
    still = []
    for seq, future in job["waiters"]:
        if job["acked"] >= seq:
            if not future.done():
                future.set_result(None)
        else:
            still.append((seq, future))
    job["waiters"] = still


def register(app: web.Application, state: ServiceState) -> None:
    rt = realtime_of(state)

    async def issue_ticket(request: web.Request):
        session = await signing.verify_signed(state, request)
        ticket = secrets.token_urlsafe(24)
        rt.tickets[ticket] = (session.session_id, time.time())
        return envelope_ok({"ticket": ticket, "protocolVersion": state.settings.get("realtimeTicketProtocol", 1)})

    async def answer_close_late(request: web.Request, ws: web.WebSocketResponse, delay_ms: float) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + delay_ms / 1000
        gone = lambda: request.transport is None or request.transport.is_closing()  # noqa: E731
        while loop.time() < deadline and not gone():
            await asyncio.sleep(0.005)
        left = gone()
        state.requests.append({"method": "WS-CLOSE", "path": "/ws/collection", "body": "left first" if left else "answered",
                               "headers": [], "query": ""})
        if not left:
            await ws.close()

    async def collection(request: web.Request):
        close_delay = state.settings.get("realtimeCloseAnswerDelayMs")
        ws = web.WebSocketResponse(autoping=True, autoclose=close_delay is None)
        await ws.prepare(request)
        connection = Connection(rt, request, ws)
        rt.connections.append(connection)
        actions = asyncio.get_running_loop().create_task(connection.run_actions())
        try:
            async for message in ws:
                if message.type == WSMsgType.TEXT:
                    await connection.on_frame(message.data)
                elif message.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                    break
            if close_delay is not None and not ws.closed:
                # The iteration ended at the client's Close frame, which is not answered by itself.
                await answer_close_late(request, ws, float(close_delay))
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        finally:
            connection.closed = True
            connection.wake.set()
            actions.cancel()
            rt.connections.remove(connection)
        return ws

    app.router.add_post("/api/connection-tickets/client", issue_ticket)
    app.router.add_get("/ws/collection", collection)


def register_control(app: web.Application, state: ServiceState) -> None:
    rt = realtime_of(state)

    async def start_job(request: web.Request):
        data = await request.json()
        owner = data["ownerKey"]
        ready = [c for c in rt.connections if c.owner == owner and c.pump_task is not None and not c.closed]
        if not ready:
            raise web.HTTPConflict(text="no connection of that account has said HELLO")
        connection = ready[-1]
        job_id = data.get("jobId") or "job-" + secrets.token_hex(6)
        connection.new_job(job_id)
        items = job_item_ids(int(data.get("items", 1)))
        asyncio.get_running_loop().create_task(connection.run_job(job_id, items, int(data.get("failed", 0))))
        return web.json_response({"jobId": job_id})

    def find_job(request: web.Request) -> dict:
        job = rt.jobs.get(request.match_info["job_id"])
        if job is None:
            raise web.HTTPNotFound(text="no such job")
        return job

    async def job_progress(request: web.Request):
        job = find_job(request)
        target = int(request.query.get("acked", 0))
        timeout = float(request.query.get("timeoutMs", 0)) / 1000
        if job["acked"] < target and timeout > 0:
            future = asyncio.get_running_loop().create_future()
            job["waiters"].append((target, future))
            try:
                await asyncio.wait_for(future, timeout)
            except asyncio.TimeoutError:
                job["waiters"] = [(seq, f) for seq, f in job["waiters"] if f is not future]
        return web.json_response({"events": len(job["events"]), "acked": job["acked"],
                                  "firstSentAt": job["firstSentAt"], "lastAckAt": job["lastAckAt"]})

    async def job_events(request: web.Request):
        return web.json_response(find_job(request)["events"])

    async def cpu(request: web.Request):
        return web.json_response({"processSeconds": time.process_time()})

    app.router.add_post("/control/realtime/jobs", start_job)
    app.router.add_get("/control/realtime/cpu", cpu)
    app.router.add_get("/control/realtime/jobs/{job_id}", job_progress)
    app.router.add_get("/control/realtime/jobs/{job_id}/events", job_events)
