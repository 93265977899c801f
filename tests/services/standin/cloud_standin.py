#!/usr/bin/python3
"""A local stand-in for every outside service the plug-in talks to (cloud, identity service,
analytics ingestion, update document), for tests and by-hand runs. Standard library only.

    cloud_standin.py --port-file FILE --log FILE [--parent PID]

Listens on 127.0.0.1 on a port the system picks and writes that port to FILE (atomically). Every
request except those to /__control is logged to the log file as one JSON line, before it is
answered:
    {"time", "method", "path", "query", "headers": [[name, value], ...], "body", "status"}
("status" is the answer's, null for one that never comes).
With --parent it ends by itself once that process is gone.

/__control takes POST JSON commands:
    {"op": "script", "route": "/path", "answers": [ANSWER, ...]}   answers used once each, in order
    {"op": "script", "route": "/path", "answers": [ANSWER], "sticky": true}  until the next reset
    {"op": "set", "key": K, "value": V}                              route settings (see below)
    {"op": "release"}                                                ends every held request
    {"op": "reset"}                                                  scripts, settings, held requests
    {"op": "issued"}                                                 every token handed out so far
    {"op": "invalidate", "token": T}                                 a token the routes refuse from now
    {"op": "likes", "ids": [ID, ...]}                                the liked presets, most recent first
An ANSWER is an object with any of:
    status (200), body (text) or json (any value), headers ({name: value}),
    content_type, delay (seconds before answering), cut (send only this many body bytes, then
    close, while Content-Length announces the whole body), trickle ([bytes, seconds]: that many
    bytes per step), redirect (address: a 302 unless status says otherwise), never (true: answer
    nothing until released or stopped), hold (true: the answer waits for the next release),
    route (true: the route's own answer, after any delay or hold).
A route without a script answers by its default below; a wrong request shape gets 400.
"""
import argparse
import json
import os
import select
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE_LOCK = threading.Lock()
LOG_LOCK = threading.Lock()
SCRIPTS = {}        # route -> list of answers
STICKY = {}         # route -> answer
SETTINGS = {}       # free-form settings of the default routes
API_KEY = [""]      # the deployment's web API key, which identity-service calls must carry
RELEASES = [0]      # bumped to end every held request
STOPPING = threading.Event()
LOG_FILE = None

ROUTES = {}


def route(path):
    def register(fn):
        ROUTES[path] = fn
        return fn
    return register


def setting(key, default=None):
    with STATE_LOCK:
        return SETTINGS.get(key, default)


class Request:
    def __init__(self, handler, body):
        parsed = urllib.parse.urlsplit(handler.path)
        self.method = handler.command
        self.path = parsed.path
        self.query_text = parsed.query
        self.query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        self.headers = [[k, v] for k, v in handler.headers.items()]
        self.raw = body
        self.text = body.decode("utf-8", "replace")

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        try:
            return json.loads(self.text, object_pairs_hook=lambda pairs: pairs)
        except ValueError:
            return None

    def loose_json(self):
        try:
            return json.loads(self.text)
        except ValueError:
            return None


def answer(status=200, json_value=None, body=None, headers=None):
    a = {"status": status}
    if json_value is not None:
        a["json"] = json_value
    if body is not None:
        a["body"] = body
    if headers:
        a["headers"] = headers
    return a


def bad(message):
    return answer(400, {"error": {"code": 400, "message": message}})


# ---- default routes ------------------------------------------------------------------------------

@route("/echo")
def echo(req):
    return answer(200, {"method": req.method, "path": req.path, "query": req.query_text,
                        "headers": req.headers, "body": req.text})


