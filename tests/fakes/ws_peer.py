"""A WebSocket server for testing WebSocket clients: GET /ws?mode=... behaves as asked.

    echo       sends every text and binary message back as it came
    close      after the first message closes with ?code= and ?reason=
    drop       after the first message ends the TCP connection without a close frame
    closedrop  after the first message sends a close frame with ?code= and ?reason=, then ends
               the TCP connection at once without waiting for the answer
    big        sends one binary message of ?size= bytes, then echoes
    nopong     answers no pings (and echoes)
    refuse     refuses the upgrade with 403

GET /log answers what the server saw: the messages, pings and the close code of each connection.
"""
from aiohttp import WSMsgType, web


def make_app(_options):
    app = web.Application()
    seen = []

    async def ws_route(request):
        mode = request.query.get("mode", "echo")
        if mode == "refuse":
            return web.Response(status=403, text="no")
        ws = web.WebSocketResponse(autoping=(mode != "nopong"), max_msg_size=0)
        await ws.prepare(request)
        entry = {"mode": mode, "query": request.query_string, "messages": [], "pings": 0,
                 "close_code": None, "headers": dict(request.headers)}
        seen.append(entry)
        if mode == "big":
            await ws.send_bytes(b"x" * int(request.query.get("size", "100")))
        async for msg in ws:
            if msg.type == WSMsgType.PING:
                entry["pings"] += 1
                continue
            if msg.type == WSMsgType.TEXT:
                entry["messages"].append(["text", msg.data])
            elif msg.type == WSMsgType.BINARY:
                entry["messages"].append(["binary", len(msg.data)])
            else:
                continue
            if mode == "close":
                await ws.close(code=int(request.query.get("code", "1000")),
                               message=request.query.get("reason", "").encode())
                break
            if mode == "closedrop":
                await ws._writer.close(int(request.query.get("code", "1000")),
                                       request.query.get("reason", "").encode())
                request.transport.abort()
                break
            if mode == "drop":
                request.transport.abort()
                break
            if msg.type == WSMsgType.TEXT:
                await ws.send_str(msg.data)
            else:
                await ws.send_bytes(msg.data)
        entry["close_code"] = ws.close_code
        return ws

    async def log(_request):
        return web.json_response(seen)

    app.router.add_get("/ws", ws_route)
    app.router.add_get("/log", log)
    return app
