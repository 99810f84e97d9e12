"""Fake of the Tuvren API's language-model proxy: an OpenAI-compatible chat-completions
service at POST /openai-proxy/{org_id}/chat/completions that answers with a streamed
completion (server-sent events).

The reply's text is cut into several content deltas; the whole event stream is then written
in small pieces of uneven sizes, one TCP write each, so that "data:" lines arrive split
across writes. A chunk with the finish reason and "data: [DONE]" close the stream.

State (options at start, or POST /__config; a null value removes a key):
  reply          the reply's text (default: a valid analysis object)
  pieces         how many content deltas the reply is cut into (default 4)
  finish_reason  the last chunk's finish reason (default "stop"; removed: none is sent)
  status         an HTTP status to answer instead of the stream (with error_body as JSON text)
  crlf           "1": events end with CR LF instead of LF
  raw_stream     a raw event-stream text sent as it stands instead of the built one
"""
import asyncio
import json

from aiohttp import web

from fake_jwt import control_routes

DEFAULT_REPLY = json.dumps({
    "positive_points": ["Greeted the customer by name"],
    "negative_points": [],
    "summary": "The customer asked about an invoice.",
    "customer_email": "Hello,\nthank you for your call.",
    "call_disposition": "resolved",
})

# Sizes of the successive TCP writes (bytes), repeated.
WRITE_SIZES = [5, 17, 3, 29, 11, 2, 41]


def _cut(text, n):
    n = max(1, min(n, len(text) or 1))
    step = -(-len(text) // n)
    return [text[i:i + step] for i in range(0, len(text), step)] or [""]


def _events(state):
    eol = "\r\n" if str(state.get("crlf", "")) == "1" else "\n"
    base = {"id": "chatcmpl-test", "object": "chat.completion.chunk", "model": "m"}

    def event(choice):
        return "data: " + json.dumps(dict(base, choices=[choice])) + eol + eol

    out = event({"index": 0, "delta": {"role": "assistant"}, "finish_reason": None})
    reply = state.get("reply", DEFAULT_REPLY)
    if reply:
        for piece in _cut(reply, int(state.get("pieces", 4))):
            out += event({"index": 0, "delta": {"content": piece}, "finish_reason": None})
    out += ": keep-alive" + eol
    last = {"index": 0, "delta": {}}
    if state.get("finish_reason") is not None:
        last["finish_reason"] = state["finish_reason"]
    out += event(last)
    out += "data: [DONE]" + eol + eol
    return out


def make_app(options):
    state = {"finish_reason": "stop"}
    state.update(options)
    app = web.Application()
    control_routes(app, state)

    async def completions(request):
        await request.read()
        if "status" in state:
            return web.Response(status=int(state["status"]), text=state.get("error_body", "{}"),
                                content_type="application/json")
        stream = state["raw_stream"] if "raw_stream" in state else _events(state)
        data = stream.encode("utf-8")
        res = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream"})
        await res.prepare(request)
        at, k = 0, 0
        while at < len(data):
            size = WRITE_SIZES[k % len(WRITE_SIZES)]
            await res.write(data[at:at + size])
            await asyncio.sleep(0.002)  # one TCP segment per write
            at += size
            k += 1
        await res.write_eof()
        return res

    app.router.add_post("/openai-proxy/{org_id}/chat/completions", completions)
    return app
