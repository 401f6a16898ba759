"""The fleet's questions of docs/fleet.md, asked of live servers: the
documented queries, as they stand, give the tool's answers on a fleet's
files written through the library, before the server merged the rows of
files loaded more than once, and give the same answers on one server and
on two shards behind Distributed tables laid out as the page shows.

The test starts three private servers of its own (one alone, two as the
shards of a cluster), their data in FLEET_QUERIES_DIR, and stops them.
Merges are stopped on all three, so that every row loaded twice is still
two rows when the queries read them.

Environment (CTest sets it): FLEET_QUERIES_DIR, FLEET_WRITER,
VYRBINLOG_TOOL, FLEET_DOC (docs/fleet.md), PYTHONPATH with the built module.
"""

import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import fleet_data
from fleet_data import DEVICES, QUERY_NAMES

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "clickhouse_server.sh")
TOOL = os.environ["VYRBINLOG_TOOL"]
WRITER = os.environ["FLEET_WRITER"]
BASE = os.environ["FLEET_QUERIES_DIR"]
DOC = os.environ.get("FLEET_DOC", os.path.join(HERE, "..", "..", "docs", "fleet.md"))
SHARD_PORTS_IN_DOC = ("9001", "9002")


def client(port):
    from clickhouse_driver import Client

    return Client(host="127.0.0.1", port=port)


def doc_block(name, lang):
    with open(DOC, encoding="utf-8") as f:
        m = re.search(r"<!-- fleet-shards: %s -->\n```%s\n(.*?)\n```" % (name, lang), f.read(), re.S)
    assert m, f"{DOC} has no {lang} block after <!-- fleet-shards: {name} -->"
    return m.group(1) + "\n"


