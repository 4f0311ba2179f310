#!/usr/bin/python3
"""Runs RouterOS API commands against a router, as a user's own tools would (librouteros).

Reads one JSON object from standard input: {"port": N, "user": "admin", "password": "",
"cmds": [["/ip/address/add", {"address": "..."}], ...]} and prints a JSON list with one
result per command: {"rows": [...]} or {"error": "..."}.
"""
import json
import sys

from librouteros import connect
from librouteros.exceptions import LibRouterosError

req = json.load(sys.stdin)
api = connect(host="127.0.0.1", username=req.get("user", "admin"),
              password=req.get("password", ""), port=req["port"], timeout=15)
out = []
for path, args in req["cmds"]:
    try:
        out.append({"rows": [dict(r) for r in api(path, **(args or {}))]})
    except LibRouterosError as e:
        out.append({"error": str(e)})
    except (OSError, EOFError) as e:  # a reboot drops the connection after its answer
        out.append({"error": "connection: %s" % e})
        break
print(json.dumps(out, default=str))
