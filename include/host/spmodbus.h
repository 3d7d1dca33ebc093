// The host's Modbus master. A driver issues requests through it; the host
// performs each request on the serial line, fills tab_registers or tab_bits
// with the answer and then calls the driver's process_payload.
#pragma once

#include <cstdint>
#include <iostream>

#include "host/device.h"

class HOST_API SPModbus : public SMDSPDevice {
public:
    // Which table the host has just filled.
    enum tab_type { TAB_BITS = 0, TAB_REGISTERS = 1 };

    // Largest reads a Modbus request can carry (function 3: 125 registers,
    // function 2: 2000 inputs), so the tables always hold a whole answer.
    static constexpr int kMaxReadRegisters = 125;
    static constexpr int kMaxReadBits = 2000;

    SPModbus();
    ~SPModbus() override;

    int InitSetting(const Json::Value& config) override;
    int process(unsigned char* data, unsigned int len) override;

    // Called once for each answer: type says which table holds it, count how
    // many values.
    virtual int process_payload(tab_type type, unsigned int count) = 0;
    virtual int on_error()
    {
        std::cout << "SPModbus get error" << std::endl;
        return 0;
    }

    int modbus_read_registers(int addr, int count);   // function 3
    int modbus_read_input_bits(int addr, int count);  // function 2
    int modbus_write_register(int addr, int value);   // function 6
    int modbus_write_bit(int addr, int status);       // function 5

    int request_state;
    std::uint16_t tab_registers[kMaxReadRegisters];
    std::uint8_t tab_bits[kMaxReadBits];  // one byte per input, non-zero: on
};
