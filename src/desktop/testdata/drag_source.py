#!/usr/bin/python3
# A drag source for the window tests: a small window titled "DragSource"
# whose label, dragged with button 1, offers the local paths given as
# arguments as a text/uri-list (none: an empty list). Prints "ready" once
# mapped and "dropped 1" when the drag ends with the target's acceptance
# ("dropped 0" without), then exits.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(p, None) for p in sys.argv[1:]]

win = Gtk.Window(title="DragSource")
win.set_default_size(160, 100)
win.set_keep_above(True)
box = Gtk.EventBox()
box.add(Gtk.Label(label="拖我"))
win.add(box)

box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)


def on_get(_widget, _context, data, _info, _time):
    data.set_uris(uris)


def on_end(_widget, context):
    print("dropped %d" % (1 if Gdk.drag_drop_succeeded(context) else 0), flush=True)
    GLib.timeout_add(200, Gtk.main_quit)


box.connect("drag-data-get", on_get)
box.connect("drag-end", on_end)
win.connect("map-event", lambda *_: print("ready", flush=True))
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
