"""Fake of the hosted project's realtime socket: the Phoenix channel protocol on
/realtime/v1/websocket, in both serialisations the clients speak:

    vsn=1.0.0   every message is a JSON object {"topic", "event", "payload", "ref"} (and
                "join_ref" when the client sends one)
    vsn=2.0.0   every message is a JSON array [join_ref, ref, topic, event, payload]

What it does: "phx_join" on a topic joins that channel and is answered with a "phx_reply"
{"status": "ok"}; "broadcast" is passed to the channel's other members (and to the sender
too when its join asked for config.broadcast.self) and answered "ok" when it carried a ref;
"heartbeat" on topic "phoenix" is answered "ok"; "phx_leave" is answered "ok", followed by
"phx_close" on that topic, and leaves the channel; any other event on a joined topic is
answered "ok". A binary frame is sent back to its sender as it came.

A connection whose query holds frame=N starts with a binary frame of N bytes, sent a MiB at a
time (pause=S seconds between them), of which only the first sent=M bytes are sent (all of
them without sent=); the rest never comes. Its record tells how many bytes went out so far
("frame_sent").

Control and records (plain HTTP):
    GET  /__realtime           the connections seen: query string (as sent), vsn, messages received
                               (text as parsed JSON, binary as {"binary": length}), whether
                               it is still open and the close code the client sent
    POST /__realtime/close     closes every open connection (?code=, default 1000)
    DELETE /__realtime         forgets the record
"""
import asyncio
import json

from aiohttp import WSMsgType, web


def add_realtime(app):
    connections = []

    def encode(vsn, join_ref, ref, topic, event, payload):
        if vsn == "2.0.0":
            return json.dumps([join_ref, ref, topic, event, payload])
        msg = {"topic": topic, "event": event, "payload": payload, "ref": ref}
        if join_ref is not None:
            msg["join_ref"] = join_ref
        return json.dumps(msg)

    def decode(vsn, text):
        data = json.loads(text)
        if isinstance(data, list):
            join_ref, ref, topic, event, payload = data
        else:
            join_ref, ref = data.get("join_ref"), data.get("ref")
            topic, event, payload = data["topic"], data["event"], data.get("payload")
        return join_ref, ref, topic, event, payload

    async def send_frame(request, entry):
        transport = request.transport
        size = int(request.query["frame"])
        sent = min(size, int(request.query.get("sent", size)))
        pause = float(request.query.get("pause", "0"))
        transport.write(bytes([0x82, 127]) + size.to_bytes(8, "big"))
        block = bytes(1 << 20)
        done = 0
        entry["frame_sent"] = 0
        try:
            while done < sent and not transport.is_closing():
                n = min(sent - done, len(block))
                transport.write(block[:n])
                await request.protocol._drain_helper()
                done += n
                entry["frame_sent"] = done
                if pause and done < sent:
                    await asyncio.sleep(pause)
        except ConnectionError:
            pass

    async def socket(request):
        vsn = request.query.get("vsn", "1.0.0")
        ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
        await ws.prepare(request)
        raw_query = request.raw_path.split("?", 1)[1] if "?" in request.raw_path else ""
        entry = {"query": raw_query, "vsn": vsn, "messages": [], "open": True,
                 "close_code": None, "_ws": ws, "channels": {}}
        connections.append(entry)
        async def send(join_ref, ref, topic, event, payload):
            await ws.send_str(encode(vsn, join_ref, ref, topic, event, payload))

        async def reply(join_ref, ref, topic, status="ok", response=None):
            await send(join_ref, ref, topic, "phx_reply",
                       {"status": status, "response": response or {}})

        try:
            if "frame" in request.query:
                await send_frame(request, entry)
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    entry["messages"].append({"binary": len(msg.data)})
                    await ws.send_bytes(msg.data)
                    continue
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    join_ref, ref, topic, event, payload = decode(vsn, msg.data)
                except (ValueError, KeyError, TypeError):
                    entry["messages"].append({"unparsed": msg.data})
                    continue
                entry["messages"].append({"topic": topic, "event": event, "payload": payload,
                                          "ref": ref, "join_ref": join_ref})
                if topic == "phoenix" and event == "heartbeat":
                    await reply(None, ref, "phoenix")
                elif event == "phx_join":
                    config = (payload or {}).get("config") or {}
                    entry["channels"][topic] = {
                        "join_ref": join_ref if join_ref is not None else ref,
                        "self": bool((config.get("broadcast") or {}).get("self")),
                    }
                    await reply(join_ref, ref, topic, response={"postgres_changes": []})
                elif event == "phx_leave":
                    channel = entry["channels"].pop(topic, None)
                    await reply(join_ref, ref, topic)
                    if channel:
                        await send(channel["join_ref"], None, topic, "phx_close", {})
                elif event == "broadcast" and topic in entry["channels"]:
                    for other in connections:
                        channel = other["channels"].get(topic)
                        if not other["open"] or not channel:
                            continue
                        if other is entry and not channel["self"]:
                            continue
                        await other["_ws"].send_str(
                            encode(other["vsn"], channel["join_ref"], None, topic, "broadcast",
                                   payload))
                    if ref is not None:
                        await reply(join_ref, ref, topic)
                elif topic in entry["channels"] and ref is not None:
                    await reply(join_ref, ref, topic)
        finally:
            entry["open"] = False
            entry["close_code"] = ws.close_code
        return ws

    async def show(_request):
        return web.json_response([
            {k: v for k, v in e.items() if not k.startswith("_") and k != "channels"}
            for e in connections
        ])

    async def close_all(request):
        code = int(request.query.get("code", "1000"))
        n = 0
        for e in connections:
            if e["open"]:
                await e["_ws"].close(code=code)
                n += 1
        return web.json_response({"closed": n})

    async def forget(_request):
        connections.clear()
        return web.json_response({"ok": True})

    app.router.add_get("/realtime/v1/websocket", socket)
    app.router.add_get("/__realtime", show)
    app.router.add_post("/__realtime/close", close_all)
    app.router.add_delete("/__realtime", forget)


def make_app(_options):
    app = web.Application()
    add_realtime(app)
    return app
