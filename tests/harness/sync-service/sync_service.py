#!/usr/bin/python3
"""A test double of the sync service: HTTPS on 127.0.0.1 with the test CA's leaf certificate.

It serves the service routes under /v1/ the sync client uses, keeps a request log and takes fault
injections through control routes under /__test/, which the client can never reach (its routes must start
with "/v1/"):

  GET  /__test/log                 the request log, oldest first (each entry names its session's "deviceId")
  GET  /__test/totp/NAME           the account's current authenticator code
  GET  /__test/tokens/NAME         {"tokens": every access and refresh token the account's sessions were
                                   issued, oldest first}
  POST /__test/fault               {"path", "method"?, "mode", "status"?, "body"?, "bodySize"?,
                                    "chunked"?, "announce"?, "stallMs"?, "once"? (default true),
                                    "match"?: {key: value}}; with "match" only a request whose JSON
                                    body holds those values takes the fault (tests sharing a route)
        mode "reply"               answer with status, "headers" and body (or bodySize bytes of "a"); "chunked" sends
                                   it chunked without a length; "announce" sends that Content-Length and
                                   no body at all
        mode "apply-then-drop"     run the route, then close the connection without a reply
        mode "apply-then-stall"    run the route, then hold the connection for stallMs and close it
        mode "stall-headers"       hold the connection for stallMs without a reply
        mode "stall-body"          send the headers and half of the body, then hold the connection
        mode "stall-tls"           the next new connection never completes its TLS handshake
        mode "hold-until-epoch"    hold the request (unanswered, not yet run) until its vault reaches key
                                   epoch "epoch" or stallMs passed, then run it: two devices' flows
                                   interleaved at a chosen point
        any mode                   "skip": N lets the first N matching requests through untouched;
                                   "deviceId" matches only requests of that device's session
  POST /__test/head                {"vaultId", "revision", "epoch", "commitId"} served as that vault's head;
                                   {"vaultId"} alone clears it (always per vault: tests share the service)
  POST /__test/journal             {"vaultId", "change"} or {"vaultId", "changes": [...]}: appends raw
                                   change entries to the journal; "objects" {"objectId": "hex"} beside
                                   them are stored unchecked
  POST /__test/object              {"vaultId", "objectId", "hex"}: stores raw object bytes unchecked
  POST /__test/truncate            {"vaultId", "keep"}: keeps only the first "keep" journal entries (their
                                   commits stay known), so one vault can serve a series of injections
  POST /__test/corrupt             {"vaultId"}: flips one byte of the object of the newest journal entry
  GET  /__test/objects/VAULT       every stored object of the vault as {"objectId": "hex", ...}
  GET  /__test/journal/VAULT       {"journal": the vault's journal entries, "objects": as above}
  POST /__test/account             {"name", "password", "totp", "recovery"?: [...], "accessTtl"?,
                                   "enrollmentTtl"?}: adds an account (tests that run side by side each
                                   use their own); its lifetimes in seconds
  POST /__test/active-order        {"vaultId", "descending": true|false}: the order of "active" grants
  POST /__test/active              {"vaultId", "deviceId", "listed": true|false}: lists the device's first
                                   grant as active again (a removed device back in, as a service turned
                                   against the user would), or drops the device from the active grants
  GET|POST|PUT|DELETE /v1/probe/*  test-only echo: the request's headers as a JSON object

Idempotency travels in the bodies as the client sends them: the same refresh, enrollment or rotation
requestId, the same commitId and an identical grant get the reply of the first request.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

try:  # Debian's python3-cryptography; device proofs are checked only when it is present.
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    from cryptography.exceptions import InvalidSignature
except ImportError:  # pragma: no cover
    Ed25519PublicKey = None

HERE = os.path.dirname(os.path.realpath(__file__))
TAGS_FILE = os.path.join(HERE, "../../../libs/sync-protocol/include/tolvane/sync_protocol/tags.json")
with open(TAGS_FILE, encoding="utf-8") as f:
    TAGS = json.load(f)

MAX_REQUEST_BODY = 16 * 1024 * 1024
PAGE_LIMIT = 100
SECRET_KEYS = {"password", "proof", "refreshToken"}


class Failure(Exception):
    def __init__(self, status, code):
        super().__init__(code)
        self.status = status
        self.code = code


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def new_id():
    return secrets.token_hex(16)


def is_hex(text, size):
    return isinstance(text, str) and len(text) == 2 * size and all(c in "0123456789abcdef" for c in text)


def exact_keys(body, keys):
    if not isinstance(body, dict) or set(body) != set(keys):
        raise Failure(400, "INVALID_REQUEST")
    return body


def signature_valid(public_key_hex, message, signature_hex):
    """Ed25519; without python3-cryptography only the forms are checked."""
    if not is_hex(public_key_hex, 32) or not is_hex(signature_hex, 64):
        return False
    if Ed25519PublicKey is None:
        return True
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_key_hex)).verify(
            bytes.fromhex(signature_hex), message)
        return True
    except (InvalidSignature, ValueError):
        return False


def grant_transcript(grant):
    """The bytes the vault authorization key signs, as the sync protocol library builds them."""
    e = grant["enrollment"]
    enrollment = compact([TAGS["enrollment"], e["requestId"], e["accountId"], e["vaultId"], e["deviceId"],
                          e["signingPublicKey"], e["exchangePublicKey"], str(e["expiresAt"])])
    context = compact([TAGS["grantContext"], grant["grantId"], hashlib.sha256(enrollment).hexdigest(),
                       TAGS["ownerRole"], str(grant["epoch"])])
    envelope = grant["envelope"]
    return compact([TAGS["grant"], context.hex(), envelope["encappedKey"], envelope["ciphertext"]])


def totp(secret_base32, at=None, step=30, digits=6):
    """RFC 6238 with HMAC-SHA1."""
    key = base64.b32decode(secret_base32.upper() + "=" * (-len(secret_base32) % 8))
    counter = int((time.time() if at is None else at) // step)
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    code = (struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF) % (10 ** digits)
    return f"{code:0{digits}d}"


class Service:
    """The service's state; every request runs under one lock."""

    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.log = []
        self.faults = []
        self.stall_next_tls = False
        self.accounts = {}
        for spec in options.account:
            name, password, secret = spec.split(":", 2)
            self.add_account(name, password, secret)
        for spec in options.recovery:
            name, code = spec.split(":", 1)
            self.accounts[name]["recovery"].add(code)
        self.challenges = {}
        self.sessions = {}
        self.refreshes = {}
        self.device_challenges = {}
        self.vaults = {}

    def add_account(self, name, password, secret, recovery=(), access_ttl=None, enrollment_ttl=None):
        account = {"id": new_id(), "password": password, "totp": secret, "recovery": set(recovery),
                   "accessTtl": self.options.access_ttl if access_ttl is None else access_ttl,
                   "enrollmentTtl": self.options.enrollment_ttl if enrollment_ttl is None else enrollment_ttl}
        self.accounts[name] = account
        return account

    # ---- faults ----

    def take_fault(self, method, path, body=b"", headers=None):
        for fault in self.faults:
            if fault.get("path") == path and fault.get("method", method) == method \
                    and body_matches(body, fault.get("match")) and self.device_matches(headers, fault):
                if fault.get("skip", 0) > 0:
                    fault["skip"] -= 1
                    continue
                if fault.get("once", True):
                    self.faults.remove(fault)
                return fault
        return None

    def device_of(self, headers):
        try:
            return self.session_of(headers)["deviceId"]
        except Failure:
            return None

    def device_matches(self, headers, fault):
        if "deviceId" not in fault:
            return True
        try:
            return self.session_of(headers or {})["deviceId"] == fault["deviceId"]
        except Failure:
            return False

    def hold_until_epoch(self, path, fault):
        """Waits outside the lock, so other devices' requests go on meanwhile."""
        parts = urllib.parse.urlsplit(path).path.split("/")
        vault_id = parts[3] if len(parts) > 3 and parts[1:3] == ["v1", "vaults"] else None
        deadline = time.monotonic() + fault.get("stallMs", 30000) / 1000
        while time.monotonic() < deadline:
            with self.lock:
                vault = self.vaults.get(vault_id)
                if vault is None or vault["epoch"] >= fault["epoch"]:
                    return
            time.sleep(0.02)

    # ---- sessions ----

    def session_of(self, headers):
        value = headers.get("authorization", "")
        if not value.startswith("Bearer "):
            raise Failure(401, "UNAUTHENTICATED")
        token = value[len("Bearer "):]
        for session in self.sessions.values():
            if session["alive"] and hmac.compare_digest(session["accessToken"], token):
                if session["accessExpiresAt"] <= time.time():
                    raise Failure(401, "TOKEN_EXPIRED")
                return session
        raise Failure(401, "UNAUTHENTICATED")

    def issue_tokens(self, session):
        now = int(time.time())
        session["accessToken"] = secrets.token_hex(32)
        session["refreshToken"] = secrets.token_hex(32)
        session.setdefault("issued", []).extend([session["accessToken"], session["refreshToken"]])
        session["accessExpiresAt"] = now + session["accessTtl"]
        session["refreshExpiresAt"] = now + max(self.options.refresh_ttl, session["accessTtl"])
        return {key: session[key] for key in
                ("sessionId", "accessToken", "accessExpiresAt", "refreshToken", "refreshExpiresAt")}

    def vault_of(self, session, vault_id, create=False):
        vault = self.vaults.get(vault_id)
        if vault is None:
            if not create or not is_hex(vault_id, 16):
                raise Failure(404, "UNKNOWN_VAULT")
            vault = self.vaults[vault_id] = {
                "accountId": session["accountId"], "enrollments": {}, "grants": [], "active": {},
                "journal": [], "commits": {}, "objects": {}, "epoch": 1, "rotations": [],
            }
        if vault["accountId"] != session["accountId"]:
            raise Failure(403, "FORBIDDEN")
        return vault

    def enrollment_ttl(self, session):
        for account in self.accounts.values():
            if account["id"] == session["accountId"]:
                return account["enrollmentTtl"]
        return self.options.enrollment_ttl

    def own_grant(self, vault, device_id):
        found = None
        for signed in vault["grants"]:
            if signed["grant"]["enrollment"]["deviceId"] == device_id:
                found = signed
        return found

    # ---- routes ----

    def route(self, method, path, headers, body):
        parsed = urllib.parse.urlsplit(path)
        parts = parsed.path.split("/")[1:]
        query = dict(urllib.parse.parse_qsl(parsed.query))
        if parts[:2] == ["v1", "probe"]:
            return 200, compact({k.lower(): v for k, v in headers.items()})
        if parts[:2] == ["v1", "auth"]:
            return self.auth_route(method, parts[2:], headers, body)
        if parts[:2] == ["v1", "vaults"] and len(parts) >= 4:
            session = self.session_of(headers)
            return self.vault_route(method, parts[2], parts[3:], query, session, headers, body)
        raise Failure(404, "NOT_FOUND")

    def auth_route(self, method, rest, headers, body):
        if method == "POST" and rest == ["challenges"]:
            request = exact_keys(json.loads(body), ["accountName", "deviceId", "password"])
            account = self.accounts.get(request["accountName"])
            if account is None or not hmac.compare_digest(account["password"], request["password"]):
                raise Failure(401, "INVALID_CREDENTIALS")
            challenge_id = new_id()
            expires = int(time.time()) + 300
            self.challenges[challenge_id] = {"account": request["accountName"],
                                             "deviceId": request["deviceId"], "expiresAt": expires}
            return 200, compact({"challengeId": challenge_id, "expiresAt": expires,
                                 "methods": ["RECOVERY_CODE", "TOTP"]})
        if method == "POST" and rest == ["sessions"]:
            request = exact_keys(json.loads(body), ["challengeId", "method", "proof"])
            # A wrong code leaves the challenge open for another try, as the client keeps its id.
            challenge = self.challenges.get(request["challengeId"])
            if challenge is None or challenge["expiresAt"] <= time.time():
                raise Failure(401, "CHALLENGE_EXPIRED")
            account = self.accounts[challenge["account"]]
            proof = request["proof"]
            if request["method"] == "TOTP":
                now = time.time()
                good = any(hmac.compare_digest(totp(account["totp"], now + drift), proof)
                           for drift in (-30, 0, 30))
            elif request["method"] == "RECOVERY_CODE":
                good = proof in account["recovery"]
                account["recovery"].discard(proof)
            else:
                good = False
            if not good:
                raise Failure(401, "INVALID_SECOND_FACTOR")
            del self.challenges[request["challengeId"]]
            session = {"sessionId": new_id(), "accountId": account["id"], "accessTtl": account["accessTtl"],
                       "deviceId": challenge["deviceId"], "alive": True, "bound": False}
            self.sessions[session["sessionId"]] = session
            return 200, compact(self.issue_tokens(session))
        if method == "POST" and rest == ["refreshes"]:
            request = exact_keys(json.loads(body), ["refreshToken", "requestId"])
            done = self.refreshes.get(request["requestId"])
            if done is not None:
                return 200, done
            for session in self.sessions.values():
                if session["alive"] and hmac.compare_digest(session["refreshToken"], request["refreshToken"]):
                    if session["refreshExpiresAt"] <= time.time():
                        raise Failure(401, "REFRESH_EXPIRED")
                    reply = compact(self.issue_tokens(session))
                    self.refreshes[request["requestId"]] = reply
                    return 200, reply
            raise Failure(401, "UNAUTHENTICATED")
        if method == "GET" and rest == ["session"]:
            session = self.session_of(headers)
            return 200, compact({"data": {"accountId": session["accountId"], "sessionId": session["sessionId"],
                                          "deviceId": session["deviceId"]}})
        if method == "DELETE" and len(rest) == 2 and rest[0] == "sessions":
            session = self.session_of(headers)
            if rest[1] != session["sessionId"]:
                raise Failure(403, "FORBIDDEN")
            session["alive"] = False
            return 204, b""
        if method == "POST" and rest == ["device-proofs"]:
            session = self.session_of(headers)
            request = exact_keys(json.loads(body), ["challengeId", "signature"])
            challenge = self.device_challenges.pop(request["challengeId"], None)
            if challenge is None or challenge["sessionId"] != session["sessionId"]:
                raise Failure(401, "CHALLENGE_EXPIRED")
            if not self.proof_signature_valid(challenge, request["signature"]):
                raise Failure(401, "INVALID_PROOF")
            session["bound"] = True
            return 204, b""
        raise Failure(404, "NOT_FOUND")

    def proof_signature_valid(self, proof, signature):
        transcript = compact([TAGS["deviceProof"]] + [proof[k] for k in (
            "challengeId", "nonce", "accountId", "sessionId", "vaultId", "deviceId", "grantId",
            "signingPublicKey")])
        return signature_valid(proof["signingPublicKey"], transcript, signature)

    def check_grant_post(self, vault, vault_id, session, request):
        """The service's own checks of a posted grant: the vault authorization key's signature, the same
        key for every grant of the vault, an enrollment the vault knows, and for the first grant the
        bootstrap proof by that enrollment's signing key."""
        signed = request["signedGrant"]
        grant = signed["grant"]
        enrollment = grant["enrollment"]
        if enrollment.get("vaultId") != vault_id or vault["enrollments"].get(enrollment.get("requestId")) != enrollment:
            raise Failure(409, "UNKNOWN_ENROLLMENT")
        if not signature_valid(signed["rootPublicKey"], grant_transcript(grant), signed["signature"]):
            raise Failure(400, "INVALID_GRANT_SIGNATURE")
        if not vault["grants"]:
            proof = request["bootstrapProof"]
            bootstrap = compact([TAGS["bootstrap"], signed["rootPublicKey"],
                                 hashlib.sha256(grant_transcript(grant)).hexdigest(), signed["signature"]])
            if not isinstance(proof, str) or not signature_valid(enrollment["signingPublicKey"], bootstrap, proof):
                raise Failure(403, "BOOTSTRAP_REQUIRED")
            vault["rootPublicKey"] = signed["rootPublicKey"]
            return
        if request["bootstrapProof"] is not None or not session["bound"]:
            raise Failure(403, "FORBIDDEN")
        if signed["rootPublicKey"] != vault["rootPublicKey"]:
            raise Failure(403, "ROOT_KEY_CHANGED")

    def vault_route(self, method, vault_id, rest, query, session, headers, body):
        if method == "POST" and rest == ["enrollments"]:
            request = exact_keys(json.loads(body), ["exchangePublicKey", "requestId", "signingPublicKey"])
            vault = self.vault_of(session, vault_id, create=True)
            enrollment = vault["enrollments"].get(request["requestId"])
            if enrollment is None:
                enrollment = {"requestId": request["requestId"], "accountId": session["accountId"],
                              "vaultId": vault_id, "deviceId": session["deviceId"],
                              "signingPublicKey": request["signingPublicKey"],
                              "exchangePublicKey": request["exchangePublicKey"],
                              "expiresAt": int(time.time()) + self.enrollment_ttl(session)}
                vault["enrollments"][request["requestId"]] = enrollment
            return 200, compact(enrollment)
        vault = self.vault_of(session, vault_id)
        if method == "GET" and rest == ["enrollments"]:
            granted = {g["grant"]["enrollment"]["requestId"] for g in vault["grants"]}
            now = time.time()
            pending = [e for e in vault["enrollments"].values()
                       if e["requestId"] not in granted and e["expiresAt"] > now]
            return 200, compact({"data": pending[:16]})
        if method == "GET" and rest == ["device-grants"]:
            return 200, compact({"data": vault["grants"]})
        if method == "POST" and rest == ["device-grants"]:
            request = exact_keys(json.loads(body), ["bootstrapProof", "signedGrant"])
            signed = request["signedGrant"]
            if signed in vault["grants"]:
                return 204, b""
            self.check_grant_post(vault, vault_id, session, request)
            vault["grants"].append(signed)
            vault["active"][signed["grant"]["enrollment"]["deviceId"]] = signed
            return 204, b""
        if method == "POST" and rest == ["device-challenges"]:
            grant = self.own_grant(vault, session["deviceId"])
            if grant is None:
                raise Failure(403, "NO_GRANT")
            proof = {"challengeId": new_id(), "nonce": secrets.token_hex(32), "accountId": session["accountId"],
                     "sessionId": session["sessionId"], "vaultId": vault_id, "deviceId": session["deviceId"],
                     "grantId": grant["grant"]["grantId"],
                     "signingPublicKey": grant["grant"]["enrollment"]["signingPublicKey"]}
            self.device_challenges[proof["challengeId"]] = proof
            return 200, compact(proof)
        if method == "GET" and rest == ["head"]:
            return 200, compact({"data": self.head(vault)})
        if method == "GET" and rest == ["changes"]:
            revision = int(query.get("revision", "0"))
            limit = min(int(query.get("limit", str(PAGE_LIMIT))), PAGE_LIMIT)
            later = [c for c in vault["journal"] if c["receipt"]["revision"] > revision]
            page = later[:limit]
            cursor = None
            if len(later) > limit:
                cursor = {"revision": page[-1]["receipt"]["revision"], "epoch": page[-1]["receipt"]["epoch"]}
            return 200, compact({"data": page, "head": self.head(vault), "nextCursor": cursor})
        if len(rest) == 2 and rest[0] == "objects":
            if method == "PUT":
                if hashlib.sha256(body).hexdigest() != rest[1]:
                    raise Failure(400, "DIGEST_MISMATCH")
                vault["objects"][rest[1]] = body
                return 204, b""
            if method == "GET":
                if rest[1] not in vault["objects"]:
                    raise Failure(404, "UNKNOWN_OBJECT")
                return 200, vault["objects"][rest[1]]
        if method == "GET" and len(rest) == 2 and rest[0] == "commits":
            commit = vault["commits"].get(rest[1])
            if commit is None:
                raise Failure(404, "UNKNOWN_COMMIT")
            return 200, compact(commit["receipt"])
        if method == "POST" and rest == ["commits"]:
            return self.post_commit(vault, session, json.loads(body))
        if method == "GET" and rest == ["key-rotations"]:
            active = sorted(vault["active"].values(), key=lambda g: g["grant"]["grantId"],
                            reverse=vault.get("descending", False))
            return 200, compact({"active": active, "rotations": vault["rotations"]})
        if method == "POST" and rest == ["key-rotations"]:
            return self.post_rotation(vault, json.loads(body))
        raise Failure(404, "NOT_FOUND")

    def head(self, vault):
        if vault.get("headOverride") is not None:
            return vault["headOverride"]
        last = vault["journal"][-1]["receipt"] if vault["journal"] else None
        return {"revision": last["revision"] if last else 0, "epoch": vault["epoch"],
                "commitId": last["commitId"] if last else None}

    def post_commit(self, vault, session, commit):
        exact_keys(commit, ["commitId", "baseRevision", "epoch", "objectIds", "signedEnvelope"])
        known = vault["commits"].get(commit["commitId"])
        if known is not None:
            return 200, compact(known["receipt"])
        head = self.head(vault)
        if commit["epoch"] != vault["epoch"]:
            raise Failure(409, "WRONG_EPOCH")
        if commit["baseRevision"] != head["revision"]:
            raise Failure(409, "STALE_REVISION")
        if any(oid not in vault["objects"] for oid in commit["objectIds"]):
            raise Failure(409, "MISSING_OBJECT")
        receipt = {"commitId": commit["commitId"], "revision": head["revision"] + 1, "epoch": vault["epoch"]}
        change = {"deviceId": session["deviceId"], "receipt": receipt, "objectIds": commit["objectIds"],
                  "signedEnvelope": commit["signedEnvelope"]}
        vault["commits"][commit["commitId"]] = {"receipt": receipt}
        vault["journal"].append(change)
        return 200, compact(receipt)

    def post_rotation(self, vault, rotation):
        for accepted in vault["rotations"]:
            if accepted["requestId"] == rotation.get("requestId"):
                if accepted == rotation:
                    return 204, b""
                raise Failure(409, "CONFLICTING_REQUEST")
        head = self.head(vault)
        if (rotation.get("epoch") != vault["epoch"] + 1 or rotation.get("baseRevision") != head["revision"]
                or rotation.get("parentCommitId") != (head["commitId"] or "")):
            raise Failure(409, "STALE_ROTATION")
        self.check_rotation_signatures(vault, rotation)
        vault["rotations"].append(rotation)
        vault["epoch"] += 1
        removed = rotation.get("removeDevice")
        vault["active"] = {g["grant"]["enrollment"]["deviceId"]: g for g in rotation["recipients"]
                           if g["grant"]["enrollment"]["deviceId"] != removed}
        return 204, b""

    def check_rotation_signatures(self, vault, rotation):
        """Both signatures over the rotation's transcript: the vault authorization key's, and the preparing
        device's by the signing key of its grant as the vault holds it."""
        signer = next((g for g in vault["grants"] if g["grant"]["grantId"] == rotation["signerGrantId"]), None)
        if signer is None:
            raise Failure(403, "UNKNOWN_SIGNER")
        recipients = rotation["recipients"]
        ids = [g["grant"]["grantId"] for g in recipients]
        if not recipients or ids != sorted(set(ids)) or any(g["grant"]["epoch"] != rotation["epoch"] for g in recipients):
            raise Failure(400, "INVALID_RECIPIENTS")
        context = compact([TAGS["rotationContext"], rotation["requestId"], rotation["vaultId"],
                           str(rotation["epoch"]), rotation.get("removeDevice") or "",
                           str(rotation["baseRevision"]), rotation["parentCommitId"], rotation["previousDigest"],
                           rotation["signerGrantId"]])
        digests = compact([hashlib.sha256(grant_transcript(g["grant"])).hexdigest() for g in recipients])
        transcript = compact([TAGS["rotation"], context.hex(), digests.decode(), rotation["history"]])
        if not signature_valid(vault["rootPublicKey"], transcript, rotation["rootSignature"]) or \
                not signature_valid(signer["grant"]["enrollment"]["signingPublicKey"], transcript,
                                    rotation["deviceSignature"]):
            raise Failure(400, "INVALID_ROTATION_SIGNATURE")

    # ---- control routes ----

    def control(self, method, path, body):
        if method == "GET" and path == "/__test/log":
            return 200, compact(self.log)
        if method == "GET" and path.startswith("/__test/totp/"):
            account = self.accounts.get(urllib.parse.unquote(path[len("/__test/totp/"):]))
            if account is None:
                raise Failure(404, "UNKNOWN_ACCOUNT")
            return 200, compact({"code": totp(account["totp"])})
        if method == "GET" and path.startswith("/__test/tokens/"):
            account = self.accounts.get(urllib.parse.unquote(path[len("/__test/tokens/"):]))
            if account is None:
                raise Failure(404, "UNKNOWN_ACCOUNT")
            return 200, compact({"tokens": [token for session in self.sessions.values()
                                            if session["accountId"] == account["id"]
                                            for token in session.get("issued", [])]})
        request = json.loads(body or b"{}")
        if method == "POST" and path == "/__test/fault":
            if request.get("mode") == "stall-tls":
                self.stall_next_tls = True
            else:
                self.faults.append(request)
            return 204, b""
        if method == "POST" and path == "/__test/head":
            vault = self.vaults.get(request.get("vaultId"))
            if vault is None:
                raise Failure(404, "UNKNOWN_VAULT")
            head = {k: v for k, v in request.items() if k != "vaultId"}
            vault["headOverride"] = head or None
            return 204, b""
        if method == "POST" and path == "/__test/journal":
            journal = self.vaults[request["vaultId"]]["journal"]
            journal.extend(request["changes"] if "changes" in request else [request["change"]])
            for oid, data in request.get("objects", {}).items():
                self.vaults[request["vaultId"]]["objects"][oid] = bytes.fromhex(data)
            return 204, b""
        if method == "POST" and path == "/__test/account":
            if request["name"] in self.accounts:
                raise Failure(409, "ACCOUNT_EXISTS")
            account = self.add_account(request["name"], request["password"], request["totp"],
                                       request.get("recovery", ()), request.get("accessTtl"),
                                       request.get("enrollmentTtl"))
            return 200, compact({"accountId": account["id"]})
        if method == "POST" and path == "/__test/active":
            vault = self.vaults[request["vaultId"]]
            device = request["deviceId"]
            if request["listed"]:
                first = next((g for g in vault["grants"] if g["grant"]["enrollment"]["deviceId"] == device), None)
                if first is None:
                    raise Failure(404, "UNKNOWN_DEVICE")
                vault["active"][device] = first
            else:
                vault["active"].pop(device, None)
            return 204, b""
        if method == "POST" and path == "/__test/active-order":
            self.vaults[request["vaultId"]]["descending"] = bool(request["descending"])
            return 204, b""
        if method == "GET" and path.startswith("/__test/journal/"):
            vault = self.vaults[path[len("/__test/journal/"):]]
            return 200, compact({"journal": vault["journal"],
                                 "objects": {oid: data.hex() for oid, data in vault["objects"].items()}})
        if method == "GET" and path.startswith("/__test/objects/"):
            objects = self.vaults[path[len("/__test/objects/"):]]["objects"]
            return 200, compact({oid: data.hex() for oid, data in objects.items()})
        if method == "POST" and path == "/__test/truncate":
            del self.vaults[request["vaultId"]]["journal"][request["keep"]:]
            return 204, b""
        if method == "POST" and path == "/__test/corrupt":
            vault = self.vaults[request["vaultId"]]
            oid = vault["journal"][-1]["objectIds"][0]
            data = bytearray(vault["objects"][oid])
            data[len(data) // 2] ^= 0x01
            vault["objects"][oid] = bytes(data)
            return 204, b""
        if method == "POST" and path == "/__test/object":
            self.vaults[request["vaultId"]]["objects"][request["objectId"]] = bytes.fromhex(request["hex"])
            return 204, b""
        raise Failure(404, "NOT_FOUND")


def body_matches(body, match):
    if not match:
        return True
    try:
        value = json.loads(body)
    except ValueError:
        return False
    return isinstance(value, dict) and all(value.get(k) == v for k, v in match.items())


def redacted(body, content_type):
    if not body or content_type != "application/json":
        return None
    try:
        value = json.loads(body)
    except ValueError:
        return None
    if isinstance(value, dict):
        return {k: ("<redacted>" if k in SECRET_KEYS else v) for k, v in value.items()}
    return value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None  # set by main

    def log_message(self, *args):  # the request log below replaces the console log
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_GET

    def dispatch(self):
        length = int(self.headers.get("content-length") or 0)
        if length > MAX_REQUEST_BODY:
            self.answer(413, compact({"error": {"code": "TOO_LARGE"}}))
            return
        body = self.rfile.read(length) if length else b""
        service = self.service
        with service.lock:
            entry = {"method": self.command, "path": self.path,
                     "bearer": self.headers.get("authorization", "").startswith("Bearer "),
                     "contentType": self.headers.get("content-type"), "bodyLength": len(body),
                     "body": redacted(body, self.headers.get("content-type"))}
            # Whose session sent it, so tests of several devices can tell their requests apart.
            entry["deviceId"] = service.device_of({k.lower(): v for k, v in self.headers.items()})
            service.log.append(entry)
            fault = None if self.path.startswith("/__test/") else \
                service.take_fault(self.command, self.path, body, {k.lower(): v for k, v in self.headers.items()})
            entry["fault"] = fault.get("mode") if fault else None
        if fault and fault.get("mode") == "hold-until-epoch":
            service.hold_until_epoch(self.path, fault)
        if fault and fault.get("mode") in ("reply", "stall-headers", "stall-body"):
            self.faulty_reply(fault)
            return
        with service.lock:
            try:
                if self.path.startswith("/__test/"):
                    status, reply = service.control(self.command, self.path, body)
                else:
                    status, reply = service.route(self.command, self.path, dict(self.headers.items()), body)
            except Failure as failure:
                status, reply = failure.status, compact({"error": {"code": failure.code}})
            except (ValueError, KeyError, TypeError, AttributeError):
                status, reply = 400, compact({"error": {"code": "INVALID_REQUEST"}})
            entry["status"] = status
        if fault and fault.get("mode") == "apply-then-drop":
            self.drop()
            return
        if fault and fault.get("mode") == "apply-then-stall":
            time.sleep(fault.get("stallMs", 30000) / 1000)
            self.drop()
            return
        self.answer(status, reply)

    def answer(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("content-type", content_type if body else "text/plain")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def faulty_reply(self, fault):
        stall = fault.get("stallMs", 30000) / 1000
        if fault["mode"] == "stall-headers":
            time.sleep(stall)
            self.drop()
            return
        body = fault["body"].encode() if "body" in fault else b"a" * fault.get("bodySize", 0)
        self.send_response(fault.get("status", 200))
        self.send_header("content-type", "application/json")
        for name, value in fault.get("headers", {}).items():
            self.send_header(name, value)
        if fault["mode"] == "stall-body":
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(stall)
            self.drop()
            return
        if "announce" in fault:
            self.send_header("content-length", str(fault["announce"]))
            self.end_headers()
            self.wfile.flush()
            time.sleep(min(stall, 5))
            self.drop()
            return
        if fault.get("chunked"):
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 65536):
                piece = body[at:at + 65536]
                self.wfile.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many test processes connect at once; the default backlog of 5 drops their SYNs on a loaded machine,
    # and each retry costs a second or more of a client's connect time-out.
    request_queue_size = 128

    def __init__(self, address, context, service):
        super().__init__(address, Handler)
        self.context = context
        self.service = service

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one stalled client holds up nobody else.
        with self.service.lock:
            stall = self.service.stall_next_tls
            self.service.stall_next_tls = False
        if stall:
            time.sleep(60)
            return
        request.settimeout(120)
        # Headers and body leave in separate writes; without this each reply waits for a delayed ACK.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def tarpit(listener):
    """Accepts connections and never answers: a server that never completes the TLS handshake."""
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)
        del held[:-64]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True, help="written with the service's port once it listens")
    parser.add_argument("--tarpit-port-file", help="also listen on a port that never completes TLS")
    parser.add_argument("--account", action="append", default=[], help="NAME:PASSWORD:TOTP_BASE32")
    parser.add_argument("--recovery", action="append", default=[], help="NAME:CODE, one use each")
    parser.add_argument("--access-ttl", type=int, default=900)
    parser.add_argument("--refresh-ttl", type=int, default=86400)
    parser.add_argument("--enrollment-ttl", type=int, default=900)
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(options.cert, options.key)
    service = Service(options)
    Handler.service = service
    server = Server(("127.0.0.1", 0), context, service)

    if options.tarpit_port_file:
        listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=tarpit, args=(listener,), daemon=True).start()
        write_port(options.tarpit_port_file, listener.getsockname()[1])
    write_port(options.port_file, server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def write_port(path, port):
    with open(path + ".tmp", "w", encoding="ascii") as out:
        out.write(f"{port}\n")
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    sys.exit(main())
