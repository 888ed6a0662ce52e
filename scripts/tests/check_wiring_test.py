#!/usr/bin/env python3
"""The wiring check on a small tree: it passes as is and fails, naming the function and its header, once the
product's only call of an installer is gone."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "check-wiring.py")
FIXTURE = os.path.join(HERE, "wiring_fixture")


def run_check(root):
    return subprocess.run([sys.executable, CHECK, "--root", root, "lib"], capture_output=True, text=True, timeout=60)


class CheckWiringTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.root = os.path.join(self.tmp, "tree")
        shutil.copytree(FIXTURE, self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def edit(self, path, old, new):
        full = os.path.join(self.root, path)
        with open(full) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(full, "w") as f:
            f.write(text.replace(old, new))

    def test_passes_when_the_product_installs_everything(self):
        result = run_check(self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("5 installers, 0 without", result.stdout)

    def test_fails_when_a_product_call_is_removed(self):
        cases = [
            # (what, file, old text, new text, offender)
            ("call on an indented line", "app/main.cpp", "    widget_set_hook([] {});\n", "", "widget_set_hook"),
            ("member call", "app/main.cpp", "    holder.set_binding([] {});\n", "", "set_binding"),
            ("function passed by name", "app/main.cpp", "  widget_install_clock(clock_now);\n", "",
             "widget_install_clock"),
            ("only a test calls it", "app/main.cpp", "  widget_use_sink([] {});\n", "", "widget_use_sink"),
            ("only tests reach its caller", "app/main.cpp", "  probe_helper();\n", "", "widget_set_probe"),
        ]
        for what, path, old, new, offender in cases:
            with self.subTest(what):
                self.setUp()
                self.edit(path, old, new)
                result = run_check(self.root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(f"lib/include/widget.h: {offender} has no caller in the product", result.stderr)
                self.assertEqual(result.stderr.count("has no caller"), 1, result.stderr)

    def test_report_only_lists_but_succeeds(self):
        self.edit("app/main.cpp", "    widget_set_hook([] {});\n", "")
        result = subprocess.run([sys.executable, CHECK, "--root", self.root, "--report-only", "lib"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertIn("widget_set_hook has no caller", result.stderr)


if __name__ == "__main__":
    unittest.main()
