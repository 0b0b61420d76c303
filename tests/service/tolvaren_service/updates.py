"""The update server: the manifest with its delta layer, installers, patches and compressed copies.

A test describes the release it wants under `state.settings["updates"]` (POST /control/settings
{"updates": {...}}); the files are made on first request with the real tools: patches with `zstd --patch-from`, compressed copies with `zstd`, BLAKE3
digests with `b3sum`, release signatures with `minisign` and the secret key the test made.

Settings (all paths absolute):
  workDir        folder for the made files
  secretKey      minisign secret key (made with -W, so no password)
  version        the announced version; notes, identifier, plat, platformKey optional
  installer      the target installer
  bases          {base version: base installer} to make patches from
  tarLayer       also offer the archive path (representation "opaque-v1": the installer itself)
  compressed     offer a compressed copy (default true)
  delta          offer the delta layer at all (default true)
  legacy         sign in minisign's legacy form
  upperDigests   write the layer's digests in upper case (valid, but unlike the signed identity)
  trustedComment the trusted comment instead of the release identity
  faults         corruptPatch, missingCompressed, badSignature, httpUrls, redirectToHttp, noContent,
                 status500
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import time

from aiohttp import web

PREFIX = "/downloads/tolvaren-client"


def _run(*args: str) -> str:
    return subprocess.run(args, check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout.decode()


def b3sum(path: str) -> str:
    return _run("b3sum", "--no-names", path).strip()


class Release:
    """The files and manifest of one release description, made once."""

    def __init__(self, spec: dict):
        self.spec = spec
        self.dir = spec["workDir"]
        self.faults = spec.get("faults", {})
        os.makedirs(self.dir, exist_ok=True)
        self.files: dict[str, str] = {}
        installer = self._copy(spec["installer"], "installer")
        self.installer_size = os.path.getsize(installer)
        self.installer_b3 = b3sum(installer)
        self.signature = self._sign(installer)
        self.patches = {}
        for base_version, base_path in spec.get("bases", {}).items():
            name = f"patch-from-{base_version}.zst"
            patch = os.path.join(self.dir, name)
            _run("zstd", "-q", "-f", f"--patch-from={base_path}", installer, "-o", patch)
            if self.faults.get("corruptPatch"):
                # The manifest describes the corrupt bytes, so the patch downloads fine and fails to apply.
                data = bytearray(open(patch, "rb").read())
                data[len(data) // 2] ^= 0x55
                open(patch, "wb").write(bytes(data))
            self.files[name] = patch
            self.patches[base_version] = {
                "patch": name,
                "size": os.path.getsize(patch),
                "b3": b3sum(patch),
                "base_size": os.path.getsize(base_path),
                "base_b3": b3sum(base_path),
            }
        compressed = os.path.join(self.dir, "installer.zst")
        _run("zstd", "-q", "-f", installer, "-o", compressed)
        self.compressed = {"size": os.path.getsize(compressed), "b3": b3sum(compressed)}
        if not self.faults.get("missingCompressed"):
            self.files["installer.zst"] = compressed

    def _copy(self, source: str, name: str) -> str:
        path = os.path.join(self.dir, name)
        shutil.copyfile(source, path)
        self.files[name] = path
        return path

    def _sign(self, installer: str) -> str:
        spec = self.spec
        comment = spec.get("trustedComment")
        if comment is None:
            comment = (
                f"delta-v1 app:{spec.get('identifier', 'com.tolvaren.client')} v:{spec['version']} "
                f"plat:{spec.get('plat', 'linux-x86_64')} rep:opaque-v1 b3:{self.installer_b3} "
                f"sz:{self.installer_size} ts:{int(time.time())}"
            )
        signed = installer
        if self.faults.get("badSignature"):
            # A signature made over other bytes: the installer must never be started.
            signed = os.path.join(self.dir, "other-bytes")
            data = bytearray(open(installer, "rb").read())
            data[0] ^= 0x01
            open(signed, "wb").write(bytes(data))
        sig_path = os.path.join(self.dir, "installer.minisig")
        args = ["minisign", "-S", "-s", spec["secretKey"], "-m", signed, "-x", sig_path, "-t", comment]
        if spec.get("legacy"):
            args.insert(2, "-l")
        _run(*args)
        return base64.b64encode(open(sig_path, "rb").read()).decode("ascii")

    def manifest(self, origin: str) -> dict:
        spec, faults = self.spec, self.faults
        scheme_origin = origin.replace("https://", "http://", 1) if faults.get("httpUrls") else origin
        files = f"{scheme_origin}{PREFIX}/files/"
        key = spec.get("platformKey", "linux-x86_64")
        installer_url = files + "installer"
        if faults.get("redirectToHttp"):
            installer_url = f"{origin}{PREFIX}/redirect-http/installer"
        document = {
            "version": spec["version"],
            "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {key: {"url": installer_url, "signature": self.signature}},
        }
        if "notes" in spec:
            document["notes"] = spec["notes"]
        if not spec.get("delta", True):
            return document
        entry = {
            "target_version": spec["version"],
            "target_installer_blake3": self.installer_b3,
            "target_installer_size": self.installer_size,
            "signature": self.signature,
            "patches": {
                version: {
                    "backend_id": "zstd",
                    "patch_url": files + patch["patch"],
                    "patch_blake3": patch["b3"],
                    "patch_size": patch["size"],
                    "base_installer_blake3": patch["base_b3"],
                    "base_installer_size": patch["base_size"],
                }
                for version, patch in self.patches.items()
            },
        }
        if spec.get("upperDigests"):
            entry["target_installer_blake3"] = self.installer_b3.upper()
            for patch in entry["patches"].values():
                patch["patch_blake3"] = patch["patch_blake3"].upper()
                patch["base_installer_blake3"] = patch["base_installer_blake3"].upper()
        if spec.get("tarLayer"):
            entry["tar_layer"] = {
                "representation": "opaque-v1",
                "recompression": "none",
                "target_tar_blake3": self.installer_b3,
                "target_tar_size": self.installer_size,
                "patches": {
                    version: {
                        "backend_id": "zstd",
                        "patch_url": files + patch["patch"],
                        "patch_blake3": patch["b3"],
                        "patch_size": patch["size"],
                        "base_tar_blake3": patch["base_b3"],
                        "base_tar_size": patch["base_size"],
                        "base_installer_blake3": patch["base_b3"],
                        "base_installer_size": patch["base_size"],
                    }
                    for version, patch in self.patches.items()
                },
            }
        if spec.get("compressed", True):
            entry["compressed_full"] = {
                "backend_id": "zstd",
                "url": files + "installer.zst",
                "blake3": self.compressed["b3"],
                "size": self.compressed["size"],
            }
        document["delta"] = {"schema": 1, "hash_algo": "blake3", "platforms": {key: entry}}
        return document


def register(app: web.Application, state) -> None:
    releases: dict[str, Release] = {}

    def current() -> Release | None:
        spec = state.settings.get("updates")
        if not spec:
            return None
        fingerprint = hashlib.sha256(json.dumps(spec, sort_keys=True).encode()).hexdigest()
        if fingerprint not in releases:
            releases[fingerprint] = Release(spec)
        return releases[fingerprint]

    async def manifest(request: web.Request):
        spec = state.settings.get("updates") or {}
        faults = spec.get("faults", {})
        if faults.get("noContent"):
            return web.Response(status=204)
        if faults.get("status500"):
            return web.Response(status=500, text="unavailable")
        release = current()
        if release is None:
            return web.Response(status=204)
        document = release.manifest(f"https://{request.host}")
        return web.Response(body=json.dumps(document).encode(), content_type="application/json")

    async def file(request: web.Request):
        release = current()
        name = request.match_info["name"]
        if release is None or name not in release.files:
            return web.Response(status=404)
        return web.FileResponse(release.files[name], headers={"Content-Type": "application/octet-stream"})

    async def redirect_http(request: web.Request):
        name = request.match_info["name"]
        raise web.HTTPFound(f"http://{request.host}{PREFIX}/files/{name}")

    async def redirect_chain(request: web.Request):
        # /redirect/{n}/{name}: n more redirects before the file itself.
        left = int(request.match_info["count"])
        name = request.match_info["name"]
        target = f"{PREFIX}/files/{name}" if left == 0 else f"{PREFIX}/redirect/{left - 1}/{name}"
        raise web.HTTPFound(target)

    app.router.add_get(f"{PREFIX}/latest.json", manifest)
    app.router.add_get(PREFIX + "/files/{name}", file)
    app.router.add_get(PREFIX + "/redirect-http/{name}", redirect_http)
    app.router.add_get(PREFIX + "/redirect/{count}/{name}", redirect_chain)
