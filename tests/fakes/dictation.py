"""The dictation WebSocket service of the Tuvren API, for the live transcription relay's tests.

WebSocket GET /voice/dictation/{org_id}/{user_id}?language=..&...&token=..: binary frames are
16-bit little-endian mono PCM at 48000 Hz; the service resamples them to 16 kHz and recognises
them for real with PocketSphinx (Debian's python3-pocketsphinx, the en-us model of
pocketsphinx-en-us, and a JSGF grammar of the test sentences below, which keeps the result
stable). While speech goes on it answers interim texts; after a pause, after ``pause_s`` without
audio, or on a text frame {"type":"end_of_speech"} it answers the recognised text. Answers are
the service's envelope:

    {"type":"application","data":"{\\"type\\":\\"text\\",\\"buffer\\":..,\\"status\\":..}"}

with status "interim_user_input" or "recognized_user_input".

Control (HTTP):
    POST /__control {"refuse": n}              refuse the next n upgrades with 503
    POST /__control {"refuse_all": true|false} refuse every upgrade while set
    POST /__control {"stall": true|false}      answer nothing while set (audio is still taken)
    POST /__control {"close": {"code": c, "reason": r}}  close the open connections
    POST /__control {"drop": true}             end the open connections' TCP, no close frame
    POST /__control {"send": ["text", ...]}    send these text frames as they are
    POST /__control {"send_big": n}            send one text frame of n bytes
    POST /__control {"no_pong": true|false}    answer no pings from now on (new connections)
    GET  /__dictation                          every connection: org, user, query, counts,
                                               what was sent, close code
Options (--arg): pause_s (default 0.8).
"""
import array
import asyncio
import audioop
import json
import random
import time

from aiohttp import WSMsgType, web
from aiohttp.http_websocket import WS_CLOSING_MESSAGE

SENTENCES = [
    "please call the blue harbor office today",
    "the customer wants a refund for the order",
    "my account number is seven four two",
    "thank you for calling have a nice day",
]

MODEL = "/usr/share/pocketsphinx/model/en-us"


def _grammar():
    return ("#JSGF V1.0;\ngrammar calls;\npublic <s> = " + " | ".join(SENTENCES) + ";\n")


def _decoder():
    from pocketsphinx import Decoder
    cfg = Decoder.default_config()
    cfg.set_string("-hmm", MODEL + "/en-us")
    cfg.set_string("-dict", MODEL + "/cmudict-en-us.dict")
    cfg.set_string("-logfn", "/dev/null")
    d = Decoder(cfg)
    d.set_jsgf_string("calls", _grammar())
    d.set_search("calls")
    return d


# A microphone always has a noise floor; a null sink has none, and a noise suppressor leaves
# exact zeros between words. On such audio PocketSphinx's noise and cepstral estimates go
# astray and the utterance no longer fits the grammar, so the service adds a floor of about
# -65 dBFS (uniform, +-32 at 16 kHz; fixed seed: the same audio gives the same texts).
_RANDOM = random.Random(7)
_FLOOR = array.array("h", (_RANDOM.randint(-32, 32) for _ in range(16000))).tobytes()


def _with_floor(pcm16, at):
    """pcm16 with the floor added from byte offset `at` of it (cyclic); the next offset."""
    out = bytearray()
    while len(out) < len(pcm16):
        piece = _FLOOR[at:at + len(pcm16) - len(out)]
        out += piece
        at = (at + len(piece)) % len(_FLOOR)
    return audioop.add(pcm16, bytes(out), 2), at


def envelope(text, status):
    inner = json.dumps({"type": "text", "buffer": text, "status": status})
    return json.dumps({"type": "application", "data": inner})


class Recogniser:
    """One utterance after the other, on one decoder."""

    def __init__(self):
        self.decoder = _decoder()
        self.state = None
        self.in_utt = False
        self.last_hyp = ""
        self.was_in_speech = False
        self.floor_at = 0

    def feed(self, pcm48):
        """Returns the texts to send: ("interim"|"final", text)."""
        out = []
        if not self.in_utt:
            self.decoder.start_utt()
            self.in_utt = True
        pcm16, self.state = audioop.ratecv(pcm48, 2, 1, 48000, 16000, self.state)
        pcm16, self.floor_at = _with_floor(pcm16, self.floor_at)
        self.decoder.process_raw(pcm16, False, False)
        in_speech = self.decoder.get_in_speech()
        hyp = self.decoder.hyp()
        text = hyp.hypstr if hyp else ""
        if text and text != self.last_hyp:
            self.last_hyp = text
            out.append(("interim", text))
        if self.was_in_speech and not in_speech:
            out.extend(self.finish())
        self.was_in_speech = in_speech
        return out

    def finish(self):
        if not self.in_utt:
            return []
        self.decoder.end_utt()
        self.in_utt = False
        self.state = None
        self.was_in_speech = False
        hyp = self.decoder.hyp()
        text = hyp.hypstr if hyp else ""
        had = self.last_hyp
        self.last_hyp = ""
        if text:
            return [("final", text)]
        return [("interim", "")] if had else []


