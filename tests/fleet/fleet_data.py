"""A small fleet's logs, written through the library, and the answers the
tool gives on them.

Five greenhouse controllers over three days of December 2026, each
written by fleet_writer (the real library, on clocks the script sets):
several boots each with a boot marker and a boot record naming the
firmware, temperature readings, faults, rotations (app.vbl.2 app.vbl.1
app.vbl), and
- gh-01: its oldest file compressed after the rotation (app.vbl.N.gz);
- gh-02: a torn tail (the last reading cut short, as by a power cut);
- gh-03: the program started again within one boot (the same boot id);
- gh-04: a reboot whose program logged no marker (found by the times);
- gh-05: garbage between two records, and records of a type the schema
  does not name.
The history is written in two stages, so that a load can see the files as
they were before the last rotations and growth.
"""

import datetime
import gzip
import json
import os
import random
import re
import shutil
import struct
import subprocess
from collections import Counter, defaultdict

SCHEMA = """\
# Records of a greenhouse controller.
type 1 boot: reason u8, firmware char[16]
type 2 started: boot_id bytes[16]
type 7 temp: sensor u8, celsius f32
type 12 fault: code u32, where cstring, details string
bootmarker started
"""
DEVICES = ["gh-01", "gh-02", "gh-03", "gh-04", "gh-05"]
FIRMWARE = ["v1.4.2", "v1.5.0", "v1.5.1"]
DAY0 = int(datetime.datetime(2026, 12, 29, tzinfo=datetime.timezone.utc).timestamp() * 1000)
HOUR = 3_600_000
ROTATE_EVERY = 50  # records in a file before it is rotated
QUERY_NAMES = ["records_per_type", "boots_per_day", "last_reading", "faults_per_firmware", "damage_per_device"]


