#!/usr/bin/python3
"""A native Wayland editor window (GTK 3) that prints what it holds.

    wayland-paste-target.py [TITLE] [--maximized]

Prints READY each time it gains the keyboard focus, FOCUS-OUT when it loses it, and after every
change TEXT followed by the whole text as a JSON string, one line each. --maximized fills the
screen, so that a click anywhere on it gives it the keyboard.
"""
import json
import os
import sys

os.environ["GDK_BACKEND"] = "wayland"
import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


flags = [arg for arg in sys.argv[1:] if arg.startswith("--")]
words = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
unknown = set(flags) - {"--maximized"}
if unknown or len(words) > 1:
    sys.exit("usage: wayland-paste-target.py [TITLE] [--maximized]")

window = Gtk.Window(title=words[0] if words else "Wayland paste target")
window.set_default_size(600, 400)
view = Gtk.TextView()
buffer = view.get_buffer()
window.add(view)


def changed(_buffer):
    start, end = buffer.get_bounds()
    say("TEXT " + json.dumps(buffer.get_text(start, end, True)))


buffer.connect("changed", changed)
window.connect("focus-in-event", lambda *_: say("READY"))
window.connect("focus-out-event", lambda *_: say("FOCUS-OUT"))
window.connect("destroy", Gtk.main_quit)
if "--maximized" in flags:
    window.maximize()
window.show_all()
view.grab_focus()
Gtk.main()
