"""The realtime side of the stand-in service: connection tickets and the /ws/collection WebSocket.

A client gets a single-use ticket with a signed POST /api/connection-tickets/client, connects, sends
AUTH with it and receives AUTH_OK (repeating the AUTH's messageId); HELLO with its job cursors is
answered with the events it has not acknowledged, HELLO_ACK and SERVICE_STATUS. JOB_SUBMIT is accepted
(JOB_SUBMIT_OK, then JOB_ACCEPTED, one JOB_PROGRESS per item, PACKAGE_READY and JOB_TERMINAL, with
rising seq per job) or refused with ERROR. Every frame received is appended to the request log as
{"method": "WS", "path": "/ws/collection", "body": text}.

Tests steer it through /control/settings:
  realtimeActions: a list of actions run on the newest connection (taken once):
      {"do": "send", "frame": {...}} or {"do": "send", "text": "..."} -- any frame, as given
      {"do": "drop"}  -- the TCP connection goes away without a Close frame
      {"do": "close"} -- a Close frame
      {"do": "ping", "data": "..."} -- a WebSocket Ping frame
      {"do": "job", "items": n, "failed": k} -- a job of the signed-in account run without JOB_SUBMIT;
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
"""

import asyncio
import datetime
import json
import secrets
import time
import uuid

from aiohttp import WSMsgType, web

from . import jobs as job_details
from . import signing
from .state import ServiceState, envelope_ok

TICKET_TTL_S = 60


class Realtime:
    def __init__(self, state: ServiceState):
        self.state = state
        self.tickets = {}  # ticket -> (session id, issued at)
        self.jobs = {}  # job id -> {"owner": key, "events": [envelope dict], "acked": int}
        self.connections = []  # newest last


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
        if self.closed:
            return
        try:
            await self.ws.send_str(json.dumps(frame, ensure_ascii=False))
        except ConnectionError:
            # The connection went away under the writer (dropped or cut): nothing more goes out on it.
            self.closed = True

    def drop(self) -> None:
        self.closed = True
        if self.request.transport is not None:
            self.request.transport.abort()

    async def send_event(self, event: dict) -> None:
        await self.send(event)
        self.events_sent += 1
        drops = self.state.settings.get("realtimeDropAfterEvents") or []
        if self.events_sent in drops:
            self.state.settings["realtimeDropAfterEvents"] = [n for n in drops if n != self.events_sent]
            self.drop()

    async def pump(self) -> None:
        """Sends each job's events in seq order, one connection-wide writer, so none overtakes another."""
        while not self.closed:
            await self.wake.wait()
            self.wake.clear()
            for job_id, job in list(self.rt.jobs.items()):
                if job["owner"] != self.owner or job_id not in self.sent:
                    continue
                while not self.closed and self.sent[job_id] < len(job["events"]):
                    event = job["events"][self.sent[job_id]]
                    self.sent[job_id] += 1
                    await self.send_event(event)

    def add_event(self, job_id: str, type_: str, payload: dict) -> None:
        job = self.rt.jobs[job_id]
        job["events"].append(envelope(self.state, type_, payload, seq=len(job["events"]) + 1))
        if job.get("detail") is not None:
            follow_event(job["detail"], type_, payload, len(job["events"]))
        for connection in self.rt.connections:
            if connection.owner == job["owner"] and connection.pump_task is not None:
                connection.wake.set()

    def new_job(self, job_id: str) -> None:
        self.rt.jobs[job_id] = {"owner": self.owner, "events": [], "acked": 0}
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
        events.append(("PACKAGE_READY", {"jobId": job_id, "packageId": "pkg-" + job_id, "fileName": job_id + ".tolv",
                                         "sha256": "0" * 64, "sizeBytes": 1024}))
        events.append(("JOB_TERMINAL", {"jobId": job_id, "status": "COMPLETED", **counts}))
        delay = float(self.state.settings.get("realtimeEventDelayMs", 0)) / 1000
        for type_, payload in events:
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
        job_id = "job-" + secrets.token_hex(6)
        self.new_job(job_id)
        await self.send(envelope(state, "JOB_SUBMIT_OK", {"jobId": job_id, "status": "QUEUED",
                                                          "totalCount": len(items)}, correlation_id=message_id))
        if state.settings.get("realtimeRunJobs", True):
            failed = int(state.settings.get("realtimeFailedItems", 0))
            asyncio.get_running_loop().create_task(self.run_job(job_id, items, failed))

    async def run_actions(self) -> None:
        state = self.state
        while not self.closed:
            await asyncio.sleep(0.01)
            if self.rt.connections and self.rt.connections[-1] is not self:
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
                elif kind == "job":
                    items = [str(10000000 + i) for i in range(int(action.get("items", 1)))]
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


def register(app: web.Application, state: ServiceState) -> None:
    rt = Realtime(state)

    async def issue_ticket(request: web.Request):
        session = await signing.verify_signed(state, request)
        ticket = secrets.token_urlsafe(24)
        rt.tickets[ticket] = (session.session_id, time.time())
        return envelope_ok({"ticket": ticket, "protocolVersion": state.settings.get("realtimeTicketProtocol", 1)})

    async def collection(request: web.Request):
        ws = web.WebSocketResponse(autoping=True)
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
