#!/usr/bin/python3
"""A native Wayland editor window (GTK 3) that prints what it holds.

Prints READY once it has the keyboard focus, FOCUS-OUT when it loses it, and after every change
TEXT followed by the whole text as a JSON string, one line each.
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


window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "Wayland paste target")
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
window.show_all()
view.grab_focus()
Gtk.main()
