#!/usr/bin/python3
"""Another program's window that has the keyboard focus, as the user's would: maps
itself, asks for the focus as the user's click would (through the window manager where
one runs), prints its id, and stays until its standard input closes."""
import sys
from Xlib import X, Xatom, display, protocol

d = display.Display()
root = d.screen().root
window = root.create_window(40, 40, 300, 200, 0, X.CopyFromParent, event_mask=X.StructureNotifyMask)
window.set_wm_name("the user's other window")
window.map()
while d.next_event().type != X.MapNotify:
    pass
if root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW):
    # Source 2: the user asked, through a pager or a click, which no manager refuses.
    active = protocol.event.ClientMessage(window=window, client_type=d.intern_atom("_NET_ACTIVE_WINDOW"),
                                          data=(32, [2, X.CurrentTime, 0, 0, 0]))
    root.send_event(active, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
else:
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
d.sync()
print(window.id, flush=True)
sys.stdin.read()