def _events(i):
    """(mono_ms, utc_ms, type, payload) of device i, in the order written."""
    rng = random.Random(1000 + i)
    nboots = 3 + i % 3
    starts = sorted(rng.randrange(0, 70 * HOUR) for _ in range(nboots))
    starts[0] = rng.randrange(0, 2 * HOUR)
    ends = [s - rng.randrange(60_000, 600_000) for s in starts[1:]] + [72 * HOUR - 60_000]
    events = []
    for k, (start, end) in enumerate(zip(starts, ends)):
        utc0 = DAY0 + start
        mono0 = rng.randrange(800, 1500)
        boot_id = bytes(rng.randrange(256) for _ in range(16))
        firmware = FIRMWARE[min(k // 2 + i % 2, len(FIRMWARE) - 1)]
        boot_rec = struct.pack("<B", 1 if k == 0 else 2) + firmware.encode().ljust(16, b"\0")
        if not (i == 3 and k == 2):
            events.append((mono0, utc0, 2, boot_id))
        events.append((mono0 + 1, utc0 + 1, 1, boot_rec))
        n = rng.randrange(25, 45)
        step = max((end - start) // n, 1000)
        for j in range(1, n):
            t = j * step
            if i == 2 and k == 1 and j == n // 2:
                # The program starts again; the kernel's boot is the same.
                events.append((mono0 + t, utc0 + t, 2, boot_id))
                events.append((mono0 + t + 1, utc0 + t + 1, 1, boot_rec))
                continue
            if rng.random() < 0.15:
                code = rng.choice([3, 17, 40])
                payload = struct.pack("<I", code) + b"sensor %d\0" % rng.randrange(1, 4) + b"no reply"
                events.append((mono0 + t, utc0 + t, 12, payload))
            elif i == 4 and rng.random() < 0.1:
                events.append((mono0 + t, utc0 + t, 20, b"door open"))
            else:
                celsius = rng.randrange(40, 120) / 4
                events.append((mono0 + t, utc0 + t, 7, struct.pack("<Bf", rng.randrange(1, 4), celsius)))
    return events


def _rotation(state):
    lines = []
    for j in range(state["rotated"], 0, -1):
        lines.append(f"rename app.vbl.{j} app.vbl.{j + 1}")
    lines += ["rename app.vbl app.vbl.1", "file app.vbl"]
    state["rotated"] += 1
    return lines


def history_files(directory):
    """A device's files, oldest first."""
    def age(name):
        m = re.match(r"app\.vbl(?:\.(\d+))?(\.gz)?$", name)
        return -int(m.group(1) or 0)
    return [os.path.join(directory, f) for f in sorted(os.listdir(directory), key=age)
            if re.match(r"app\.vbl", f)]


class Fleet:
    """The fleet's files under root: root/DEVICE/app.vbl*, and the schema."""

    def __init__(self, root, writer):
        self.root = root
        self.writer = writer
        self.schema = os.path.join(root, "greenhouse.schema")
        os.makedirs(root, exist_ok=True)
        with open(self.schema, "w", encoding="ascii") as f:
            f.write(SCHEMA)
        self.events = {d: _events(i) for i, d in enumerate(DEVICES)}
        self.state = {d: {"rotated": 0, "written": 0} for d in DEVICES}

    def directory(self, device):
        return os.path.join(self.root, device)

    def files(self, device):
        return history_files(self.directory(device))

    def write(self, upto):
        """Writes each device's events up to the fraction upto of them."""
        for i, device in enumerate(DEVICES):
            d = self.directory(device)
            os.makedirs(d, exist_ok=True)
            st = self.state[device]
            events = self.events[device]
            stop = int(len(events) * upto)
            lines = ["file app.vbl"]
            for n in range(st["written"], stop):
                if n and n % ROTATE_EVERY == 0:
                    lines += _rotation(st)
                mono, utc, type_, payload = events[n]
                lines += [f"at {mono} {utc}", f"push {type_} {payload.hex() or '-'}"]
                if i == 4 and n == 30:
                    lines.append("raw app.vbl " + (b"\xde\xad\xbe\xef" * 3).hex())
            st["written"] = stop
            subprocess.run([self.writer], input="\n".join(lines) + "\n", text=True, cwd=d, check=True,
                           timeout=600)

    def finish(self):
        """The damage of the end: gh-02's last record torn, gh-01's oldest
        file compressed."""
        last = os.path.join(self.directory("gh-02"), "app.vbl")
        os.truncate(last, os.path.getsize(last) - 6)
        oldest = self.files("gh-01")[0]
        with open(oldest, "rb") as src, gzip.open(oldest + ".gz", "wb") as dst:
            shutil.copyfileobj(src, dst)
        os.unlink(oldest)


def tool_json(tool, *args):
    r = subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=600)
    assert r.returncode in (0, 1), r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def _day(utc_ms):
    return datetime.datetime.fromtimestamp(utc_ms // 1000, datetime.timezone.utc).date()


def tool_answers(tool, fleet):
    """Each question's answer from the tool, per device, as the rows the
    documented query returns (in its order)."""
    per_type, per_day, last, damage = [], [], [], []
    firmware_boots, firmware_faults = Counter(), Counter()
    for device in DEVICES:
        files = fleet.files(device)
        for s in tool_json(tool, "stats", "-o", "json", "--schema", fleet.schema, *files):
            if not s.get("total"):
                per_type.append((device, s["type"], s.get("name", ""), s["records"]))
        boots = tool_json(tool, "boots", "-o", "json", "--schema", fleet.schema, *files)
        for day, n in sorted(Counter(_day(b["utc_first_ms"]) for b in boots).items()):
            per_day.append((device, day, n))
        lines = tool_json(tool, "dump", "-o", "json", "--schema", fleet.schema, *files)
        temps = [r for r in lines if r.get("name") == "temp" and "fields" in r]
        latest = max(temps, key=lambda r: (r["utc_ms"], r["mono_ms"]))
        last.append((device, latest["utc_ms"], latest["fields"]["sensor"], latest["fields"]["celsius"]))
        regions = defaultdict(lambda: [0, 0])
        for r in lines:
            if "damage" in r:
                regions[r["damage"]][0] += 1
                regions[r["damage"]][1] += r["length"]
        damage += [(device, kind, n, length) for kind, (n, length) in sorted(regions.items())]
        for b in boots:
            recs = tool_json(tool, "dump", "-o", "json", "--schema", fleet.schema, "--boot", b["boot"], *files)
            boot_recs = [r for r in recs if r.get("name") == "boot" and "fields" in r]
            firmware = boot_recs[0]["fields"]["firmware"] if boot_recs else ""
            firmware_boots[firmware] += 1
            firmware_faults[firmware] += sum(1 for r in recs if r.get("name") == "fault" and "fields" in r)
    return {
        "records_per_type": per_type,
        "boots_per_day": per_day,
        "last_reading": last,
        "faults_per_firmware": [(fw, firmware_boots[fw], firmware_faults[fw]) for fw in sorted(firmware_boots)],
        "damage_per_device": damage,
    }


def documented_queries(doc):
    """NAME -> the text of the sql block after <!-- fleet-query: NAME -->."""
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for m in re.finditer(r"<!-- fleet-query: (\w+) -->\n```sql\n(.*?)\n```", text, re.S):
        assert m.group(1) not in found, f"{m.group(1)} is documented twice"
        found[m.group(1)] = m.group(2)
    return found
