#!/usr/bin/env python3
"""contrib/ansible as a collection: ansible-doc documents the module (every
option described, closed sets as choices) and the role, a play that uses the
role is valid, and every ansible-test sanity test that runs offline passes.

usage: test_collection.py <source-dir>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None
COLLECTION = "tarsel.kiv"
MODULE = COLLECTION + ".kiv_appliance"

# The sanity tests that need nothing but the system's ansible-core. The
# others (ansible-doc, import, pep8, pylint, runtime-metadata,
# validate-modules, yamllint) fill a virtual environment from the Python
# package index first; contrib/ansible/README.md says so.
OFFLINE_SANITY = [
    "action-plugin-docs", "changelog", "compile", "empty-init", "future-import-boilerplate", "ignores",
    "line-endings", "metaclass-boilerplate", "no-assert", "no-basestring", "no-dict-iteritems",
    "no-dict-iterkeys", "no-dict-itervalues", "no-get-exception", "no-illegal-filenames", "no-main-display",
    "no-smart-quotes", "no-unicode-literals", "pslint", "replace-urlopen", "shebang", "shellcheck", "symlinks",
    "use-argspec-type-path", "use-compat-six",
]

# Options whose values form a closed set, with that set.
CLOSED_SETS = {
    "state": ["initialised", "connected"],
    "cipher": ["AES_CFB", "AES_CBC"],
    "block_size": ["128", "256"],
    "padding": ["NoPadding", "PKCS5Padding", "ISO10126Padding"],
    "transport": ["amqp", "mqtt"],
}

ROLE_PLAY = """
- hosts: localhost
  gather_facts: false
  roles:
    - role: tarsel.kiv.appliance
      vars:
        kiv_url: https://drovik.example.com
"""


class Collection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("ansible-doc") is None or shutil.which("ansible-test") is None:
            raise unittest.SkipTest("ansible-doc or ansible-test is missing (scripts/setup installs ansible-core)")
        cls.tmp = tempfile.mkdtemp(prefix="kiv-collection-")
        # ansible-test finds the collection by its place in the tree.
        cls.tree = os.path.join(cls.tmp, "ansible_collections", "tarsel", "kiv")
        shutil.copytree(os.path.join(SOURCE_DIR, "contrib/ansible"), cls.tree)
        # ansible-test keeps its state under the home directory.
        cls.env = dict(os.environ, HOME=os.path.join(cls.tmp, "home"), ANSIBLE_COLLECTIONS_PATH=cls.tmp,
                       ANSIBLE_HOME=os.path.join(cls.tmp, "ansible"), ANSIBLE_LOCALHOST_WARNING="False",
                       ANSIBLE_INVENTORY_UNPARSED_WARNING="False", ANSIBLE_NOCOLOR="1")
        os.makedirs(cls.env["HOME"])

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "tmp"):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_tool(self, *args, cwd=None):
        run = subprocess.run(list(args), capture_output=True, text=True, env=self.env, cwd=cwd or self.tmp,
                             timeout=600)
        self.assertEqual(run.returncode, 0, f"{' '.join(args)}:\n{run.stdout}\n{run.stderr}")
        return run.stdout

    def test_module_documentation(self):
        self.assertIn("EXAMPLES:", self.run_tool("ansible-doc", MODULE))
        self.assertIn("fingerprint:", self.run_tool("ansible-doc", "-s", MODULE))
        doc = json.loads(self.run_tool("ansible-doc", "--json", MODULE))[MODULE]
        options = doc["doc"]["options"]
        undescribed = [name for name, option in options.items() if not option.get("description")]
        self.assertEqual(undescribed, [], "options without a description")
        for name, choices in CLOSED_SETS.items():
            self.assertEqual(options[name].get("choices"), choices, name)
        self.assertTrue(doc["examples"].strip())
        for key in ("rc", "status", "msg", "changed", "restart_needed", "appliance"):
            self.assertEqual(doc["return"][key]["returned"], "always", key)

    def test_role_documentation_and_syntax(self):
        self.assertIn("kiv_url", self.run_tool("ansible-doc", "-t", "role", COLLECTION + ".appliance"))
        play = os.path.join(self.tmp, "play.yml")
        with open(play, "w") as f:
            f.write(ROLE_PLAY)
        self.run_tool("ansible-playbook", "--syntax-check", "-i", "localhost,", play)

    def test_offline_sanity(self):
        python = "%d.%d" % sys.version_info[:2]
        args = ["ansible-test", "sanity", "--local", "--python", python, "--color", "no"]
        for name in OFFLINE_SANITY:
            args += ["--test", name]
        self.run_tool(*args, cwd=self.tree)


if __name__ == "__main__":
    SOURCE_DIR = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
