#!/usr/bin/python3
"""Turns the output of reliability/run.sh into Markdown table rows: abuse,
command, what the abuse tool saw, the normal client's figures, peak RSS and
descriptors. Usage: reliability/run.sh | reliability/table.py"""
import re
import sys

rows, row = [], None
for line in sys.stdin:
    line = re.sub(r"\x1b\[[0-9;]*m", "", line.rstrip("\n"))
    if line.startswith("### "):
        row = {"name": line[4:], "tool": [], "answers": []}
        rows.append(row)
    elif row is None:
        continue
    elif line.startswith("command: "):
        cmd = re.sub(r"https?://127\.0\.0\.1:\d+", "BASE", line[9:])
        cmd = re.sub(r"127\.0\.0\.1:\d+", "HOST:PORT", cmd)
        row["command"] = re.sub(r"/tmp/reliability\.\w+/", "", cmd)
    elif line.startswith("load before: "):
        row["load"] = line.split()[2]
    elif line.startswith("  tool: "):
        t = line[8:].strip()
        m = re.match(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", t)
        if m:
            parts = ["%s %s" % (n, k) for n, k in zip(m.groups(), ("2xx", "3xx", "4xx", "5xx")) if n != "0"]
            row["tool"].append(", ".join(parts))
        elif t.startswith(("connected:", "closed:", "service available:")):
            row["tool"].append(" ".join(t.split()))
        elif t.startswith("finished in"):
            row["tool"].append(t.split(",")[0])
        elif t.startswith(("idle:", "vanish:")):
            row["tool"].append(t)
    elif line.startswith("  one answer: "):
        row["answers"].append(line[14:])
    elif line.startswith("normal: "):
        f = dict(kv.split("=", 1) for kv in line[8:].split(" ") if "=" in kv and not kv.startswith("errors"))
        row["normal"] = "%s served, %s failed; worst %s ms, median %s ms" % (
            f["served"], f["failed"], f["worst_ms"], f["median_ms"])
    elif line.startswith("server: "):
        f = dict(kv.split("=", 1) for kv in line[8:].split(" "))
        row["rss"] = "%.0f MiB" % (int(f["peak_rss_kb"]) / 1024) if f["peak_rss_kb"].isdigit() else "?"
        row["fds"] = f["peak_fds"]
        row["alive"] = f["alive"]
    elif line.startswith("  after the first round"):
        row["tool"].append(line.strip())

print("| Abuse | Tool and command | Abuse saw | Normal requests during it | Peak RSS | Peak fds | Load |")
print("|---|---|---|---|---|---|---|")
for r in rows:
    saw = "; ".join(r["tool"] + r["answers"][:1]).replace("|", "\\|")
    if r.get("alive") != "yes":
        saw += "; SERVER DIED"
    print("| %s | `%s` | %s | %s | %s | %s | %s |" % (r["name"], r.get("command", ""), saw, r.get("normal", ""),
                                                    r.get("rss", ""), r.get("fds", ""), r.get("load", "")))
