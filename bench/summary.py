#!/usr/bin/env python3
"""Reads the output of every benchmark of one run (scripts/bench) and prints the figures that
have goals, each beside its goal and the peer measured in the same run.

A figure whose line is missing (a benchmark that failed or did not run) shows as
"not measured", so a gap is seen rather than hidden."""
import re
import sys


def sections(text):
    """The output split by the '== name' headers that scripts/bench prints."""
    out, name = {}, ""
    for line in text.splitlines():
        if line.startswith("== "):
            name = line[3:].strip()
            continue
        out.setdefault(name, []).append(line)
    return out


def find(lines, pattern):
    """The first group of the first line matching pattern, as a float; None when none does."""
    for line in lines or []:
        m = re.search(pattern, line)
        if m:
            return float(m.group(1))
    return None


def main():
    s = sections(sys.stdin.read())
    api, life = s.get("bench_api"), s.get("bench_lifecycle")
    save, tunnel = s.get("bench_save_latency"), s.get("bench_tunnel")
    engine, store = s.get("bench_engine"), s.get("bench_store")
    transfer, console = s.get("bench_transfer"), s.get("console")
    node = s.get("api round trip, node-routeros beside librouteros")
    keys = s.get("console input after the client left")
    num = r"([0-9]+(?:\.[0-9]+)?)"

    rows = [("figure", "measured", "goal", "peer in the same run", "")]

    def row(figure, value, unit, goal, at_most, peer=""):
        if value is None:
            rows.append((figure, "not measured", goal_text(goal, unit, at_most), peer, ""))
            return
        ok = value <= goal if at_most else value >= goal
        rows.append((figure, f"{value:g} {unit}".strip(), goal_text(goal, unit, at_most), peer,
                     "met" if ok else "NOT MET"))

    def goal_text(goal, unit, at_most):
        return f"{'<=' if at_most else '>='} {goal:g} {unit}".strip()

    def peer(label, value, unit):
        return f"{label} {value:g} {unit}" if value is not None else f"{label} not measured"

    cold = find(api, r"cold start: process start to first answered API login: " + num)
    row("warm start to the first API login",
        find(api, r"warm start: process start to first answered API login: " + num), "ms", 25,
        True, peer("cold start", cold, "ms"))
    rss = find(api, r"warm start: idle memory \(RSS\) of the primary router: " + num)
    row("idle router, RSS", None if rss is None else round(rss / 1024, 1), "MB", 15, True)
    row("idle router, threads",
        find(api, r"warm start: idle threads of the primary router: " + num), "", 16, True)
    echo = find(api, r"bare TCP echo round trip \(median of \d+\):\s+" + num)
    row("/system/identity/print round trip, times the echo", find(api, r"^ratio: " + num), "x",
        1.2, True, peer("bare TCP echo", echo, "us"))
    row("slowest identity print while an 8 MiB file is set over the API and saved",
        find(save, r"one 8 MiB file set over the API and saved each second.*?slowest " + num),
        "ms", 20, True, peer("no saves:", find(save, r"no saves: slowest " + num), "ms"))
    row("bulk TCP through the WireGuard tunnel, share of loopback",
        find(tunnel, r"tunnel / loopback: " + num), "%", 30, False,
        peer("loopback", find(tunnel, r"^\s*loopback\s+" + num), "MB/s"))
    row("the browser console's login form",
        find(console, r"navigation to a usable login form \(median of \d+\)\s+" + num), "ms", 300,
        True, peer("bare JSON page", find(console, r"navigation to a bare JSON answer.*?" + num +
                                          " ms"), "ms"))
    row("10,000 firewall rules added", find(engine, r"add \d+ rules through Exec: " + num), "ms",
        100, True)
    row("10,000 firewall rules printed", find(engine, r"print all \(\d+ rows\): " + num), "ms", 20,
        True)
    row("10,000 firewall rules removed",
        find(store, r"remove \d+ firewall rules in one command: " + num), "ms", 50, True)
    row("10,000 firewall rules saved", find(engine, r"save config.json: " + num), "ms", 50, True)
    row("10,000 firewall rules loaded", find(engine, r"load config.json \(.*?\): " + num), "ms",
        50, True)
    # 10 MB more in 20 s than the same router without its files, with a save every 3 s.
    cost = s.get("bench_save_cost")
    row("a save after a counter changed, 100 MB of files: bytes written",
        find(cost, r"100 MB of files, save after a counter changed.*?: " + num + " MB written"),
        "MB", 1.4, True,
        peer("no files:",
             find(cost, r"no files, save after a counter changed.*?: " + num + " MB written"),
             "MB"))
    row("export of 5,000 lines", find(transfer, r"export of \d+ command lines .*?: " + num), "ms",
        500, True)
    row("import of 5,000 lines", find(transfer, r"import as a merge into a fresh router: " + num),
        "ms", 500, True)
    for console in ("web terminal", "telnet"):
        row(f"{console}: a 64 KiB line and 262,144 Ctrl-E, CPU once the client left",
            find(keys, console + r", Ctrl-E: " + num + " s of CPU"), "s", 1, True,
            peer("Ctrl-L instead:", find(keys, console + r", Ctrl-L: " + num + " s of CPU"),
                 "s"))
    # A get per row costs about what reading the row out of the whole print does.
    interp = s.get("bench_interp")
    listed = find(interp, r"print as-value of them: " + num)
    gets = find(interp, r"get of each of 4,000 rows: " + num)
    row("get of each of 4,000 rows, times their print as-value",
        None if gets is None or not listed else round(gets / listed, 1), "x", 5, True,
        peer("print as-value", listed, "ms"))
    row("node-routeros, one command",
        find(node, r"node-routeros /system/identity/print: median " + num), "ms", 2, True,
        peer("librouteros", find(node, r"librouteros\s+/system/identity/print: median " + num),
             "ms"))

    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    print("== figures beside their goals (this run)")
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
