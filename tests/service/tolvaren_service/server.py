"""The stand-in service's core: TLS API server, request log, scripted answers and the control interface.

Feature modules (auth, jobs, realtime, updates) live beside this file and are loaded when present;
each has `register(app, state)` adding its routes.
"""

import argparse
import asyncio
import base64
import importlib
import json
import os
import shutil
import signal
import ssl
import sys
import tempfile

from aiohttp import web

from . import certs, demo, signing
from .state import ServiceError, ServiceState, Script, SessionRecord, envelope_error, envelope_ok, load_dev_settings

FEATURE_MODULES = ("auth", "jobs", "realtime", "updates", "faults")
STATE_KEY = "tolvaren_state"


def log_entry(request: web.Request, body: bytes) -> dict:
    return {
        "method": request.method,
        "path": request.path,
        "rawPath": request.rel_url.raw_path,
        "query": request.rel_url.raw_query_string,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body": body.decode("utf-8", errors="replace"),
        "peerPort": (request.transport.get_extra_info("peername") or ("", 0))[1] if request.transport else 0,
        "bodyBase64": base64.b64encode(body).decode("ascii"),
    }


async def answer_script(request: web.Request, script: Script):
    if script.delay_ms:
        await asyncio.sleep(script.delay_ms / 1000)
    if script.drop:
        request.transport.abort()
        raise asyncio.CancelledError()
    if script.status is None:
        return None
    if script.truncate:
        response = web.StreamResponse(status=script.status)
        response.content_type = script.content_type
        response.content_length = len(script.body) + 16
        await response.prepare(request)
        await response.write(script.body)
        await asyncio.sleep(0.05)
        request.transport.abort()
        raise asyncio.CancelledError()
    if script.chunked:
        response = web.StreamResponse(status=script.status)
        response.content_type = script.content_type
        response.enable_chunked_encoding()
        await response.prepare(request)
        for start in range(0, len(script.body), 16):
            await response.write(script.body[start : start + 16])
            await asyncio.sleep(0.002)
        await response.write_eof()
        return response
    return web.Response(status=script.status, body=script.body, content_type=script.content_type)


@web.middleware
async def service_middleware(request: web.Request, handler):
    state: ServiceState = request.app[STATE_KEY]
    body = await request.read()
    state.requests.append(log_entry(request, body))
    script = state.take_script(request.method, request.path)
    if script is not None:
        scripted = await answer_script(request, script)
        if scripted is not None:
            return scripted
    try:
        return await handler(request)
    except ServiceError as error:
        return envelope_error(error.status, error.code, error.message)


def make_echo_handler(state: ServiceState):
    """Every signed path no module claims: verifies the signature and echoes what was signed."""

    async def echo(request: web.Request):
        session = await signing.verify_signed(state, request)
        body = await request.read()
        return envelope_ok(
            {
                "method": request.method,
                "path": signing.signed_path(request),
                "query": [[k, v] for k, v in request.rel_url.query.items()],
                "body": body.decode("utf-8", errors="replace"),
                "sessionId": session.session_id,
            }
        )

    return echo


def feature_modules():
    """The feature modules that are present, in their fixed order."""
    for name in FEATURE_MODULES:
        try:
            yield importlib.import_module(f".{name}", __package__)
        except ModuleNotFoundError as error:
            if error.name != f"{__package__}.{name}":
                raise


def build_api_app(state: ServiceState) -> web.Application:
    app = web.Application(middlewares=[service_middleware], client_max_size=1024**3)
    app[STATE_KEY] = state
    for module in feature_modules():
        module.register(app, state)
    app.router.add_route("*", "/api/{tail:.*}", make_echo_handler(state))
    return app


