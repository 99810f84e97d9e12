"""Shared pieces of the sign-in fakes: JWTs (a header, the claims the test chose and a dummy
signature, each part URL-safe base64 without padding; nobody checks the signature), the
control routes and the optional answer delay."""
import asyncio
import base64
import json


def _part(obj):
    raw = json.dumps(obj, separators=(",", ":")).encode()
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def make_jwt(claims):
    return _part({"alg": "HS256", "typ": "JWT"}) + "." + _part(claims) + ".c2lnbmF0dXJl"


def control_routes(app, state, path="/__config"):
    """POST /__config (or the path given) merges a JSON object into the fake's state (a null
    value removes the key); GET answers it."""
    from aiohttp import web

    async def set_config(request):
        for key, value in (await request.json()).items():
            if value is None:
                state.pop(key, None)
            else:
                state[key] = value
        return web.json_response(state)

    async def get_config(_request):
        return web.json_response(state)

    app.router.add_post(path, set_config)
    app.router.add_get(path, get_config)


async def pause(state):
    """Waits the state's "delay" seconds before an answer (0: none)."""
    delay = float(state.get("delay", 0) or 0)
    if delay:
        await asyncio.sleep(delay)
