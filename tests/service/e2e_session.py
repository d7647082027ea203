"""What the end-to-end tests share, on Linux (tests/desktop/dictation) and under Wine
(tests/windows/program, tests/windows/installer): a session of child programs with their logs,
waiting with a time-out, the HTTPS stand-in under the service's own names, the tone played into
the microphone, and the checks of a dictation from the pasted text back to the upload."""
import base64
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "desktop"))
import standin  # noqa: E402
from session import die_with_session  # noqa: E402

WAIT = 60.0
STOP_WAIT = 15.0
SERVICE_HOST = "mirelon.example"
# The start-up update check asks this one; answered locally, it also shows the hotkey is set.
RELEASES_HOST = "dalnik-releases.mirelon.example"
UPDATE_PATH = "/storage/v1/object/public/marketing/dalnik/latest.json"
TRANSCRIBE_PATH = "/api/transcribe"
TOKEN = "e2e-device-token"
TRANSCRIPT = "hello from dalnik"
TRANSCRIBE_ROUTE = {"method": "POST", "path": TRANSCRIBE_PATH, "status": 200,
                    "headers": {"Content-Type": "application/json"}, "body": '{"text": "%s"}' % TRANSCRIPT}
EARLIER_CLIPBOARD = "earlier clipboard text"
SINK_RATE = 48000  # the null sink "mic"; WASAPI's mix format on it too
TONE_SECONDS = 1.5
MIN_TAKE_SECONDS = 0.3


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)


