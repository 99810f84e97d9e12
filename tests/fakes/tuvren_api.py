"""The Tuvren API service as one address: the recognising dictation service (dictation.py) and
the language-model proxy (openai_proxy.py) served together, as the backend reaches both through
its one NORVU_BACKEND_URL.

Routes and controls are those of the two fakes: WebSocket /voice/dictation/{org_id}/{user_id},
POST /__control and GET /__dictation of the dictation service; POST
/openai-proxy/{org_id}/chat/completions and POST/GET /__config of the proxy. Options (--arg)
go to both.
"""
from aiohttp import web

import dictation
import openai_proxy


def make_app(options):
    app = web.Application()
    for part in (dictation.make_app(options), openai_proxy.make_app(options)):
        for route in part.router.routes():
            app.router.add_route(route.method, route.resource.canonical, route.handler)
    return app
