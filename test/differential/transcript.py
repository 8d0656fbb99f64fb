#!/usr/bin/python3
# A BlueZ client's transcript of one fixed script, and the difference between two of them.
#
#   transcript.py record [--adapter hci0]        runs the script on the system bus (DBUS_SYSTEM_BUS_ADDRESS) over
#                                                world.json's device and prints the transcript as JSON
#   transcript.py diff REAL SIM [--accepted DOC] the lines that differ; with DOC, fails on any line that no
#                                                accepted pattern of DOC's list matches
#
# A plain dbus-python client, on purpose not the library: it must not share the library's assumptions about the
# daemon. What legitimately varies between two runs is normalised away: the device's address and path, GATT
# object paths (named by UUID), RSSI values, how often a device is reported while discovering, timing.
import json
import re
import sys
import xml.etree.ElementTree as ElementTree

SERVICE = "5d3c0001-8a2b-4e6f-9c1d-3e5f7a9b0c2d"
READABLE = "5d3c0002-8a2b-4e6f-9c1d-3e5f7a9b0c2d"
WRITABLE = "5d3c0003-8a2b-4e6f-9c1d-3e5f7a9b0c2d"
NOTIFYING = "5d3c0004-8a2b-4e6f-9c1d-3e5f7a9b0c2d"
BLUEZ = "org.bluez"
PROPS = "org.freedesktop.DBus.Properties"
OM = "org.freedesktop.DBus.ObjectManager"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"