def wait_for(what, probe, alive=None, timeout=WAIT):
    """Polls probe until it gives a true value; fails when `alive` says the awaited one has gone."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if alive is not None:
            reason = alive()
            if reason:
                raise Failure(f"{reason} while waiting for {what}")
        if time.monotonic() > deadline:
            raise Failure(f"no {what} after {timeout:.0f} s")
        time.sleep(0.1)


class Session:
    """A subclass gives clipboard() (the clipboard's text as it compares to the earlier one) where
    it checks the clipboard, and field_file where it reads the paste target."""

    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.work = tempfile.mkdtemp(prefix="dalnik-e2e-desktop-")
        self.env = dict(os.environ)
        self.children = []  # (name, Popen), stopped in reverse order
        self.standin = None

    def path(self, name):
        return os.path.join(self.work, name)

    def spawn(self, name, argv, log=None, **kwargs):
        out = open(self.path(log or name + ".log"), "wb")
        kwargs.setdefault("stdout", out)
        kwargs.setdefault("stderr", out)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(argv, env=self.env, start_new_session=True, preexec_fn=die_with_session,
                                   **kwargs)
        out.close()
        self.children.append((name, process))
        return process

    def log_of(self, name):
        try:
            with open(self.path(name + ".log"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def gone(self, name, process):
        return lambda: None if process.poll() is None else f"{name} ended with {process.returncode}"

    def first_line(self, what, process, gone):
        """What `process` has written to its stdout pipe once that holds a whole line."""
        os.set_blocking(process.stdout.fileno(), False)
        said = bytearray()

        def line():
            said.extend(process.stdout.read() or b"")
            return b"\n" in said

        wait_for(what, line, gone)
        return bytes(said)

    def ended(self, program, within, after):
        """The program's exit code, once it has ended within `within` seconds of `after`."""
        try:
            return program.wait(within)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {within:.0f} s of {after}")

    # -- the stand-in --------------------------------------------------------------------------

    def start_standin(self, routes, port=0):
        try:
            self.standin = standin.StandIn(directory=self.path("standin"), port=port,
                                           hosts=[SERVICE_HOST, RELEASES_HOST], ca_dir=self.args.ca_dir)
        except RuntimeError as error:
            raise Failure(str(error))
        self.standin.set_routes(routes)

    def requests(self, method, path):
        return [e for e in self.standin.log() if e["method"] == method and e["path"] == path]

    # -- the dictation -------------------------------------------------------------------------

    def make_tone(self):
        tone = self.path("tone.wav")
        made = run("sox", "-n", "-r", str(SINK_RATE), "-c", "2", "-b", "16", tone, "synth", str(TONE_SECONDS),
                   "sine", "440", "vol", "0.5")
        check(made.returncode == 0, f"sox: {made.stderr.strip()}")
        return tone

    def play(self, tone):
        played = run("paplay", "-d", "mic", tone, env=self.env, timeout=WAIT)
        check(played.returncode == 0, f"paplay: {played.stderr.strip()}")

    def field_text(self):
        try:
            with open(self.field_file, encoding="utf-8", errors="replace") as field:
                return field.read()
        except FileNotFoundError:
            return None

    def await_transcript(self, program_gone):
        try:
            wait_for(f"{TRANSCRIPT!r} in the text field", lambda: self.field_text() == TRANSCRIPT, program_gone)
        except Failure as failure:
            raise Failure(f"{failure}; the field holds {self.field_text()!r}")

    def the_upload(self):
        uploads = self.requests("POST", TRANSCRIBE_PATH)
        check(len(uploads) == 1, f"expected one POST {TRANSCRIBE_PATH}, the stand-in logged {len(uploads)}")
        return uploads[0]

    def await_clipboard_back(self, earlier, program_gone):
        wait_for("the earlier text back on the clipboard", lambda: self.clipboard() == earlier, program_gone)
        check(self.field_text() == TRANSCRIPT, f"the field changed afterwards: {self.field_text()!r}")

    def check_upload(self, upload, rate):
        headers = {name.lower(): value for name, value in upload["headers"]}
        check(headers.get("authorization") == f"Bearer {TOKEN}",
              f"Authorization was {headers.get('authorization')!r}")
        content_type = headers.get("content-type", "")
        found = re.match(r"multipart/form-data;\s*boundary=(\S+)", content_type)
        check(found, f"Content-Type was {content_type!r}")
        body = base64.b64decode(upload["body_base64"])
        boundary = b"--" + found.group(1).strip('"').encode()
        parts = [p for p in body.split(boundary) if b"\r\n\r\n" in p]
        waves = [p.split(b"\r\n\r\n", 1)[1] for p in parts if p.split(b"\r\n\r\n", 1)[1].startswith(b"RIFF")]
        check(len(waves) == 1, f"expected one RIFF part in the multipart body, found {len(waves)}")
        wav = waves[0]
        check(wav[8:12] == b"WAVE", "the take is not RIFF/WAVE")
        chunks, offset = {}, 12
        while offset + 8 <= len(wav):
            name, size = wav[offset:offset + 4], struct.unpack("<I", wav[offset + 4:offset + 8])[0]
            chunks[name] = wav[offset + 8:offset + 8 + size]
            offset += 8 + size + (size & 1)
        check(b"fmt " in chunks and b"data" in chunks, f"the take's chunks are {sorted(chunks)}")
        tag, channels, wav_rate, _byte_rate, align, bits = struct.unpack("<HHIIHH", chunks[b"fmt "][:16])
        check((tag, channels, bits, align) == (1, 1, 16, 2),
              f"the take is format {tag}, {channels} channels, {bits} bits, block {align}: not mono 16-bit PCM")
        check(wav_rate == rate, f"the take is at {wav_rate} Hz, the source at {rate} Hz")
        samples = struct.unpack(f"<{len(chunks[b'data']) // 2}h", chunks[b"data"][:len(chunks[b"data"]) // 2 * 2])
        check(len(samples) >= MIN_TAKE_SECONDS * rate,
              f"the take holds {len(samples)} samples, less than {MIN_TAKE_SECONDS} s at {rate} Hz")
        peak = max(abs(s) for s in samples)
        check(peak > 1000, f"the take is silent (peak {peak}): the tone did not reach it")
        print(f"{self.name}: take of {len(samples) / rate:.2f} s at {rate} Hz, peak {peak}")

    # -- the end -------------------------------------------------------------------------------

    def close(self):
        for _, process in reversed(self.children):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                    process.wait(STOP_WAIT)
                except ProcessLookupError:
                    pass
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        if self.standin is not None:
            self.standin.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def main(self, run, logs):
        """Runs the test; on a failure shows the ends of the named children's logs. Always cleans up."""
        try:
            run()
        except (Failure, subprocess.TimeoutExpired) as failure:
            for name in logs:
                text = self.log_of(name)
                if text:
                    sys.stderr.write(f"--- {name} output ---\n{text[-6000:]}\n")
            print(f"{self.name}: FAILED: {failure}", file=sys.stderr)
            return 1
        finally:
            self.close()
        print(f"{self.name}: passed")
        return 0