def mixpanel(req, kind):
    if req.method != "POST" or req.query.get("verbose") != "1":
        return answer(400, {"status": 0, "error": "POST with verbose=1 expected"})
    items = req.loose_json()
    if not isinstance(items, list) or not items:
        return answer(400, {"status": 0, "error": "a JSON array expected"})
    for item in items:
        if not isinstance(item, dict):
            return answer(400, {"status": 0, "error": "array of objects expected"})
        if kind == "track":
            props = item.get("properties")
            if not isinstance(item.get("event"), str) or not isinstance(props, dict) \
                    or not isinstance(props.get("token"), str) or not isinstance(props.get("distinct_id"), str):
                return answer(400, {"status": 0, "error": "event with properties, token and distinct_id expected"})
        else:
            if not isinstance(item.get("$token"), str) or not isinstance(item.get("$distinct_id"), str) \
                    or not isinstance(item.get("$set"), dict):
                return answer(400, {"status": 0, "error": "$token, $distinct_id and $set expected"})
    return answer(200, {"status": 1, "error": None})


@route("/mixpanel/track")
def mixpanel_track(req):
    return mixpanel(req, "track")


@route("/mixpanel/engage")
def mixpanel_engage(req):
    return mixpanel(req, "engage")


# ---- sign-in, identity exchange and the account ----------------------------------------------------
#
# Settings: "signin_mode" ("tesmar" default, "refresh", "access_denied", "wrong_state", "none"),
# "token_exp_days" (days until the "exp" of issued cloud tokens, default 30; "none" leaves it out),
# "securetoken_error" (a message for every exchange, e.g. "INVALID_REFRESH_TOKEN"),
# "user_id" / "username" of the account (default "u-42" / "Ada Lovelace"),
# "profile_status" (a status for every profile request, e.g. 403).

ISSUED = []            # every token handed out, in order
VALID_CLOUD = set()    # cloud tokens that /user/profile accepts
VALID_REFRESH = set()  # refresh tokens the exchange accepts
VALID_ID = set()       # identity tokens /user/signin accepts
COUNTER = [0]


def b64url(data):
    import base64
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def new_token(kind):
    with STATE_LOCK:
        COUNTER[0] += 1
        n = COUNTER[0]
    if kind == "cloud":
        payload = {"sub": setting("user_id", "u-42"), "n": n}
        days = setting("token_exp_days", 30)
        if days != "none":
            payload["exp"] = int(time.time() + float(days) * 86400)
        token = b64url(b'{"alg":"none","typ":"JWT"}') + "." + b64url(json.dumps(payload).encode()) + "."
        VALID_CLOUD.add(token)
    else:
        token = "%s-%d-%s" % (kind, n, os.urandom(6).hex())
        (VALID_REFRESH if kind == "refresh" else VALID_ID).add(token)
    with STATE_LOCK:
        ISSUED.append(token)
    return token


def bearer(req):
    value = req.header("Authorization") or ""
    return value[len("Bearer "):] if value.startswith("Bearer ") else None


def firebase_error(message):
    return answer(400, {"error": {"code": 400, "message": message, "status": "INVALID_ARGUMENT"}})


@route("/dashboard/plugin/signin")
def dashboard_signin(req):
    redirect_uri = req.query.get("redirect_uri", "")
    state = req.query.get("state", "")
    if req.method != "GET" or not redirect_uri.startswith("http://127.0.0.1:") or not redirect_uri.endswith("/callback") \
            or len(state) != 32 or any(c not in "0123456789abcdef" for c in state):
        return bad("redirect_uri to http://127.0.0.1:PORT/callback and a 32-digit state expected")
    mode = setting("signin_mode", "tesmar")
    fields = [("state", "0" * 32 if mode == "wrong_state" else state)]
    if mode in ("tesmar", "wrong_state"):
        fields.append(("tesmar_token", new_token("cloud")))
    elif mode == "refresh":
        fields.append(("refresh_token", new_token("refresh")))
    elif mode == "access_denied":
        fields.append(("error", "access_denied"))
    return answer(302, body="", headers={"Location": redirect_uri + "?" + urllib.parse.urlencode(fields)})