def record(adapter_name):
    import dbus
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    context = GLib.MainContext.default()
    adapter_path = "/org/bluez/" + adapter_name
    lines = []
    phase = ["before"]
    names = {}  # object path -> its name in the transcript
    address = [None]

    def wait(condition, seconds):
        deadline = GLib.get_monotonic_time() + int(seconds * 1e6)
        while not condition() and GLib.get_monotonic_time() < deadline:
            context.iteration(False) or GLib.usleep(2000)
        return condition()

    def settle(seconds):
        wait(lambda: False, seconds)

    others = re.compile(r"/org/bluez/(?!%s\b)" % re.escape(adapter_name))

    def out(line):
        # Other adapters are the testbed's devices, not the daemon a client talks to.
        if not others.search(line):
            lines.append([phase[0], line])

    def value(v):
        if isinstance(v, dbus.Array) and v.signature == "y":
            return "bytes:" + bytes(v).hex()
        if isinstance(v, (dbus.Array, list)):
            return [value(x) for x in v]
        if isinstance(v, (dbus.Dictionary, dict)):
            return {str(k): value(x) for k, x in sorted(v.items())}
        if isinstance(v, dbus.Boolean):
            return bool(v)
        if isinstance(v, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
            return int(v)
        if isinstance(v, dbus.ObjectPath):
            return "path:" + str(v)
        return str(v)

    def learn(path, interfaces):
        if others.search(str(path)):
            return
        # GATT objects are named by their UUIDs under the device, so that handles do not matter.
        for iface, kind in (("org.bluez.GattService1", "service"), ("org.bluez.GattCharacteristic1", "char"),
                            ("org.bluez.GattDescriptor1", "desc")):
            if iface in interfaces and "UUID" in interfaces[iface]:
                names[str(path)] = kind + "-" + str(interfaces[iface]["UUID"])
        if "org.bluez.Device1" in interfaces:
            props = interfaces["org.bluez.Device1"]
            if SERVICE in [str(u) for u in props.get("UUIDs", [])] and address[0] is None:
                address[0] = str(props["Address"])

    def on_signal(*args, **kw):
        interface, member, path = kw["interface"], kw["member"], str(kw["path"])
        if interface == PROPS and member == "PropertiesChanged":
            iface, changed, invalidated = args
            for name, v in changed.items():
                out("signal %s %s.%s = %s" % (path, iface, name, json.dumps(value(v))))
            for name in invalidated:
                out("signal %s %s.%s invalidated" % (path, iface, name))
        elif interface == OM and member == "InterfacesAdded":
            learn(args[0], args[1])
            for iface, props in sorted(args[1].items()):
                out("signal InterfacesAdded %s %s [%s]" % (args[0], iface, " ".join(sorted(props))))
        elif interface == OM and member == "InterfacesRemoved":
            out("signal InterfacesRemoved %s [%s]" % (args[0], " ".join(sorted(args[1]))))
        else:
            out("signal %s %s.%s %s" % (path, interface, member, json.dumps(value(list(args)))))

    bus.add_signal_receiver(on_signal, bus_name=BLUEZ, interface_keyword="interface", member_keyword="member",
                            path_keyword="path")

    def call(path, iface, method, *args, **kw):
        """A call's answer, or its error's name and message, as a line."""
        what = kw.pop("what", "%s %s.%s" % (path, iface, method))
        try:
            result = bus.get_object(BLUEZ, path, introspect=False).get_dbus_method(method, iface)(*args, timeout=30)
            out("call %s -> %s" % (what, json.dumps(value(result))))
            return result
        except dbus.exceptions.DBusException as error:
            out("call %s -> error %s %s" % (what, error.get_dbus_name(), json.dumps(error.get_dbus_message())))
            return None

    def objects():
        return bus.get_object(BLUEZ, "/", introspect=False).GetManagedObjects(dbus_interface=OM)

    def snapshot(under=None):
        for path, interfaces in sorted(objects().items()):
            learn(path, interfaces)
        for path, interfaces in sorted(objects().items()):
            if under and not str(path).startswith(under):
                continue
            for iface, props in sorted(interfaces.items()):
                out("object %s %s" % (path, iface))
                for name, v in sorted(props.items()):
                    out("property %s %s.%s = %s" % (path, iface, name, json.dumps(value(v))))

    def introspect(path):
        try:
            xml = bus.get_object(BLUEZ, path, introspect=False).Introspect(dbus_interface=INTROSPECTABLE)
        except dbus.exceptions.DBusException as error:
            out("introspect %s -> error %s" % (path, error.get_dbus_name()))
            return
        root = ElementTree.fromstring(str(xml))
        found = []
        for node in root.findall("node"):
            if path == "/org/bluez" and node.get("name") != adapter_name:
                continue
            # A GATT object's node is named after its handle, which depends on the device's other attributes.
            found.append("introspect %s node %s" % (path, re.sub(r"^(service|char|desc)[0-9a-f]{4}$", r"\1", node.get("name"))))
        for iface in root.findall("interface"):
            name = iface.get("name")
            found.append("introspect %s %s" % (path, name))
            for m in iface.findall("method"):
                sig = ",".join("%s:%s" % (a.get("direction", "in"), a.get("type")) for a in m.findall("arg"))
                found.append("introspect %s %s method %s(%s)" % (path, name, m.get("name"), sig))
            for s in iface.findall("signal"):
                sig = ",".join(a.get("type") for a in s.findall("arg"))
                found.append("introspect %s %s signal %s(%s)" % (path, name, s.get("name"), sig))
            for p in iface.findall("property"):
                found.append("introspect %s %s property %s %s %s" % (path, name, p.get("name"), p.get("type"),
                                                            p.get("access")))
        # The order of a node's declarations means nothing.
        for line in sorted(found):
            out(line)

    def find(uuid):
        for path, interfaces in objects().items():
            for iface in ("org.bluez.GattCharacteristic1", "org.bluez.GattService1"):
                if iface in interfaces and str(interfaces[iface]["UUID"]) == uuid:
                    return str(path)
        return None

    def device_prop(name):
        try:
            return bus.get_object(BLUEZ, device, introspect=False).Get("org.bluez.Device1", name, dbus_interface=PROPS)
        except dbus.exceptions.DBusException:
            return None

    # before: the objects and their interfaces as a client first sees them.
    snapshot()
    for path in ("/", "/org", "/org/bluez", adapter_path):
        introspect(path)

    phase[0] = "discovery"
    call(adapter_path, "org.bluez.Adapter1", "SetDiscoveryFilter",
         dbus.Dictionary({"Transport": "le"}, signature="sv"))
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery")
    if not wait(lambda: address[0] is not None, 30):
        snapshot()
    if address[0] is None:
        print("the device was not found", file=sys.stderr)
        sys.exit(2)
    device = adapter_path + "/dev_" + address[0].replace(":", "_")
    settle(1.5)
    call(adapter_path, "org.bluez.Adapter1", "StopDiscovery")
    settle(1.0)
    snapshot(device)
    introspect(device)

    phase[0] = "connect"
    call(device, "org.bluez.Device1", "Connect")
    wait(lambda: device_prop("ServicesResolved"), 20)
    settle(2.5)  # the name, alias and modalias a daemon learns once the services are known
    snapshot(device)
    for path in (device, find(SERVICE), find(READABLE), find(NOTIFYING)):
        if path:
            introspect(path)

    phase[0] = "gatt"
    readable, writable, notifying = find(READABLE), find(WRITABLE), find(NOTIFYING)
    call(readable, "org.bluez.GattCharacteristic1", "ReadValue", dbus.Dictionary({}, signature="sv"))
    call(writable, "org.bluez.GattCharacteristic1", "WriteValue", dbus.ByteArray(b"\xb0\xb1"),
         dbus.Dictionary({"type": "request"}, signature="sv"))
    call(writable, "org.bluez.GattCharacteristic1", "ReadValue", dbus.Dictionary({}, signature="sv"))
    call(writable, "org.bluez.GattCharacteristic1", "WriteValue", dbus.ByteArray(b"\xc1"),
         dbus.Dictionary({"offset": dbus.UInt16(1)}, signature="sv"), what="WriteValue at offset 1")
    call(writable, "org.bluez.GattCharacteristic1", "ReadValue", dbus.Dictionary({}, signature="sv"))
    call(notifying, "org.bluez.GattCharacteristic1", "StartNotify")
    settle(1.0)
    call(notifying, "org.bluez.GattCharacteristic1", "StopNotify")
    settle(0.5)

    phase[0] = "errors"
    empty = dbus.Dictionary({}, signature="sv")
    call(device, PROPS, "Get", "org.bluez.Device1", "RSSI", what="Get of an absent property")
    call(device, PROPS, "Get", "org.bluez.Device1", "NoSuchThing", what="Get of an unknown property")
    call(device, PROPS, "GetAll", "org.bluez.NoSuchInterface", what="GetAll of an unknown interface")
    call(device, PROPS, "Set", "org.bluez.Device1", "Trusted", dbus.String("yes", variant_level=1), what="Set with a wrong type")
    call(device, PROPS, "Set", "org.bluez.Device1", "Address",
         dbus.String("00:00:00:00:00:00", variant_level=1), what="Set of a read-only one")
    call(readable, "org.bluez.GattCharacteristic1", "ReadValue", "x", what="a method with the wrong signature")
    call(device, "org.bluez.Device1", "NoSuchMethod", what="an unknown method")
    call(device + "/nothing", INTROSPECTABLE, "Introspect", what="Introspect of a missing child")
    call(device + "/nothing", PROPS, "GetAll", "org.bluez.Device1", what="GetAll of a missing object")
    call(readable, "org.bluez.GattCharacteristic1", "WriteValue", dbus.ByteArray(b"\x01"), empty,
         what="a write of a read-only characteristic")
    call(notifying, "org.bluez.GattCharacteristic1", "ReadValue", empty, what="a read of a notify-only one")
    call(readable, "org.bluez.GattCharacteristic1", "StartNotify", what="StartNotify of a read-only one")
    call(notifying, "org.bluez.GattCharacteristic1", "StopNotify", what="StopNotify unsubscribed")
    call(adapter_path, "org.bluez.Adapter1", "StopDiscovery", what="StopDiscovery unstarted")
    call(adapter_path, "org.bluez.Adapter1", "RemoveDevice", dbus.ObjectPath(adapter_path + "/dev_00_00_00_00_00_00"),
         what="RemoveDevice of an unknown device")
    call(device, "org.bluez.Device1", "CancelPairing", what="CancelPairing unstarted")
    call(device, "org.bluez.Device1", "Connect", what="Connect while connected")
    call(device, "org.bluez.Device1", "ConnectProfile", "0000110b-0000-1000-8000-00805f9b34fb",
         what="ConnectProfile of a profile it lacks")
    call(device, "org.bluez.Device1", "DisconnectProfile", "0000110b-0000-1000-8000-00805f9b34fb",
         what="DisconnectProfile of a profile it lacks")

    phase[0] = "disconnect"
    call(device, "org.bluez.Device1", "Disconnect")
    wait(lambda: device_prop("Connected") is not None and not device_prop("Connected"), 10)
    settle(1.0)
    call(readable, "org.bluez.GattCharacteristic1", "ReadValue", empty, what="a read while disconnected")

    phase[0] = "after"
    snapshot()
    introspect(adapter_path)

    # Names: the device's path and address, then every GATT object by its UUID.
    def full_name(path):
        parent = path.rsplit("/", 1)[0]
        return (full_name(parent) if parent in names else "DEV") + "/" + names[path]

    def rename(text):
        for path in sorted(names, key=len, reverse=True):
            text = text.replace(path, full_name(path))
        text = text.replace(device, "DEV").replace(address[0], "ADDRESS").replace(address[0].replace(":", "_"), "ADDR")
        text = re.sub(r"(\.RSSI = )-?\d+", r"\1RSSI", text)
        return text

    json.dump([[p, rename(line)] for p, line in lines], sys.stdout, indent=0)
    sys.stdout.write("\n")


RESOLVED = "signal DEV org.bluez.Device1.ServicesResolved = true"


def normalise(transcript):
    """The lines to compare. A signal repeated within a phase counts once (a device reported again while
    discovering, a stream of notifications). bluetoothd signals ServicesResolved before or after the GATT objects'
    InterfacesAdded, as its two queues happen to go: it is put after them."""
    seen = set()
    result = []
    for phase, line in transcript:
        key = (phase, line)
        if line.startswith("signal") and key in seen:
            continue
        seen.add(key)
        result.append("%s: %s" % (phase, line))
    if "connect: " + RESOLVED in result:
        result.remove("connect: " + RESOLVED)
        added = [i for i, line in enumerate(result) if line.startswith("connect: signal InterfacesAdded")]
        at = added[-1] + 1 if added else max(i for i, line in enumerate(result) if line.startswith("connect: call"))
        result.insert(at, "connect: " + RESOLVED)
    return result


def accepted_patterns(doc):
    """The accepted differences: in DOC's section "Where it differs from bluetoothd", each item "- accepted: `RE`
    — reason" covers the diff lines that RE matches."""
    patterns, inside = [], False
    for line in open(doc, encoding="utf-8"):
        if line.startswith("#"):
            inside = "Where it differs from bluetoothd" in line
        elif inside and line.startswith("- accepted: `"):
            patterns.append(re.compile(line.split("`")[1]))
    return patterns


def diff(real_file, sim_file, doc):
    import difflib
    real = normalise(json.load(open(real_file)))
    sim = normalise(json.load(open(sim_file)))
    patterns = accepted_patterns(doc) if doc else []
    unaccepted = 0
    for line in difflib.unified_diff(real, sim, "bluetoothd", "simulator", n=0, lineterm=""):
        if line.startswith(("---", "+++", "@@")):
            continue
        ok = any(p.search(line) for p in patterns)
        unaccepted += 0 if ok else 1
        print(("accepted  " if ok else "DIFFERS   ") + line)
    print("%d unaccepted differences" % unaccepted)
    return 1 if unaccepted else 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "record":
        record(sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--adapter" else "hci0")
    elif len(sys.argv) in (4, 6) and sys.argv[1] == "diff":
        sys.exit(diff(sys.argv[2], sys.argv[3], sys.argv[5] if len(sys.argv) == 6 else None))
    else:
        print(__doc__ if __doc__ else "usage: transcript.py record | diff REAL SIM [--accepted DOC]", file=sys.stderr)
        sys.exit(64)
