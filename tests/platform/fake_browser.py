#!/usr/bin/env python3
"""A stand-in for the browser's end of the DevTools pipe: reads NUL-ended
JSON commands on descriptor 3 and answers on descriptor 4, as the mode in
argv[1] says:

  split     each reply (and an event before it) written in pieces, with
            pauses, so that the reader gets it across several reads; two
            messages also arrive in one write
  die       writes the first half of the first reply, then is killed
  garbage   an unreadable message, then the reply
"""
import json
import os
import signal
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "split"
inp, out = 3, 4
buf = b""


def commands():
    global buf
    while True:
        while b"\0" not in buf:
            chunk = os.read(inp, 65536)
            if not chunk:
                return
            buf += chunk
        msg, buf = buf.split(b"\0", 1)
        yield json.loads(msg)


for cmd in commands():
    reply = json.dumps({"id": cmd["id"], "result": {"method": cmd["method"], "text": "é" * 3000},
                        "sessionId": cmd.get("sessionId", "")}).encode() + b"\0"
    event = json.dumps({"method": "Fake.before", "params": {"id": cmd["id"]}}).encode() + b"\0"
    if mode == "split":
        data = event + reply
        cut = [1, len(event) - 1, len(event) + 7, len(data) - 1]
        last = 0
        for c in cut + [len(data)]:
            os.write(out, data[last:c])
            last = c
            time.sleep(0.02)
    elif mode == "die":
        os.write(out, reply[: len(reply) // 2])
        time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGKILL)
    elif mode == "garbage":
        os.write(out, b"{not json\0" + reply)