@route("/securetoken/v1/token")
def securetoken(req):
    if req.method != "POST" or (req.header("Content-Type") or "") != "application/x-www-form-urlencoded":
        return bad("POST of a form expected")
    if req.query.get("key") != API_KEY[0]:
        return firebase_error("API key not valid. Please pass a valid API key.")
    pairs = urllib.parse.parse_qsl(req.text, keep_blank_values=True)
    if [k for k, _ in pairs] != ["grant_type", "refresh_token"] or pairs[0][1] != "refresh_token":
        return firebase_error("INVALID_GRANT_TYPE")
    forced = setting("securetoken_error")
    if forced:
        return firebase_error(forced)
    if pairs[1][1] not in VALID_REFRESH:
        return firebase_error("INVALID_REFRESH_TOKEN")
    return answer(200, {"access_token": "a", "expires_in": "3600", "token_type": "Bearer",
                        "refresh_token": new_token("refresh"), "id_token": new_token("id"),
                        "user_id": "f-1", "project_id": "p"})


@route("/user/signin")
def user_signin(req):
    body = req.json()
    if req.method != "POST" or not isinstance(body, list) or [k for k, _ in body] != ["type", "token", "app_version"]:
        return bad("{type, token, app_version} expected")
    values = dict(body)
    if values["type"] != "FIREBASE" or values["app_version"] != "1.0.0":
        return bad("FIREBASE and 1.0.0 expected")
    if values["token"] not in VALID_ID:
        return answer(401, {"error": "invalid identity token"})
    return answer(200, {"token": new_token("cloud"), "user_id": setting("user_id", "u-42"),
                        "username": setting("username", "Ada Lovelace")})


@route("/user/profile")
def user_profile(req):
    forced = setting("profile_status")
    if forced:
        return answer(int(forced), {"error": "forced"})
    if req.method != "GET" or bearer(req) not in VALID_CLOUD:
        return answer(401, {"error": "unauthorized"})
    return answer(200, {"user_id": setting("user_id", "u-42"), "username": setting("username", "Ada Lovelace")})


@route("/user/refresh_token")
def user_refresh(req):
    body = req.json()
    if req.method != "POST" or body != [("app_version", "1.0.0")]:
        return bad("{app_version} expected")
    if bearer(req) not in VALID_CLOUD:
        return answer(401, {"error": "unauthorized"})
    return answer(200, {"token": new_token("cloud")})


# ---- installations, remote configuration and the update document ------------------------------------
#
# Settings: "installations_status" / "auth_status" / "fetch_status" (a status for every
# registration / token refresh / fetch), "expires_in" (the "expiresIn" value handed out, default
# "604800s"), "config_entries" (the entries object; absent: an answer without "entries"),
# "update_doc" (the update document's body text; absent: a document of build 6).

INSTALLATIONS = {}     # fid -> refresh token
AUTH_TOKENS = {}       # auth token -> fid
FID_CHARS = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def installation_parts(path):
    """(project, fid or None, action or None) of an installations path, or None."""
    parts = path.split("/")
    # /installations/v1/projects/P/installations[/FID/authTokens:generate]
    if len(parts) < 6 or parts[1:4] != ["installations", "v1", "projects"] or parts[5] != "installations":
        return None
    if len(parts) == 6:
        return parts[4], None, None
    if len(parts) == 8 and parts[7] == "authTokens:generate":
        return parts[4], parts[6], "generate"
    return None


def keys_of(body):
    return [k for k, _ in body] if isinstance(body, list) else None


