"""Upstream for the hosted-database proxy's tests: the hosted project as the proxy sees it.

    /echo/{tail}           any method: what arrived (method, path as sent, query string as
                           sent, every header in arrival order as [name, value], body size
                           and its first 200 characters)
    /gzip                  a gzip-encoded JSON answer
    /redirect              302 to /echo/target (never followed by the proxy)
    /status/{code}         that status with a JSON body {"message": ..., "code": code}
    /dup-headers           an answer with repeated headers (X-Multi twice, Set-Cookie twice,
                           Content-Type with other letter case)
    /no-content            204
    /cors                  an answer with the project's own CORS fields (any origin, with
                           credentials, exposed and allowed headers) and fields of one
                           connection (Keep-Alive, a field that its Connection field lists)
    /stale                 answers the first request of each connection (keep-alive); any
                           later request on the same connection loses the connection unanswered
    /__conns               connections seen so far: {"connections", "tls", "tls_resumed"}
    /bomb?size=N           a gzip-encoded answer that decodes to N zero bytes
    /bytes?size=N          N bytes, not encoded
    /switch                "101 Switching Protocols" to a plain request, then the connection
                           is closed
    /rest/v1/{table}       a minimal PostgREST: GET with select=, column filters
                           (eq, neq, gt, gte, lt, lte, in.(a,b), is.null), order=, limit=;
                           POST inserts an object or a list (201; with
                           "Prefer: return=representation" the rows come back). Every call
                           needs the "apikey" header to equal the option anon_key (default
                           "anon-key").
    /realtime/v1/websocket the realtime socket (supabase_realtime.py)
"""
import asyncio
import gzip
import json
import zlib

from aiohttp import web

from supabase_realtime import add_realtime


