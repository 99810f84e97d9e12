"""Fake of the maker's web application: OAuth code exchange, the refresh that also hands out
the hosted project's tokens, credits, and HEAD on its root (the wake probe).

State (options at start, or POST /__config): token_status, refresh_status (HTTP status of
those routes; 200 by default), expires_in, sb_exp and sb_aal (claims of the hosted JWT handed
out), refresh_supabase (whether a refresh hands out a hosted JWT; true by default),
refresh_sb_exp and refresh_sb_aal (claims of that JWT), delay (seconds before answering),
token_body (a raw answer text for /api/oauth/token), refresh_body (same for the refresh)."""
import json

from aiohttp import web

from fake_jwt import control_routes, make_jwt, pause as pause_for


def _num(state, key, default):
    value = state.get(key, default)
    return float(value) if isinstance(value, str) else value


def make_app(options):
    state = {
        "token_status": 200,
        "refresh_status": 200,
        "expires_in": 3600,
        "sb_exp": 4102444800,
        "sb_aal": "aal1",
        "refresh_supabase": True,
        "refresh_sb_exp": 4102444800,
        "refresh_sb_aal": "aal1",
        "delay": 0,
    }
    state.update(options)
    counter = {"n": 0}
    app = web.Application()
    control_routes(app, state)

    async def pause():
        await pause_for(state)

    async def token(request):
        await pause()
        body = await request.json()
        status = int(state["token_status"])
        if "token_body" in state:
            return web.Response(status=status, text=state["token_body"], content_type="application/json")
        if status != 200 or body.get("grant_type") != "authorization_code" or not body.get("code"):
            return web.json_response({"error": "invalid_grant"}, status=400 if status == 200 else status)
        counter["n"] += 1
        n = counter["n"]
        return web.json_response({
            "oauth_access_token": f"oauth-access-{n}",
            "refresh_token": f"oauth-refresh-{n}",
            "expires_in": int(_num(state, "expires_in", 3600)),
            "user_id": "user-42",
            "username": "agent",
            "email": "agent@example.test",
            "supabase_access_token": make_jwt({"sub": "user-42", "exp": int(_num(state, "sb_exp", 0)),
                                               "aal": state["sb_aal"]}),
            "supabase_refresh_token": f"sb-refresh-{n}",
        })

    async def refresh(request):
        await pause()
        body = await request.json()
        status = int(state["refresh_status"])
        if "refresh_body" in state:
            return web.Response(status=status, text=state["refresh_body"], content_type="application/json")
        if status != 200 or not body.get("access_token"):
            return web.json_response({"error": "refresh refused"}, status=401 if status == 200 else status)
        counter["n"] += 1
        n = counter["n"]
        answer = {"access_token": f"oauth-access-{n}", "expires_in": int(_num(state, "expires_in", 3600))}
        if state["refresh_supabase"] in (True, "true", "1"):
            answer["supabase_access_token"] = make_jwt({
                "sub": "user-42", "exp": int(_num(state, "refresh_sb_exp", 0)), "aal": state["refresh_sb_aal"]})
            answer["supabase_refresh_token"] = f"sb-refresh-from-oauth-{n}"
        return web.json_response(answer)

    async def credits(_request):
        return web.json_response({"credits": 100})

    async def root(_request):
        return web.Response(text="norvu")

    app.router.add_post("/api/oauth/token", token)
    app.router.add_post("/api/oauth/refresh-zeph", refresh)
    app.router.add_get("/api/oauth/credits", credits)
    app.router.add_route("HEAD", "/", root)
    app.router.add_get("/", root, allow_head=False)
    return app
