#!/usr/bin/env python3
"""Checks of the Debian package.

usage: test_deb.py contents|maintainer|lintian|reproducible <deb-dir> <version>

contents:   the package's name, file list, modes and control fields; every
            shared library the binary needs comes from a package it depends on;
            the man page and the completion sit where man and bash-completion
            look for them.
maintainer: dpkg installs, reinstalls and purges the package in a scratch root
            (--root with --force-script-chrootless, so the maintainer script
            acts on DPKG_ROOT); the host's user database stays untouched.
lintian:    lintian --pedantic finds no error and no warning, and none of the
            hardening, strip and manual-section remarks it makes at info and
            pedantic level.
reproducible: packaging/build-deb run again, in another directory and later,
            gives a package byte for byte equal to the one in <deb-dir>.
"""
import difflib
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

DEB_DIR = VERSION = None
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ACCOUNT = "tarsel-kiv"
WORKER = "tarsel-kiv-worker"
# The user database files useradd may write.
USER_DB = ["passwd", "group", "shadow", "gshadow", "subuid", "subgid"]


def run(*args, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def deb_path():
    arch = run("dpkg", "--print-architecture").stdout.strip()
    return os.path.join(DEB_DIR, f"kiv_{VERSION}_{arch}.deb")


def control_field(deb, field):
    return run("dpkg-deb", "--field", deb, field).stdout.strip()


def depends_relations(deb):
    """{package: [(op, version)]} of the Depends field; alternatives are not used."""
    relations = {}
    for clause in control_field(deb, "Depends").split(","):
        m = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]*)(?::\w+)?\s*(?:\(\s*([<>=]+)\s*([^)\s]+)\s*\))?\s*", clause)
        if not m:
            raise AssertionError(f"unexpected Depends clause {clause!r}")
        relations.setdefault(m.group(1), [])
        if m.group(2):
            relations[m.group(1)].append((m.group(2), m.group(3)))
    return relations


def owning_package(path):
    """The installed package that ships `path`, trying the /usr-merged twin too."""
    real = os.path.realpath(path)
    candidates = [path, real]
    for p in list(candidates):
        candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for candidate in candidates:
        found = run("dpkg", "-S", candidate, check=False)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0].split(",")[0].strip()
    raise AssertionError(f"no installed package ships {path}")


