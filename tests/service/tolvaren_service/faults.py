"""Connections that the stand-in service cuts part-way through its answer, for fault-injection tests.

Every exchange under /api/ and /ws/ is counted: the bytes the service writes for it (status line,
headers and body; for the WebSocket the handshake answer and every frame after it). A test arms a
cut with the number of bytes that may still go out; once they are out the service closes the
connection at once, without a TLS close_notify, as a failing network would. 0 cuts before the first
byte of the answer.

Control routes:
  POST /control/faults/cut {"path": P, "afterBytes": N, "live": false}
      arms one cut. Without "live" it applies to the next request to path P (the path as decoded).
      With "live": true it applies to the newest connection of path P that is still open (for the
      WebSocket), counting from now; {"armed": false} when there is none.
  GET /control/faults
      {"exchanges": [...], "armed": [...]}: every exchange so far, oldest first, as
      {"path", "written", "afterBytes" (null when not cut), "cut" (true once the connection was
      closed by a cut), "open"}; "written" counts what the service tried to write until the cut.
  POST /control/faults/reset
      forgets the exchanges and the armed cuts.
"""

import asyncio

from aiohttp import web

from .state import ServiceError, ServiceState, envelope_error

MAX_EXCHANGES = 2000


class Faults:
    def __init__(self):
        self.armed = []  # [{"path", "afterBytes"}], first match wins, each used once
        self.exchanges = []  # the log entries, oldest first
        self.open = {}  # path -> [CuttingTransport] of the connections still being served


def faults_of(state: ServiceState) -> Faults:
    if not hasattr(state, "faults"):
        state.faults = Faults()
    return state.faults


class CuttingTransport:
    """Stands in for a connection's transport while one exchange is served: counts what is written
    and, once a cut is armed, lets only that many more bytes through before it aborts the connection."""

    def __init__(self, real, entry: dict):
        self.real = real
        self.entry = entry
        self.limit = None  # total written bytes at which the connection is cut

    def arm(self, after_bytes: int) -> None:
        self.entry["afterBytes"] = after_bytes
        self.limit = self.entry["written"] + after_bytes
        if after_bytes == 0:
            self.cut()

    def cut(self) -> None:
        if not self.entry["cut"]:
            self.entry["cut"] = True
            self.real.abort()

    def write(self, data) -> None:
        if self.entry["cut"]:
            return
        data = bytes(data)
        before = self.entry["written"]
        self.entry["written"] = before + len(data)
        if self.limit is not None and self.entry["written"] >= self.limit:
            if self.limit > before:
                self.real.write(data[: self.limit - before])
            self.cut()
            return
        self.real.write(data)

    def writelines(self, chunks) -> None:
        self.write(b"".join(bytes(c) for c in chunks))

    def is_closing(self) -> bool:
        return self.entry["cut"] or self.real.is_closing()

    def abort(self) -> None:
        self.real.abort()

    def close(self) -> None:
        self.real.close()

    def __getattr__(self, name):
        return getattr(self.real, name)


def take_armed(faults: Faults, path: str):
    for i, cut in enumerate(faults.armed):
        if cut["path"] == path:
            return faults.armed.pop(i)
    return None


def register(app: web.Application, state: ServiceState) -> None:
    faults = faults_of(state)

    @web.middleware
    async def cutting_middleware(request: web.Request, handler):
        protocol = request.protocol
        path = request.path
        if protocol is None or protocol.transport is None or not path.startswith(("/api/", "/ws/")):
            return await handler(request)
        entry = {"path": path, "written": 0, "afterBytes": None, "cut": False, "open": True}
        faults.exchanges.append(entry)
        del faults.exchanges[:-MAX_EXCHANGES]
        transport = CuttingTransport(protocol.transport, entry)
        protocol.transport = transport
        faults.open.setdefault(path, []).append(transport)
        armed = take_armed(faults, path)
        if armed is not None:
            transport.arm(int(armed["afterBytes"]))
        try:
            try:
                response = await handler(request)
            except ServiceError as error:
                response = envelope_error(error.status, error.code, error.message)
            # A plain answer is written after the middlewares return; write it here, while it is
            # still counted.
            if not entry["cut"] and not response.prepared:
                await response.prepare(request)
                await response.write_eof()
        except (ConnectionError, asyncio.CancelledError):
            if not entry["cut"]:
                raise
        finally:
            entry["open"] = False
            faults.open[path].remove(transport)
            if protocol.transport is transport:
                protocol.transport = transport.real
        if entry["cut"]:
            raise asyncio.CancelledError()
        return response

    app.middlewares.append(cutting_middleware)


def register_control(app: web.Application, state: ServiceState) -> None:
    faults = faults_of(state)

    async def arm(request: web.Request):
        data = await request.json()
        cut = {"path": data["path"], "afterBytes": int(data["afterBytes"])}
        if cut["afterBytes"] < 0:
            raise web.HTTPBadRequest(text="afterBytes must not be negative")
        if data.get("live"):
            live = faults.open.get(cut["path"]) or []
            if not live:
                return web.json_response({"armed": False})
            live[-1].arm(cut["afterBytes"])
            return web.json_response({"armed": True})
        faults.armed.append(cut)
        return web.json_response({"armed": True})

    async def report(request: web.Request):
        return web.json_response({"exchanges": faults.exchanges, "armed": faults.armed})

    async def reset(request: web.Request):
        faults.exchanges.clear()
        faults.armed.clear()
        return web.json_response({"ok": True})

    app.router.add_post("/control/faults/cut", arm)
    app.router.add_get("/control/faults", report)
    app.router.add_post("/control/faults/reset", reset)
