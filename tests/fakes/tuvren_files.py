"""Fake of the Tuvren API service's files endpoints: POST /files/upload (multipart form data
with the part "file" and the fields "org_uuid", "language", "origin") and POST
/files/reprocess/{file_id}. Both want "Authorization: Bearer <something>".

State (options at start, or POST /__config): upload_status and reprocess_status (200 by
default), upload_body and reprocess_body (raw answer texts that replace the usual JSON
answers), delay. GET /__uploads answers what each upload carried (fields, file name, content
type, size and SHA-256 of the file, the Authorization header)."""
import hashlib
from email import policy
from email.parser import BytesParser

from aiohttp import web

from fake_jwt import control_routes, pause as pause_for


def make_app(options):
    state = {"upload_status": 200, "reprocess_status": 200, "delay": 0}
    state.update(options)
    uploads = []
    counter = {"n": 0}
    app = web.Application(client_max_size=200 * 1024 * 1024)
    control_routes(app, state)

    def answer(status_key, body_key, default):
        status = int(state[status_key])
        if body_key in state:
            return web.Response(status=status, text=state[body_key], content_type="application/json")
        return web.json_response(default, status=status)

    async def upload(request):
        await pause_for(state)
        if not request.headers.get("Authorization", "").startswith("Bearer "):
            return web.json_response({"detail": "Not authenticated"}, status=401)
        # The harness has read the body already: the form is parsed from it.
        raw = await request.read()
        message = BytesParser(policy=policy.HTTP).parsebytes(
            b"Content-Type: " + request.headers.get("Content-Type", "").encode() + b"\r\n\r\n" + raw)
        fields, file = {}, None
        for part in message.iter_parts() if message.is_multipart() else []:
            name = part.get_param("name", header="content-disposition")
            if name == "file" and part.get_filename() is not None:
                file = part
            elif name:
                fields[name] = part.get_payload(decode=True).decode()
        if file is None:
            return web.json_response({"detail": "file missing"}, status=422)
        data = file.get_payload(decode=True)
        uploads.append({
            "org_uuid": fields.get("org_uuid"),
            "language": fields.get("language"),
            "origin": fields.get("origin"),
            "filename": file.get_filename(),
            "content_type": file.get_content_type(),
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            "authorization": request.headers.get("Authorization"),
        })
        counter["n"] += 1
        return answer("upload_status", "upload_body",
                      {"file_id": f"file-{counter['n']}", "filename": file.get_filename()})

    async def reprocess(request):
        await pause_for(state)
        if not request.headers.get("Authorization", "").startswith("Bearer "):
            return web.json_response({"detail": "Not authenticated"}, status=401)
        return answer("reprocess_status", "reprocess_body",
                      {"file_id": request.match_info["file_id"], "status": "processing"})

    async def list_uploads(_request):
        return web.json_response(uploads)

    app.router.add_post("/files/upload", upload)
    app.router.add_post("/files/reprocess/{file_id}", reprocess)
    app.router.add_get("/__uploads", list_uploads)
    return app
