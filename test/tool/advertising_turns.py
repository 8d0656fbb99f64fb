"""Keeps a second advertisement on the given adapter, one second a turn, so that the adapter takes turns
between it and the program's own, switching advertising on anew each turn: the testbed's emulated
controllers report an advertisement to scanners only then. Prints "advertising" once registered; runs
until killed."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/tavrin/test/turns"


class Advertisement(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "Type": dbus.String("broadcast"),
            "ManufacturerData": dbus.Dictionary({dbus.UInt16(0xFFFF): dbus.Array([dbus.Byte(1)], signature="y")},
                                                signature="qv"),
            "Duration": dbus.UInt16(1),
        }

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):
        pass


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
advertisement = Advertisement(bus, PATH)
manager = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/" + sys.argv[1]), "org.bluez.LEAdvertisingManager1")
loop = GLib.MainLoop()


def registered():
    print("advertising", flush=True)


def refused(error):
    print(f"refused: {error}", flush=True)
    loop.quit()


manager.RegisterAdvertisement(PATH, {}, reply_handler=registered, error_handler=refused)
loop.run()
sys.exit(1)
