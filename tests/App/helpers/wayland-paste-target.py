#!/usr/bin/python3
# A native Wayland window (GTK 3 on the Wayland backend) filling the screen, with one text view
# that has the keyboard. Prints "READY", "FOCUS True|False" as the window gains or loses the
# keyboard, and "TEXT <json>" with the whole text after every change.
import json
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk

sys.stdout.reconfigure(encoding="utf-8")
window = Gtk.Window(title="wayland-paste-target")
view = Gtk.TextView()
text = view.get_buffer()


def changed(buffer):
    start, end = buffer.get_bounds()
    print("TEXT " + json.dumps(buffer.get_text(start, end, True), ensure_ascii=False), flush=True)


text.connect("changed", changed)
window.connect("notify::is-active", lambda *_: print("FOCUS", window.is_active(), flush=True))
window.connect("destroy", Gtk.main_quit)
window.add(view)
window.maximize()
window.show_all()
print("READY", flush=True)
Gtk.main()
