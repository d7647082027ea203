#!/usr/bin/env python3
"""Dictation end to end under Wine, with the whole Windows program on the headless shell: a peer
holds the hotkey with SendInput, a tone played into the PulseAudio null sink is captured through
WASAPI, the take goes over TLS (Wine's Schannel) to the HTTPS stand-in, and the transcript lands
in a peer's EDIT control with the earlier clipboard text put back.

    program_e2e_test.py --wine W --ca-dir D --program P --peer E --input-peer I

Runs inside the prefix, display and sound server of tests/windows/run (the null sink "mic" is the
default microphone). The program trusts the stand-in's CA through the build's CA setting, whose
folder is D.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_session import Session, TOKEN, UPDATE_PATH, check, wait_for, wine_path  # noqa: E402
from e2e_session import EARLIER_CLIPBOARD, SINK_RATE, TRANSCRIBE_ROUTE  # noqa: E402

VK_CONTROL, VK_SPACE = 0x11, 0x20
QUIT_EVENT = "Local\\DalnikProgramE2eQuit"


def units(text):
    return [f"{ord(c):04x}" for c in text]


class Dictation(Session):
    def clipboard(self):
        read = self.wine(self.args.input_peer, "clip-read")
        return read.stdout.splitlines()[0] if read.returncode == 0 and read.stdout else None

    def run(self):
        self.start_standin([TRANSCRIBE_ROUTE, {"method": "GET", "path": UPDATE_PATH, "status": 204}])
        stored = self.wine(self.args.peer, "store-token", TOKEN)
        check(stored.returncode == 0, f"store-token: {stored.stderr.strip()}")
        holder = self.spawn_wine("clipboard", self.args.peer, "clip-own", EARLIER_CLIPBOARD,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        said = holder.stdout.readline().strip()
        check(said == b"owned", f"clip-own said {said!r}")
        earlier = "text " + " ".join(units(EARLIER_CLIPBOARD))
        check(self.clipboard() == earlier, f"the clipboard holds {self.clipboard()!r} before the take")

        self.field_file = self.path("field.txt")
        field = self.spawn_wine("field", self.args.peer, "field", wine_path(self.field_file),
                                stdout=subprocess.PIPE)
        said = self.first_line("the text field's ready line", field, self.gone("the text field", field))
        check(said.split(b"\n")[0].strip() == b"ready", f"the text field said {said!r}")

        started = time.monotonic()
        program = self.spawn_wine("program", self.args.program, *self.program_arguments(QUIT_EVENT))
        program_gone = self.gone("the program", program)
        # The update check starts right after the hotkey has been registered.
        wait_for("the start-up update check", lambda: self.requests("GET", UPDATE_PATH), program_gone)
        print(f"program_e2e: program ready after {time.monotonic() - started:.1f} s")

        keys = self.spawn_wine("keys", self.args.input_peer, "keys", stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)

        def send(direction, key):
            keys.stdin.write(f"{direction} {key:x}\n".encode())
            keys.stdin.flush()
            check(keys.stdout.readline().strip() == b"sent", f"SendInput {direction} {key:x} failed")

        send("down", VK_CONTROL)
        send("down", VK_SPACE)
        try:
            # The press path waits for the microphone; the tone comes once it is surely open.
            time.sleep(1.0)
            self.play(self.make_tone())
        finally:
            send("up", VK_SPACE)
            send("up", VK_CONTROL)
            keys.stdin.close()

        self.await_transcript(program_gone)
        self.check_upload(self.the_upload(), SINK_RATE)
        self.await_clipboard_back(earlier, program_gone)

        quit_sent = self.wine(self.args.peer, "signal", QUIT_EVENT)
        check(quit_sent.returncode == 0, f"signal: {quit_sent.stderr.strip()}")
        code = self.ended(program, 60, "the tray's quit")
        check(code == 0, f"the program ended with {code} after the tray's quit")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--ca-dir", "--program", "--peer", "--input-peer"):
        parser.add_argument(name, required=True)
    session = Dictation(parser.parse_args(), "program_e2e")
    return session.main(session.run, ("program", "field", "keys"))


if __name__ == "__main__":
    sys.exit(main())