class Contents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = deb_path()
        if not os.path.isfile(cls.deb):
            raise AssertionError(f"package not built: {cls.deb} (in {os.listdir(DEB_DIR)})")
        cls.tmp = tempfile.mkdtemp(prefix="kiv-deb-")
        cls.tree = os.path.join(cls.tmp, "tree")
        run("dpkg-deb", "--extract", cls.deb, cls.tree)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_file_list_holds_only_the_appliance_files(self):
        listing = run("dpkg-deb", "--contents", self.deb).stdout.splitlines()
        entries = {}
        for line in listing:
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            entries[name.removeprefix(".")] = (mode, owner)
        files = {name: v for name, v in entries.items() if not v[0].startswith("d")}
        self.assertEqual(
            files,
            {
                "/usr/sbin/kiv": ("-rwxr-xr-x", "root/root"),
                "/usr/share/man/man8/kiv.8.gz": ("-rw-r--r--", "root/root"),
                "/usr/share/bash-completion/completions/kiv": ("-rw-r--r--", "root/root"),
                "/usr/share/doc/kiv/copyright": ("-rw-r--r--", "root/root"),
                "/usr/share/doc/kiv/changelog.Debian.gz": ("-rw-r--r--", "root/root"),
                "/usr/share/lintian/overrides/kiv": ("-rw-r--r--", "root/root"),
            },
        )
        # The operator's locations are made by the maintainer script, never owned
        # by the package, so that removal cannot take them away.
        for name in entries:
            self.assertFalse(name.startswith(("/etc", "/opt")), name)

    def test_control_fields(self):
        self.assertEqual(control_field(self.deb, "Package"), "kiv")
        self.assertEqual(control_field(self.deb, "Version"), VERSION)
        self.assertEqual(control_field(self.deb, "Architecture"),
                         run("dpkg", "--print-architecture").stdout.strip())
        scripts = run("dpkg-deb", "--info", self.deb).stdout
        self.assertRegex(scripts, r"\bpostinst\b")
        for absent in ("prerm", "postrm", "preinst", "conffiles"):
            self.assertNotRegex(scripts, rf"\b{absent}\b")

    def test_every_needed_library_is_a_dependency(self):
        binary = os.path.join(self.tree, "usr/sbin/kiv")
        needed = re.findall(r"^\s*NEEDED\s+(\S+)", run("objdump", "-p", binary).stdout, re.M)
        self.assertIn("libc.so.6", needed)
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", binary).stdout, re.M))
        relations = depends_relations(self.deb)
        for soname in needed:
            with self.subTest(soname=soname):
                self.assertIn(soname, resolved, "ldd does not find it")
                package = owning_package(resolved[soname])
                self.assertIn(package, relations, f"{soname} comes from {package}")
        # The maintainer script's useradd.
        self.assertIn("passwd", relations)

    def test_dependencies_are_satisfied_here(self):
        for package, constraints in depends_relations(self.deb).items():
            with self.subTest(package=package):
                status = run("dpkg-query", "-W", "-f=${Status} ${Version}", package, check=False)
                self.assertTrue(status.stdout.startswith("install ok installed"), status.stdout)
                installed = status.stdout.split()[-1]
                ops = {">=": "ge", "<=": "le", "=": "eq", ">>": "gt", "<<": "lt"}
                for op, version in constraints:
                    self.assertEqual(run("dpkg", "--compare-versions", installed, ops[op], version,
                                         check=False).returncode, 0, f"{installed} {op} {version}")

    def test_man_finds_the_page_where_it_is_installed(self):
        env = dict(os.environ, MANPATH=os.path.join(self.tree, "usr/share/man"))
        found = run("man", "-w", "kiv", env=env).stdout.strip()
        self.assertEqual(found, os.path.join(self.tree, "usr/share/man/man8/kiv.8.gz"))

    def test_bash_completion_loads_the_installed_script_on_demand(self):
        # bash-completion looks in <data dir>/bash-completion/completions/<command>
        # for each data dir; /usr/share is one of them on the appliance.
        script = f"""
            source /usr/share/bash-completion/bash_completion
            XDG_DATA_DIRS={self.tree}/usr/share
            __load_completion kiv || exit 3
            complete -p kiv
            COMP_WORDS=(kiv k8s-cluster set-); COMP_CWORD=2
            _kiv
            printf '%s\\n' "${{COMPREPLY[@]}}"
        """
        out = run("bash", "--norc", "--noprofile", "-c", script).stdout.split("\n")
        self.assertEqual(out[0], "complete -F _kiv kiv")
        self.assertEqual(out[1], "set-address")


