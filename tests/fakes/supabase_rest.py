"""Fake of the hosted project: its auth service (supabase_auth.py, with its /__config) and its
REST interface under /rest/v1 with PostgREST's conventions, for the tables and functions the
backend uses: accounts, accounts_memberships, app_chat, app_files, app_phone_team_settings,
rpc/create_team_account and rpc/get_credits_information.

Queries: "select" with columns and one embedded resource ("accounts!inner(id,name)": the
membership's account, many-to-one through account_id), "col=eq.value" filters (also on the
embedded resource: "accounts.is_personal_account=eq.false"), "limit". PATCH updates the
filtered rows; "Prefer: return=representation" answers them, otherwise 204.

Access: "apikey" must be the anon key; "Authorization: Bearer" is the anon key (the anon
role, which sees every row: a local project) or a JWT whose "sub" is the user (rows limited
to that user's memberships, as row-level security would). A JWT that does not decode, has
expired, is listed in "reject_tokens", has an "exp" claim listed in "reject_exps" (the tokens
of one issue, when the issuers are told different lifetimes), or any JWT while
"reject_all_jwts" is set, gets 401. Every 401 is counted in "refused": request path -> count.

REST state (options at start under the "rest_" prefix, POST /__rest merges a JSON object, a
null value removes the key; GET /__rest answers it): the tables by name, "anon_role" (the
anon key is accepted as bearer; default true), "reject_tokens", "reject_exps", "reject_all_jwts",
"credits" (the answer of get_credits_information, with "p_org_uuid" and "p_user_id" added),
and "faults": request path -> {"status", "body" (raw text), "content_type", "delay"
(seconds before answering), "drop" (close the connection without an answer), "times" (how
many requests it hits; all when absent)}.
"""
import asyncio
import base64
import copy
import json
import re
import time

from aiohttp import web

import supabase_auth
from fake_jwt import control_routes

USER = "user-42"


def seed():
    accounts = [
        {"id": "acc-personal", "name": "Agent Smith", "email": "agent@example.test", "picture_url": None,
         "first_name": None, "last_name": None, "slug": None, "is_personal_account": True,
         "primary_owner_user_id": USER, "theme": None},
        {"id": "org-a", "name": "Alpha Team", "email": None, "picture_url": "https://img.example/a.png",
         "slug": "alpha", "is_personal_account": False, "primary_owner_user_id": USER,
         "theme": {"primary": "#112233", "primaryForeground": "#ffffff"}},
        {"id": "org-b", "name": "Beta Team", "email": None, "picture_url": None, "slug": "beta",
         "is_personal_account": False, "primary_owner_user_id": "user-7", "theme": "not-an-object"},
        {"id": "acc-other", "name": "Other Person", "email": "other@example.test", "picture_url": None,
         "slug": None, "is_personal_account": True, "primary_owner_user_id": "user-7", "theme": None},
        {"id": "org-c", "name": "Foreign Team", "email": None, "picture_url": None, "slug": "foreign",
         "is_personal_account": False, "primary_owner_user_id": "user-7", "theme": None},
    ]
    memberships = [
        {"account_id": "acc-personal", "user_id": USER, "account_role": "owner"},
        {"account_id": "org-a", "user_id": USER, "account_role": "owner"},
        {"account_id": "org-b", "user_id": USER, "account_role": "member"},
        {"account_id": "acc-other", "user_id": "user-7", "account_role": "owner"},
        {"account_id": "org-c", "user_id": "user-7", "account_role": "owner"},
        {"account_id": "org-b", "user_id": "user-7", "account_role": "owner"},
    ]
    return {
        "accounts": accounts,
        "accounts_memberships": memberships,
        "app_chat": [],
        "app_files": [{"id": "file-1", "name": "doc.pdf", "status": {"step": "done"}}],
        "app_phone_team_settings": [
            {"team_id": "org-a", "vocabulary": [{"term": "Norvu", "variants": ["nor vu"]}]},
            {"team_id": "org-b", "vocabulary": None},
        ],
        "anon_role": True,
        "reject_tokens": [],
        "reject_all_jwts": False,
        "reject_exps": [],
        "refused": {},
        "credits": {"balance": 1200, "currency": "credits"},
        "faults": {},
    }


def jwt_claims(token):
    try:
        part = token.split(".")[1]
        part += "=" * (-len(part) % 4)
        claims = json.loads(base64.urlsafe_b64decode(part))
        return claims if isinstance(claims, dict) else None
    except Exception:
        return None


def text(v):
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    return str(v)


SELECT_ITEM = re.compile(r"([a-z_]+)(?:!inner)?\(([^)]*)\)|([a-z_*]+)")


def parse_select(select):
    """Columns and embedded resources of a select: [(name, None)] or [(name, [cols])]."""
    items = []
    for m in SELECT_ITEM.finditer(select or "*"):
        if m.group(1):
            items.append((m.group(1), [c for c in m.group(2).split(",") if c]))
        else:
            items.append((m.group(3), None))
    return items