def installations(req):
    parts = installation_parts(req.path)
    if req.method != "POST" or parts is None:
        return answer(404, {"error": {"code": 404, "message": "not found"}})
    if req.header("x-goog-api-key") != API_KEY[0]:
        return answer(403, {"error": {"code": 403, "message": "API key not valid"}})
    project, fid, action = parts
    body = req.json()
    if action is None:
        forced = setting("installations_status")
        if forced:
            return answer(int(forced), {"error": {"code": int(forced), "message": "forced"}})
        if keys_of(body) != ["fid", "authVersion", "appId", "sdkVersion"]:
            return bad("{fid, authVersion, appId, sdkVersion} expected")
        values = dict(body)
        new_fid = values["fid"]
        if len(new_fid) != 22 or set(new_fid) - FID_CHARS or new_fid[0] not in "cdef" \
                or values["authVersion"] != "FIS_v2" or values["sdkVersion"] != "w:0.6.13":
            return bad("a 22-character FID, FIS_v2 and w:0.6.13 expected")
        refresh = new_token("fis-refresh")
        token = new_token("fis-auth")
        INSTALLATIONS[new_fid] = refresh
        AUTH_TOKENS[token] = new_fid
        return answer(200, {"name": "projects/%s/installations/%s" % (project, new_fid), "fid": new_fid,
                            "refreshToken": refresh,
                            "authToken": {"token": token, "expiresIn": setting("expires_in", "604800s")}})
    forced = setting("auth_status")
    if forced:
        return answer(int(forced), {"error": {"code": int(forced), "message": "forced"}})
    if keys_of(body) != ["installation"] or keys_of(dict(body)["installation"]) != ["sdkVersion", "appId"]:
        return bad("{installation: {sdkVersion, appId}} expected")
    if INSTALLATIONS.get(fid) is None or req.header("Authorization") != "FIS_v2 " + INSTALLATIONS[fid]:
        return answer(401, {"error": {"code": 401, "message": "unknown installation"}})
    token = new_token("fis-auth")
    AUTH_TOKENS[token] = fid
    return answer(200, {"token": token, "expiresIn": setting("expires_in", "604800s")})


def remoteconfig(req):
    parts = req.path.split("/")
    if req.method != "POST" or len(parts) != 7 or parts[1:4] != ["remoteconfig", "v1", "projects"] \
            or parts[5] != "namespaces" or parts[6] != "firebase:fetch":
        return answer(404, {"error": {"code": 404, "message": "not found"}})
    if req.query.get("key") != API_KEY[0]:
        return answer(400, {"error": {"code": 400, "message": "API key not valid"}})
    forced = setting("fetch_status")
    if forced:
        return answer(int(forced), {"error": {"code": int(forced), "message": "forced"}})
    body = req.json()
    if keys_of(body) != ["sdk_version", "app_instance_id", "app_instance_id_token", "app_id", "language_code"]:
        return bad("{sdk_version, app_instance_id, app_instance_id_token, app_id, language_code} expected")
    values = dict(body)
    if AUTH_TOKENS.get(values["app_instance_id_token"]) != values["app_instance_id"]:
        return answer(403, {"error": {"code": 403, "message": "installation token refused"}})
    entries = setting("config_entries")
    if entries is None:
        return answer(200, {"state": "NO_TEMPLATE"})
    return answer(200, {"entries": entries, "state": "UPDATE", "templateVersion": "1"})


PREFIX_ROUTES_LATE = [("/installations/", installations), ("/remoteconfig/", remoteconfig)]


@route("/lumora_update_doc.json")
def update_doc(req):
    if req.method != "GET":
        return bad("GET expected")
    doc = setting("update_doc")
    if doc is None:
        doc = json.dumps({"buildNum": 6, "version": "1.0.0", "updateNotes": "", "updateUrl": "https://tesmar.example/lumora"})
    return answer(200, body=doc)


# ---- cloud presets: lists, search, likes, downloads and covers ------------------------------------
#
# A fixed catalogue of about 130 presets (see catalogue()): ordinary ones of several creators, one
# needing engine version 17, one with only a 100-pixel image, three of the user OWN_USER_ID (past
# 2^31), a chain preset and one whose effect does not exist, ids with "/" and "..", and a
# 200-character id. Likes are kept per stand-in (reset empties them; {"op": "likes", "ids": [...]}
# sets them, most recent first). Lists need no sign-in, except /likes; /likes and downloads accept
# any bearer token. Setting "like_status": a status for every PUT and DELETE of /likes.
# Covers: /covers/c<N>-<W>x<H>.png (a made PNG of that size), /covers/stripes-200x100.png (red,
# green and blue bands of 50, 100 and 50 pixels), /covers/cover.jpg and /covers/cover.gif (small
# committed files), /covers/bomb.png (a PNG whose header declares 30,000 x 30,000) and
# /covers/wide.png (a real 5,000 x 4 PNG), /covers/progressive-<S>-<N>.jpg (a grey progressive JPEG
# of S x S pixels and N scans, all but the first without data).

