#!/usr/bin/env python3
"""The real mirelon-dalnik.exe under Wine on the stand-in WebView2 runtime (standin/), with the
service stand-in as its proxy: the test plays the pages through the runtime's script file, reads
every call the program made from the runtime's log, and looks at the windows with window_peer.

    standin_program_test.py --case NAME --wine W --ca-dir D --program P --window-peer V --pages R
                            [--bridge-record F]

R is the folder of the pages as the build rendered them. P is the program in a folder of its own with the stand-in WebView2Loader.dll beside it. With
--bridge-record the scripts the program injected and the JSON it posted are written to F for the
page-bridge test in Chromium.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "program"))
from wine_session import Session, check, wait_for, wine_path  # noqa: E402

MAIN_TITLE = "Mirelon Dalnik"
HUD_TITLE = "Shell App"
PAGES = {"settings.html": MAIN_TITLE, "hud.html": HUD_TITLE}
ORIGIN = "https://shell.localhost/"
AUTOPLAY = "--autoplay-policy=no-user-gesture-required"
WS_POPUP, WS_CAPTION, WS_THICKFRAME = 0x80000000, 0x00C00000, 0x00040000
WS_EX_TOPMOST, WS_EX_TOOLWINDOW, WS_EX_NOACTIVATE = 0x8, 0x80, 0x08000000
MA_NOACTIVATE = 3
# A press asks for the link when no device is linked, else it starts a take and tells its state;
# either reaches a page's listener (an earlier test of the prefix may have linked one).
PRESS_EVENTS = ("dalnik://need-link", "dalnik://state")
FILE_NOT_FOUND = "0x80070002"
E_FAIL = "0x80004005"
FATAL_EXIT = 101
RUNTIME_MISSING_START = "Mirelon Dalnik needs the Microsoft Edge WebView2 Runtime"
# A message of the settings page that answers without the network.
GET_PREFS = '{"id":%d,"cmd":"get_prefs"}'


class StandinProgram(Session):
    def start(self, start=None, dpi=None):
        self.log_file = self.path("runtime.jsonl")
        self.script_file = self.path("script.txt")
        open(self.script_file, "w").close()
        self.env["DALNIK_STANDIN_LOG"] = wine_path(self.log_file)
        self.env["DALNIK_STANDIN_SCRIPT"] = wine_path(self.script_file)
        if start:
            self.env["DALNIK_STANDIN_START"] = start
        if dpi is not None:
            self.set_dpi(dpi)
        self.catch_opened_urls()
        self.start_standin([])
        self.env["HTTPS_PROXY"] = f"http://127.0.0.1:{self.standin.proxy_port}"
        self.program = self.spawn_wine("program", self.args.program)
        self.program_gone = self.gone("the program", self.program)
        self.pid = self.first("the runtime's first call", call="GetAvailableCoreWebView2BrowserVersionString")["pid"]

    def catch_opened_urls(self):
        """URLs the program opens land in a file, never in a browser: Wine's opener starts this."""
        self.opened_file = self.path("opened.txt")
        opener = self.path("opener.sh")
        with open(opener, "w") as script:
            script.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_file}"\n')
        os.chmod(opener, 0o755)
        done = self.wine("reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", opener, "/f")
        check(done.returncode == 0, f"reg add Browsers: {done.stderr.strip()}")

    def opened(self):
        try:
            with open(self.opened_file) as opened:
                return opened.read().splitlines()
        except FileNotFoundError:
            return []

    def set_dpi(self, dpi):
        """The desktop's dpi for programs started from now on (Wine reads it at their start)."""
        key = r"HKCU\Control Panel\Desktop"
        if dpi is None:
            self.wine("reg", "delete", key, "/v", "LogPixels", "/f")
        else:
            done = self.wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")
            check(done.returncode == 0, f"reg add LogPixels: {done.stderr.strip()}")
            self.dpi_set = True
        # Wine's desktop process keeps the dpi it started with and hands it to every program it
        # sees later: it is ended, and the next window starts a new one with the new value.
        self.wine("taskkill", "/f", "/im", "explorer.exe")

    def close(self):
        if getattr(self, "dpi_set", False):
            self.set_dpi(None)
        super().close()

    # -- the runtime's log and script ----------------------------------------------------------

    def entries(self, **match):
        try:
            with open(self.log_file, encoding="utf-8") as log:
                lines = [json.loads(line) for line in log if line.endswith("\n")]
        except FileNotFoundError:
            return []
        return [e for e in lines if all(e.get(k) == v for k, v in match.items())]

    def first(self, what, **match):
        found = []
        wait_for(what, lambda: (found.extend(self.entries(**match)) or found), self.program_gone)
        return found[0]

    def count(self, what, n, **match):
        wait_for(what, lambda: len(self.entries(**match)) >= n, self.program_gone)
        return self.entries(**match)

    def say(self, *lines):
        """Commands for the stand-in's page, then until it has taken them."""
        before = len(self.entries(call="command"))
        with open(self.script_file, "a") as script:
            for line in lines:
                script.write(line + "\n")
        self.count(f"the runtime's taking of {lines[-1]!r}", before + len(lines), call="command")

    def loaded(self, page, n=1):
        return self.count(f"document {n} of {page}", n, call="document", page=page)

    def answer(self, page, message_id, n=1):
        """The answer posted for a call, parsed."""
        def posted():
            return [json.loads(e["json"]) for e in self.entries(call="PostWebMessageAsJson", page=page)
                    if json.loads(e["json"]).get("id") == message_id and json.loads(e["json"]).get("kind") == "answer"]
        wait_for(f"answer {message_id} in {page}", lambda: len(posted()) >= n, self.program_gone)
        return posted()[n - 1]

    def posted(self, page):
        return [json.loads(e["json"]) for e in self.entries(call="PostWebMessageAsJson", page=page)]

    def windows(self):
        shown = self.wine(self.args.window_peer, "windows", str(self.pid))
        check(shown.returncode == 0, f"window_peer windows: {shown.stderr.strip()}")
        return {w["title"]: w for w in map(json.loads, shown.stdout.splitlines())}

    def peer(self, *argv):
        done = self.wine(self.args.window_peer, *argv)
        check(done.returncode == 0, f"window_peer {argv[0]}: {done.stdout.strip()} {done.stderr.strip()}")
        return json.loads(done.stdout.splitlines()[-1])

    def quit_from_tray(self):
        self.peer("tray-quit", str(self.pid))
        code = self.ended(self.program, 60, "the tray's quit")
        check(code == 0, f"the program ended with {code} after the tray's quit")

    def check_ordered_end(self):
        """Every controller closed once, while its window existed, with nothing left registered."""
        created = self.entries(call="controller-created")
        closes = self.entries(call="Close")
        closed = {e["controller"] for e in closes}
        missing = [e["controller"] for e in created if e["controller"] not in closed]
        check(not missing, f"controllers never closed: {missing}")
        late = [e for e in closes if not e["window_alive"]]
        check(not late, f"controllers closed after their window was destroyed: {late}")
        left = [e for e in self.entries(call="view-closed") if e["registered"]]
        check(not left, f"event registrations left at the end: {left}")

    def started(self):
        for page in PAGES:
            self.loaded(page)

    # -- the cases -----------------------------------------------------------------------------

    def case_windows_and_pages(self):
        self.start()
        self.started()
        # Both windows: sizes, styles and places, at the 96 dpi of the test desktop.
        self.check_windows(96)
        # The pages: asked through the resource filter on the local origin and served from the
        # program, byte for byte, as HTML with a content-security policy.
        filters = self.entries(call="AddWebResourceRequestedFilter")
        check({f["uri"] for f in filters} == {ORIGIN + "*"}, f"filters {filters}")
        for page in PAGES:
            served = [e for e in self.entries(call="served", page=page) if e["uri"] == ORIGIN + page]
            check(len(served) == 1 and served[0]["status"] == 200, f"{page} served as {served}")
            headers = dict(h.split(": ", 1) for h in served[0]["headers"].split("\r\n"))
            check(headers.get("Content-Type") == "text/html", f"{page} headers {headers}")
            check(headers.get("Content-Security-Policy", "").startswith("default-src 'none'"),
                  f"{page} headers {headers}")
            with open(os.path.join(self.args.pages, page), "rb") as source:
                check(bytes.fromhex(served[0]["body_hex"]) == source.read(), f"{page} is not the embedded page")
        self.say(f"request settings.html {ORIGIN}missing.html")
        missing = [e for e in self.entries(call="served") if e["uri"].endswith("missing.html")]
        check(missing and missing[0]["status"] == 404, f"a missing page was served as {missing}")
        # The environment's one extra browser argument lets the HUD's tones play.
        made = self.entries(call="CreateCoreWebView2EnvironmentWithOptions")
        check(made[0]["options"] and made[0]["arguments"] == AUTOPLAY, f"environment made with {made[0]}")
        self.quit_from_tray()
        self.check_ordered_end()

    def check_windows(self, dpi):
        scale = dpi / 96
        windows = self.windows()
        check(set(windows) == set(PAGES.values()), f"windows {list(windows)}")
        main, hud = windows[MAIN_TITLE], windows[HUD_TITLE]
        check(main["dpi"] == dpi and hud["dpi"] == dpi, f"dpi {main['dpi']}, {hud['dpi']}")
        # (A window taller than the screen is cut to the screen's height, as the system does.)
        cut = main["outer"][3] - main["outer"][1] >= main["monitor"][3] - main["monitor"][1]
        check(main["client"][2] == round(440 * scale) and (main["client"][3] == round(640 * scale) or cut),
              f"settings client {main['client']}, {main}")
        check(main["style"] & WS_CAPTION and not main["style"] & WS_THICKFRAME, f"settings style {main['style']:x}")
        check(main["visible"] and not hud["visible"], "visibility")
        hud_width, hud_height = hud["outer"][2] - hud["outer"][0], hud["outer"][3] - hud["outer"][1]
        check((hud_width, hud_height) == (round(360 * scale), round(64 * scale)), f"HUD outer {hud['outer']}")
        check(hud["style"] & WS_POPUP, f"HUD style {hud['style']:x}")
        # The HUD starts at the bottom centre of its monitor's work area; the settings window centred.
        work = hud["work"]
        check(hud["outer"][0] == work[0] + (work[2] - work[0] - hud_width) // 2 and hud["outer"][3] == work[3],
              f"HUD at {hud['outer']} in {work}")
        main_width = main["outer"][2] - main["outer"][0]
        check(main["outer"][0] == work[0] + (work[2] - work[0] - main_width) // 2, f"settings at {main['outer']}")
        wanted = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE
        check(hud["ex_style"] & wanted == wanted, f"HUD ex style {hud['ex_style']:x}")
        # Where the webview's bounds follow: the client area of each.
        for page, title in PAGES.items():
            bounds = self.entries(call="put_Bounds", controller=self.controller_of(title))[-1]
            client = windows[title]["client"]
            check([bounds["left"], bounds["top"], bounds["right"], bounds["bottom"]] == client,
                  f"{page} bounds {bounds} for client {client}")
        return windows

    def controller_of(self, title):
        return [e for e in self.entries(call="controller-created") if e["window"] == title][-1]["controller"]

    def case_bridge(self):
        self.start()
        self.started()
        # The top document's call reaches its command and the answer comes back.
        self.say("message settings.html - " + GET_PREFS % 1)
        answer = self.answer("settings.html", 1)
        check(answer["ok"] is True and "hotkey" in answer["value"], f"answer {answer}")
        # The same call from another origin's top document is refused before any command sees it;
        # a frame's message never reaches the view's event at all.
        self.say("message settings.html https://elsewhere.example/settings.html " + GET_PREFS % 2,
                 "frame-message settings.html " + GET_PREFS % 3)
        refused = self.answer("settings.html", 2)
        check(refused["ok"] is False and "not allowed" in refused["value"], f"answer {refused}")
        frame = self.entries(call="frame-message")
        check(frame and not frame[0]["frames_watched"], f"frames watched: {frame}")
        # Navigations, new windows and downloads to foreign addresses are refused.
        self.say("navigate settings.html main script https://elsewhere.example/",
                 "navigate settings.html frame script https://elsewhere.example/frame.html",
                 "navigate settings.html main user https://elsewhere.example/link",
                 "new-window settings.html https://elsewhere.example/popup",
                 "download settings.html https://elsewhere.example/file.zip")
        for e in self.entries(call="navigation"):
            if not e["uri"].startswith(ORIGIN):
                check(e["cancelled"], f"a foreign navigation went on: {e}")
        check(all(e["handled"] for e in self.entries(call="new-window")), "a new window was opened")
        check(all(e["cancelled"] for e in self.entries(call="download")), "a download went on")
        # The user's link and the new window go to the user's browser instead, as the opener's
        # scope allows any https address; a script's navigation, a frame's and a download do not.
        link = "https://mirelon.example/help"
        self.say(f"navigate settings.html main user {link}", f"new-window settings.html {link}")
        wanted = sorted(["https://elsewhere.example/link", "https://elsewhere.example/popup", link, link])
        wait_for("the links in the browser", lambda: len(self.opened()) >= len(wanted), self.program_gone)
        check(sorted(self.opened()) == wanted, f"opened {self.opened()}")
        # An event of a press reaches the page's listener.
        self.listen_to_press("settings.html", 4, 5)
        self.press_and_wait("settings.html", 5)
        if self.args.bridge_record:
            self.write_bridge_record()
        # A navigation inside the origin goes on.
        self.say(f"navigate settings.html main user {ORIGIN}settings.html")
        self.loaded("settings.html", 2)
        self.quit_from_tray()
        self.check_ordered_end()

    def write_bridge_record(self):
        """What the page side of the bridge must match in the settings window: the scripts the
        program put in, the top document's messages it took, and the JSON it posted back."""
        scripts = [e["script"] for e in self.entries(call="AddScriptToExecuteOnDocumentCreated")
                   if e["view"] == self.controller_of(MAIN_TITLE)]
        prefix = "message settings.html - "
        sent = [e["line"][len(prefix):] for e in self.entries(call="command") if e["line"].startswith(prefix)]
        posted = [e["json"] for e in self.entries(call="PostWebMessageAsJson", page="settings.html")]
        record = {"scripts": scripts, "sent": sent, "posted": posted}
        with open(self.args.bridge_record, "w", encoding="utf-8") as out:
            json.dump(record, out, indent=1)

    def case_moves(self):
        self.start()
        self.started()
        before = len(self.entries(call="NotifyParentWindowPositionChanged"))
        self.peer("move", str(self.pid), MAIN_TITLE, "40", "30")
        self.count("the controller told of the move", before + 1, call="NotifyParentWindowPositionChanged",
                   controller=self.controller_of(MAIN_TITLE))
        # A click on the HUD or its webview's windows never activates it.
        hud = self.windows()[HUD_TITLE]
        check(hud["mouse_activate"] == MA_NOACTIVATE, f"WM_MOUSEACTIVATE of the HUD: {hud['mouse_activate']}")
        check(hud["children"] > 0 and all(a == MA_NOACTIVATE for a in hud["child_mouse_activate"]),
              f"its children: {hud}")
        self.quit_from_tray()

    def case_session_end(self):
        self.start()
        self.started()
        self.peer("end-session", str(self.pid))
        self.count("both controllers closed", 2, call="Close")
        self.check_ordered_end()
        # (Windows would end the process now; Wine leaves it to the tray.)
        self.quit_from_tray()

    def case_dpi_144(self):
        self.start(dpi=144)
        self.started()
        self.check_windows(144)
        self.quit_from_tray()

    def listen(self, page, message_id, event, handler):
        self.say(f"message {page} - " + json.dumps(
            {"id": message_id, "cmd": "plugin:event|listen",
             "args": {"event": event, "target": {"kind": "Any"}, "handler": handler}}, separators=(",", ":")))
        check(self.answer(page, message_id)["ok"], f"listen in {page}")

    def listen_to_press(self, page, first_id, handler):
        for offset, event in enumerate(PRESS_EVENTS):
            self.listen(page, first_id + offset * 10, event, handler)

    def press_and_wait(self, page, handler):
        self.peer("hotkey", str(self.pid))
        wait_for(f"the listener in {page} called", lambda: [m for m in self.posted(page)
                                                           if m.get("kind") == "callback" and m.get("id") == handler],
                 self.program_gone)

    def case_process_failures(self):
        self.start()
        self.started()
        # A helper process's end or an unresponsive renderer leaves the page and its listeners.
        # (A press gives an event the HUD may listen to.)
        self.listen_to_press("hud.html", 1, 77)
        for kind in ("gpu", "utility", "unresponsive", "sandbox-helper", "unknown"):
            self.say(f"process-failed hud.html {kind}")
        check(len(self.entries(call="Reload")) == 0, "a reload after a helper's end")
        self.press_and_wait("hud.html", 77)
        # A renderer's end: the page is loaded again.
        self.say("process-failed hud.html render")
        self.loaded("hud.html", 2)
        # The browser's end: a new environment and new controllers for both windows, in their places.
        places = {t: (w["outer"], w["visible"]) for t, w in self.windows().items()}
        self.say("process-failed settings.html browser")
        self.count("a second environment", 2, call="environment-completed")
        for page in PAGES:
            self.loaded(page, 2 if page == "settings.html" else 3)
        self.count("new controllers", 4, call="controller-created")
        again = {t: (w["outer"], w["visible"]) for t, w in self.windows().items()}
        check(again == places, f"windows before {places}, after {again}")
        self.say("message settings.html - " + GET_PREFS % 9)
        check(self.answer("settings.html", 9)["ok"], "a call after the new browser")
        self.quit_from_tray()
        self.check_ordered_end()

    def case_browser_keeps_failing(self):
        self.start()
        self.started()
        self.say("environment-results " + " ".join([E_FAIL] * 10), "process-failed settings.html browser")
        box = self.peer("dialog", str(self.pid))
        check(box["dialog"] and "could not start the Microsoft Edge WebView2 Runtime" in box["text"], f"box {box}")
        tries = len(self.entries(call="CreateCoreWebView2EnvironmentWithOptions"))
        check(2 < tries <= 6, f"{tries} environments asked for")
        # The program goes on with its tray.
        self.quit_from_tray()

    def case_environment_fails_later(self):
        self.start(start="environment-result " + FILE_NOT_FOUND)
        box = self.peer("dialog", str(self.pid))
        check(box["dialog"] and box["title"] == MAIN_TITLE and box["text"].startswith(RUNTIME_MISSING_START),
              f"box {box}")
        code = self.ended(self.program, 60, "the message box")
        check(code == FATAL_EXIT, f"the program ended with {code}")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--case", "--wine", "--ca-dir", "--program", "--window-peer", "--pages"):
        parser.add_argument(name, required=True)
    parser.add_argument("--bridge-record")
    args = parser.parse_args()
    session = StandinProgram(args, "webview2_standin." + args.case)
    return session.main(getattr(session, "case_" + args.case), ("program",))


if __name__ == "__main__":
    sys.exit(main())
