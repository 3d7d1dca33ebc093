// DeviceIoControl with every kind of argument the host could pass: any code,
// any input length (negative, zero, shorter than the bytes, a null buffer
// behind a positive length), any output capacity, buffers at any alignment.
//
// Input layout (missing bytes read as 0):
//   [0] code: index into kCodes; 0xFF: the code is the next 4 bytes (LE)
//   [1] in:  bits 0-1 length rule: 0 every payload byte, 1 the first [2]
//            payload bytes, 2 the negative length -1-[2], 3 zero;
//            bit 2 a null `in`
//   [2] parameter of the length rule
//   [3] out_len as a signed byte; -128 stands for INT_MIN, 127 for INT_MAX
//       (behind which lie only 64 real bytes)
//   [4] bits 0-2 offset of `in`, bits 3-5 offset of `out` (0..7 bytes past
//       an aligned start), bit 6 a null `out`
//   [5] bits 0-2 request_state before the call, bits 3-5 out_written before
//       it, bits 6-7 what the host's base DeviceIoControl returns
//   [6..] payload: the 16-bit argument of 106/110 or the JSON text of 310/320
#include <algorithm>
#include <climits>
#include <cstring>

#include "harness.h"

namespace {

using namespace orvane_fuzz;

constexpr int kStatesBefore[] = {0, 1, 2, 3, 4, 100, 320, 77};
constexpr int kWrittenBefore[] = {0, 4, -1, 12345, 3, 5, 8, INT_MIN};
// -1 is left out on purpose: a -1 from the driver must mean "does not parse".
constexpr int kBaseResults[] = {0, 1, -2, 77};

constexpr unsigned char kCanary = 0xA5;
constexpr std::size_t kLiarCapacity = 64;  // what stands behind out_len INT_MAX

struct Call {
    int code;
    int in_len;
    bool in_null;
    std::size_t in_offset;
    int out_len;
    bool out_null;
    std::size_t out_offset;
    int state_before;
    int written_before;
    int base_result;
    std::vector<std::uint8_t> payload;
};

Call Decode(const std::uint8_t* data, std::size_t size)
{
    Reader r(data, size);
    Call c{};
    const std::uint8_t code_byte = r.Byte();
    const std::uint8_t in_rule = r.Byte();
    const std::uint8_t in_param = r.Byte();
    const auto out_byte = static_cast<std::int8_t>(r.Byte());
    const std::uint8_t layout = r.Byte();
    const std::uint8_t before = r.Byte();
    c.code = code_byte == 0xFF ? static_cast<int>(r.U32()) : kCodes[code_byte % kCodeCount];
    c.payload = r.Rest();

    switch (in_rule & 3) {
    case 0: c.in_len = static_cast<int>(c.payload.size()); break;
    case 1: c.in_len = static_cast<int>(std::min<std::size_t>(in_param, c.payload.size())); break;
    case 2: c.in_len = in_param == 0xFF ? INT_MIN : -1 - in_param; break;
    default: c.in_len = 0; break;
    }
    c.in_null = (in_rule & 4) != 0;
    c.out_len = out_byte == -128 ? INT_MIN : out_byte == 127 ? INT_MAX : out_byte;
    c.in_offset = layout & 7;
    c.out_offset = (layout >> 3) & 7;
    c.out_null = (layout & 0x40) != 0;
    c.state_before = kStatesBefore[before & 7];
    c.written_before = kWrittenBefore[(before >> 3) & 7];
    c.base_result = kBaseResults[(before >> 6) & 3];
    return c;
}

std::string Describe(const Call& c)
{
    return "code " + Str(c.code) + " in_len " + Str(c.in_len) + (c.in_null ? " (null in)" : "") + " out_len " +
           Str(c.out_len) + (c.out_null ? " (null out)" : "") + " state before " + Str(c.state_before) +
           " out_written before " + Str(c.written_before);
}

std::int32_t Int32At(const unsigned char* p)
{
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietStdout();
    ThePlugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Call c = Decode(data, size);
    const auto what = LazyWords([&c] { return Describe(c); });

    // Each buffer is its own heap block that ends exactly where the driver
    // was told it ends, so AddressSanitizer sees a read or write past it.
    const std::size_t in_bytes = c.in_len > 0 ? static_cast<std::size_t>(c.in_len) : 0;
    std::unique_ptr<unsigned char[]> in_block(new unsigned char[c.in_offset + in_bytes]);
    std::memset(in_block.get(), kCanary, c.in_offset);
    if (in_bytes > 0) std::memcpy(in_block.get() + c.in_offset, c.payload.data(), in_bytes);
    const unsigned char* in = c.in_null ? nullptr : in_block.get() + c.in_offset;
    const std::vector<unsigned char> in_copy(in_block.get(), in_block.get() + c.in_offset + in_bytes);

    const std::size_t out_capacity = c.out_len == INT_MAX ? kLiarCapacity : c.out_len > 0 ? c.out_len : 0;
    const std::size_t out_block_size = c.out_offset + out_capacity + 8;  // 8 guard bytes a negative length may hide
    std::unique_ptr<unsigned char[]> out_block(new unsigned char[out_block_size]);
    std::memset(out_block.get(), kCanary, out_block_size);
    unsigned char* out = c.out_null ? nullptr : out_block.get() + c.out_offset;

    auto driver = FreshDriver();
    hostsim::host().settings.base_ioctl_result = c.base_result;
    driver->request_state = c.state_before;

    int written = c.written_before;
    const int result = driver->DeviceIoControl(c.code, in, c.in_len, out, c.out_len, written);
    const int state = driver->request_state;
    const std::vector<hostsim::Call> calls = hostsim::host().calls;
    driver.reset();

    // ---- the result and the hand-on to the host's base -------------------
    std::size_t base_calls = 0;
    for (const auto& call : calls) base_calls += call.op == "DeviceIoControl";
    FUZZ_CHECK(base_calls <= 1, what);
    if (base_calls == 1) {
        const hostsim::Call& base = calls.back();
        FUZZ_CHECK(base.op == "DeviceIoControl", what + ": the base is not called last");
        FUZZ_CHECK(result == c.base_result, what + ": result " + Str(result) + " is not the base's");
        FUZZ_CHECK(base.ints.size() == 4 && base.ints[0] == c.code && base.ints[1] == c.in_len &&
                       base.ints[2] == c.out_len && base.ints[3] == written,
                   what + ": the base saw other arguments");
        FUZZ_CHECK(base.flag == (in == nullptr), what + ": the base saw another in");
    } else {
        FUZZ_CHECK(result == -1, what + ": the base was skipped without -1");
    }
    FUZZ_CHECK(result != -1 || IsJsonCode(c.code), what + ": -1 for a code without a text");

    // ---- out and out_written ----------------------------------------------
    const bool room = out != nullptr && c.out_len >= 4;
    FUZZ_CHECK(written == c.written_before || written == 0 || written == 4,
               what + ": out_written became " + Str(written));
    if (written != c.written_before) {
        FUZZ_CHECK(result != -1, what + ": out_written changed by a text that did not parse");
        if (written == 0) FUZZ_CHECK(!IsKnownCode(c.code) && !room, what + ": out_written 0 with room or a known code");
        if (written == 4) FUZZ_CHECK(room, what + ": out_written 4 without room");
    }
    for (std::size_t i = 0; i < out_block_size; ++i) {
        const bool answer_byte = room && i >= c.out_offset && i < c.out_offset + 4;
        if (!answer_byte) FUZZ_CHECK(out_block[i] == kCanary, what + ": out byte " + Str(long(i) - long(c.out_offset)) + " written");
    }
    const bool answer_changed = room && std::memcmp(out, std::vector<unsigned char>(4, kCanary).data(), 4) != 0;
    if (answer_changed) {
        const std::int32_t answer = Int32At(out);
        FUZZ_CHECK(written == 4 || c.written_before == 4, what + ": out written without out_written 4");
        FUZZ_CHECK(IsJsonCode(c.code) ? answer == 1 : (!IsKnownCode(c.code) && answer == 2),
                   what + ": out holds " + Str(answer));
    }
    FUZZ_CHECK(IsKnownCode(c.code) || !room || (written == 4 && Int32At(out) == 2),
               what + ": an unhandled code with room is not answered 2");
    FUZZ_CHECK(std::equal(in_copy.begin(), in_copy.end(), in_block.get()), what + ": in was changed");

    // ---- request_state and what went to the unit -------------------------
    FUZZ_CHECK(StateAllowedAfterCommand(c.code, c.state_before, state),
               what + ": request_state became " + Str(state));

    std::size_t opens = 0, writes = 0;
    const hostsim::Call* write = nullptr;
    bool open_before_write = false;
    for (const auto& call : calls) {
        if (call.op == "OpenPort") {
            ++opens;
            if (write == nullptr) open_before_write = true;
        } else if (call.op == "modbus_write_register" || call.op == "modbus_write_bit") {
            ++writes;
            write = &call;
        } else {
            FUZZ_CHECK(call.op == "DeviceIoControl", what + ": unexpected host call " + call.op);
        }
    }
    FUZZ_CHECK(writes <= 1 && opens <= 1, what + ": " + Str(opens) + " port openings, " + Str(writes) + " writes");
    if (c.code == 320) FUZZ_CHECK(opens == 1, what + ": 320 opens the port before it parses");
    if (write == nullptr) {
        FUZZ_CHECK(!(answer_changed && IsJsonCode(c.code)), what + ": out says written, nothing was");
        if (c.code != 320) FUZZ_CHECK(opens == 0, what + ": port opened for no write");
        if (c.code != 100 && c.code != 102 && c.code != 320)
            FUZZ_CHECK(state == c.state_before, what + ": request_state changed without a write");
        FUZZ_CHECK(c.code != 100 && c.code != 102, what + ": a plain command wrote nothing");
        if ((c.code == 106 || c.code == 110) && in != nullptr && c.in_len == 2) {
            std::uint16_t n;
            std::memcpy(&n, in, sizeof n);
            FUZZ_CHECK(n * 10L > 0xFFFF, what + ": set point " + Str(n) + " not written");
        }
        if (result == -1) FUZZ_CHECK(state == (c.code == 320 ? 320 : c.state_before), what + ": request_state after a text that did not parse");
        return 0;
    }

    FUZZ_CHECK(open_before_write, what + ": written before the port was opened");
    FUZZ_CHECK(result != -1, what + ": written although the text did not parse");
    FUZZ_CHECK(IsKnownCode(c.code), what + ": an unknown code wrote " + write->op);
    const long long addr = write->ints.at(0);
    const long long value = write->ints.at(1);
    const auto wrote = LazyWords([&] {
        return what + ": " + write->op + "(" + Str(addr) + ", " + Str(value) + ") with request_state " + Str(state);
    });
    if (IsJsonCode(c.code) && room) FUZZ_CHECK(written == 4 && Int32At(out) == 1, wrote + " not answered 1");
    if (IsJsonCode(c.code) && !room) FUZZ_CHECK(written == c.written_before, wrote + " touched out_written without room");

    switch (c.code) {
    case 100:
        FUZZ_CHECK(write->op == "modbus_write_register" && addr == 8 && value == 0, wrote);
        break;
    case 102:
        FUZZ_CHECK(write->op == "modbus_write_bit" && addr == 41 && value == 1, wrote);
        break;
    case 106:
    case 110: {
        // Only an argument of exactly two bytes whose tenfold fits 16 bits
        // reaches the unit.
        FUZZ_CHECK(in != nullptr && c.in_len == 2, wrote + " from an argument that is not 2 bytes");
        std::uint16_t n;
        std::memcpy(&n, in, sizeof n);
        FUZZ_CHECK(n * 10L <= 0xFFFF, wrote + " from an argument whose tenfold does not fit");
        FUZZ_CHECK(write->op == "modbus_write_register" && addr == (c.code == 106 ? 26 : 29) && value == n * 10L &&
                       state == c.code,
                   wrote);
        break;
    }
    case 310:
        FUZZ_CHECK(write->op == "modbus_write_register" && ((addr == 26 && state == 106) || (addr == 29 && state == 110)),
                   wrote);
        // A tenfold from 32768 to 65535 reaches the call as its signed 16-bit
        // reading.
        FUZZ_CHECK(value >= -32768 && value <= 32767 && (value % 10 == 0 || (value < 0 && (value + 65536) % 10 == 0)),
                   wrote);
        break;
    case 320:
        FUZZ_CHECK(write->op == "modbus_write_bit" && addr == 41 &&
                       ((value == 0 && state == 100) || (value == 1 && state == 102)),
                   wrote);
        break;
    default:
        break;
    }
    return 0;
}
