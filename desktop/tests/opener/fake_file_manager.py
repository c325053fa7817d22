# A file manager on a private session bus: answers FileManager1.ShowItems
# by appending each URI it is given to the file named by argv[1], and
# touches argv[1] + ".ready" once its name is taken.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
record = sys.argv[1]


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(record, "a", encoding="utf-8") as out:
            for uri in uris:
                out.write(uri + "\n")


bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
FileManager(bus, "/org/freedesktop/FileManager1")
open(record + ".ready", "w").close()
GLib.MainLoop().run()