class Lintian(unittest.TestCase):
    # Remarks below warning level that the package must not earn either.
    BELOW_WARNING = {"hardening-no-bindnow", "hardening-no-fortify-functions", "hardening-no-relro", "hardening-no-pie",
                     "binary-has-unneeded-section", "manual-page-for-system-command"}

    def test_lintian_accepts_the_package(self):
        deb = deb_path()
        report = run("lintian", "--pedantic", "--display-info", "--tag-display-limit", "0", deb, check=False)
        remarks = [line for line in report.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        tags = {line.split(":", 2)[2].split()[0]: line for line in remarks}
        serious = [line for line in remarks if line.startswith(("E:", "W:"))]
        self.assertEqual(serious, [], report.stdout + report.stderr)
        self.assertEqual(sorted(self.BELOW_WARNING & tags.keys()), [], report.stdout)
        # lintian ends with 2 when it could not check at all.
        self.assertIn(report.returncode, (0, 1), report.stderr)

    def test_changelog_names_this_version_and_the_maintainer(self):
        tmp = tempfile.mkdtemp(prefix="kiv-deb-")
        self.addCleanup(shutil.rmtree, tmp, True)
        run("dpkg-deb", "--extract", deb_path(), tmp)
        changelog = run("zcat", os.path.join(tmp, "usr/share/doc/kiv/changelog.Debian.gz")).stdout
        self.assertRegex(changelog.splitlines()[0], rf"^kiv \({re.escape(VERSION)}\) ")
        self.assertIn(f" -- {control_field(deb_path(), 'Maintainer')}  ", changelog)


def digest_user_db(root):
    sums = {}
    for name in USER_DB:
        path = os.path.join(root, "etc", name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                sums[name] = hashlib.sha256(f.read()).hexdigest()
    return sums


def read_account(root, name=ACCOUNT):
    with open(os.path.join(root, "etc/passwd")) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields
    return None


@unittest.skipUnless(os.geteuid() == 0, "dpkg --root, useradd and chown need root")
class Maintainer(unittest.TestCase):
    def setUp(self):
        self.deb = deb_path()
        self.root = tempfile.mkdtemp(prefix="kiv-root-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.host_db = digest_user_db("/")
        self.addCleanup(lambda: self.assertEqual(digest_user_db("/"), self.host_db, "host user database changed"))
        for d in ("etc", "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
            os.makedirs(self.path(d))
        for name in ("var/lib/dpkg/status", "var/lib/dpkg/available"):
            open(self.path(name), "w").close()
        self.write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n")
        self.write("etc/group", "root:x:0:\n")
        self.write("etc/shadow", "root:*:19000:0:99999:7:::\n", 0o640)
        self.write("etc/gshadow", "root:*::\n", 0o640)

    def write(self, name, text, mode=0o644):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def dpkg(self, *args):
        # Dependencies are the host's business; the scratch root has no packages.
        return run("dpkg", f"--root={self.root}", "--log=/dev/null", "--force-script-chrootless",
                   "--force-depends", *args)

    def path(self, name):
        """`name` ("/etc/KIVSystem" or "etc/passwd") inside the scratch root, never on the host."""
        path = os.path.normpath(os.path.join(self.root, name.lstrip("/")))
        if not path.startswith(self.root + os.sep):
            raise AssertionError(f"{name} leaves the scratch root")
        return path

    def test_install_creates_account_and_log_directory(self):
        self.dpkg("--install", self.deb)
        account = read_account(self.root)
        self.assertIsNotNone(account)
        _name, _pw, uid, gid, _gecos, home, shell = account
        self.assertLess(int(uid), 1000, "a system account")
        with open(self.path("etc/group")) as f:
            self.assertIn(f"{ACCOUNT}:x:{gid}:", f.read())
        self.assertEqual((home, shell), ("/opt/tarsel/kiv", "/usr/sbin/nologin"))
        # The worker's own account: a system account that is neither the
        # service account nor in its group.
        worker = read_account(self.root, WORKER)
        self.assertIsNotNone(worker)
        _name, _pw, worker_uid, worker_gid, _gecos, worker_home, worker_shell = worker
        self.assertLess(int(worker_uid), 1000, "a system account")
        self.assertNotIn(worker_uid, (uid, "0"))
        self.assertNotIn(worker_gid, (gid, "0"))
        self.assertEqual((worker_home, worker_shell), ("/nonexistent", "/usr/sbin/nologin"))
        log = os.stat(self.path("/opt/tarsel/kiv/log"))
        self.assertTrue(stat.S_ISDIR(log.st_mode))
        self.assertEqual((log.st_uid, log.st_gid, stat.S_IMODE(log.st_mode)), (int(uid), int(gid), 0o750))
        self.assertTrue(os.access(self.path("/usr/sbin/kiv"), os.X_OK))
        # Configuring again changes nothing.
        before = digest_user_db(self.root)
        self.dpkg("--install", self.deb)
        self.assertEqual(digest_user_db(self.root), before)
        self.assertEqual(os.stat(self.path("/opt/tarsel/kiv/log")), log)

    def test_existing_account_and_directory_are_kept(self):
        self.write("etc/passwd", f"root:x:0:0:root:/root:/bin/bash\n{ACCOUNT}:x:4242:4343::/srv:/bin/false\n"
                   f"{WORKER}:x:4244:4345::/nonexistent:/bin/false\n")
        self.write("etc/group", f"root:x:0:\n{ACCOUNT}:x:4343:\n{WORKER}:x:4345:\n")
        os.makedirs(self.path("/opt/tarsel/kiv/log"), mode=0o700)
        before = digest_user_db(self.root)
        self.dpkg("--install", self.deb)
        self.dpkg("--install", self.deb)  # reinstall runs the script once more
        self.assertEqual(digest_user_db(self.root), before)
        log = os.stat(self.path("/opt/tarsel/kiv/log"))
        self.assertEqual((log.st_uid, stat.S_IMODE(log.st_mode)), (0, 0o700))

    def test_existing_account_gets_a_missing_log_directory(self):
        self.write("etc/passwd", f"root:x:0:0:root:/root:/bin/bash\n{ACCOUNT}:x:4242:4343::/srv:/bin/false\n")
        self.write("etc/group", f"root:x:0:\n{ACCOUNT}:x:4343:\n")
        self.dpkg("--install", self.deb)
        log = os.stat(self.path("/opt/tarsel/kiv/log"))
        self.assertEqual((log.st_uid, log.st_gid), (4242, 4343))

    def test_purge_keeps_the_operators_configuration(self):
        self.dpkg("--install", self.deb)
        operator_files = {
            "/etc/KIVSystem": "kiv.system.masterkey=ENC:abc\n",
            "/etc/KIVEnvironments": "kiv.drovik-endpoint.url=https://drovik\n",
            "/opt/tarsel/kiv/log/kiv-cli.log": '{"level":"info"}\n',
            "/opt/tarsel/kiv/kiv-config.tar": "archive",
            "/opt/tarsel/kiv/plugin.zip": "zip",
        }
        for name, text in operator_files.items():
            self.write(name, text, 0o660)
        account = read_account(self.root)

        self.dpkg("--remove", "kiv")
        self.assertFalse(os.path.exists(self.path("/usr/sbin/kiv")))
        self.dpkg("--purge", "kiv")
        self.assertNotIn("Package: kiv", open(self.path("var/lib/dpkg/status")).read())

        for name, text in operator_files.items():
            with self.subTest(file=name), open(self.path(name)) as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(read_account(self.root), account)


def deb_listing(deb):
    """What a reader needs to see where two packages differ: the ar members
    with their digests, both tar listings with full dates, and the build-id."""
    out = []
    for member in run("ar", "tv", deb).stdout.splitlines():
        out.append(f"ar: {member}")
    tmp = tempfile.mkdtemp(prefix="kiv-deb-listing-")
    try:
        run("ar", "x", "--output", tmp, deb)
        for name in sorted(os.listdir(tmp)):
            with open(os.path.join(tmp, name), "rb") as f:
                out.append(f"{name}: sha256 {hashlib.sha256(f.read()).hexdigest()}")
            if name.startswith(("control.tar", "data.tar")):
                listing = run("tar", "-tvv", "--full-time", "-f", os.path.join(tmp, name)).stdout
                out += [f"{name}: {line}" for line in listing.splitlines()]
        tree = os.path.join(tmp, "tree")
        run("dpkg-deb", "-x", deb, tree)
        notes = run("readelf", "-n", os.path.join(tree, "usr/sbin/kiv")).stdout
        out += [f"kiv: {line.strip()}" for line in notes.splitlines() if "Build ID" in line]
    finally:
        shutil.rmtree(tmp)
    return out


class Reproducible(unittest.TestCase):
    def test_another_directory_and_time_give_the_same_bytes(self):
        first = deb_path()
        # Dates in the package must not depend on when it was built: make sure
        # the clock has moved on since the first build.
        wait = os.path.getmtime(first) + 2 - time.time()
        if wait > 0:
            time.sleep(wait)
        tmp = tempfile.mkdtemp(prefix="kiv-reproducible-")
        try:
            # Another directory, at another depth than the first build's.
            build, out = os.path.join(tmp, "elsewhere", "build"), os.path.join(tmp, "out")
            env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
            built = subprocess.run([os.path.join(SOURCE_DIR, "packaging", "build-deb"), build, out], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(built.returncode, 0, built.stdout[-4000:])
            second = os.path.join(out, os.path.basename(first))
            with open(first, "rb") as a, open(second, "rb") as b:
                if a.read() == b.read():
                    return
            diff = difflib.unified_diff(deb_listing(first), deb_listing(second), "first", "second", lineterm="", n=0)
            self.fail("two builds of one commit differ:\n" + "\n".join(diff))
        finally:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    suites = {"contents": Contents, "maintainer": Maintainer, "lintian": Lintian, "reproducible": Reproducible}
    if len(sys.argv) != 4 or sys.argv[1] not in suites:
        sys.exit(__doc__)
    suite_name, DEB_DIR, VERSION = sys.argv[1:]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(suites[suite_name])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