def make_app(options):
    auth_options = {k: v for k, v in options.items() if not k.startswith("rest_")}
    app = supabase_auth.make_app(auth_options)
    anon_key = auth_options.get("anon_key", "anon-key")
    state = seed()
    for k, v in options.items():
        if k.startswith("rest_"):
            state[k[5:]] = json.loads(v)
    counter = {"n": 0}

    async def fault(request):
        f = state.get("faults", {}).get(request.path)
        if not f:
            return None
        if "times" in f:
            if int(f["times"]) <= 0:
                return None
            f["times"] = int(f["times"]) - 1
        if f.get("delay"):
            await asyncio.sleep(float(f["delay"]))
        if f.get("drop"):
            request.transport.abort()
            return web.Response(status=500)
        if "status" in f or "body" in f:
            return web.Response(status=int(f.get("status", 200)), text=f.get("body", ""),
                                content_type=f.get("content_type", "application/json"))
        return None

    def caller(request):
        """The caller's user id, "" for the anon role, or None when refused."""
        if request.headers.get("apikey") != anon_key:
            return None
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        token = auth[len("Bearer "):]
        if token == anon_key:
            return "" if state.get("anon_role", True) else None
        if state.get("reject_all_jwts") or token in state.get("reject_tokens", []):
            return None
        claims = jwt_claims(token)
        if not claims or not claims.get("sub"):
            return None
        if float(claims.get("exp", 0) or 0) < time.time():
            return None
        if claims.get("exp") in state.get("reject_exps", []):
            return None
        return claims["sub"]

    def refused(request):
        counts = state.setdefault("refused", {})
        counts[request.path] = counts.get(request.path, 0) + 1
        return web.json_response({"code": "PGRST301", "message": "JWT expired"}, status=401)

    def visible(table, user):
        rows = state.get(table, [])
        if user == "":
            return rows
        mine = [m for m in state["accounts_memberships"] if m["user_id"] == user]
        account_ids = {m["account_id"] for m in mine}
        if table == "accounts_memberships":
            return mine
        if table == "accounts":
            return [a for a in rows if a["id"] in account_ids or a.get("primary_owner_user_id") == user]
        if table == "app_chat":
            return [r for r in rows if r.get("user_id") == user]
        if table == "app_phone_team_settings":
            return [r for r in rows if r.get("team_id") in account_ids]
        return rows

    def query_rows(request, table, user):
        filters = [(k, v) for k, v in request.query.items() if k not in ("select", "limit", "order")]
        select = parse_select(request.query.get("select"))
        accounts = {a["id"]: a for a in state["accounts"]}
        out = []
        for row in visible(table, user):
            full = dict(row)
            for name, cols in select:
                if cols is not None:
                    if table != "accounts_memberships" or name != "accounts":
                        raise web.HTTPBadRequest(text=json.dumps({"message": f"no relation {name}"}),
                                                 content_type="application/json")
                    account = accounts.get(row["account_id"])
                    full["accounts"] = account
            keep = True
            for key, cond in filters:
                if not cond.startswith("eq."):
                    raise web.HTTPBadRequest(text=json.dumps({"message": f"unsupported filter {cond}"}),
                                             content_type="application/json")
                want = cond[3:]
                if "." in key:
                    embedded, col = key.split(".", 1)
                    target = full.get(embedded)
                    keep = keep and isinstance(target, dict) and text(target.get(col)) == want
                else:
                    keep = keep and text(full.get(key)) == want
            if not keep:
                continue
            projected = {}
            for name, cols in select:
                if cols is None:
                    if name == "*":
                        projected.update({k: v for k, v in row.items()})
                    else:
                        projected[name] = row.get(name)
                else:
                    target = full.get(name) or {}
                    projected[name] = {c: target.get(c) for c in cols}
            out.append(projected)
        if "limit" in request.query:
            out = out[: int(request.query["limit"])]
        return out

    async def table_get(request):
        if (answer := await fault(request)) is not None:
            return answer
        user = caller(request)
        if user is None:
            return refused(request)
        return web.json_response(query_rows(request, request.match_info["table"], user))

    async def table_patch(request):
        if (answer := await fault(request)) is not None:
            return answer
        user = caller(request)
        if user is None:
            return refused(request)
        table = request.match_info["table"]
        changes = await request.json()
        updated = []
        for row in state.get(table, []):
            if all(text(row.get(k)) == v[3:] for k, v in request.query.items() if v.startswith("eq.")):
                row.update(changes)
                updated.append(copy.deepcopy(row))
        if "return=representation" in request.headers.get("Prefer", ""):
            return web.json_response(updated)
        return web.Response(status=204)

    async def rpc(request):
        if (answer := await fault(request)) is not None:
            return answer
        user = caller(request)
        if user is None:
            return refused(request)
        name = request.match_info["name"]
        body = await request.json()
        if name == "create_team_account":
            if not body.get("account_name"):
                return web.json_response({"message": "account_name required"}, status=400)
            counter["n"] += 1
            account = {"id": f"org-new-{counter['n']}", "name": body["account_name"], "email": None,
                       "picture_url": None, "slug": re.sub(r"[^a-z0-9]+", "-", body["account_name"].lower()),
                       "is_personal_account": False, "primary_owner_user_id": user or None, "theme": None}
            state["accounts"].append(account)
            if user:
                state["accounts_memberships"].append(
                    {"account_id": account["id"], "user_id": user, "account_role": "owner"})
            return web.json_response(account)
        if name == "get_credits_information":
            answer = copy.deepcopy(state.get("credits"))
            if isinstance(answer, dict):
                answer["p_org_uuid"] = body.get("p_org_uuid")
                answer["p_user_id"] = body.get("p_user_id")
            return web.json_response(answer)
        return web.json_response({"message": f"function {name} not found"}, status=404)

    control_routes(app, state, "/__rest")
    app.router.add_post("/rest/v1/rpc/{name}", rpc)
    app.router.add_get("/rest/v1/{table}", table_get)
    app.router.add_patch("/rest/v1/{table}", table_patch)
    return app
