#!/usr/bin/python3
"""Watches the X server from outside: prints every top-level window created and
mapped, each time a top-level window's icon is set, and every marker the test writes
(a root property HALVORN_TEST_MARK_<name>), in the order the server reports them.
Prints "ready" once it listens. Under a window manager a client window is mapped inside
the manager's frame, so each new window is also watched itself."""
from Xlib import X, display

d = display.Display()
root = d.screen().root
MARK = "HALVORN_TEST_MARK_"
root.change_attributes(event_mask=X.SubstructureNotifyMask | X.PropertyChangeMask)
d.sync()
print("ready", flush=True)
while True:
    e = d.next_event()
    if e.type == X.CreateNotify:
        print("create %d" % e.window.id, flush=True)
        if e.parent.id == root.id:
            e.window.change_attributes(event_mask=X.StructureNotifyMask | X.PropertyChangeMask,
                                       onerror=lambda *args: None)
    elif e.type == X.MapNotify:
        print("map %d" % e.window.id, flush=True)
    elif e.type == X.UnmapNotify:
        print("unmap %d" % e.window.id, flush=True)
    elif e.type == X.PropertyNotify and e.state == X.PropertyNewValue:
        name = d.get_atom_name(e.atom)
        if name == "_NET_WM_ICON":
            print("icon %d" % e.window.id, flush=True)
        elif name.startswith(MARK):
            print("mark %s" % name[len(MARK):], flush=True)