def run_doc_block(name, ports, cwd):
    """Runs a sh block of the page as it stands, with the tool as
    vyrbinlog, /usr/bin/python3 as python3 and the shards' ports in PORT1
    and PORT2."""
    bin_dir = os.path.join(cwd, ".bin")
    os.makedirs(bin_dir, exist_ok=True)
    if not os.path.exists(os.path.join(bin_dir, "vyrbinlog")):
        os.symlink(os.path.abspath(TOOL), os.path.join(bin_dir, "vyrbinlog"))
        os.symlink("/usr/bin/python3", os.path.join(bin_dir, "python3"))
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], PORT1=str(ports[0]), PORT2=str(ports[1]))
    r = subprocess.run(["sh", "-e", "-c", doc_block(name, "sh")], cwd=cwd, env=env, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr


def load(port, device, files, schema, database="fleet"):
    r = subprocess.run([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", f"127.0.0.1:{port}",
                        "--database", database, "--device", device, "--schema", schema, *files],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode in (0, 1) and r.stderr == "", (device, r.returncode, r.stderr)


def wait_for_cluster(port, want):
    """Waits until the server took the cluster of config.d (it reads the
    file again when it changes): decided on what system.clusters shows,
    within minutes on a loaded machine."""
    c = client(port)
    for _ in range(2400):
        got = c.execute("SELECT host_address, port FROM system.clusters WHERE cluster = 'fleet' ORDER BY shard_num")
        if [p for _, p in got] == want:
            return
        time.sleep(0.1)
    pytest.fail(f"the server on {port} did not take the cluster {want}: it has {got}")


@pytest.fixture(scope="module")
def layouts():
    """One server alone and two shards, each with the fleet's files loaded:
    the first stage once, then all files twice."""
    names = ["single", "shard1", "shard2"]
    dirs = [os.path.join(BASE, n) for n in names]
    for d in dirs:
        subprocess.run(["rm", "-rf", os.path.join(d, "config.d")], check=True)

    def start(d):
        return subprocess.run([SERVER, "start", d], capture_output=True, text=True, timeout=900)

    try:
        with ThreadPoolExecutor(3) as pool:
            started = list(pool.map(start, dirs))
        for d, r in zip(dirs, started):
            if r.returncode == 77:
                pytest.skip(r.stdout.strip())
            assert r.returncode == 0, f"{d}: {r.stdout}{r.stderr}"
        ports = []
        for d in dirs:
            with open(os.path.join(d, "port"), encoding="ascii") as f:
                ports.append(int(f.read()))
        single, shards = ports[0], ports[1:]
        yield from _fill(single, shards, dirs)
    finally:
        for d in dirs:
            subprocess.run([SERVER, "stop", d], timeout=900)


def _fill(single, shards, dirs):
    work = os.path.join(BASE, "work")
    subprocess.run(["rm", "-rf", work], check=True)
    fleet = fleet_data.Fleet(os.path.join(work, "files"), WRITER)

    # The one server: the tables of the page's schema in fleet.
    ddl = subprocess.run([TOOL, "schema", "--clickhouse", "--database", "fleet", fleet.schema],
                         capture_output=True, check=True).stdout
    subprocess.run(["clickhouse-client", "--host", "127.0.0.1", "--port", str(single), "--multiquery"],
                   input=ddl, check=True, timeout=600)

    # The two shards, configured and made as the page shows.
    cluster = doc_block("remote_servers", "xml")
    for doc_port, port in zip(SHARD_PORTS_IN_DOC, shards):
        assert f"<port>{doc_port}</port>" in cluster
        cluster = cluster.replace(f"<port>{doc_port}</port>", f"<port>{port}</port>")
    for d in dirs[1:]:
        os.makedirs(os.path.join(d, "config.d"), exist_ok=True)
        with open(os.path.join(d, "config.d", "fleet.xml"), "w", encoding="ascii") as f:
            f.write(cluster)
    for port in shards:
        wait_for_cluster(port, shards)
    run_doc_block("tables", shards, fleet.root)

    for port in [single, *shards]:
        client(port).execute("SYSTEM STOP MERGES")

    # Each load of a device goes into the one server and, through the
    # Distributed tables, into the shards: by turns through either server.
    rounds = [0]

    def load_all(newest_only=False):
        for n, device in enumerate(DEVICES):
            files = fleet.files(device)[-1:] if newest_only else fleet.files(device)
            load(single, device, files, fleet.schema)
            load(shards[(n + rounds[0]) % 2], device, files, fleet.schema)
        rounds[0] += 1

    fleet.write(0.6)
    # First the newest file alone, as if the older ones had been loaded
    # before: its boots are named by what this load has of them, and the
    # later loads of the whole history name them again.
    load_all(newest_only=True)
    load_all()
    fleet.write(1.0)
    fleet.finish()
    load_all()
    load_all()
    yield {"fleet": fleet, "single": single, "shards": shards, "work": work}


def answer(port, query):
    return client(port).execute(query)


def test_the_page_documents_each_question_once():
    assert sorted(fleet_data.documented_queries(DOC)) == sorted(QUERY_NAMES)


def test_each_query_answers_as_the_tool_before_the_rows_are_merged(layouts):
    single = layouts["single"]
    c = client(single)
    # The rows of the files loaded more than once are there more than once.
    for table in ("records", "damage", "temp", "fault", "boot"):
        plain = c.execute(f"SELECT count() FROM fleet.{table}")[0][0]
        merged = c.execute(f"SELECT count() FROM fleet.{table} FINAL")[0][0]
        assert plain >= 2 * merged > 0, table

    want = fleet_data.tool_answers(TOOL, layouts["fleet"])
    queries = fleet_data.documented_queries(DOC)
    for name in QUERY_NAMES:
        assert answer(single, queries[name]) == want[name], name


def test_two_shards_answer_as_one_server(layouts):
    single, shards = layouts["single"], layouts["shards"]
    queries = fleet_data.documented_queries(DOC)
    for name in QUERY_NAMES:
        alone = answer(single, queries[name])
        for port in shards:
            assert answer(port, queries[name]) == alone, (name, port)

    # Each device's rows, loaded three times through either server, are
    # on one shard; each shard holds some devices.
    held = [dict(client(port).execute("SELECT device, count() FROM fleet_local.records GROUP BY device"))
            for port in shards]
    assert all(held) and not set(held[0]) & set(held[1])
    assert sorted(set(held[0]) | set(held[1])) == DEVICES


def test_merging_each_shard_as_the_page_shows_leaves_each_record_once(layouts):
    single, shards = layouts["single"], layouts["shards"]
    for port in [single, *shards]:
        client(port).execute("SYSTEM START MERGES")
    # The page's load, of two files of gh-03 as gh-17's, through the shards.
    fleet = layouts["fleet"]
    example = os.path.join(layouts["work"], "gh-17")
    os.makedirs(example)
    shutil.copy(fleet.schema, example)
    older, newer = fleet.files("gh-03")[-2:]
    shutil.copy(older, os.path.join(example, "app.vbl.1"))
    shutil.copy(newer, os.path.join(example, "app.vbl"))
    run_doc_block("load", shards, example)

    run_doc_block("optimize", shards, layouts["work"])
    records = sum(r[3] for r in fleet_data.tool_answers(TOOL, fleet)["records_per_type"])
    gh17 = fleet_data.tool_json(TOOL, "stats", "-o", "json", "--schema", fleet.schema, older, newer)[-1]["records"]
    tables = [name for (name,) in client(single).execute("SELECT name FROM system.tables WHERE database = 'fleet'")]
    assert len(tables) == 6
    client(single).execute("OPTIMIZE TABLE fleet.records FINAL")
    assert client(single).execute("SELECT count() FROM fleet.records")[0][0] == records
    for port in shards:
        for table in tables:
            assert (client(port).execute(f"SELECT count() FROM fleet.`{table}`")
                    == client(port).execute(f"SELECT count() FROM fleet.`{table}` FINAL")), table
        assert client(port).execute("SELECT count() FROM fleet.records")[0][0] == records + gh17


def test_a_load_is_answered_only_once_its_shard_has_the_rows(layouts):
    """With a shard down, a load of a device that shard takes fails, rather
    than being answered while its rows wait in the other server's queue.
    (Last: it stops the second shard.)"""
    fleet, shards = layouts["fleet"], layouts["shards"]
    on_second = [d for (d,) in client(shards[1]).execute("SELECT DISTINCT device FROM fleet_local.records")]
    device = sorted(on_second)[0]
    subprocess.run([SERVER, "stop", os.path.join(BASE, "shard2")], check=True, timeout=900)
    r = subprocess.run([sys.executable, "-m", "vyrbinlog", "load", "--clickhouse", f"127.0.0.1:{shards[0]}",
                        "--database", "fleet", "--device", device, "--schema", fleet.schema,
                        *fleet.files(device)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 2 and r.stderr.count("\n") == 1, (r.returncode, r.stderr)
    assert "loading fleet.records" in r.stderr, r.stderr
