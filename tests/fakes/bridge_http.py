"""A loopback HTTP server for the desktop program's request bridge tests.

/status/{code}      answers that status with the body "status {code}" (none for 204 and 304)
/bytes/{n}          n bytes, byte i being i % 251, with a content length
/stream/{n}         the same bytes sent chunked in pieces of 1000 with short pauses
/gzip               a gzip-coded text body
/echo               the request as JSON: method, raw header pairs, body length and body
/redirect/{n}       302 to /redirect/{n-1}; /redirect/0 answers "done"
/redirect-to        ?code=C&to=URL: status C (302 when absent) with Location URL, any method
/raw/headers        an answer with repeated, padded, non-ASCII and dropped header lines
/raw/drop-body      headers with a content length of 1000, then 100 bytes and a closed connection
/raw/drop-headers   the connection closed before any answer
"""
import asyncio
import gzip
import json

from aiohttp import web


def pattern(n):
    return (bytes(range(251)) * (n // 251 + 1))[:n]


def make_app(options):
    app = web.Application(client_max_size=64 * 1024 * 1024)

    async def status(request):
        code = int(request.match_info["code"])
        if code in (204, 304):
            return web.Response(status=code)
        return web.Response(status=code, text=f"status {code}")

    async def sized(request):
        return web.Response(body=pattern(int(request.match_info["n"])),
                            content_type="application/octet-stream")

    async def stream(request):
        data = pattern(int(request.match_info["n"]))
        resp = web.StreamResponse()
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        for i in range(0, len(data), 1000):
            await resp.write(data[i:i + 1000])
            await asyncio.sleep(0.002)
        await resp.write_eof()
        return resp

    async def gz(_request):
        body = gzip.compress(("hello gzip " * 500).encode())
        return web.Response(body=body, headers={"Content-Encoding": "gzip",
                                                "Content-Type": "text/plain"})

    async def echo(request):
        body = await request.read()
        return web.json_response({
            "method": request.method,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body_length": len(body),
            "body": body.decode("utf-8", "replace"),
        })

    async def redirect(request):
        n = int(request.match_info["n"])
        if n == 0:
            return web.Response(text="done")
        raise web.HTTPFound(f"/redirect/{n - 1}")

    async def redirect_to(request):
        code = int(request.query.get("code", "302"))
        return web.Response(status=code, headers={"Location": request.query["to"]})

    async def raw(request, data, close_after=True):
        transport = request.transport
        transport.write(data)
        await asyncio.sleep(0.05)
        transport.close()
        return web.Response()  # never sent: the connection is gone

    async def raw_headers(request):
        body = b"ok"
        return await raw(request, b"HTTP/1.1 200 OK\r\n"
                                  b"X-Multi: first\r\n"
                                  b"Content-Type: text/plain\r\n"
                                  b"x-multi: second\r\n"
                                  b"X-Padded:   padded value  \r\n"
                                  b"X-Bad: caf\xc3\xa9\r\n"
                                  b"X-Tab: a\tb\r\n"
                                  b"CONTENT-LENGTH: 2\r\n"
                                  b"Connection: close\r\n"
                                  b"\r\n" + body)

    async def drop_body(request):
        return await raw(request, b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + pattern(100))

    async def drop_headers(request):
        return await raw(request, b"")

    app.router.add_route("*", "/status/{code}", status)
    app.router.add_get("/bytes/{n}", sized)
    app.router.add_get("/stream/{n}", stream)
    app.router.add_get("/gzip", gz)
    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/redirect/{n}", redirect)
    app.router.add_route("*", "/redirect-to", redirect_to)
    app.router.add_get("/raw/headers", raw_headers)
    app.router.add_get("/raw/drop-body", drop_body)
    app.router.add_get("/raw/drop-headers", drop_headers)
    return app
