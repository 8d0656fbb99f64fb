# The peripheral role from Python: a Tavrin central against this process's own server, over the simulated world.
import threading

import pytest
import tavrin

from conftest import wait_until

SERVICE = "5a1e0001-0000-4000-8000-00805f9b34fb"
ANSWERED = "5a1e0003-0000-4000-8000-00805f9b34fb"
STATUS = "5a1e0004-0000-4000-8000-00805f9b34fb"
NAME = "Tavrin Python Server"


@pytest.fixture(autouse=True)
def world(tavrin_sim_world):
    return tavrin_sim_world


def find_named(adapter, name, limit=3.0):
    """Scans until a peripheral advertising `name` is heard; returns its handle."""
    seen = threading.Event()
    found = []

    def on_found(peripheral):
        if peripheral.identifier() == name:
            found.append(peripheral)
            seen.set()

    adapter.set_callback_on_scan_found(on_found)
    adapter.scan_start()
    try:
        assert seen.wait(limit), "%s not heard" % name
    finally:
        adapter.scan_stop()
        adapter.set_callback_on_scan_found(None)
    return found[0]


def test_a_central_reads_writes_and_is_notified_by_the_python_server(adapter):
    server = tavrin.Server(adapter)
    writes = []
    subscribed = threading.Event()

    def on_read(central, offset):
        return ("%s@%d" % (central.address, offset)).encode()

    def on_write(central, value, offset):
        if value == b"no":
            raise tavrin.AttError(0x80)
        writes.append(value)

    server.set_callback_on_subscribed(lambda central, s, c: subscribed.set())
    server.add_service(tavrin.LocalService(SERVICE, [
        tavrin.LocalCharacteristic(ANSWERED, can_read=True, can_write=True, on_read=on_read, on_write=on_write),
        tavrin.LocalCharacteristic(STATUS, can_read=True, can_notify=True, value=b"idle"),
    ]))
    server.start_advertising(tavrin.Advertisement(local_name=NAME, service_uuids=[SERVICE]))
    with pytest.raises(ValueError, match="513 bytes"):
        server.notify(SERVICE, STATUS, bytes(513))

    peripheral = find_named(adapter, NAME)
    peripheral.connect()
    try:
        # The server hears of the link on its own queue, which the central's connect does not wait for.
        assert wait_until(lambda: server.centrals())
        address = server.centrals()[0].address
        assert peripheral.read(SERVICE, ANSWERED) == ("%s@0" % address).encode()
        peripheral.write_request(SERVICE, ANSWERED, b"on")
        assert writes == [b"on"]
        with pytest.raises(tavrin.OperationFailed):
            peripheral.write_request(SERVICE, ANSWERED, b"no")
        assert writes == [b"on"]

        values = []
        peripheral.notify(SERVICE, STATUS, values.append)
        assert subscribed.wait(5)
        server.notify(SERVICE, STATUS, b"on")
        assert wait_until(lambda: values and values[-1] == b"on")
        assert server.value(SERVICE, STATUS) == b"on"
    finally:
        peripheral.disconnect()
    server.stop_advertising()
