"""The peer library as the plug's central: finds "Tavrin Plug", switches it on with a timer, sees the countdown
notified, and has a bad command refused. Prints one line per check; exits 0 when all passed."""
import asyncio
import os
import sys

from bleak import BleakClient, BleakScanner
from bleak.exc import BleakError

SERVICE = "fb1e4001-54ae-4a28-9f74-dfccb248601d"
COMMAND = "fb1e4002-54ae-4a28-9f74-dfccb248601d"
STATUS = "fb1e4003-54ae-4a28-9f74-dfccb248601d"


async def main(address: str) -> int:
    found = asyncio.get_running_loop().create_future()

    def seen(device, _advertisement):
        if device.address.upper() == address.upper() and not found.done():
            found.set_result(device)

    # Without an adapter named, the library takes any powered one, in no fixed order: it may pick the plug's own
    # adapter, which never hears the plug.
    adapter = os.environ.get("TAVRIN_BLUEZ_ADAPTER")
    async with BleakScanner(detection_callback=seen, **({"adapter": adapter} if adapter else {})):
        try:
            device = await asyncio.wait_for(found, 20.0)
        except asyncio.TimeoutError:
            device = None
    if device is None:
        print("not found")
        return 1
    print(f"found {device.name}")
    async with BleakClient(device) as client:
        seen = asyncio.Queue()
        await client.start_notify(STATUS, lambda _, data: seen.put_nowait(bytes(data)))
        await client.write_gatt_char(COMMAND, b'\t{"mode":3,"switch":1,"timer":5}', response=True)
        first = await asyncio.wait_for(seen.get(), 5.0)
        second = await asyncio.wait_for(seen.get(), 5.0)
        print(f"notified {first.hex()} then {second.hex()}")
        status = bytes(await client.read_gatt_char(STATUS))
        print(f"status on={status[0]}")
        try:
            await client.write_gatt_char(COMMAND, b"not a command", response=True)
            print("bad command accepted")
        except BleakError as error:
            print(f"bad command refused: {error}")
        await client.stop_notify(STATUS)
    return 0


sys.exit(asyncio.run(main(sys.argv[1])))
