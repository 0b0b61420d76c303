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
  tarLayer       also offer the archive path: true or "opaque-v1" (the archive is the installer
                 itself), or "app-tar-gz-v1": then `installer` and `bases` name the application's tar
                 archives, and the installers are made from them by the gzip recipe "zlib-gzip-9"
                 (the made base installers are workDir/base-{version})
  compressed     offer a compressed copy (default true)
  delta          offer the delta layer at all (default true)
  legacy         sign in minisign's legacy form
  upperDigests   write the layer's digests in upper case (valid, but unlike the signed identity)
  trustedComment the trusted comment instead of the release identity
  faults         corruptPatch, missingCompressed, badSignature, httpUrls, redirectToHttp, noContent,
                 status500

Besides the manifest and /files/{name}: /redirect/{n}/{name} (n more redirects, then the file),
/redirect-http/{name} (to plain HTTP) and /overlong/{name} (the file, then more than it declared).

The setting `updateFileGate` {"afterBytes": n, "open": false} holds every file download after its
first n bytes until a later POST /control/settings sets "open" to true, so that a test can look at a
download in the middle. The setting `manifestGate` {"open": false} holds every manifest request, before
it is answered, until a later POST /control/settings sets "open" to true (or removes the setting).
"""

import asyncio
import base64
import hashlib
import json
import os
import shutil
import subprocess
import time
import zlib

from aiohttp import web

PREFIX = "/downloads/tolvaren-client"
TAR_GZ = "app-tar-gz-v1"
GZIP_RECIPE = "zlib-gzip-9"


def _run(*args: str) -> str:
    return subprocess.run(args, check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout.decode()


def b3sum(path: str) -> str:
    return _run("b3sum", "--no-names", path).strip()


def gzip_recipe(source: str, destination: str) -> None:
    """The installer of an app-tar-gz-v1 release: zlib's deflate at level 9, a 32 KiB window, memory
    level 8, the default strategy, with zlib's own gzip wrapper (no name, time stamp 0)."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31, 8, zlib.Z_DEFAULT_STRATEGY)
    with open(source, "rb") as src, open(destination, "wb") as out:
        while chunk := src.read(1 << 16):
            out.write(compressor.compress(chunk))
        out.write(compressor.flush())


class Release:
    """The files and manifest of one release description, made once."""

    def __init__(self, spec: dict):
        self.spec = spec
        self.dir = spec["workDir"]
        self.faults = spec.get("faults", {})
        os.makedirs(self.dir, exist_ok=True)
        self.files: dict[str, str] = {}
        tar_layer = spec.get("tarLayer")
        self.tar_form = TAR_GZ if tar_layer == TAR_GZ else "opaque-v1" if tar_layer else None
        bases = dict(spec.get("bases", {}))
        if self.tar_form == TAR_GZ:
            # The given files are archives; the installers are their recompressed forms.
            self.target_tar = spec["installer"]
            self.base_tars = dict(bases)
            installer = os.path.join(self.dir, "installer")
            gzip_recipe(self.target_tar, installer)
            self.files["installer"] = installer
            for base_version, base_tar in self.base_tars.items():
                bases[base_version] = os.path.join(self.dir, f"base-{base_version}")
                gzip_recipe(base_tar, bases[base_version])
        else:
            installer = self._copy(spec["installer"], "installer")
            self.target_tar = installer
            self.base_tars = bases
        self.installer_size = os.path.getsize(installer)
        self.installer_b3 = b3sum(installer)
        self.signature = self._sign(installer)
        self.target_tar_b3 = b3sum(self.target_tar)
        self.target_tar_size = os.path.getsize(self.target_tar)
        self.patches = {
            version: self._patch(f"patch-from-{version}.zst", base, installer, base)
            for version, base in bases.items()
        }
        self.tar_patches = {
            version: self._patch(f"tar-patch-from-{version}.zst", self.base_tars[version], self.target_tar, base)
            for version, base in bases.items()
        }
        compressed = os.path.join(self.dir, "installer.zst")
        _run("zstd", "-q", "-f", installer, "-o", compressed)
        self.compressed = {"size": os.path.getsize(compressed), "b3": b3sum(compressed)}
        if not self.faults.get("missingCompressed"):
            self.files["installer.zst"] = compressed

    def _patch(self, name: str, base_path: str, target: str, base_installer: str) -> dict:
        patch = os.path.join(self.dir, name)
        _run("zstd", "-q", "-f", f"--patch-from={base_path}", target, "-o", patch)
        if self.faults.get("corruptPatch"):
            # The manifest describes the corrupt bytes, so the patch downloads fine and fails to apply.
            data = bytearray(open(patch, "rb").read())
            data[len(data) // 2] ^= 0x55
            open(patch, "wb").write(bytes(data))
        self.files[name] = patch
        return {
            "patch": name,
            "size": os.path.getsize(patch),
            "b3": b3sum(patch),
            "base_size": os.path.getsize(base_path),
            "base_b3": b3sum(base_path),
            "base_installer_size": os.path.getsize(base_installer),
            "base_installer_b3": b3sum(base_installer),
        }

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
                f"plat:{spec.get('plat', 'linux-x86_64')} rep:{self.tar_form or 'opaque-v1'} b3:{self.installer_b3} "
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
        if self.tar_form:
            entry["tar_layer"] = {
                "representation": self.tar_form,
                "recompression": GZIP_RECIPE if self.tar_form == TAR_GZ else "none",
                "target_tar_blake3": self.target_tar_b3,
                "target_tar_size": self.target_tar_size,
                "patches": {
                    version: {
                        "backend_id": "zstd",
                        "patch_url": files + patch["patch"],
                        "patch_blake3": patch["b3"],
                        "patch_size": patch["size"],
                        "base_tar_blake3": patch["base_b3"],
                        "base_tar_size": patch["base_size"],
                        "base_installer_blake3": patch["base_installer_b3"],
                        "base_installer_size": patch["base_installer_size"],
                    }
                    for version, patch in self.tar_patches.items()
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
        # A closed gate holds every manifest request until the setting opens (or removes) it.
        while not (state.settings.get("manifestGate") or {"open": True}).get("open"):
            await asyncio.sleep(0.02)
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
        gate = state.settings.get("updateFileGate")
        if not gate:
            return web.FileResponse(release.files[name], headers={"Content-Type": "application/octet-stream"})
        data = open(release.files[name], "rb").read()
        cut = min(len(data), int(gate.get("afterBytes", 0)))
        response = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        response.content_length = len(data)
        await response.prepare(request)
        await response.write(data[:cut])
        while not (state.settings.get("updateFileGate") or {"open": True}).get("open"):
            await asyncio.sleep(0.02)
        await response.write(data[cut:])
        await response.write_eof()
        return response

    async def overlong(request: web.Request):
        # A file whose response declares its true length and then goes on sending.
        release = current()
        name = request.match_info["name"]
        if release is None or name not in release.files:
            return web.Response(status=404)
        data = open(release.files[name], "rb").read()
        response = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        response.content_length = len(data)
        await response.prepare(request)
        await response.write(data)
        # Past the declared length, straight onto the connection: aiohttp would cut it off itself.
        request.transport.write(b"x" * 4096)
        await response.write_eof()
        return response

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
    app.router.add_get(PREFIX + "/overlong/{name}", overlong)
    app.router.add_get(PREFIX + "/redirect-http/{name}", redirect_http)
    app.router.add_get(PREFIX + "/redirect/{count}/{name}", redirect_chain)