def make_app(options):
    anon_key = options.get("anon_key", "anon-key")
    tables = {}
    transports = {}  # id -> [transport, requests served, tls, resumed]
    app = web.Application(client_max_size=0)

    def note_connection(request):
        t = request.transport
        entry = transports.get(id(t))
        if entry is None or entry[0] is not t:
            ssl_object = t.get_extra_info("ssl_object") if t else None
            entry = [t, 0, ssl_object is not None,
                     bool(ssl_object is not None and ssl_object.session_reused)]
            transports[id(t)] = entry
        entry[1] += 1
        return entry

    @web.middleware
    async def count(request, handler):
        if request.path != "/__conns":
            note_connection(request)
        return await handler(request)

    app.middlewares.append(count)

    async def echo(request):
        body = await request.read()
        return web.json_response({
            "method": request.method,
            "path": request.raw_path.split("?", 1)[0],
            "query": request.raw_path.split("?", 1)[1] if "?" in request.raw_path else None,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body_size": len(body),
            "body_head": body[:200].decode("utf-8", "replace"),
        })

    async def gzipped(_request):
        text = json.dumps({"rows": ["decoded answer"] * 500}).encode()
        return web.Response(body=gzip.compress(text), headers={
            "Content-Encoding": "gzip", "Content-Type": "application/json"})

    bombs = {}

    async def bomb(request):
        size = int(request.query["size"])
        if size not in bombs:
            z = zlib.compressobj(9, zlib.DEFLATED, 31)
            block = bytes(1 << 20)
            parts = [z.compress(block) for _ in range(size >> 20)]
            parts.append(z.compress(bytes(size & ((1 << 20) - 1))))
            parts.append(z.flush())
            bombs[size] = b"".join(parts)
        return web.Response(body=bombs[size], headers={
            "Content-Encoding": "gzip", "Content-Type": "application/octet-stream"})

    async def some_bytes(request):
        return web.Response(body=b"d" * int(request.query["size"]),
                            content_type="application/octet-stream")

    async def switch(request):
        request.transport.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                b"Connection: Upgrade\r\n\r\n")
        await asyncio.sleep(0.2)
        request.transport.close()
        return web.Response()

    async def redirect(_request):
        return web.Response(status=302, headers={"Location": "/echo/target"}, text="moved")

    async def status(request):
        code = int(request.match_info["code"])
        return web.json_response({"message": f"status {code}", "code": code}, status=code)

    async def dup_headers(_request):
        res = web.Response(text="dup", content_type="text/plain")
        res.headers.add("X-Multi", "a")
        res.headers.add("x-multi", "b")
        res.headers.add("Set-Cookie", "one=1; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT")
        res.headers.add("Set-Cookie", "two=2; Path=/")
        return res

    async def cors(_request):
        return web.Response(text="cors", content_type="text/plain", headers={
            "Access-Control-Allow-Origin": "*",
            "Access-Control-Allow-Credentials": "true",
            "Access-Control-Expose-Headers": "Content-Range",
            "Access-Control-Allow-Headers": "*",
            "Connection": "keep-alive, X-Hop",
            "Keep-Alive": "timeout=5",
            "X-Hop": "one connection",
            "Content-Range": "0-0/1",
        })

    async def no_content(_request):
        return web.Response(status=204)

    async def stale(request):
        entry = transports[id(request.transport)]
        if entry[1] > 1:
            request.transport.abort()
            raise web.HTTPInternalServerError()
        return web.json_response({"request": "first"})

    async def conns(_request):
        values = list(transports.values())
        return web.json_response({
            "connections": len(values),
            "tls": sum(1 for v in values if v[2]),
            "tls_resumed": sum(1 for v in values if v[3]),
        })

    # ---- minimal PostgREST ----------------------------------------------------------------
    def keyed(request):
        return request.headers.get("apikey") == anon_key

    def matches(row, column, expr):
        value = row.get(column)
        op, _, arg = expr.partition(".")
        if op == "is":
            return value is None if arg == "null" else str(value).lower() == arg
        if op == "in":
            wanted = [a.strip().strip('"') for a in arg.strip("()").split(",")]
            return str(value) in wanted
        if value is None:
            return False
        try:
            left, right = float(value), float(arg)
        except (TypeError, ValueError):
            left, right = str(value), arg
        return {
            "eq": left == right, "neq": left != right, "gt": left > right,
            "gte": left >= right, "lt": left < right, "lte": left <= right,
        }.get(op, False)

    async def rest_get(request):
        if not keyed(request):
            return web.json_response({"message": "Invalid API key"}, status=401)
        rows = list(tables.get(request.match_info["table"], []))
        columns = None
        order = None
        limit = None
        for key, expr in request.query.items():
            if key == "select":
                columns = None if expr.strip() == "*" else [c.strip() for c in expr.split(",")]
            elif key == "order":
                order = expr
            elif key == "limit":
                limit = int(expr)
            else:
                rows = [r for r in rows if matches(r, key, expr)]
        if order:
            column, _, direction = order.partition(".")
            rows.sort(key=lambda r: (r.get(column) is None, r.get(column)),
                      reverse=direction.startswith("desc"))
        if limit is not None:
            rows = rows[:limit]
        if columns:
            rows = [{c: r.get(c) for c in columns} for r in rows]
        return web.json_response(rows)

    async def rest_post(request):
        if not keyed(request):
            return web.json_response({"message": "Invalid API key"}, status=401)
        data = await request.json()
        new_rows = data if isinstance(data, list) else [data]
        table = tables.setdefault(request.match_info["table"], [])
        for row in new_rows:
            row.setdefault("id", len(table) + 1)
            table.append(row)
        if "return=representation" in request.headers.get("Prefer", ""):
            return web.json_response(new_rows, status=201)
        return web.Response(status=201)

    app.router.add_route("*", "/echo/{tail:.*}", echo)
    app.router.add_get("/gzip", gzipped)
    app.router.add_get("/redirect", redirect)
    app.router.add_get("/bomb", bomb)
    app.router.add_get("/bytes", some_bytes)
    app.router.add_get("/switch", switch)
    app.router.add_route("*", "/status/{code}", status)
    app.router.add_get("/dup-headers", dup_headers)
    app.router.add_get("/no-content", no_content)
    app.router.add_get("/cors", cors)
    app.router.add_get("/stale", stale)
    app.router.add_post("/stale", stale)
    app.router.add_get("/__conns", conns)
    app.router.add_get("/rest/v1/{table}", rest_get)
    app.router.add_post("/rest/v1/{table}", rest_post)
    add_realtime(app)
    return app
