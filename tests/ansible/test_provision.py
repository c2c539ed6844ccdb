#!/usr/bin/env python3
"""contrib/ansible's collection tarsel.kiv, its module kiv_appliance run by ansible-playbook against the
Drovik simulator and a kiv-sandbox: connects once, then changes nothing while
the wanted state holds, changes nothing in check mode, refuses a wrong pin with
kiv's trust status and reason, and never shows a secret in Ansible's output or
on a command line.

usage: test_provision.py <kiv-sandbox> <kiv-drovik-sim> <source-dir>
"""
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

SANDBOX_BIN = SIM_BIN = SOURCE_DIR = None

ADMIN_PASS_SENTINEL = "KIV_DROVIK_ADMIN_PASSWORD"
SERVICE_PASS = "Serv1ce!Ansible#Pass"
OTHER_SERVICE_PASS = "0ther!Ansible#Pass"

PLAYBOOK = """
- hosts: localhost
  gather_facts: false
  tasks:
    - name: appliance connected to Drovik
      tarsel.kiv.kiv_appliance:
        kiv: "{{ lookup('env', 'KIV_TEST_BIN') }}"
        url: "{{ lookup('env', 'KIV_DROVIK_URL') }}"
        transport: mqtt
        fingerprint: "{{ lookup('env', 'KIV_TEST_PIN') }}"
        admin_user: "{{ lookup('env', 'KIV_DROVIK_ADMIN') }}"
        admin_password: "{{ lookup('env', 'KIV_TEST_ADMIN_PASS') }}"
        service_account: "{{ lookup('env', 'KIV_TEST_SA') }}"
        service_password: "{{ lookup('env', 'KIV_TEST_SA_PASS') }}"
      environment:
        KIV_SANDBOX_ROOT: "{{ lookup('env', 'KIV_TEST_ROOT') }}"
        KIV_LOCK_TIMEOUT: "{{ lookup('env', 'KIV_TEST_LOCK_TIMEOUT') }}"
        PATH: "{{ lookup('env', 'KIV_TEST_ROOT') }}/bin:{{ lookup('env', 'PATH') }}"
"""


