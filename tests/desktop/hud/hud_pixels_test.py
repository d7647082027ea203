#!/usr/bin/env python3
"""The HUD window shows its current state alone: after each change of state its pixels are those
of a fresh HUD that was told the same and is shown for the first time, and its edge is fully
transparent (run under session.py --wm --compositor). The longest texts are shown in the real
window too, each checked the same way and kept for review.

    hud_pixels_test.py HUD_SCENE ARTEFACTS
"""
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LONGEST_TEXTS = os.path.join(HERE, "..", "..", "pages", "hud-longest-texts.json")
RUN_LIMIT = 120

# Every change of state of the takes: listening, placing, placed; listening, placing, error;
# listening, maxed. After each, the HUD shown throughout must look as a fresh HUD does that was
# told the same while hidden. The page keeps some of its past: the logo's bars keep the heights the
# bar timer gave them while listening, and "placed" resets the level bars 700 ms later whatever came
# since; so the fresh HUD pauses where the page's own timers would act.
TRANSITIONS = ["listening", "placing", "placed", "listening", "placing", "error:Network hiccup. Try again.",
               "listening", "maxed"]


def scene(program, out, steps):
    # The program's own rendering path: frames in shared memory, as it sets up for itself.
    env = {k: v for k, v in os.environ.items() if k != "WEBKIT_DISABLE_DMABUF_RENDERER"}
    done = subprocess.run([program, out, *steps], env=env, stdin=subprocess.DEVNULL, timeout=RUN_LIMIT,
                          capture_output=True, text=True)
    failures = [line for line in done.stderr.splitlines() if line.startswith("hud_scene: FAILED")]
    if done.returncode != 0 and not failures:
        failures = [f"hud_scene ended with {done.returncode}: {done.stderr.strip()}"]
    return failures


def main():
    program, artefacts = sys.argv[1], sys.argv[2]
    shutil.rmtree(artefacts, ignore_errors=True)
    fresh_dir = os.path.join(artefacts, "fresh")
    failures = []
    steps = ["show"]
    for number, step in enumerate(TRANSITIONS, 1):
        name = f"{number:02d}-{step.split(':')[0]}"
        told = []
        for index, earlier in enumerate(TRANSITIONS[:number]):
            told += [earlier, "pause"] if index == 0 or earlier == "placed" else [earlier]
        failures += scene(program, fresh_dir, [*told, "show", f"capture:{name}"])
        steps += [step, f"capture:{name}={os.path.join(fresh_dir, name + '.png')}"]
    failures += scene(program, os.path.join(artefacts, "transitions"), steps)

    with open(LONGEST_TEXTS, encoding="utf-8") as table:
        texts = json.load(table)
    steps = ["show"]
    for number, case in enumerate(texts, 1):
        steps += ["listening", "maxed"] if case.get("maxed") else [f"{case['state']}:{case['msg']}"]
        steps.append(f"capture:{number:02d}-{case['name']}")
    failures += scene(program, os.path.join(artefacts, "texts"), steps)

    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"hud_pixels: pictures in {artefacts}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
