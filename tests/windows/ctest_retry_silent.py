#!/usr/bin/env python3
"""ctest_retry_silent.py [CTEST ARGUMENT...]: runs ctest once; when every test that failed ended
with no output at all (a Wine process now and then ends at its start, before the test's first
line), runs those once more. Any failure with output fails at once, so an intermittent fault of
ours is not hidden by a second run."""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree


def failed_tests(junit):
    """(name, output) of every failed test in ctest's JUnit report."""
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        if case.get("status") == "fail" or case.find("failure") is not None:
            yield case.get("name"), case.findtext("system-out") or ""


def main(args):
    with tempfile.TemporaryDirectory() as scratch:
        junit = os.path.join(scratch, "results.xml")
        status = subprocess.call(["ctest", *args, "--output-junit", junit])
        if status == 0 or not os.path.exists(junit):
            return status
        failed = list(failed_tests(junit))
    silent = [name for name, output in failed if not output.strip()]
    if not failed or len(silent) < len(failed):
        return status
    print(f"ctest_retry_silent: ended at its start with no output, running once more: {' '.join(silent)}",
          flush=True)
    # The last run's failures are exactly the silent ones; --rerun-failed runs only them.
    return subprocess.call(["ctest", *args, "--rerun-failed"])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
