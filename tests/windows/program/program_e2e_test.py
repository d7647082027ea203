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
from wine_session import Failure, Session, TOKEN, UPDATE_PATH, check, wait_for, wine_path  # noqa: E402
TRANSCRIPT = "hello from dalnik"
EARLIER_CLIPBOARD = "earlier clipboard text"
SINK_RATE = 48000  # WASAPI's mix format on the null sink
TONE_SECONDS = 1.5
VK_CONTROL, VK_SPACE = 0x11, 0x20
QUIT_EVENT = "Local\\DalnikProgramE2eQuit"


def units(text):
    return [f"{ord(c):04x}" for c in text]


class Dictation(Session):
    def clipboard(self):
        read = self.wine(self.args.input_peer, "clip-read")
        return read.stdout.splitlines()[0] if read.returncode == 0 and read.stdout else None

    def field_text(self):
        try:
            with open(self.field_file, encoding="utf-8", errors="replace") as field:
                return field.read()
        except FileNotFoundError:
            return None

    def run(self):
        self.start_standin([
            {"method": "POST", "path": "/api/transcribe", "status": 200,
             "headers": {"Content-Type": "application/json"}, "body": '{"text": "%s"}' % TRANSCRIPT},
            {"method": "GET", "path": UPDATE_PATH, "status": 204},
        ])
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
        os.set_blocking(field.stdout.fileno(), False)
        said = bytearray()

        def ready_line():
            said.extend(field.stdout.read() or b"")
            return b"\n" in said

        wait_for("the text field's ready line", ready_line, self.gone("the text field", field))
        check(said.split(b"\n")[0].strip() == b"ready", f"the text field said {bytes(said)!r}")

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
            tone = self.path("tone.wav")
            made = subprocess.run(["sox", "-n", "-r", str(SINK_RATE), "-c", "2", "-b", "16", tone, "synth",
                                   str(TONE_SECONDS), "sine", "440", "vol", "0.5"], capture_output=True, text=True)
            check(made.returncode == 0, f"sox: {made.stderr.strip()}")
            played = subprocess.run(["paplay", "-d", "mic", tone], capture_output=True, text=True, timeout=60)
            check(played.returncode == 0, f"paplay: {played.stderr.strip()}")
        finally:
            send("up", VK_SPACE)
            send("up", VK_CONTROL)
            keys.stdin.close()

        try:
            wait_for(f"{TRANSCRIPT!r} in the text field", lambda: self.field_text() == TRANSCRIPT, program_gone)
        except Failure as failure:
            raise Failure(f"{failure}; the field holds {self.field_text()!r}")
        uploads = self.requests("POST", "/api/transcribe")
        check(len(uploads) == 1, f"expected one POST /api/transcribe, the stand-in logged {len(uploads)}")
        self.check_upload(uploads[0], SINK_RATE)
        wait_for("the earlier text back on the clipboard", lambda: self.clipboard() == earlier, program_gone)
        check(self.field_text() == TRANSCRIPT, f"the field changed afterwards: {self.field_text()!r}")

        quit_sent = self.wine(self.args.peer, "signal", QUIT_EVENT)
        check(quit_sent.returncode == 0, f"signal: {quit_sent.stderr.strip()}")
        try:
            code = program.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within 60 s of the tray's quit")
        check(code == 0, f"the program ended with {code} after the tray's quit")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--ca-dir", "--program", "--peer", "--input-peer"):
        parser.add_argument(name, required=True)
    session = Dictation(parser.parse_args(), "program_e2e")
    return session.main(session.run, ("program", "field", "keys"))


if __name__ == "__main__":
    sys.exit(main())
