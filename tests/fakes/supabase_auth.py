"""Fake of the hosted project's auth service: the refresh-token grant, the user with its
factors, and the factor challenge and verify of the multi-factor step.

State (options at start, or POST /__config): anon_key (required "apikey"), refresh_status,
refresh_token (the only refresh token accepted; any when unset), exp and aal (claims of the
JWT a refresh hands out), user_status, factors (the user's factor list), challenge_status,
mfa_code (the code that verifies), verify_exp (exp of the aal2 JWT), delay."""

from aiohttp import web

from fake_jwt import control_routes, make_jwt, pause as pause_for


def make_app(options):
    state = {
        "anon_key": "anon-key",
        "refresh_status": 200,
        "exp": 4102444800,
        "aal": "aal1",
        "user_status": 200,
        "factors": [],
        "challenge_status": 200,
        "mfa_code": "123456",
        "verify_exp": 4102444800,
        "delay": 0,
    }
    state.update(options)
    counter = {"n": 0}
    app = web.Application()
    control_routes(app, state)

    async def pause():
        await pause_for(state)

    def keyed(request):
        return request.headers.get("apikey") == state["anon_key"]

    async def token(request):
        await pause()
        if request.query.get("grant_type") != "refresh_token" or not keyed(request):
            return web.json_response({"msg": "bad request"}, status=400)
        body = await request.json()
        status = int(state["refresh_status"])
        wanted = state.get("refresh_token")
        if status != 200 or (wanted and body.get("refresh_token") != wanted):
            return web.json_response({"msg": "Invalid Refresh Token"}, status=400 if status == 200 else status)
        counter["n"] += 1
        n = counter["n"]
        return web.json_response({
            "access_token": make_jwt({"sub": "user-42", "exp": int(float(state["exp"])), "aal": state["aal"]}),
            "refresh_token": f"sb-refresh-next-{n}",
        })

    async def user(request):
        await pause()
        if not keyed(request) or not request.headers.get("Authorization", "").startswith("Bearer "):
            return web.json_response({"msg": "no"}, status=401)
        status = int(state["user_status"])
        if status != 200:
            return web.json_response({"msg": "refused"}, status=status)
        return web.json_response({"id": "user-42", "factors": state["factors"]})

    async def challenge(request):
        await pause()
        if int(state["challenge_status"]) != 200:
            return web.json_response({"msg": "challenge refused"}, status=int(state["challenge_status"]))
        return web.json_response({"id": "challenge-" + request.match_info["factor"]})

    async def verify(request):
        await pause()
        body = await request.json()
        if body.get("challenge_id") != "challenge-" + request.match_info["factor"]:
            return web.json_response({"msg": "unknown challenge"}, status=400)
        if body.get("code") != state["mfa_code"]:
            return web.json_response({"msg": "Invalid TOTP code entered"}, status=422)
        return web.json_response({
            "access_token": make_jwt({"sub": "user-42", "exp": int(float(state["verify_exp"])), "aal": "aal2"}),
            "refresh_token": "sb-refresh-aal2",
        })

    app.router.add_post("/auth/v1/token", token)
    app.router.add_get("/auth/v1/user", user)
    app.router.add_post("/auth/v1/factors/{factor}/challenge", challenge)
    app.router.add_post("/auth/v1/factors/{factor}/verify", verify)
    return app
