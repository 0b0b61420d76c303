"""A CI build fails on any compiler warning, and another build only shows it.

Usage: test_warnings.py CMAKE CXX_COMPILER TOP WORK_DIR [unittest arguments]

A small project with one warned source is configured and built under cmake/Warnings.cmake, the rules
of the project's own builds, in a fresh folder per case: as CI configures it (CI=true in the
environment), as a developer does, and with the setting asked for by hand.
"""

import os
import shutil
import subprocess
import sys
import unittest

CMAKE = CXX = TOP = WORK = None


def build(name, environment, *settings):
    """Configures and builds the warned project in WORK/name; returns (exit status, output)."""
    folder = os.path.join(WORK, name)
    shutil.rmtree(folder, ignore_errors=True)
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    env.update(environment)
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "warned")
    configure = subprocess.run(
        [CMAKE, "-S", source, "-B", folder, "-G", "Ninja", f"-DCMAKE_CXX_COMPILER={CXX}",
         f"-DTOLVAREN_TOP={TOP}", *settings],
        env=env, capture_output=True, text=True, timeout=120,
    )
    if configure.returncode != 0:
        raise AssertionError(f"configuring {name} failed:\n{configure.stdout}{configure.stderr}")
    built = subprocess.run([CMAKE, "--build", folder], env=env, capture_output=True, text=True, timeout=120)
    return built.returncode, built.stdout + built.stderr


class WarningsTest(unittest.TestCase):
    def test_a_warning_fails_a_ci_build_and_only_shows_elsewhere(self):
        cases = [
            # name, environment, settings, fails
            ("ci", {"CI": "true"}, [], True),
            ("developer", {}, [], False),
            ("other-ci-value", {"CI": "1"}, [], False),
            ("asked-for", {}, ["-DTOLVAREN_WARNINGS_AS_ERRORS=ON"], True),
            ("ci-turned-off", {"CI": "true"}, ["-DTOLVAREN_WARNINGS_AS_ERRORS=OFF"], False),
        ]
        for name, environment, settings, fails in cases:
            with self.subTest(name):
                status, output = build(name, environment, *settings)
                if fails:
                    self.assertNotEqual(status, 0, output)
                    self.assertIn("[-Werror=unused-variable]", output)
                else:
                    self.assertEqual(status, 0, output)
                    self.assertIn("[-Wunused-variable]", output, "the warned source drew no warning")


if __name__ == "__main__":
    CMAKE, CXX, TOP, WORK = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