class ProcessWatch:
    """Collects the command lines of a process and its descendants while it runs
    (best effort: a short-lived one may end between two looks)."""

    def __init__(self, root_pid):
        self.root_pid, self.lines, self._stop = root_pid, set(), threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        # Whether a process descends from the root, decided once per process:
        # a look every 10 ms then reads the /proc entries of new processes
        # and of the descendants only, not the ancestry of every process of a
        # busy machine again and again.
        self._descendant = {}

    @staticmethod
    def _parent(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return 0

    def _descends(self, pid):
        chain = []
        for _ in range(64):
            if pid in self._descendant:
                found = self._descendant[pid]
                break
            if pid == self.root_pid or pid <= 1:
                found = pid == self.root_pid
                break
            chain.append(pid)
            pid = self._parent(pid)
        else:
            found = False
        for link in chain:
            self._descendant[link] = found
        return found

    def _watch(self):
        while not self._stop.is_set():
            pids = {int(name) for name in os.listdir("/proc") if name.isdigit()}
            # A number freed by a process that ended may be given to another.
            for gone in self._descendant.keys() - pids:
                del self._descendant[gone]
            for pid in pids:
                if not self._descends(pid):
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        self.lines.add(f.read().replace(b"\0", b" ").decode(errors="replace"))
                except OSError:
                    pass
            time.sleep(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class Provision(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("ansible-playbook") is None:
            raise unittest.SkipTest("ansible-playbook is not installed (scripts/setup installs ansible-core)")
        if os.geteuid() != 0:
            raise unittest.SkipTest("kiv-sandbox gives its files to tarsel-kiv: needs root")
        if subprocess.run(["id", "tarsel-kiv"], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                            "/opt/tarsel/kiv", "--shell", "/usr/sbin/nologin", "--comment",
                            "kiv configuration tool", "tarsel-kiv"], check=True)
        # The account the tool's worker runs under, as the package makes it.
        if subprocess.run(["id", "tarsel-kiv-worker"], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                            "/nonexistent", "--shell", "/usr/sbin/nologin", "--comment",
                            "kiv unprivileged worker", "tarsel-kiv-worker"], check=True)
        cls.tmp = tempfile.mkdtemp(prefix="kiv-ansible-")
        # The collection where Ansible looks for it: ansible_collections/<namespace>/<name>.
        os.makedirs(os.path.join(cls.tmp, "collections/ansible_collections/tarsel"))
        os.symlink(os.path.join(SOURCE_DIR, "contrib/ansible"),
                   os.path.join(cls.tmp, "collections/ansible_collections/tarsel/kiv"))
        cls.root = os.path.join(cls.tmp, "sandbox")
        for d in ("etc", "opt/tarsel/kiv/log", "bin"):
            os.makedirs(os.path.join(cls.root, d))
        with open(os.path.join(cls.root, "bin/systemctl"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(cls.root, "bin/systemctl"), 0o755)
        with zipfile.ZipFile(os.path.join(cls.root, "opt/tarsel/kiv/plugin.zip"), "w") as z:
            z.writestr("manifest.json", '{"name":"Lumtra","version":"1.0.0","vendor":"Tarsel",'
                       '"pluginName":"Lumtra","description":"Lumtra UI","license":"-","link":"-",'
                       '"scope":["service-provider"]}')
            z.writestr("bundle.js", "console.log('Lumtra');\n")
        # kiv as the module runs it, through a shim that records each command line.
        cls.argv_log = os.path.join(cls.tmp, "kiv-argv")
        open(cls.argv_log, "w").close()
        cls.shim = os.path.join(cls.tmp, "kiv")
        with open(cls.shim, "w") as f:
            f.write(f'#!/bin/sh\necho "$0 $*" >> "{cls.argv_log}"\nexec "{SANDBOX_BIN}" "$@"\n')
        os.chmod(cls.shim, 0o755)
        cls.requests_file = os.path.join(cls.tmp, "requests")
        cls.sim = subprocess.Popen([SIM_BIN, "--requests-file", cls.requests_file], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        cls.sim_env = {}
        for _ in range(3):
            key, _, value = cls.sim.stdout.readline().strip().partition("=")
            cls.sim_env[key] = value.strip("'")
        cls.pin = cls.server_fingerprint()

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "sim"):
            cls.sim.send_signal(signal.SIGTERM)
            cls.sim.wait(timeout=30)
        if hasattr(cls, "tmp"):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def server_fingerprint(cls):
        """The server's fingerprint in kiv's form, learnt as the operator guide shows."""
        port = cls.sim_env["KIV_DROVIK_URL"].rsplit(":", 1)[1]
        pipeline = (f"openssl s_client -connect 127.0.0.1:{port} </dev/null 2>/dev/null"
                    " | openssl x509 -noout -fingerprint -sha256 | cut -d= -f2 | tr 'A-F' 'a-f'")
        return subprocess.run(["sh", "-c", pipeline], capture_output=True, text=True, check=True).stdout.strip()

    def requests(self):
        """ "METHOD path" of every request the simulator served so far."""
        if os.path.exists(self.requests_file):
            os.unlink(self.requests_file)
        self.sim.send_signal(signal.SIGUSR1)
        for _ in range(200):
            if os.path.exists(self.requests_file):
                with open(self.requests_file) as f:
                    return f.read().splitlines()
            time.sleep(0.05)
        self.fail("the simulator wrote no request list")

    def playbook(self, check=False, pin=None, service_account="lumtra-svc", service_pass=SERVICE_PASS,
                 admin_pass=None, diff=False, lock_timeout=""):
        path = os.path.join(self.tmp, "site.yml")
        with open(path, "w") as f:
            f.write(PLAYBOOK)
        tree = os.path.join(self.tmp, "results")
        shutil.rmtree(tree, ignore_errors=True)
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=os.path.join(self.tmp, "collections"),
                   ANSIBLE_CALLBACKS_ENABLED="ansible.builtin.tree", ANSIBLE_CALLBACK_TREE_DIR=tree,
                   ANSIBLE_LOCALHOST_WARNING="False",
                   ANSIBLE_INVENTORY_UNPARSED_WARNING="False", ANSIBLE_HOME=os.path.join(self.tmp, "ansible"),
                   ANSIBLE_PYTHON_INTERPRETER=sys.executable, KIV_TEST_BIN=self.shim, KIV_TEST_ROOT=self.root,
                   KIV_DROVIK_URL=self.sim_env["KIV_DROVIK_URL"], KIV_DROVIK_ADMIN=self.sim_env["KIV_DROVIK_ADMIN"],
                   KIV_TEST_ADMIN_PASS=admin_pass or self.sim_env[ADMIN_PASS_SENTINEL], KIV_TEST_SA=service_account,
                   KIV_TEST_SA_PASS=service_pass, KIV_TEST_PIN=pin or self.pin,
                   KIV_TEST_LOCK_TIMEOUT=lock_timeout)
        args = (["ansible-playbook", "-c", "local", "-i", "localhost,", path] + (["--check"] if check else []) +
                (["--diff"] if diff else []))
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        with ProcessWatch(process.pid) as watch:
            stdout, stderr = process.communicate(timeout=600)
        run = subprocess.CompletedProcess(args, process.returncode, stdout, stderr)
        # With --diff Ansible prints the module's before and after itself.
        self.shown = stdout
        # Every command line the module gave kiv, as the shim recorded it.
        with open(self.argv_log) as f:
            kiv_lines = f.read().splitlines()
        self.assertTrue(kiv_lines, "the module ran no kiv")
        secrets = (admin_pass or self.sim_env[ADMIN_PASS_SENTINEL], service_pass)
        for secret in secrets:
            self.assertNotIn(secret, run.stdout + run.stderr, "a secret in Ansible's output")
            for line in watch.lines | set(kiv_lines):
                self.assertNotIn(secret, line, "a secret on a command line")
        try:
            # The tree callback keeps the task's result as the module returned it.
            with open(os.path.join(tree, "localhost")) as f:
                result = json.load(f)
        except (OSError, ValueError):
            self.fail(f"no result from ansible-playbook:\n{run.stdout}\n{run.stderr}")
        for secret in secrets:
            self.assertNotIn(secret, json.dumps(result), "a secret in the task's result")
        return run.returncode, result

    def runtime_file(self):
        with open(os.path.join(self.root, "etc/KIVEnvironments")) as f:
            return f.read()

    def files(self):
        """Every file of the appliance: inode, modification time and bytes."""
        found = {}
        for top in ("etc", "opt"):
            for parent, _, names in os.walk(os.path.join(self.root, top)):
                for name in names:
                    path = os.path.join(parent, name)
                    st = os.lstat(path)
                    with open(path, "rb") as f:
                        found[path] = (st.st_ino, st.st_mtime_ns, f.read())
        return found

    def assertDiff(self, *pairs):
        """Lines of the diff Ansible shows: before (-) and after (+), in pairs."""
        for i, (key, value) in enumerate(pairs):
            sign = "-" if i % 2 == 0 else "+"
            self.assertRegex(self.shown, r"(?m)^%s\s*\"%s\": %s,?$" % (re.escape(sign), key, re.escape(value)))

    def assertSucceeded(self, rc, result, changed):
        self.assertEqual(rc, 0, result)
        self.assertEqual((result["rc"], result["status"], result["changed"]), (0, "ok", changed), result)
        self.assertEqual(result["restart_needed"], changed, result)
        self.assertNotIn("\n", result["msg"])

    def test_provisioning(self):
        self.assertRegex(self.pin, r"^[0-9a-f]{2}(:[0-9a-f]{2}){31}$", "the openssl one-liner gives kiv's form")

        # Check mode on a fresh appliance: init and connect would run; not a
        # file is created or touched, the log included.
        untouched = self.files()
        rc, checked = self.playbook(check=True, diff=True)
        self.assertSucceeded(rc, checked, True)
        self.assertEqual(checked["changes"], [{"init": ["initialised"]}, {"connect": [
            "connected", "url", "transport", "service_account", "service_password", "fingerprint"]}])
        self.assertDiff(("initialised", "false"), ("initialised", "true"),
                        ("url", '""'), ("url", '"%s"' % self.sim_env["KIV_DROVIK_URL"]))
        self.assertEqual(self.files(), untouched)

        # A wrong administrator password fails connect after init has made a
        # master key: changed, classed as refused credentials, and told in
        # kiv's own words, not the module's generic ones.
        rc, refused = self.playbook(admin_pass="Wr0ng!Admin#Pass")
        self.assertNotEqual(rc, 0)
        self.assertEqual((refused["rc"], refused["status"], refused["changed"], refused["restart_needed"]),
                         (77, "auth", True, True), refused)
        self.assertEqual(refused["changes"][0], {"init": ["initialised"]})
        self.assertTrue(refused["appliance"]["initialised"], refused)
        self.assertNotIn("\n", refused["msg"])
        self.assertEqual(refused["msg"], "Can't login Drovik with the following: Unauthorized", refused)

        # First run: connects, and the diff shows before and after.
        rc, first = self.playbook(diff=True)
        self.assertSucceeded(rc, first, True)
        self.assertDiff(("url", '""'), ("url", '"%s"' % self.sim_env["KIV_DROVIK_URL"]),
                        ("transport", '""'), ("transport", '"mqtt"'),
                        ("service_account", '""'), ("service_account", '"lumtra-svc"'),
                        ("drovik_fingerprint", '""'), ("drovik_fingerprint", '"%s"' % self.pin))
        self.assertTrue(first["appliance"]["connected"], first)
        self.assertEqual(first["appliance"]["transport"], "mqtt")
        self.assertEqual(first["appliance"]["drovik_fingerprint"], self.pin)
        self.assertNotIn("sapass", first["appliance"]["values"])
        served = self.requests()
        self.assertTrue(any(r.startswith("POST /cloudapi/extensions/api") for r in served), served)
        self.assertTrue(any("uiPlugins" in r or "plugin" in r.lower() for r in served), served)

        # Second, identical run: nothing to do, nothing asked of Drovik, not
        # a file touched.
        runtime = self.runtime_file()
        untouched = self.files()
        rc, second = self.playbook()
        self.assertSucceeded(rc, second, False)
        self.assertEqual(self.requests(), served, "a second identical run talked to Drovik")
        self.assertEqual(self.files(), untouched)

        # Check mode: a different service account would change it, but nothing changes.
        rc, checked = self.playbook(check=True, service_account="other-svc", service_pass=OTHER_SERVICE_PASS,
                                    diff=True)
        self.assertSucceeded(rc, checked, True)
        self.assertDiff(("service_account", '"lumtra-svc"'), ("service_account", '"other-svc"'))
        self.assertEqual(self.requests(), served, "check mode talked to Drovik")
        self.assertEqual(self.files(), untouched)

        # A wrong pin: kiv's trust status and its reason, nothing changed.
        wrong = ("00" if not self.pin.startswith("00") else "11") + self.pin[2:]
        rc, refused = self.playbook(pin=wrong, service_account="other-svc", service_pass=OTHER_SERVICE_PASS)
        self.assertNotEqual(rc, 0)
        self.assertEqual(refused["rc"], 65, refused)
        self.assertEqual(refused["status"], "trust", refused)
        self.assertEqual(refused["msg"], "The certificate was refused: "
                         f"KIV_DROVIK_FINGERPRINT pins the fingerprint {wrong}, the server offered {self.pin}")
        self.assertEqual(self.requests(), served, "a refused pin talked to Drovik")
        self.assertEqual(self.runtime_file(), runtime)

        # A new service password is a difference: connect runs again.
        rc, changed = self.playbook(service_pass=OTHER_SERVICE_PASS)
        self.assertSucceeded(rc, changed, True)
        self.assertIn({"connect": ["service_password"]}, changed["changes"])

        # Another run holds the lock: temporary, at once with a timeout of 0,
        # nothing changed, and the message is kiv's report of why the command
        # did not run.
        with open(os.path.join(self.root, "etc/KIVSystem.lock"), "r+") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)
            rc, busy = self.playbook(service_pass=SERVICE_PASS, lock_timeout="0")
        self.assertNotEqual(rc, 0)
        self.assertEqual((busy["rc"], busy["status"], busy["changed"], busy["restart_needed"]),
                         (75, "temporary", False, False), busy)
        self.assertEqual(busy["msg"], "another kiv process is using the configuration: gave up waiting for "
                         "/etc/KIVSystem.lock after 0s")


if __name__ == "__main__":
    SANDBOX_BIN, SIM_BIN, SOURCE_DIR = (os.path.abspath(arg) for arg in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
