#!/usr/bin/env python3
"""The generated manual page and bash completion against the binary itself.

usage: test_docs.py <kiv-sandbox> <kiv.1.gz> <bash-completion>

The truth is what the binary shows: the tree of commands and flags is read from
the usage text of every command of kiv-sandbox, and the man page and the
completion must offer exactly that.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

SANDBOX_BIN = MAN_PAGE = COMPLETION = None


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kwargs)


def section(text, heading):
    """The lines of a usage section ("COMMANDS:") up to the next empty line."""
    lines = text.split("\n")
    if heading not in lines:
        return []
    start = lines.index(heading) + 1
    end = lines.index("", start)
    return lines[start:end]


def read_tree(sandbox_root):
    """{path: {"children": [...], "flags": {name: (short, is_bool, default)}}} from --help."""
    env = dict(os.environ, KIV_SANDBOX_ROOT=sandbox_root)
    tree, pending = {}, [()]
    while pending:
        path = pending.pop()
        usage = run([SANDBOX_BIN, *path, "--help"], env=env).stdout
        children = [line.split("\t")[1].strip() for line in section(usage, "COMMANDS:")]
        flags = {}
        for line in section(usage, "OPTIONS:"):
            m = re.match(r'^  (?:-(\w), |    )--([\w-]+)(\[=(\w+)\]|="(.*)")\t', line)
            assert m, f"unexpected flag line {line!r}"
            flags[m.group(2)] = (m.group(1), m.group(4) is not None, m.group(5) or "")
        tree[path] = {"children": children, "flags": flags}
        pending += [path + (child,) for child in children]
    return tree


class Docs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kiv-docs-")
        root = os.path.join(cls.tmp, "sandbox")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "opt/tarsel/kiv/log"))
        # Present files are used as they are, so no service account is needed.
        for name in ("etc/KIVSystem", "etc/KIVEnvironments", "opt/tarsel/kiv/log/kiv-cli.log"):
            open(os.path.join(root, name), "w").close()
        cls.tree = read_tree(root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def complete(self, *cases):
        """COMPREPLY of _kiv for each list of COMP_WORDS (the last word is under the cursor)."""
        script = [f"source {shlex.quote(COMPLETION)}"]
        for words in cases:
            quoted = " ".join(shlex.quote(w) for w in words)
            script.append(f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; COMPREPLY=(); _kiv")
            script.append('printf "%s\\n" "${COMPREPLY[*]}"')
        out = run(["bash", "--norc", "--noprofile", "-c", "\n".join(script)]).stdout
        return [set(line.split()) for line in out.split("\n")[: len(cases)]]

    def test_completion_of_named_words(self):
        tmp = os.path.join(self.tmp, "files")
        os.makedirs(tmp, exist_ok=True)
        open(os.path.join(tmp, "archive.tar"), "w").close()
        cases = [
            (["kiv", "k8s-cluster", "set-"], {"set-address"}),
            (["kiv", "connect", "--amqp-"],
             {"--amqp-exchange", "--amqp-pass", "--amqp-queue", "--amqp-routingkey", "--amqp-user"}),
            (["kiv", "ar"], {"args"}),
            (["kiv", "help", "k8"], {"k8s-cluster"}),
            (["kiv", "help", "k8s-cluster", "set-"], {"set-address"}),
            # "--url=https://x:8443" arrives split at "=" and ":".
            (["kiv", "connect", "--url", "=", "https", ":", "//x", ":", "8443", "--amqp-q"], {"--amqp-queue"}),
            # A flag value is not a word to complete from the command list.
            (["kiv", "connect", "--url", ""], set()),
            (["kiv", "connect", "--url", "=", ""], set()),
            (["kiv", "export", "--file-name", os.path.join(tmp, "arc")], {os.path.join(tmp, "archive.tar")}),
            (["kiv", "import", "--file-name", "=", os.path.join(tmp, "arc")], {os.path.join(tmp, "archive.tar")}),
            # A flag already given is not offered again, in either spelling.
            (["kiv", "show", "--show-password", "--"], {"--help"}),
            (["kiv", "show", "-s", "-"], {"--help", "-h"}),
            (["kiv", "init", "--cipher", "AES_CBC", "--"], {"--block-size", "--padding", "--help"}),
            (["kiv", "connect", "--url", "=", "https", ":", "//x", "--amqp-queue", "q", "--amqp-q"], set()),
            (["kiv", "connect", "--", ""], set()),
            # The values a flag offers.
            (["kiv", "init", "--cipher", ""], {"AES_CFB", "AES_CBC"}),
            (["kiv", "init", "--block-size", "=", ""], {"128", "256"}),
            (["kiv", "init", "--padding", "=", "P"], {"PKCS5Padding"}),
            (["kiv", "init", "--cipher", "AES_CBC", "--padding", ""], {"NoPadding", "PKCS5Padding", "ISO10126Padding"}),
        ]
        for (words, expected), got in zip(cases, self.complete(*[w for w, _ in cases])):
            with self.subTest(words=words):
                self.assertEqual(got, expected)

    def test_completion_offers_every_command_and_flag_of_the_binary(self):
        paths = sorted(self.tree)
        cases = []
        for path in paths:
            cases.append(["kiv", *path, ""])
            cases.append(["kiv", *path, "-"])
        # Help topics: "kiv help <path>" offers what <path> offers.
        topics = [p for p in paths if p and p[0] != "help" and self.tree[p]["children"]]
        cases += [["kiv", "help", *p, ""] for p in [()] + topics]
        results = iter(self.complete(*cases))
        for path in paths:
            with self.subTest(path=" ".join(path)):
                words, flags = next(results), next(results)
                if path != ("help",):
                    self.assertEqual(words, set(self.tree[path]["children"]))
                spellings = set()
                for name, (short, _is_bool, _default) in self.tree[path]["flags"].items():
                    spellings.add("--" + name)
                    if short:
                        spellings.add("-" + short)
                self.assertEqual(flags, spellings)
        for path in [()] + topics:
            with self.subTest(topic=" ".join(path)):
                self.assertEqual(next(results), set(self.tree[path]["children"]))

    def render(self):
        env = dict(os.environ, MANWIDTH="200", LANG="C.UTF-8")
        env.pop("MANPAGER", None)
        env.pop("PAGER", None)
        rendered = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True, text=True, env=env)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "", "groff warnings")
        return rendered.stdout

    def test_man_page_renders_and_indexes(self):
        text = self.render()
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "QUESTIONS", "JSON OUTPUT",
                        "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"):
            self.assertRegex(text, rf"(?m)^{heading}$")
        files = text.split("\nFILES\n", 1)[1].split("\nEXAMPLES\n", 1)[0]
        for name in ("/etc/KIVSystem", "/etc/KIVEnvironments", "/etc/KIVSystem.lock", "/etc/KIVEnvironments.new",
                     "/etc/KIVEnvironments.old", "/etc/.KIVSystem.tmp-", "/etc/.KIVEnvironments.new.tmp-",
                     "/opt/tarsel/kiv/log/kiv-cli.log", "/opt/tarsel/kiv/kiv-config.tar", "/opt/tarsel/kiv/plugin.zip"):
            self.assertIn(name, files)
        environment = text.split("\nENVIRONMENT\n", 1)[1].split("\nFILES\n", 1)[0]
        for name in ("KIV_STRICT_EXIT", "KIV_OUTPUT", "KIV_ASSUME_YES", "KIV_DROVIK_FINGERPRINT", "KIV_AMQP_FINGERPRINT",
                     "KIV_ADMIN_PASS", "KIV_SA_PASS", "KIV_AMQP_PASS", "KIV_ARCHIVE_KEY", "KIV_LOCK_TIMEOUT", "NO_COLOR",
                     "https_proxy",
                     "KIV_SANDBOX_ROOT"):
            self.assertIn(name, environment)
        # Every status of scripted mode has its entry.
        statuses = text.split("\nEXIT STATUS\n", 1)[1].split("\nENVIRONMENT\n", 1)[0]
        for status in ("64", "65", "75", "77"):
            self.assertRegex(statuses, rf"(?m)^       {status} ")
        examples = text.split("\nEXAMPLES\n", 1)[1]
        for command in ("kiv init", "kiv connect", "kiv connect --mqtt", "kiv export", "kiv import", "kiv upgrade"):
            self.assertIn(command + " ", examples)
        whatis = run(["lexgrog", MAN_PAGE]).stdout
        self.assertIn('"kiv - The Drovik Lumtra (KIV) Command-line tool"', whatis)

    def test_man_page_documents_every_command_and_flag_of_the_binary(self):
        text = self.render()
        # Subsections ("   kiv k8s-cluster set-address") up to the next one.
        parts = re.split(r"(?m)^   (kiv(?: [\w-]+)*)\n", text.split("\nCOMMANDS\n", 1)[1])
        sections = dict(zip(parts[1::2], parts[2::2]))
        options = text.split("\nOPTIONS\n", 1)[1].split("\nCOMMANDS\n", 1)[0]
        for path, node in self.tree.items():
            with self.subTest(path=" ".join(path)):
                body = options if not path else sections.get(" ".join(("kiv",) + path))
                self.assertIsNotNone(body, "no subsection")
                # Item tags sit at the body's indent, their descriptions further in.
                documented = set(re.findall(r"(?m)^ {7}(?:-\w, )?--([\w-]+)", body))
                own = set(node["flags"]) - ({"help"} if path else set())
                self.assertEqual(documented, own)
                for name in own:
                    default = node["flags"][name][2]
                    if default:
                        self.assertIn(f"Default: {default}", body)
                if path:
                    for child in node["children"]:
                        self.assertIn(child, body)
        self.assertEqual(set(sections), {" ".join(("kiv",) + p) for p in self.tree if p})


    # Flag by flag, what the command prints when that flag alone is left out.
    REQUIRED = {
        ("connect",): {name: "is empty!" for name in ("url", "admin-user", "admin-pass", "sa-user", "sa-pass")},
        ("export",): {"key": "empty encryption key specified"},
        ("import",): {"key": "empty encryption key specified"},
        ("args", "set"): {"k": "invalid argument"},
        ("args", "del"): {"k": "invalid argument"},
        ("k8s-cluster", "set-address"): {"cluster-ref-id": "invalid argument", "external-address": "invalid argument"},
        ("k8s-cluster", "del-address"): {"cluster-ref-id": "invalid argument"},
    }

    def test_man_page_marks_the_flags_each_command_refuses_to_run_without(self):
        text = self.render()
        parts = re.split(r"(?m)^   (kiv(?: [\w-]+)*)\n", text.split("\nCOMMANDS\n", 1)[1].split("\nQUESTIONS\n")[0])
        marked = {}
        for title, body in zip(parts[1::2], parts[2::2]):
            items = re.split(r"(?m)^ {7}(?=-)", body)[1:]
            names = {re.match(r"(?:-\w, )?--([\w-]+)", item).group(1) for item in items if "Required" in item}
            if names:
                marked[tuple(title.split()[1:])] = names
        self.assertEqual(marked, {path: set(flags) for path, flags in self.REQUIRED.items()})

        # The binary agrees: each left out alone is refused before anything is done.
        root = os.path.join(self.tmp, "required")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "opt/tarsel/kiv/log"))
        for name in ("etc/KIVSystem", "etc/KIVEnvironments", "opt/tarsel/kiv/log/kiv-cli.log"):
            open(os.path.join(root, name), "w").close()
        env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
        env["KIV_SANDBOX_ROOT"] = root
        sandbox = lambda *args: subprocess.run([SANDBOX_BIN, *args], input="yes\n", capture_output=True, text=True,
                                               env=env, timeout=60)
        sandbox("show")  # the new appliance's re-create question
        values = {"url": "https://127.0.0.1:9", "admin-user": "administrator@system"}
        for path, flags in self.REQUIRED.items():
            for left_out, message in flags.items():
                with self.subTest(path=" ".join(path), flag=left_out):
                    args = [f"--{name}={values.get(name, 'x')}" for name in flags if name != left_out]
                    result = sandbox(*path, *args)
                    self.assertIn(message, result.stdout + result.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    SANDBOX_BIN, MAN_PAGE, COMPLETION = sys.argv[1:]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Docs)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
