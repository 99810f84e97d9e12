#!/usr/bin/python3
"""Starts one fake outside service on a free loopback port.

    harness.py NAME [--tls CERT KEY] [--host ADDRESS] [--arg KEY=VALUE ...]

NAME is a module in this folder that defines ``make_app(options) -> aiohttp.web.Application``,
where ``options`` is a dict of the --arg pairs. The harness binds 127.0.0.1 (or the loopback
address given with --host, for example 127.0.0.2) on a port the
system picks, prints ``PORT <n>`` on its first line of standard output, and serves until it gets SIGTERM
or SIGKILL. Every request is recorded; GET /__requests answers the
list (method, path, query string, headers, body as text) and DELETE /__requests clears it.
"""
import argparse
import asyncio
import importlib
import json
import os
import signal
import ssl
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("name")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--arg", action="append", default=[])
    args = parser.parse_args()
    options = dict(a.split("=", 1) for a in args.arg)
    if not args.host.startswith("127."):
        sys.exit("the fakes listen on loopback addresses only")

    module = importlib.import_module(args.name)
    app = module.make_app(options)
    recorded = []

    @web.middleware
    async def record(request, handler):
        if request.path != "/__requests":
            body = await request.read()
            recorded.append({
                "method": request.method,
                "path": request.path,
                "query": request.query_string,
                "headers": {k: v for k, v in request.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
        return await handler(request)

    async def list_requests(_request):
        return web.json_response(recorded)

    async def clear_requests(_request):
        recorded.clear()
        return web.json_response({"ok": True})

    app.middlewares.insert(0, record)
    app.router.add_get("/__requests", list_requests)
    app.router.add_delete("/__requests", clear_requests)

    ssl_ctx = None
    if args.tls:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.tls[0], args.tls[1])

    async def serve():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, args.host, 0, ssl_context=ssl_ctx)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        loop = asyncio.get_running_loop()
        stop = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
        await stop
        await runner.cleanup()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