def build_control_app(state: ServiceState) -> web.Application:
    app = web.Application(client_max_size=1024**3)
    routes = web.RouteTableDef()

    @routes.post("/control/sessions")
    async def add_session(request):
        data = await request.json()
        record = SessionRecord(
            session_id=data["sessionId"],
            signing_key=bytes.fromhex(data["signingKeyHex"]),
            expires_at_ms=int(data["expiresAtMs"]),
            owner_key=data.get("ownerKey", ""),
            hwid=data.get("hwid", ""),
            device_public_key=base64.b64decode(data.get("devicePubkey", "")),
        )
        state.sessions[record.session_id] = record
        return web.json_response({"ok": True})

    @routes.get("/control/sessions")
    async def list_sessions(request):
        return web.json_response(
            [
                {"sessionId": s.session_id, "expiresAtMs": s.expires_at_ms, "ownerKey": s.owner_key, "hwid": s.hwid}
                for s in state.sessions.values()
            ]
        )

    @routes.post("/control/script")
    async def add_script(request):
        data = await request.json()
        if "json" in data:
            body = json.dumps(data["json"], ensure_ascii=False).encode("utf-8")
        elif "bodyBase64" in data:
            body = base64.b64decode(data["bodyBase64"])
        else:
            body = data.get("body", "").encode("utf-8")
        state.scripts.append(
            Script(
                path=data["path"],
                method=data.get("method"),
                status=data.get("status"),
                body=body,
                content_type=data.get("contentType", "application/json"),
                delay_ms=int(data.get("delayMs", 0)),
                drop=bool(data.get("drop", False)),
                truncate=bool(data.get("truncate", False)),
                chunked=bool(data.get("chunked", False)),
            )
        )
        return web.json_response({"ok": True})

    @routes.get("/control/requests")
    async def requests_log(request):
        return web.json_response(state.requests)

    @routes.post("/control/settings")
    async def set_settings(request):
        state.settings.update(await request.json())
        return web.json_response(state.settings)

    @routes.get("/control/tls")
    async def tls_log(request):
        return web.json_response({"serverNames": state.tls_server_names})

    @routes.post("/control/reset")
    async def reset(request):
        state.requests.clear()
        state.tls_server_names.clear()
        state.scripts.clear()
        state.settings.clear()
        return web.json_response({"ok": True})

    app.add_routes(routes)
    # Feature modules may add control routes of their own.
    for module in feature_modules():
        if hasattr(module, "register_control"):
            module.register_control(app, state)
    return app


DEMO_EVENT_DELAY_MS = 150


def add_demo_jobs(state: ServiceState) -> None:
    """The demo account's seeded jobs (demo.py), for scripts/run."""
    from . import jobs

    for spec in demo.job_specs():
        jobs.add_job(state, spec)


def server_tls_context(state: ServiceState, issued: dict) -> ssl.SSLContext:
    """The context of every TLS site. Each handshake logs the client's SNI and is answered with the
    certificate that the setting `tlsCertificate` names (a profile of certs.py; "valid" by default)."""
    contexts = {}
    for profile, (cert_path, key_path) in issued.items():
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert_path, key_path)
        contexts[profile] = context
    default = contexts["valid"]

    def on_client_hello(ssl_object, server_name, _context):
        state.tls_server_names.append(server_name)
        ssl_object.context = contexts.get(state.settings.get("tlsCertificate"), default)

    for context in contexts.values():
        context.sni_callback = on_client_hello
    return default


async def serve(args) -> None:
    state = ServiceState(dev=load_dev_settings(), demo=args.demo)
    if args.demo:
        add_demo_jobs(state)
        # Paced, so that a person sees a submitted job's progress in the window.
        state.settings["realtimeEventDelayMs"] = DEMO_EVENT_DELAY_MS
    work_dir = tempfile.mkdtemp(prefix="tolvaren-service-")
    try:
        tls = server_tls_context(state, certs.issue_server_certificates(args.cert_dir, work_dir))

        api_runner = web.AppRunner(build_api_app(state), access_log=None)
        await api_runner.setup()
        await web.TCPSite(api_runner, args.host, args.port, ssl_context=tls, shutdown_timeout=0.2).start()
        api_port = api_runner.addresses[0][1]
        # The same server under an address its certificate does not name, for host-name checks.
        mismatch_port = None
        if args.mismatch_host:
            try:
                await web.TCPSite(api_runner, args.mismatch_host, api_port, ssl_context=tls, shutdown_timeout=0.2).start()
                mismatch_port = api_port
            except OSError:
                pass
        control_runner = web.AppRunner(build_control_app(state), access_log=None)
        await control_runner.setup()
        await web.TCPSite(control_runner, "127.0.0.1", args.control_port, shutdown_timeout=0.2).start()

        ports = {
            "port": api_port,
            "controlPort": control_runner.addresses[0][1],
            "mismatchHost": args.mismatch_host if mismatch_port else None,
        }
        sys.stdout.write(json.dumps(ports) + "\n")
        sys.stdout.flush()

        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        await control_runner.cleanup()
        await api_runner.cleanup()
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser(prog="tolvaren_service")
    parser.add_argument("--port", type=int, default=0, help="TLS API port; 0 picks a free one")
    parser.add_argument("--control-port", type=int, default=0, help="plain HTTP control port; 0 picks a free one")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument(
        "--mismatch-host", default="127.0.0.2", help="loopback address also served, absent from the certificate"
    )
    parser.add_argument(
        "--demo",
        action="store_true",
        help=f"serve a few finished jobs and one queued job of the Key {demo.DEMO_KEY}, and every job a client "
        "submits as its account's",
    )
    parser.add_argument("--cert-dir", required=True, help="folder holding the test-time CA: ca.pem and ca.key")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.cert_dir, "ca.key")):
        parser.error("no ca.key in --cert-dir")
    asyncio.run(serve(args))
