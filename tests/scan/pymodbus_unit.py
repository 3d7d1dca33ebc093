"""An independent Modbus RTU unit for the scan's tests: pymodbus's serial
server on one end of a pty pair, at slave id ID, with 20 holding registers
(so the driver's later reads find nothing there) and a device identification.

Usage: /usr/bin/python3 pymodbus_unit.py DEVICE ID
Prints "serving" once the port is open; serves until killed."""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer

REGISTERS = [100 + i for i in range(20)]


async def main(device, slave):
    block = ModbusSequentialDataBlock(0, REGISTERS)
    # pymodbus addresses a block from 1 above the Modbus address unless
    # zero_mode is set.
    unit = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves={slave: unit}, single=False)
    identity = ModbusDeviceIdentification(
        info_name={"VendorName": "Testbench", "ProductCode": "TB-20", "MajorMinorRevision": "3.0"})
    server = await StartAsyncSerialServer(context=context, identity=identity, framer=ModbusRtuFramer, port=device,
                                          baudrate=9600, parity="N", ignore_missing_slaves=True, defer_start=True)
    await server.start()
    print("serving", flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
