"""Fake for the outgoing HTTP client's own tests: compressed answers, redirects, slow and
streamed answers, and an echo of what was sent."""
import asyncio
import gzip
import json
import zlib

from aiohttp import web


def make_app(options):
    app = web.Application()

    async def echo(request):
        body = await request.text()
        return web.json_response({
            "method": request.method,
            "path": request.path_qs,
            "headers": dict(request.headers),
            "body": body,
        })

    async def compressed(request):
        kind = request.match_info["kind"]
        text = ("compressed answer " * 2000).encode()
        if kind == "gzip":
            data = gzip.compress(text)
        elif kind == "deflate":
            data = zlib.compress(text)
        elif kind == "rawdeflate":
            c = zlib.compressobj(wbits=-15)
            data = c.compress(text) + c.flush()
            kind = "deflate"
        else:
            data = b"\x1f\x8b\x08garbage-not-gzip"
            kind = "gzip"
        return web.Response(body=data, headers={"Content-Encoding": kind, "Content-Type": "text/plain"})

    async def redirect(request):
        status = int(request.query.get("status", "302"))
        hops = int(request.query.get("hops", "1"))
        target = request.query.get("to", "/echo")
        if hops > 1:
            target = f"/redirect?status={status}&hops={hops - 1}&to={target}"
        return web.Response(status=status, headers={"Location": target})

    async def slow(request):
        await asyncio.sleep(float(request.query.get("seconds", "5")))
        return web.Response(text="late")

    async def stream(request):
        resp = web.StreamResponse()
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        for i in range(int(request.query.get("pieces", "5"))):
            await resp.write(f"piece-{i};".encode())
            await asyncio.sleep(0.02)
        await resp.write_eof()
        return resp

    async def status(request):
        return web.Response(status=int(request.match_info["code"]), text="not json")

    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/compressed/{kind}", compressed)
    app.router.add_route("*", "/redirect", redirect)
    app.router.add_get("/slow", slow)
    app.router.add_get("/stream", stream)
    app.router.add_get("/status/{code}", status)
    return app
