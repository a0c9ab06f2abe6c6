#!/usr/bin/python3
"""A classic X11 system tray, for tests, speaking the system tray and XEMBED protocols on $DISPLAY.

  x11_tray.py   take the _NET_SYSTEM_TRAY_S<screen> selection, announce it with MANAGER on the root
                window, and embed every icon that asks to dock in an embedder window of its own inside a
                visible panel; print "ready" once the selection is held and "docked WINDOW" for each icon.
                On SIGTERM destroy the embedder windows with the icons in them, as a tray that ends its
                panel does, and exit.
  x11_tray.py --drop N
                destroy each of the first N embedders, with the icon in it, as soon as the icon is in it
                (before the icon has drawn itself), printing "dropped WINDOW"; dock the icons after that.
"""
import argparse
import select
import signal
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

SYSTEM_TRAY_REQUEST_DOCK = 0
XEMBED_EMBEDDED_NOTIFY = 0
XEMBED_VERSION = 0
ICON_SIZE = 24


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drop", type=int, default=0)
    drops_left = [parser.parse_args().drop]
    d = display.Display()
    screen = d.screen()
    root = screen.root
    selection = d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
    opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    manager = d.intern_atom("MANAGER")
    xembed = d.intern_atom("_XEMBED")

    panel = root.create_window(0, screen.height_in_pixels - ICON_SIZE, 8 * ICON_SIZE, ICON_SIZE, 0,
                               screen.root_depth, X.InputOutput, X.CopyFromParent,
                               background_pixel=screen.white_pixel, override_redirect=True,
                               event_mask=X.SubstructureNotifyMask)
    panel.map()
    panel.set_selection_owner(selection, X.CurrentTime)
    if d.get_selection_owner(selection) != panel:
        sys.exit("the tray selection is taken")
    root.send_event(event.ClientMessage(window=root, client_type=manager,
                                        data=(32, [X.CurrentTime, selection, panel.id, 0, 0])),
                    event_mask=X.StructureNotifyMask)
    d.flush()
    print("ready", flush=True)

    embedders = []
    ending = []
    signal.signal(signal.SIGTERM, lambda *_: ending.append(True))

    def dock(icon_id):
        icon = d.create_resource_object("window", icon_id)
        embedder = panel.create_window(len(embedders) * ICON_SIZE, 0, ICON_SIZE, ICON_SIZE, 0,
                                       screen.root_depth, X.InputOutput, X.CopyFromParent,
                                       background_pixel=screen.white_pixel)
        embedder.map()
        icon.reparent(embedder, 0, 0)
        icon.configure(width=ICON_SIZE, height=ICON_SIZE)
        icon.send_event(event.ClientMessage(window=icon, client_type=xembed,
                                            data=(32, [X.CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0,
                                                       embedder.id, XEMBED_VERSION])))
        icon.map()
        if drops_left[0] > 0:
            drops_left[0] -= 1
            embedder.destroy()
            d.flush()
            print("dropped", hex(icon_id), flush=True)
            return
        embedders.append(embedder)
        d.flush()
        print("docked", hex(icon_id), flush=True)

    while not ending:
        while d.pending_events():
            e = d.next_event()
            if e.type == X.ClientMessage and e.client_type == opcode:
                fmt, data = e.data
                if data[1] == SYSTEM_TRAY_REQUEST_DOCK:
                    dock(data[2])
        try:
            select.select([d.fileno()], [], [], 0.1)
        except InterruptedError:
            pass

    # The icons go with their embedders: their windows are children of them.
    for embedder in embedders:
        embedder.destroy()
    d.sync()


if __name__ == "__main__":
    main()
