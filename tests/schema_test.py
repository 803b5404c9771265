#!/usr/bin/python3
"""The schemas in schema/ against what the agent writes, and against faults they must catch.

Usage: /usr/bin/python3 tests/schema_test.py [PATH/TO/kestrelmoor-agent]
Without the program the tests that run it are skipped. Exits 77 (skipped as a
whole) when the jsonschema module is missing.
"""

import copy
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import validate_reports  # noqa: E402

VALIDATOR = os.path.join(HERE, "validate_reports.py")
RECEIVER = os.path.join(HERE, "receiver.py")
AGENT = None  # the program under test, from the command line

SCHEMAS = validate_reports.Schemas(validate_reports.DEFAULT_SCHEMA_DIR) if validate_reports.jsonschema else None


def failures(name, doc):
    found = []
    validate_reports.validate(validate_reports.Document("doc", doc), name, SCHEMAS, found)
    return found


def validator(*args):
    return subprocess.run(["/usr/bin/python3", VALIDATOR, *args], capture_output=True, text=True, timeout=60)


def wait_for(condition, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


# ---- Small valid documents of every kind, for the faults below to break ----------------

HEADER = {"t": 1700000040, "seq": 3, "version": "0.1.0"}
PROC = {"pid": 812, "name": "php-fpm8.2", "user": "www-data", "exe": "/usr/sbin/php-fpm8.2",
        "cmd": "php-fpm: pool www", "cpu": 12.5, "rss": 41943040}
PORT = {"proto": "tcp", "addr": "0.0.0.0", "port": 8080, "local": False, "pid": 812, "name": "php-fpm8.2",
        "user": "www-data"}
SSH_KEY = "root ssh-ed25519 SHA256:" + "A" * 43 + " [options] admin@laptop"

VALID = {
    "heartbeat": {"v": 1, "type": "heartbeat", **HEADER, "uptime_s": 3600, "cpu": 7.5, "mem": 41.2, "disk": 91,
                  "disk_mount": "/var", "full_in_h": 40.5, "active": ["disk:/var", "memory"], "spooled": 2},
    "rollup": {
        "v": 1, "type": "rollup", **HEADER,
        "agent": {"version": "0.1.0", "root": True, "uid": 0, "skipped": ["web_roots_not_configured"],
                  "sample_s": 60, "report_s": 900, "started_at": 1700000000},
        "host": {"hostname": "web1", "os": "Debian GNU/Linux 12 (bookworm)", "kernel": "6.1.0-18-amd64",
                 "arch": "amd64", "cores": 2, "boot_time": 1690000000, "uptime_s": 10000040},
        "minutes": [{"t": 1700000040, "cpu": 7.5, "cpu_max": 9, "load1": 0.42, "mem": 41.2, "mem_max": 41.3,
                     "swap": 0, "swap_io": 0, "rx": 1200, "tx": 800, "disk": 91, "n": 1}],
        "current": {"at": 1700000040, "cpu": 7.5, "load": [0.42, 0.3, 0.25],
                    "mem": {"total": 4294967296, "available": 2525465395, "used_pct": 41.2, "swap_total": 0,
                            "swap_used": 0, "swap_pct": 0},
                    "disks": [{"mount": "/var", "fs": "ext4", "total": 100000000, "used": 91000000, "pct": 91,
                               "inodes_pct": 3.1, "rate_bph": -4096, "full_in_h": 40.5}],
                    "rx": 1200, "tx": 800, "procs": 97, "top_cpu": [PROC], "top_mem": [], "ports": None},
        "active": ["disk:/var"],
        "inv_hash": {"cron": "e3b0c44298fc1c149afbf4c8996fb924"},
        "web_root": {"roots": ["/var/www"], "files": 3, "last_scan": 1700000030, "baseline": True},
    },
    "event": {
        "v": 1, "type": "event", **HEADER,
        "events": [
            {"kind": "disk", "key": "disk:/var", "at": 1700000040,
             "detail": {"mount": "/var", "pct": 91, "full_in_h": None, "rate_bph": None, "total": 100000000,
                        "used": 91000000}},
            {"kind": "deleted_exe", "key": "deleted_exe:/home/deploy/app", "at": 1700000040,
             "detail": {"source": "exe", "process": PROC}},
        ],
        "inv_diff": {"ports": {"added": ["tcp/8080"], "removed": ["udp/53/local"]}},
        "ports": [PORT],
        "web": {"added": ["/var/www/new.php"], "changed": None, "removed": None, "n_added": 1, "n_changed": 0,
                "n_removed": 0, "files": 4},
    },
    "inventory": {
        "v": 1, "type": "inventory", **HEADER, "reason": "install",
        "inventory": {"ports": ["tcp/22", "tcp/8080"],
                      "cron": ["/etc/crontab: 17 * * * * root cd / && run-parts --report /etc/cron.hourly"],
                      "ssh_keys": [SSH_KEY], "setuid": None},
        "ports": [dict(PORT, port=22, pid=501, name="sshd", user="root"), PORT],
    },
    "inventory-state": {"sent": {"ports": ["tcp/22"], "cron": [], "ssh_keys": [], "setuid": None},
                        "installed_at": 1700000000, "hash_day": 19675},
    "webroot-state": {"/var/www/index.php": "1700000000:120", "/var/www/.htaccess": "1699990000:0"},
    "status-state": {"pid": 812, "proc_start": 3469154, "version": "1.4.0", "started_at": 1700000000,
                     "heartbeat_s": 300, "written_at": 1700000600, "last_sample_at": 1700000600,
                     "last_delivered_at": 1700000300, "last_failure_at": None, "last_failure": None,
                     "spool": {"reports": 1, "bytes": 512, "oldest_at": 1700000590, "held_in_memory": 0},
                     "lost": {"total": 0, "expired": 0, "refused": 0}},
}

DELETE = object()


def changed(doc, path, value):
    """A copy of doc with the member at path set to value, or removed for DELETE."""
    doc = copy.deepcopy(doc)
    parent = doc
    for step in path[:-1]:
        parent = parent[step]
    if value is DELETE:
        del parent[path[-1]]
    else:
        parent[path[-1]] = value
    return doc


def without(*members):
    def change(doc):
        for member in members:
            doc.pop(member)
        return doc
    return change


# (what is wrong, schema, member path, new value or a function of the document, path of the failure)
FAULTS = [
    ("a string where an integer belongs", "heartbeat", ["spooled"], "2", "$.spooled"),
    ("a misspelled member", "heartbeat", ["spooled_n"], 2, "$"),
    ("a member left out", "heartbeat", ["seq"], DELETE, "$"),
    ("a percentage above 100", "heartbeat", ["mem"], 100.1, "$.mem"),
    ("an active key of no rule or signal", "heartbeat", ["active", 1], "memory_low", "$.active[1]"),
    ("a fraction where whole numbers belong", "rollup", ["current", "rx"], 1200.5, "$.current.rx"),
    ("ports in a rollup's snapshot", "rollup", ["current", "ports"], [PORT], "$.current.ports"),
    ("an empty minute list instead of null", "rollup", ["minutes"], [], "$.minutes"),
    ("a minute that does not start on the minute", "rollup", ["minutes", 0, "t"], 1700000041, "$.minutes[0].t"),
    ("changes in a rollup's web-root summary", "rollup", ["web_root", "changes"], {}, "$.web_root.changes"),
    ("root with a uid that is not 0", "rollup", ["agent", "uid"], 1000, "$.agent.uid"),
    ("a skipped check that does not exist", "rollup", ["agent", "skipped", 0], "everything", "$.agent.skipped[0]"),
    ("a process without its pid", "rollup", ["current", "top_cpu", 0, "pid"], DELETE, "$.current.top_cpu[0]"),
    ("an event kind outside the enumeration", "event", ["events", 0, "kind"], "disk_full", "$.events[0].kind"),
    ("a detail member of another kind", "event", ["events", 0, "detail", "source"], "exe", "$.events[0].detail"),
    ("null where the detail needs a number", "event", ["events", 0, "detail", "pct"], None,
     "$.events[0].detail.pct"),
    ("a signal without its process", "event", ["events", 1, "detail", "process"], DELETE, "$.events[1].detail"),
    ("a key that is not of its kind", "event", ["events", 1, "key"], "tmp_exe:/home/deploy/app", "$.events[1].key"),
    ("port records without a ports difference", "event", ["inv_diff"], DELETE, "$"),
    ("a counter whose list is null", "event", ["web", "n_changed"], 2, "$.web.changed"),
    ("a difference of an unknown category", "event", ["inv_diff", "users"], {"added": ["www-data"]}, "$.inv_diff"),
    ("an event report with nothing in it", "event", [], without("events", "inv_diff", "ports", "web"), "$"),
    ("null for a list that is never null", "inventory", ["inventory", "cron"], None, "$.inventory.cron"),
    ("a port key in another form", "inventory", ["inventory", "ports", 0], "22/tcp", "$.inventory.ports[0]"),
    ("an item listed twice", "inventory", ["inventory", "ports"], ["tcp/22", "tcp/22"], "$.inventory.ports"),
    ("a reason that does not exist", "inventory", ["reason"], "first", "$.reason"),
    ("a port number out of range", "inventory", ["ports", 1, "port"], 70000, "$.ports[1].port"),
    ("an empty port list instead of null", "inventory", ["ports"], [], "$.ports"),
    ("a state list of an unknown category", "inventory-state", ["sent", "users"], [], "$.sent"),
    ("null for the installation time", "inventory-state", ["installed_at"], None, "$.installed_at"),
    ("a fingerprint without its size", "webroot-state", ["/var/www/index.php"], "1700000000:", '$["/var/www/index.php"]'),
    ("a relative path", "webroot-state", ["index.php"], "1700000000:120", "$"),
    ("a negative count", "status-state", ["spool", "reports"], -1, "$.spool.reports"),
    ("an empty failure reason", "status-state", ["last_failure"], "", "$.last_failure"),
    ("a spool without its oldest report", "status-state", ["spool", "oldest_at"], DELETE, "$.spool"),
]


@unittest.skipIf(SCHEMAS is None, "the jsonschema module is missing (python3-jsonschema)")
class SchemaTest(unittest.TestCase):
    def test_small_documents_of_every_kind_are_valid(self):
        # The faults below break these; each must be valid to begin with.
        for name, doc in VALID.items():
            with self.subTest(name):
                self.assertEqual([str(f) for f in failures(name, doc)], [])

    def test_faults_are_caught_where_they_are(self):
        for what, name, path, value, where in FAULTS:
            with self.subTest(what):
                doc = value(copy.deepcopy(VALID[name])) if callable(value) else changed(VALID[name], path, value)
                found = failures(name, doc)
                self.assertTrue(found, "%s passed as valid" % what)
                self.assertIn(where, [f.path for f in found], "\n".join(map(str, found)))


@unittest.skipIf(SCHEMAS is None, "the jsonschema module is missing (python3-jsonschema)")
class ValidatorTest(unittest.TestCase):
    def test_receiver_log_failures_counts_and_coverage(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "log")
            heartbeat = VALID["heartbeat"]
            lines = [
                {"method": "POST", "body": json.dumps(dict(heartbeat, full_in_h=None))},
                {"method": "POST", "body": json.dumps(heartbeat)[:40], "body_short": True},
                {"method": "POST", "body": json.dumps(changed(heartbeat, ["full_in_h"], DELETE))},
                {"method": "POST", "body": "{\"v\": 1,"},
                {"method": "POST", "body": json.dumps(dict(VALID["inventory"], type="census"))},
            ]
            with open(log, "w") as f:
                f.writelines(json.dumps(line) + "\n" for line in lines)
            ran = validator("--receiver-log", log, "--coverage")
        self.assertEqual(ran.returncode, 1, ran.stderr)
        out = ran.stdout.splitlines()
        self.assertIn("%s:1: $.full_in_h: None is not of type 'number'" % log, out)
        self.assertTrue(any(line.startswith("%s:4: $: body is not JSON" % log) for line in out), ran.stdout)
        self.assertIn("%s:5: $: no schema for this document (type \"census\")" % log, out)
        self.assertIn("checked 2 heartbeat; 1 requests without a whole body left out: 3 failures", out)
        self.assertIn("  not seen: none", out)  # the first heartbeat held full_in_h, the other did not
        self.assertIn("  seen but not described: none", out)

    def test_coverage_names_members_not_seen_and_not_described(self):
        coverage = validate_reports.Coverage(SCHEMAS)
        coverage.add("heartbeat", changed(dict(VALID["heartbeat"], spooled_n=1), ["full_in_h"], DELETE))
        members, _ = coverage.described("heartbeat")
        self.assertIn("full_in_h", members)
        self.assertNotIn("full_in_h", coverage.seen["heartbeat"])
        self.assertEqual(coverage.undescribed["heartbeat"], {"spooled_n"})
        _, values = coverage.described("event")
        self.assertEqual(len(values["events[].kind"]), 10)

    def test_unusable_input(self):
        self.assertEqual(validator().returncode, 2)
        self.assertEqual(validator("--schema", "nothing", "/dev/null").returncode, 2)


@unittest.skipIf(SCHEMAS is None, "the jsonschema module is missing (python3-jsonschema)")
class AgentOutputTest(unittest.TestCase):
    def setUp(self):
        if not AGENT:
            self.skipTest("no agent program given on the command line")
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        www = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(www, "lib"))
        for name in ("index.php", "lib/util.js", ".htaccess"):
            with open(os.path.join(www, name), "w") as f:
                f.write("<?php\n")
        self.www = www
        self.state = os.path.join(self.dir, "state")
        os.mkdir(self.state, 0o700)

    def tearDown(self):
        self.tmp.cleanup()

    def config(self, url, extra=""):
        path = os.path.join(self.dir, "agent.yaml")
        with open(path, "w") as f:
            f.write("token: test-token_1\nurl: %s\nstate_dir: %s\nweb_roots:\n  - %s\n%s" % (url, self.state, self.www, extra))
        return path

    def env(self):
        env = dict(os.environ)
        env.pop("KESTRELMOOR_AGENT_TOKEN", None)
        env.pop("KESTRELMOOR_AGENT_CONFIG", None)
        return env

    def test_check_output_is_valid_and_fully_described(self):
        # A stored walk that differs from the tree, so that the event report carries web changes.
        with open(os.path.join(self.state, "webroot.json"), "w") as f:
            json.dump({os.path.join(self.www, ".htaccess"): "1:1", os.path.join(self.www, "gone.php"): "1:1"}, f)
        ran = subprocess.run([AGENT, "check", "--config", self.config("https://ingest.example")],
                             capture_output=True, text=True, timeout=120, env=self.env())
        self.assertEqual(ran.returncode, 0, ran.stderr)
        output = os.path.join(self.dir, "check.out")
        with open(output, "w") as f:
            f.write(ran.stdout)
        checked = validator("--check-output", output, "--coverage")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("checked 1 event, 1 heartbeat, 1 inventory, 1 rollup: 0 failures", checked.stdout)
        self.assertNotIn("seen but not described: ", checked.stdout.replace("seen but not described: none", ""))
        docs = {doc.value["type"]: doc.value for doc in validate_reports.from_check_output(output, [])}
        self.assertIn("web_root", docs["rollup"])
        self.assertEqual(docs["event"]["web"]["n_removed"], 1)

    def test_service_reports_and_state_files_are_valid(self):
        port_file, log = os.path.join(self.dir, "port"), os.path.join(self.dir, "log")
        receiver = subprocess.Popen(["/usr/bin/python3", RECEIVER, "--port-file", port_file, "--log", log])
        agent = None
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(port_file), 10), "the receiver did not start")
            with open(port_file) as f:
                url = "http://127.0.0.1:" + f.read().strip()
            config = self.config(url, "sample_interval: 5s\nheartbeat_interval: 30s\n")
            agent = subprocess.Popen([AGENT, "run", "--config", config], env=self.env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            state_files = [os.path.join(self.state, name) for name in ("inventory.json", "webroot.json", "status.json")]
            # The web roots are walked on the first tick, one sample interval after the start.
            self.assertTrue(wait_for(lambda: all(map(os.path.exists, state_files)), 30), "no state files")
            agent.send_signal(signal.SIGTERM)
            _, err = agent.communicate(timeout=30)
            self.assertEqual(agent.returncode, 0, err)
        finally:
            if agent and agent.poll() is None:
                agent.kill()
                agent.wait()
            receiver.terminate()
            receiver.wait()
        checked = validator("--receiver-log", log, *state_files)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertRegex(checked.stdout, r"checked ([0-9]+ event, )?[0-9]+ heartbeat, 1 inventory, 1 inventory-state, 1 status-state, 1 webroot-state")


if __name__ == "__main__":
    if SCHEMAS is None:
        print("skipped: the jsonschema module is missing (Debian: python3-jsonschema)", file=sys.stderr)
        sys.exit(77)
    if len(sys.argv) > 1:
        AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