def make_app(options):
    pause_s = float(options.get("pause_s", "0.8"))
    app = web.Application()
    state = {"refuse": 0, "refuse_all": False, "stall": False, "no_pong": False}
    connections = []  # records, in the order opened
    live = {}  # id -> (ws, request)
    # Close frames asked for by the control, sent by the connection's own handler: a close
    # from the control's task would race the handler's return, whose own close (1000) can go
    # out first.
    closing = {}  # id -> (code, reason)

    async def send(rec, ws, kind, text):
        status = "interim_user_input" if kind == "interim" else "recognized_user_input"
        if state["stall"]:
            rec["withheld"] += 1
            return
        try:
            await ws.send_str(envelope(text, status))
            rec["sent"].append([status, text])
        except ConnectionError:
            pass

    async def dictation(request):
        if state["refuse_all"] or state["refuse"] > 0:
            if state["refuse"] > 0:
                state["refuse"] -= 1
            connections.append({"refused": True, "path": request.path,
                                "query": request.query_string})
            return web.Response(status=503, text="busy")
        ws = web.WebSocketResponse(autoping=not state["no_pong"], max_msg_size=0)
        await ws.prepare(request)
        rec = {"refused": False, "path": request.path, "query": request.query_string,
               "org_id": request.match_info["org_id"], "user_id": request.match_info["user_id"],
               "binary_frames": 0, "binary_bytes": 0, "odd_frames": 0, "max_frame": 0,
               "texts": [], "sent": [], "withheld": 0, "close_code": None, "open": True,
               "pings": 0, "opened_at": time.time()}
        connections.append(rec)
        key = id(rec)
        live[key] = (ws, request)
        recogniser = await asyncio.get_running_loop().run_in_executor(None, Recogniser)
        last_audio = [time.monotonic()]

        async def pause_watch():
            while True:
                await asyncio.sleep(0.1)
                if recogniser.in_utt and time.monotonic() - last_audio[0] >= pause_s:
                    for kind, text in recogniser.finish():
                        await send(rec, ws, kind, text)

        watcher = asyncio.ensure_future(pause_watch())
        try:
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    data = msg.data
                    rec["binary_frames"] += 1
                    rec["binary_bytes"] += len(data)
                    rec["max_frame"] = max(rec["max_frame"], len(data))
                    if len(data) % 2:
                        rec["odd_frames"] += 1
                        continue
                    last_audio[0] = time.monotonic()
                    for kind, text in recogniser.feed(data):
                        await send(rec, ws, kind, text)
                elif msg.type == WSMsgType.TEXT:
                    rec["texts"].append(msg.data)
                    try:
                        control = json.loads(msg.data)
                    except ValueError:
                        control = None
                    if isinstance(control, dict) and control.get("type") == "end_of_speech":
                        for kind, text in recogniser.finish():
                            await send(rec, ws, kind, text)
            if key in closing:
                code, reason = closing.pop(key)
                await ws.close(code=code, message=reason.encode())
        finally:
            closing.pop(key, None)
            watcher.cancel()
            live.pop(key, None)
            rec["open"] = False
            rec["close_code"] = ws.close_code
        return ws

    async def control(request):
        body = await request.json()
        for k in ("refuse", "refuse_all", "stall", "no_pong"):
            if k in body:
                state[k] = body[k]
        targets = list(live.values())
        if "send" in body:
            for ws, _ in targets:
                for text in body["send"]:
                    await ws.send_str(text)
        if "send_big" in body:
            for ws, _ in targets:
                try:
                    await ws.send_str("x" * int(body["send_big"]))
                except ConnectionError:
                    pass  # the peer refused it and left before it was all written
        if "close" in body:
            c = body["close"]
            for key, (ws, _) in list(live.items()):
                closing[key] = (int(c.get("code", 1000)), c.get("reason", ""))
                # Ends the handler's read; the handler then sends the close frame.
                ws._reader.feed_data(WS_CLOSING_MESSAGE, 0)
        if body.get("drop"):
            for _, req in targets:
                req.transport.abort()
        return web.json_response({"ok": True, "open": len(targets)})

    async def listing(_request):
        return web.json_response(connections)

    app.router.add_get("/voice/dictation/{org_id}/{user_id}", dictation)
    app.router.add_post("/__control", control)
    app.router.add_get("/__dictation", listing)
    return app
