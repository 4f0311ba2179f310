"""Starts a router for a benchmark script and waits for its start-up summary."""
import os
import subprocess


def start_router(binary, data, instance, extra=()):
    """The running process and what it printed up to the end of its summary."""
    p = subprocess.Popen([binary, "-data", data, "-no-browser", "-no-discovery",
                          "-instance", str(instance), *extra],
                         stdout=subprocess.PIPE, text=True)
    seen = ""
    for line in p.stdout:
        seen += line
        if line.startswith("  Press Ctrl+C"):
            break
    return p, seen
