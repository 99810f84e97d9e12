"""A trivial fake used to test the harness itself: GET /hello answers {"hello": "world"}."""
from aiohttp import web


def make_app(options):
    app = web.Application()

    async def hello(_request):
        return web.json_response({"hello": options.get("who", "world")})

    app.router.add_get("/hello", hello)
    return app
