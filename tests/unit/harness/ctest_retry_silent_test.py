#!/usr/bin/env python3
"""The Windows tier's retry rule (tests/windows/ctest_retry_silent.py) on a scratch CTest project:
a test that failed with no output runs once more, and nothing runs again when any failure printed.

    ctest_retry_silent_test.py RETRY_SCRIPT
"""
import os
import subprocess
import sys
import tempfile
import unittest

RETRY = sys.argv.pop(1)

# Each test appends a line to its own file every time it runs, so the count of lines is its count
# of runs; "once" fails on its first run only.
BEHAVIOURS = {
    "passes": 'echo >> "$0"; echo fine',
    "silent_once": '[ -s "$0" ] || { echo >> "$0"; exit 1; }; echo >> "$0"',
    "silent_always": 'echo >> "$0"; exit 1',
    "noisy_once": 'echo >> "$0"; [ "$(wc -l < "$0")" -gt 1 ] || { echo broke; exit 1; }',
}

CASES = [
    # (tests in the project, expected status zero, expected runs of each)
    (["passes", "silent_once"], True, {"passes": 1, "silent_once": 2}),
    (["silent_always"], False, {"silent_always": 2}),
    (["passes", "noisy_once"], False, {"passes": 1, "noisy_once": 1}),
    (["noisy_once", "silent_once"], False, {"noisy_once": 1, "silent_once": 1}),
]


class RetrySilent(unittest.TestCase):
    def test_only_silent_failures_run_again(self):
        for tests, passes, runs in CASES:
            with self.subTest(tests=tests), tempfile.TemporaryDirectory() as top:
                lines = ["cmake_minimum_required(VERSION 3.20)", "project(scratch NONE)", "enable_testing()"]
                for name in tests:
                    lines.append(f'add_test(NAME {name} COMMAND sh -c [[{BEHAVIOURS[name]}]] "{top}/{name}.runs")')
                with open(os.path.join(top, "CMakeLists.txt"), "w") as out:
                    out.write("\n".join(lines) + "\n")
                subprocess.run(["cmake", "-S", top, "-B", f"{top}/build"], check=True, stdout=subprocess.DEVNULL)
                status = subprocess.call([sys.executable, RETRY, "--test-dir", f"{top}/build", "--output-on-failure"],
                                         stdout=subprocess.DEVNULL)
                self.assertEqual(status == 0, passes)
                counted = {}
                for name in tests:
                    with open(f"{top}/{name}.runs") as ran:
                        counted[name] = len(ran.readlines())
                self.assertEqual(counted, runs)


if __name__ == "__main__":
    unittest.main()