import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PRESET_DIR = os.path.join(HERE, "..", "..", "..", "resources", "presets")
STARTERS = ["hard_tune", "natural_tune", "big_chorus", "super_vocoder", "clean"]
OWN_USER_ID = 3000000001
LIKED = []          # liked preset ids, most recent first
LIKE_DELTA = {}     # id -> change of the like count since the last reset
CATALOGUE = []
COVER_CACHE = {}

WORDS = ["Velvet", "Neon", "Choir", "Glass", "Ember", "Drift", "Halo", "Static", "Amber", "Pulse", "Echo", "Silk"]
NOUNS = ["Lead", "Stack", "Tune", "Air", "Room", "Wash", "Doubler", "Formant", "Bloom", "Verb"]
CREATORS = [(1001, "mira"), (1002, "okafor"), (1003, "lena_v"), (2147483649, "bigid"), (1005, "jun")]


def iso(ts):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ts)) + ".000Z"


def catalogue():
    if CATALOGUE:
        return CATALOGUE
    start = 1767225600  # 2026-01-01
    sizes = [(200, 200), (300, 150), (120, 240), (68, 68), (640, 480)]

    def entry(pid, i, **extra):
        user_id, username = CREATORS[i % len(CREATORS)]
        w, h = sizes[i % len(sizes)]
        p = {"id": pid, "name": "%s %s %d" % (WORDS[i % len(WORDS)], NOUNS[(i // 3) % len(NOUNS)], i),
             "description": "A %s preset for %s vocals." % (NOUNS[i % len(NOUNS)].lower(), WORDS[(i * 7) % len(WORDS)].lower()),
             "user_id": user_id, "username": username,
             "images": {"100": "/covers/c%d-100x100.png" % i, "200": "/covers/c%d-%dx%d.png?v=%d" % (i, w, h, i % 3)},
             "source": "brevant" if i % 4 == 0 else "lumora", "engine_version": 12 + i % 5,
             "like_count": (i * 37) % 200, "created_at": iso(start + i * 3600),
             "updated_at": iso(start + i * 3600 + 600), "featured": i % 3 == 0,
             "body": ("starter", STARTERS[i % len(STARTERS)])}
        p.update(extra)
        return p

    items = [entry("lp-%03d" % i, i) for i in range(1, 121)]
    items += [
        entry("engine-17", 121, engine_version=17, featured=True),
        entry("engine-16", 122, engine_version=16, featured=True),
        entry("images-100", 123, images={"100": "/covers/c123-100x100.png"}, featured=True),
        entry("own-1", 124, user_id=OWN_USER_ID, username="Ada Lovelace"),
        entry("own-2", 125, user_id=OWN_USER_ID, username="Ada Lovelace"),
        entry("own-3", 126, user_id=OWN_USER_ID, username="Ada Lovelace", name="Own Choir Stack"),
        entry("chain-1", 127, body=("text", json.dumps({"effect_uid": "hard_tune", "name": "Chain Hard",
                                                          "pitch_correction_strength": 0.6}))),
        entry("chain-missing", 128, body=("text", json.dumps({"effect_uid": "no_such_effect", "name": "Lost Chain"}))),
        entry("a/b", 129),
        entry("../x", 130),
        entry("..", 131),
        entry("L" * 200, 132),
        entry("cover-jpeg", 133, images={"200": "/covers/cover.jpg"}),
        entry("cover-gif", 134, images={"200": "/covers/cover.gif"}),
        entry("cover-bomb", 135, images={"200": "/covers/bomb.png"}),
        entry("cover-stripes", 136, images={"200": "/covers/stripes-200x100.png"}),
    ]
    CATALOGUE.extend(items)
    return CATALOGUE


def find_preset(pid):
    for p in catalogue():
        if p["id"] == pid:
            return p
    return None


def public_preset(p, req):
    host = "http://" + (req.header("Host") or "127.0.0.1")
    out = {k: v for k, v in p.items() if k not in ("featured", "body")}
    out["images"] = {k: host + v for k, v in p["images"].items()}
    with STATE_LOCK:
        out["like_count"] = max(0, p["like_count"] + LIKE_DELTA.get(p["id"], 0))
    return out


def preset_body(p):
    kind, value = p["body"]
    if kind == "text":
        return value
    with open(os.path.join(PRESET_DIR, value + ".json"), encoding="utf-8") as f:
        return f.read()


def int_param(req, name, default):
    try:
        return max(0, int(req.query.get(name, default)))
    except ValueError:
        return default


@route("/search/presets")
def search_presets(req):
    body = req.loose_json()
    if req.method != "POST" or not isinstance(body, dict) or not isinstance(body.get("pagination"), dict):
        return bad("POST of {pagination: {page_size}[, query]} expected")
    size = body["pagination"].get("page_size", 20)
    query = body.get("query")
    if query is None:
        found = [p for p in catalogue() if p["featured"]]
    else:
        q = str(query).lower()
        found = [p for p in catalogue() if q in p["name"].lower() or q in p["description"].lower()
                 or q in p["username"].lower()]
    return answer(200, {"data": [public_preset(p, req) for p in found[:size]], "total": len(found)})


@route("/preset/public")
def public_presets(req):
    if req.method != "GET" or req.query.get("type") != "new":
        return bad("GET with type=new expected")
    size = int_param(req, "page_size", 20)
    found = sorted(catalogue(), key=lambda p: p["created_at"], reverse=True)
    return answer(200, {"data": [public_preset(p, req) for p in found[:size]]})


def likes_body(req):
    body = req.json()
    if keys_of(body) != ["item_type", "item_id"] or dict(body)["item_type"] != "PRESET":
        return None
    return dict(body)["item_id"]


@route("/likes")
def likes(req):
    if not bearer(req):
        return answer(401, {"errors": [{"message": "Sign in to like presets."}]})
    if req.method == "GET":
        if req.query.get("item_type") != "PRESET" or req.query.get("expanded") != "true":
            return bad("item_type=PRESET and expanded=true expected")
        offset, size = int_param(req, "offset", 0), int_param(req, "page_size", 20)
        with STATE_LOCK:
            ids = list(LIKED)
        page = [find_preset(i) for i in ids[offset:offset + size]]
        return answer(200, {"data": [{"item_type": "PRESET", "item_id": p["id"], "preset": public_preset(p, req)}
                                     for p in page if p is not None]})
    if req.method not in ("PUT", "DELETE"):
        return bad("GET, PUT or DELETE expected")
    forced = setting("like_status")
    if forced:
        return answer(int(forced), {"errors": [{"message": "forced"}]})
    pid = likes_body(req)
    if pid is None:
        return bad("{item_type: PRESET, item_id} expected")
    if find_preset(pid) is None:
        return answer(404, {"errors": [{"message": "Preset not found."}]})
    with STATE_LOCK:
        if req.method == "PUT" and pid not in LIKED:
            LIKED.insert(0, pid)
            LIKE_DELTA[pid] = LIKE_DELTA.get(pid, 0) + 1
        elif req.method == "DELETE" and pid in LIKED:
            LIKED.remove(pid)
            LIKE_DELTA[pid] = LIKE_DELTA.get(pid, 0) - 1
    return answer(200, {"liked": req.method == "PUT"})


def preset_download(req):
    if req.method != "GET" or not req.path.endswith("/download"):
        return answer(404, {"errors": [{"message": "Not found."}]})
    pid = urllib.parse.unquote(req.path[len("/preset/"):-len("/download")])
    if not bearer(req):
        return answer(401, {"errors": [{"message": "Sign in to download presets."}]})
    p = find_preset(pid)
    if p is None:
        return answer(404, {"errors": [{"message": "Preset not found."}]})
    a = answer(200, body=preset_body(p))
    a["content_type"] = "application/json"
    return a


def png_bytes(w, h, pixel, rows=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(rows if rows else h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def progressive_jpeg(side, scans):
    # A decoder runs every scan over every block of the image, even a scan without data.
    def segment(marker, data):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(data) + 2) + data
    one_code = bytes([1] + [0] * 15) + b"\x00"  # a table of one 1-bit code, for the symbol 0
    return b"".join([b"\xff\xd8", segment(0xdb, b"\x00" + b"\x01" * 64),
                     segment(0xc2, struct.pack(">BHHB", 8, side, side, 1) + b"\x01\x11\x00"),
                     segment(0xc4, b"\x00" + one_code + b"\x10" + one_code),
                     segment(0xda, b"\x01\x01\x00\x00\x00\x00")]
                    + [segment(0xda, b"\x01\x01\x00\x01\x3f\x00")] * (scans - 1) + [b"\xff\xd9"])


def cover_bytes(name):
    if name in COVER_CACHE:
        return COVER_CACHE[name]
    data = None
    if name in ("cover.jpg", "cover.gif"):
        with open(os.path.join(HERE, name), "rb") as f:
            data = f.read()
    elif name == "bomb.png":
        # Only a few rows of pixels follow a header that declares 30,000 x 30,000.
        data = png_bytes(30000, 30000, lambda x, y: (0, 0, 0), rows=4)
    elif name.startswith("progressive-") and name.endswith(".jpg"):
        try:
            side, scans = (int(v) for v in name[len("progressive-"):-4].split("-"))
        except ValueError:
            return None
        if not (0 < side <= 65535 and 0 < scans <= 200000):
            return None
        data = progressive_jpeg(side, scans)
    elif name == "wide.png":
        data = png_bytes(5000, 4, lambda x, y: (90, 90, 90))
    elif name == "stripes-200x100.png":
        data = png_bytes(200, 100, lambda x, y: (220, 0, 0) if x < 50 else (0, 220, 0) if x < 150 else (0, 0, 220))
    elif name.startswith("c") and name.endswith(".png"):
        try:
            n, size = name[1:-4].split("-")
            w, h = (int(v) for v in size.split("x"))
            n = int(n)
        except ValueError:
            return None
        if not (0 < w <= 1024 and 0 < h <= 1024):
            return None
        colour = ((n * 53) % 256, (n * 97) % 256, (n * 31) % 256)
        data = png_bytes(w, h, lambda x, y: colour)
    if data is not None:
        with STATE_LOCK:
            COVER_CACHE[name] = data
    return data


def covers(req):
    data = cover_bytes(req.path[len("/covers/"):])
    if req.method != "GET" or data is None:
        return answer(404, {"error": "no such cover"})
    kind = "image/jpeg" if req.path.endswith(".jpg") else "image/gif" if req.path.endswith(".gif") else "image/png"
    return {"status": 200, "body": data, "content_type": kind}


def reset_likes():
    LIKED.clear()
    LIKE_DELTA.clear()


PREFIX_ROUTES_LATE.extend([("/preset/", preset_download), ("/covers/", covers)])


# ---- the server ----------------------------------------------------------------------------------

def log_request(req, a):
    status = None if a.get("never") else int(a.get("status", 302 if a.get("redirect") else 200))
    line = json.dumps({"time": time.time(), "method": req.method, "path": req.path, "query": req.query_text,
                       "headers": req.headers, "body": req.text, "status": status})
    with LOG_LOCK:
        LOG_FILE.write(line + "\n")
        LOG_FILE.flush()


def control(req):
    try:
        cmd = json.loads(req.text)
    except ValueError:
        return answer(400, {"error": "JSON expected"})
    op = cmd.get("op")
    with STATE_LOCK:
        if op == "script":
            answers = cmd.get("answers", [])
            if cmd.get("sticky"):
                STICKY[cmd["route"]] = answers[0] if answers else None
            else:
                SCRIPTS.setdefault(cmd["route"], []).extend(answers)
        elif op == "set":
            SETTINGS[cmd["key"]] = cmd.get("value")
        elif op == "reset":
            reset_likes()
            SCRIPTS.clear()
            STICKY.clear()
            SETTINGS.clear()
            RELEASES[0] += 1
        elif op == "release":
            RELEASES[0] += 1
        elif op == "issued":
            return answer(200, {"tokens": list(ISSUED)})
        elif op == "likes":
            LIKED[:] = [str(i) for i in cmd.get("ids", [])]
        elif op == "invalidate":
            VALID_CLOUD.discard(cmd.get("token"))
            VALID_REFRESH.discard(cmd.get("token"))
        else:
            return answer(400, {"error": "unknown op"})
    return answer(200, {"ok": True})


def scripted(path):
    with STATE_LOCK:
        queue = SCRIPTS.get(path)
        if queue:
            return queue.pop(0)
        return STICKY.get(path)


def client_gone(conn):
    try:
        readable, _, _ = select.select([conn], [], [], 0)
        return bool(readable) and conn.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def release_wait(seconds, conn=None, generation=None):
    """Sleeps; False when the server stops, held requests are released (since `generation`, or
    since the call) or the client went away."""
    end = time.time() + seconds
    if generation is None:
        generation = RELEASES[0]
    while time.time() < end:
        if STOPPING.is_set() or RELEASES[0] != generation:
            return False
        if conn is not None and client_gone(conn):
            return False
        time.sleep(min(0.05, max(0.0, end - time.time())))
    return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CloudStandIn/1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def handle_any(self):
        body = self.read_body()
        req = Request(self, body)
        if req.path == "/__control":
            return self.send_answer(control(req))
        a = scripted(req.path)
        held = None
        hold = False
        if a is not None and a.get("route"):
            held, hold, a = a.get("delay"), a.get("hold"), None
        if a is None:
            fn = ROUTES.get(req.path)
            if fn is None:
                for prefix, prefix_fn in PREFIX_ROUTES:
                    if req.path.startswith(prefix):
                        fn = prefix_fn
                        break
            a = fn(req) if fn else answer(404, {"error": "not found"})
            if held:
                a = dict(a, delay=held)
            if hold:
                a = dict(a, hold=True)
        # A release that comes once the request is logged ends its hold.
        self.generation = RELEASES[0]
        log_request(req, a)
        self.send_answer(a)

    def send_answer(self, a):
        if a.get("never"):
            release_wait(24 * 3600, self.connection)
            self.close_connection = True
            return
        if a.get("delay") and not release_wait(float(a["delay"]), self.connection):
            self.close_connection = True
            return
        if a.get("hold"):
            release_wait(24 * 3600, self.connection, getattr(self, "generation", None))
            if STOPPING.is_set() or client_gone(self.connection):
                self.close_connection = True
                return
        status = int(a.get("status", 302 if a.get("redirect") else 200))
        if "json" in a:
            payload = json.dumps(a["json"]).encode()
            content_type = a.get("content_type", "application/json")
        else:
            payload = a.get("body", "").encode("utf-8", "surrogateescape") if isinstance(a.get("body", ""), str) \
                else bytes(a["body"])
            content_type = a.get("content_type", "text/plain; charset=utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(a.get("content_length", len(payload))))
        if a.get("redirect"):
            self.send_header("Location", a["redirect"])
        for k, v in (a.get("headers") or {}).items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if "cut" in a:
            self.wfile.write(payload[:int(a["cut"])])
            self.wfile.flush()
            return
        if "trickle" in a:
            step, pause = int(a["trickle"][0]), float(a["trickle"][1])
            for i in range(0, len(payload), step):
                try:
                    self.wfile.write(payload[i:i + step])
                    self.wfile.flush()
                except OSError:
                    return
                if not release_wait(pause, self.connection):
                    return
            return
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


PREFIX_ROUTES = PREFIX_ROUTES_LATE


def watch_parent(parent, server):
    while True:
        time.sleep(0.25)
        try:
            os.kill(parent, 0)
        except OSError:
            break
        if os.getppid() == 1 and parent != 1:
            break
    STOPPING.set()
    server.shutdown()


def main():
    global LOG_FILE
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--parent", type=int)
    ap.add_argument("--api-key", default="")
    args = ap.parse_args()
    API_KEY[0] = args.api_key
    catalogue()
    LOG_FILE = open(args.log, "a", encoding="utf-8")

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    if args.parent:
        threading.Thread(target=watch_parent, args=(args.parent, server), daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    STOPPING.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
