// Control commands: what each code and signal writes to the unit, what the
// caller gets back in its buffers, and what the host's base then sees.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace orvane_test {
namespace {

// Stands for "not given" in IoCase::in_len, and Run replaces it with the size of the row's text.
// The value lies far from the small negative lengths, such as -1 or -5, that rows pass on purpose
// to the driver, so the two cannot be confused.
constexpr int kTextSize = -99999;  // in_len: the size of the argument bytes
// Stands for "same as before the call" in state_after and written_after. It differs from every
// state and byte count the rows expect, so a row that names neither still has both checked,
// against state_before and written_before.
constexpr int kUnchanged = -88888;
constexpr int kBaseResult = 7;     // distinguishable from every result of the driver's own
// Differs from the answers 1 and 2 in each of their four bytes, so an answer written only in part
// shows up as well as one written in the wrong place.
constexpr std::uint8_t kOutFill = 0xCC;

// Gives the two argument bytes in host order, the way a caller passing the address of a 16-bit
// integer would supply them. On a little-endian host 0x0102 becomes the bytes 02 01.
std::string U16(std::uint16_t n)
{
    std::string s(2, '\0');
    std::memcpy(&s[0], &n, 2);
    return s;
}

// One row of a table: what goes into a single DeviceIoControl call, then what must be seen after
// it. Every setter returns the row itself, so a case reads as one chain starting at Row, and Run
// turns the finished row into a call and its checks. The defaults expect a driver that does
// nothing of its own: state, out and out_written stay as they were, no port is opened, nothing is
// written, and the call goes on to the base. A row therefore names only its departures from that.
struct IoCase {
    std::string name;
    int code = 0;
    std::string in;
    int in_len = kTextSize;
    bool null_in = false;
    // Has room for the four-byte answer, so a row needs OutLen only when the amount of room is
    // what it tests.
    int out_len = 8;
    bool null_out = false;
    bool unaligned = false;  // in and out one byte into their buffers
    int state_before = 3;    // a poll step is pending
    // Neither 0 nor 4, the two counts the rows expect the driver to store, so an untouched
    // out_written can be told from one that was set.
    int written_before = 77;
    int port_result = 1;
    int base_result = kBaseResult;

    int state_after = kUnchanged;
    bool opens = false;
    // Null means that no write may go out; Run then leaves the write out of the expected order of
    // calls.
    const char* write_op = nullptr;
    int write_addr = 0;
    // Wider than 16 bits so that the sign of the recorded value counts: 40000 and -25536 are the
    // same 16 bits, yet code 106 is expected to pass the first and code 310 the second.
    long long write_value = 0;
    bool out_set = false;
    std::int32_t out_value = 0;
    int written_after = kUnchanged;
    // When false, the base must not be called and the driver must return -1 instead of the base's
    // result.
    bool base = true;

    IoCase& Code(int c) { code = c; return *this; }
    IoCase& Text(const std::string& t) { in = t; return *this; }
    IoCase& Arg(std::uint16_t n) { in = U16(n); return *this; }
    // Changes only the length that is announced, not the bytes in the buffer, so a row can claim
    // fewer bytes than are there, a negative number, or some bytes behind a null pointer.
    IoCase& InLen(int n) { in_len = n; return *this; }
    IoCase& NullIn() { null_in = true; return *this; }
    IoCase& OutLen(int n) { out_len = n; return *this; }
    IoCase& NullOut() { null_out = true; return *this; }
    IoCase& Unaligned() { unaligned = true; return *this; }
    IoCase& StateBefore(int s) { state_before = s; return *this; }
    IoCase& WrittenBefore(int w) { written_before = w; return *this; }
    IoCase& PortFails() { port_result = 0; return *this; }
    IoCase& BaseResult(int r) { base_result = r; return *this; }

    IoCase& State(int s) { state_after = s; return *this; }
    IoCase& Opens() { opens = true; return *this; }
    IoCase& Register(int addr, long long value) { return Writes("modbus_write_register", addr, value); }
    IoCase& Coil(int addr, long long value) { return Writes("modbus_write_bit", addr, value); }
    // An answer is one 32-bit integer, so expecting it also expects out_written to become 4. A
    // call to Written later in the chain would override that.
    IoCase& Out(std::int32_t v) { out_set = true; out_value = v; written_after = 4; return *this; }
    // For rows where the count changes although no answer is stored, as with an unhandled code
    // that has no room and must set it to 0.
    IoCase& Written(int w) { written_after = w; return *this; }
    IoCase& NoBase() { base = false; return *this; }

private:
    IoCase& Writes(const char* op, int addr, long long value)
    {
        write_op = op;
        write_addr = addr;
        write_value = value;
        return *this;
    }
};

IoCase Row(const std::string& name) { IoCase c; c.name = name; return c; }

// A set-point command for `signal` with the JSON text `value` as "SetValue".
std::string SetPoint(const std::string& signal, const std::string& value)
{
    return R"({"signal_id":")" + signal + R"(","SetValue":)" + value + "}";
}
std::string Coil(const std::string& signal) { return R"({"signal_id":")" + signal + R"("})"; }

// Opens 2000 arrays and closes none. The rows using it expect what any unparsable text gives, -1
// without a call to the base, and Run reports a failure if the parser's error leaves the driver as
// an exception.
const std::string kDeepNesting = std::string(2000, '[');

// Codes whose argument is not JSON. 100 and 102 take no argument and must work with any pointer
// and length; 106 and 110 need exactly two bytes and send ten times their value. An accepted
// command leaves its own code as the state. A refused one neither opens the port nor changes the
// state, but still reaches the base. None of them touches out or out_written, even when there is
// room.
std::vector<IoCase> PlainCases()
{
    // The limit is on the product, taken as unsigned 16 bits: 6553 gives 65530 and is sent, 6554
    // gives 65540 and is refused rather than wrapped to 4. In the odd-address row 0x0102 is 258
    // and gives 2580; with its bytes swapped it would be 513 and give 5130.
    return {
        Row("100 writes 0 to holding register 8").Code(100).NullIn().InLen(0).State(100).Opens().Register(8, 0),
        Row("100 ignores its argument").Code(100).Text("{not json").InLen(-4).State(100).Opens().Register(8, 0),
        Row("100 after a coil command").Code(100).Arg(25).StateBefore(320).State(100).Opens().Register(8, 0),
        Row("102 writes 1 to coil 41").Code(102).NullIn().InLen(0).State(102).Opens().Coil(41, 1),
        Row("102 leaves a roomy out alone").Code(102).Text(Coil("140800300010")).OutLen(16).StateBefore(0)
            .State(102).Opens().Coil(41, 1),
        Row("106 writes 25 as 250 to register 26").Code(106).Arg(25).State(106).Opens().Register(26, 250),
        Row("110 writes 21 as 210 to register 29").Code(110).Arg(21).State(110).Opens().Register(29, 210),
        Row("106 writes 0").Code(106).Arg(0).State(106).Opens().Register(26, 0),
        Row("106 above the signed range stays positive").Code(106).Arg(4000).State(106).Opens().Register(26, 40000),
        Row("110 at the top of the unsigned range").Code(110).Arg(6553).State(110).Opens().Register(29, 65530),
        Row("106 reads its argument in host order from an odd address").Code(106).Arg(0x0102).Unaligned()
            .State(106).Opens().Register(26, 2580),
        Row("106 tenfold beyond 16 bits writes nothing").Code(106).Arg(6554),
        Row("110 tenfold beyond 16 bits writes nothing").Code(110).Arg(6554),
        Row("110 largest argument writes nothing").Code(110).Arg(65535).StateBefore(102),
        Row("106 with one byte").Code(106).Text("\x19"),
        Row("106 with three bytes").Code(106).Text(U16(25) + "x"),
        Row("110 with one byte").Code(110).Text("\x19"),
        Row("110 with three bytes").Code(110).Text(U16(25) + "x"),
        Row("106 with no bytes").Code(106).Arg(25).InLen(0),
        Row("110 with a negative length").Code(110).Arg(25).InLen(-2),
        Row("106 with no buffer behind two bytes").Code(106).NullIn().InLen(2),
        Row("110 with no buffer behind two bytes").Code(110).NullIn().InLen(2).StateBefore(0),
        Row("110 with a JSON text").Code(110).Text(R"({"SetValue":"25"})"),
    };
}

// Code 310 picks the register by the identifier and ends in the state of the matching plain code,
// 106 for register 26 and 110 for register 29. There are two kinds of refusal. Text that does not
// parse returns -1 without reaching the base, while text that parses but lacks a usable identifier
// or value is passed on to the base. Neither opens the port or changes the state. The answer 1
// says a write was made, not that the port opened, and a buffer too small for it does not hold the
// write back.
std::vector<IoCase> SetPointCases()
{
    const std::string a = "6016A2101001";  // register 26
    const std::string b = "150800310010";  // register 26
    const std::string c = "150800340010";  // register 29
    // The value is cut to a whole number before it is multiplied, so 23.5 gives 230 and not 235,
    // and text without leading digits counts as 0. The product may lie between -32768 and 65535
    // and is then passed as signed 16 bits: 4000 gives 40000, which becomes 40000 - 65536 =
    // -25536, and 6553 gives 65530, which becomes -6. -3276 gives -32760 and is sent, -3277 gives
    // -32770 and is refused. Identifiers must match exactly, in case, blanks and length.
    return {
        Row("310 6016A2101001 writes 21 as 210 to register 26").Code(310).Text(SetPoint(a, R"("21")")).OutLen(4)
            .State(106).Opens().Register(26, 210).Out(1),
        Row("310 150800310010 writes register 26").Code(310).Text(SetPoint(b, R"("25")")).State(106).Opens()
            .Register(26, 250).Out(1),
        Row("310 150800340010 writes register 29").Code(310).Text(SetPoint(c, R"("30")")).StateBefore(106)
            .State(110).Opens().Register(29, 300).Out(1),
        Row("310 value as a JSON number").Code(310).Text(SetPoint(a, "21")).State(106).Opens().Register(26, 210)
            .Out(1),
        Row("310 fraction as a JSON number").Code(310).Text(SetPoint(a, "23.5")).State(106).Opens()
            .Register(26, 230).Out(1),
        Row("310 fraction as text").Code(310).Text(SetPoint(c, R"("23.5")")).State(110).Opens().Register(29, 230)
            .Out(1),
        Row("310 negative value").Code(310).Text(SetPoint(a, R"("-5")")).State(106).Opens().Register(26, -50)
            .Out(1),
        Row("310 letters write 0").Code(310).Text(SetPoint(a, R"("abc")")).State(106).Opens().Register(26, 0)
            .Out(1),
        Row("310 empty value writes 0").Code(310).Text(SetPoint(c, R"("")")).State(110).Opens().Register(29, 0)
            .Out(1),
        Row("310 boolean value writes 0").Code(310).Text(SetPoint(a, "true")).State(106).Opens().Register(26, 0)
            .Out(1),
        Row("310 leading blanks, sign and trailing text").Code(310).Text(SetPoint(a, R"(" \t+42xyz")")).State(106)
            .Opens().Register(26, 420).Out(1),
        Row("310 above the signed range turns negative").Code(310).Text(SetPoint(a, R"("4000")")).State(106)
            .Opens().Register(26, -25536).Out(1),
        Row("310 at the bottom of the range").Code(310).Text(SetPoint(c, R"("-3276")")).State(110).Opens()
            .Register(29, -32760).Out(1),
        Row("310 at the top of the unsigned range").Code(310).Text(SetPoint(b, R"("6553")")).State(106).Opens()
            .Register(26, -6).Out(1),
        Row("310 just above the range writes nothing").Code(310).Text(SetPoint(a, R"("6554")")),
        Row("310 just below the range writes nothing").Code(310).Text(SetPoint(c, R"("-3277")")),
        Row("310 value too large for an int writes nothing").Code(310).Text(SetPoint(a, R"("99999999999")")),
        Row("310 without a value").Code(310).Text(Coil(b)),
        Row("310 null value").Code(310).Text(SetPoint(b, "null")),
        Row("310 array value").Code(310).Text(SetPoint(b, "[21]")),
        Row("310 object value").Code(310).Text(SetPoint(b, R"({"v":21})")),
        Row("310 without an identifier").Code(310).Text(R"({"SetValue":"21"})"),
        Row("310 null identifier").Code(310).Text(R"({"signal_id":null,"SetValue":"21"})"),
        Row("310 empty identifier").Code(310).Text(SetPoint("", R"("21")")),
        Row("310 array identifier").Code(310).Text(R"({"signal_id":["6016A2101001"],"SetValue":"21"})"),
        Row("310 object identifier").Code(310).Text(R"({"signal_id":{"id":"6016A2101001"},"SetValue":"21"})"),
        Row("310 identifier in lower case").Code(310).Text(SetPoint("6016a2101001", R"("21")")),
        Row("310 identifier with surrounding blanks").Code(310).Text(SetPoint(" 6016A2101001 ", R"("21")")),
        Row("310 identifier with a trailing blank").Code(310).Text(SetPoint("150800340010 ", R"("21")")),
        Row("310 identifier with an extra digit").Code(310).Text(SetPoint("6016A21010011", R"("21")")),
        Row("310 identifier cut short").Code(310).Text(SetPoint("15080031001", R"("21")")),
        Row("310 identifier followed by a NUL character").Code(310).Text(SetPoint(a + "\\u0000", R"("21")")),
        Row("310 numeric identifier counts by its text").Code(310)
            .Text(R"({"signal_id":150800310010,"SetValue":"21"})").State(106).Opens().Register(26, 210).Out(1),
        Row("310 coil identifier writes nothing").Code(310).Text(SetPoint("140800300010", R"("1")")),
        Row("310 coil identifier 140800280010 writes nothing").Code(310).Text(SetPoint("140800280010", R"("0")")),
        Row("310 answer needs four bytes of room").Code(310).Text(SetPoint(a, R"("21")")).OutLen(3).State(106)
            .Opens().Register(26, 210),
        Row("310 no room for an answer").Code(310).Text(SetPoint(a, R"("21")")).OutLen(0).State(106).Opens()
            .Register(26, 210),
        Row("310 negative room for an answer").Code(310).Text(SetPoint(a, R"("21")")).OutLen(-4).State(106)
            .Opens().Register(26, 210),
        Row("310 no out buffer").Code(310).Text(SetPoint(a, R"("21")")).NullOut().State(106).Opens()
            .Register(26, 210),
        Row("310 text and answer at odd addresses").Code(310).Text(SetPoint(c, R"("21")")).Unaligned().State(110)
            .Opens().Register(29, 210).Out(1),
        Row("310 comments are allowed").Code(310)
            .Text("// set point\n{\"signal_id\":\"6016A2101001\" /* c */, \"SetValue\":\"21\"}").State(106)
            .Opens().Register(26, 210).Out(1),
        Row("310 other members are ignored").Code(310)
            .Text(R"({"x":[1,{"y":2}],"signal_id":"150800340010","SetValue":"22","z":null})").State(110).Opens()
            .Register(29, 220).Out(1),
        Row("310 write goes out when the port does not open").Code(310).Text(SetPoint(a, R"("21")")).PortFails()
            .State(106).Opens().Register(26, 210).Out(1),
        Row("310 returns whatever the base returns").Code(310).Text(SetPoint(a, R"("21")")).BaseResult(-1)
            .State(106).Opens().Register(26, 210).Out(1),
        Row("310 text that does not parse").Code(310).Text(R"({"signal_id":)").NoBase(),
        Row("310 empty text").Code(310).Text("").NoBase(),
        Row("310 negative length").Code(310).Text(SetPoint(a, R"("21")")).InLen(-1).NoBase(),
        Row("310 no buffer behind a positive length").Code(310).NullIn().InLen(10).NoBase(),
        Row("310 text cut short by its length").Code(310).Text(SetPoint(a, R"("21")"))
            .InLen(static_cast<int>(SetPoint(a, R"("21")").size()) - 1).NoBase(),
        Row("310 nesting deeper than the parser allows").Code(310).Text(kDeepNesting).NoBase(),
        Row("310 root is an array").Code(310).Text("[1]"),
        Row("310 root is a text").Code(310).Text(R"("6016A2101001")"),
        Row("310 root is a number").Code(310).Text("5"),
        Row("310 root is null").Code(310).Text("null"),
    };
}

// Code 320 takes the state 320 and opens the port before it looks at the text, so even empty or
// broken text leaves both traces. Here it differs from 310, where a refused command leaves none. A
// known identifier then moves the state on to 100 or 102 and writes 0 or 1 to coil 41. An unknown
// one writes nothing and stays at 320, but still reaches the base.
std::vector<IoCase> CoilCases()
{
    // State 100 does not tell which write was made: code 320 reaches it by writing 0 to coil 41,
    // code 100 by writing 0 to register 8.
    return {
        Row("320 140800280010 writes 0 to coil 41").Code(320).Text(Coil("140800280010")).State(100).Opens()
            .Coil(41, 0).Out(1),
        Row("320 140800300010 writes 1 to coil 41").Code(320).Text(Coil("140800300010")).OutLen(4).State(102)
            .Opens().Coil(41, 1).Out(1),
        Row("320 with two bytes of room leaves out alone").Code(320).Text(Coil("140800300010")).OutLen(2)
            .State(102).Opens().Coil(41, 1),
        Row("320 with no out buffer").Code(320).Text(Coil("140800280010")).NullOut().State(100).Opens()
            .Coil(41, 0),
        Row("320 with negative room").Code(320).Text(Coil("140800300010")).OutLen(-1).State(102).Opens()
            .Coil(41, 1),
        Row("320 text and answer at odd addresses").Code(320).Text(Coil("140800300010")).Unaligned().State(102)
            .Opens().Coil(41, 1).Out(1),
        Row("320 ignores SetValue").Code(320).Text(SetPoint("140800300010", R"("abc")")).State(102).Opens()
            .Coil(41, 1).Out(1),
        Row("320 comments are allowed").Code(320).Text("/* off */ {\"signal_id\":\"140800280010\"} // end")
            .State(100).Opens().Coil(41, 0).Out(1),
        Row("320 write goes out when the port does not open").Code(320).Text(Coil("140800280010")).PortFails()
            .State(100).Opens().Coil(41, 0).Out(1),
        Row("320 set-point identifier writes nothing").Code(320).Text(SetPoint("6016A2101001", R"("21")"))
            .State(320).Opens(),
        Row("320 set-point identifier 150800340010 writes nothing").Code(320).Text(Coil("150800340010"))
            .State(320).Opens(),
        Row("320 unknown identifier").Code(320).Text(Coil("140800290010")).State(320).Opens(),
        Row("320 identifier with a leading blank").Code(320).Text(Coil(" 140800300010")).State(320).Opens(),
        Row("320 without an identifier").Code(320).Text("{}").State(320).Opens(),
        Row("320 null identifier").Code(320).Text(R"({"signal_id":null})").State(320).Opens(),
        Row("320 empty identifier").Code(320).Text(Coil("")).State(320).Opens(),
        Row("320 array identifier").Code(320).Text(R"({"signal_id":["140800300010"]})").State(320).Opens(),
        Row("320 object identifier").Code(320).Text(R"({"signal_id":{}})").State(320).Opens(),
        Row("320 root is an array").Code(320).Text("[1]").State(320).Opens(),
        Row("320 root is the identifier's text").Code(320).Text(R"("140800300010")").State(320).Opens(),
        Row("320 root is a number").Code(320).Text("5").State(320).Opens(),
        Row("320 text that does not parse").Code(320).Text(R"({"signal_id":"140800300010")").State(320).Opens()
            .NoBase(),
        Row("320 empty text").Code(320).Text("").State(320).Opens().NoBase(),
        Row("320 negative length").Code(320).Text(Coil("140800300010")).InLen(-5).State(320).Opens().NoBase(),
        Row("320 no buffer behind a positive length").Code(320).NullIn().InLen(5).State(320).Opens().NoBase(),
        Row("320 nesting deeper than the parser allows").Code(320).Text(R"({"signal_id":)" + kDeepNesting)
            .State(320).Opens().NoBase(),
    };
}

// A code the driver does not handle is answered with 2 and passed to the base, with the port left
// closed and the state kept. Without four bytes of room or without a buffer, out_written becomes
// 0, whereas 310 and 320 leave it alone in that case.
std::vector<IoCase> UnhandledCases()
{
    // Codes such as 101, 105, 300 and 311 lie next to handled ones, and -1 and 2147483647 at the
    // far ends, so a driver that tested for a range of codes instead of single values would fail
    // here.
    return {
        Row("unhandled code answers 2").Code(999).OutLen(8).Out(2),
        Row("unhandled code with exactly four bytes").Code(999).OutLen(4).Out(2),
        Row("unhandled code with more room than the base shows").Code(999).OutLen(24).Out(2),
        Row("unhandled code at an odd address").Code(999).Unaligned().Out(2),
        Row("unhandled code with three bytes of room").Code(999).OutLen(3).Written(0),
        Row("unhandled code with no room").Code(999).OutLen(0).Written(0),
        Row("unhandled code with negative room").Code(999).OutLen(-4).Written(0),
        Row("unhandled code with no out buffer").Code(999).NullOut().Written(0),
        Row("unhandled code ignores its argument").Code(105).Text("{not json").InLen(-3).Out(2),
        Row("unhandled code keeps a command's state").Code(101).StateBefore(320).Out(2),
        Row("code 0").Code(0).Out(2),
        Row("code -1").Code(-1).Out(2),
        Row("code 300").Code(300).Text(Coil("140800300010")).Out(2),
        Row("code 311").Code(311).Text(SetPoint("6016A2101001", R"("21")")).Out(2),
        Row("largest code").Code(2147483647).Out(2),
        Row("unhandled code returns whatever the base returns").Code(999).BaseResult(-1).Out(2),
    };
}

class Commands : public DriverTest {
protected:
    // Plays one row against a driver of its own and checks everything the call can have changed.
    // The checks here are non-fatal, so a row that fails does not keep the later rows of its table
    // from running.
    void Run(const IoCase& c)
    {
        SCOPED_TRACE(c.name);
        FreshDriver();
        hostsim::host().settings.base_ioctl_result = c.base_result;
        hostsim::host().settings.open_port_result = c.port_result;
        // Must follow FreshDriver, since the state belongs to the driver object that this row is
        // about to use.
        dev().request_state = c.state_before;

        // Shifts both buffers by one byte, so a driver that read or wrote integers through a cast
        // pointer would do so at an odd address.
        const std::size_t at = c.unaligned ? 1 : 0;
        // The text is followed by bytes that are no terminator and no JSON,
        // so reading past in_len shows.
        std::vector<unsigned char> in_buf(c.in.size() + at + 4, 0xFF);
        std::copy(c.in.begin(), c.in.end(), in_buf.begin() + static_cast<std::ptrdiff_t>(at));
        // The extra bytes keep the buffer from being empty, so a row with empty text passes a real
        // pointer with length 0, a different case from NullIn.
        const void* in = c.null_in ? nullptr : in_buf.data() + at;
        const int in_len = c.in_len == kTextSize ? static_cast<int>(c.in.size()) : c.in_len;

        // Larger than the greatest out_len in the tables, 24, plus the one-byte shift, so a driver
        // that writes a little past the room it was given changes fill bytes that are compared
        // below.
        std::vector<unsigned char> out_buf(48, kOutFill);
        void* out = c.null_out ? nullptr : out_buf.data() + at;
        int written = c.written_before;

        int result = 0;
        try {
            result = dev().DeviceIoControl(c.code, in, in_len, out, c.out_len, written);
        } catch (const std::exception& e) {
            // No exception may leave the driver. After one there is no result to compare, so the
            // row ends here.
            ADD_FAILURE() << "exception escaped: " << e.what();
            return;
        } catch (...) {
            ADD_FAILURE() << "exception escaped";
            return;
        }

        EXPECT_EQ(c.base ? c.base_result : -1, result);
        EXPECT_EQ(c.state_after == kUnchanged ? c.state_before : c.state_after, dev().request_state);

        // The whole buffer is compared, not just the answer. With an answer at an odd address,
        // bytes 1 to 4 hold it, and byte 0 and bytes 5 to 47 must still be the fill.
        std::vector<unsigned char> expected_out(out_buf.size(), kOutFill);
        if (c.out_set) std::memcpy(expected_out.data() + at, &c.out_value, sizeof c.out_value);
        EXPECT_EQ(expected_out, out_buf) << "out";
        const int expected_written = c.written_after == kUnchanged ? c.written_before : c.written_after;
        EXPECT_EQ(expected_written, written);

        // The full list in order: the port is opened before the write, and the base runs last.
        // Comparing all of it also catches a repeated write or an additional call.
        std::vector<std::string> ops;
        if (c.opens) ops.push_back("OpenPort");
        if (c.write_op != nullptr) ops.push_back(c.write_op);
        if (c.base) ops.push_back("DeviceIoControl");
        EXPECT_EQ(ops, hostsim::host().Ops());

        if (c.write_op != nullptr) {
            const auto writes = Calls(c.write_op);
            // A wrong list of calls has been reported above without ending the row, so the count
            // is tested before the first element is used.
            if (writes.size() == 1) {
                EXPECT_EQ((std::vector<long long>{c.write_addr, c.write_value}), writes[0].ints);
            }
        }

        const auto base = Calls("DeviceIoControl");
        if (c.base && base.size() == 1) {
            // The base runs on the same object and sees the caller's buffers
            // as the driver has left them.
            EXPECT_EQ(driver_.get(), base[0].device);
            // The last number is out_written as the driver left it: the base must already see 4
            // after an answer and 0 where an unhandled code had no room.
            EXPECT_EQ((std::vector<long long>{c.code, in_len, c.out_len, expected_written}), base[0].ints);
            std::vector<unsigned char> seen;
            // The recorded bytes stop at 16, so a row with 24 bytes of room compares 16 and one
            // with 3 compares 3. With no buffer, or no positive length, nothing is recorded and
            // the list stays empty.
            if (!c.null_out && c.out_len > 0)
                seen.assign(expected_out.begin() + static_cast<std::ptrdiff_t>(at),
                            expected_out.begin() + static_cast<std::ptrdiff_t>(at) + std::min(c.out_len, 16));
            EXPECT_EQ(seen, base[0].bytes) << "out as the base saw it";
            EXPECT_EQ(c.null_in, base[0].flag) << "in reached the base as given";
            EXPECT_EQ(&written, base[0].ref) << "the caller's out_written reached the base";
        }
    }
};

TEST_F(Commands, PlainCodes)
{
    for (const IoCase& c : PlainCases()) Run(c);
}

TEST_F(Commands, SetPointCommands)
{
    for (const IoCase& c : SetPointCases()) Run(c);
}

TEST_F(Commands, CoilCommands)
{
    for (const IoCase& c : CoilCases()) Run(c);
}

TEST_F(Commands, UnhandledCodes)
{
    for (const IoCase& c : UnhandledCases()) Run(c);
}

// Runs 102 on one driver and the equivalent 320 on another, then compares the recorded calls
// directly instead of against fixed numbers.
TEST_F(Commands, PlainStartMakesTheSameWriteAsTheJsonStartButAnswersNothing)
{
    int plain_written = 77;
    std::int32_t plain_out = 5;
    dev().DeviceIoControl(102, nullptr, 0, &plain_out, 4, plain_written);
    // A copy, because FreshDriver starts the recording over for the second command.
    const auto plain = hostsim::host().calls;

    FreshDriver();
    int json_written = 77;
    std::int32_t json_out = 5;
    const std::string text = Coil("140800300010");
    dev().DeviceIoControl(320, text.data(), static_cast<int>(text.size()), &json_out, 4, json_written);
    const auto json = hostsim::host().calls;

    // Fatal, unlike most checks here, because the loop below indexes both lists.
    ASSERT_EQ(3u, plain.size());
    ASSERT_EQ(3u, json.size());
    // Covers the opening of the port and the write. The third call, to the base, carries the code
    // and the length and so has to differ.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(plain[i].op, json[i].op);
        EXPECT_EQ(plain[i].ints, json[i].ints);
    }
    // Read from the second driver: the JSON command ends in state 102, not 320.
    EXPECT_EQ(102, dev().request_state);
    EXPECT_EQ(5, plain_out);
    EXPECT_EQ(77, plain_written);
    EXPECT_EQ(1, json_out);
    EXPECT_EQ(4, json_written);
}

// All four commands go to the same driver with no fresh start between them, so a port opened by
// one command must not spare the next from opening it again.
TEST_F(Commands, ConsecutiveCommandsEachOpenThePortAndWriteOnce)
{
    const std::string set_point = SetPoint("150800340010", R"("24")");
    const std::string coil = Coil("140800280010");
    int written = 0;
    std::int32_t out = 0;
    const std::uint16_t arg = 30;
    dev().DeviceIoControl(106, &arg, 2, &out, 4, written);
    dev().DeviceIoControl(310, set_point.data(), static_cast<int>(set_point.size()), &out, 4, written);
    dev().DeviceIoControl(320, coil.data(), static_cast<int>(coil.size()), &out, 4, written);
    dev().DeviceIoControl(100, nullptr, 0, &out, 4, written);

    EXPECT_EQ((std::vector<std::string>{"OpenPort", "modbus_write_register", "DeviceIoControl", "OpenPort",
                                        "modbus_write_register", "DeviceIoControl", "OpenPort", "modbus_write_bit",
                                        "DeviceIoControl", "OpenPort", "modbus_write_register", "DeviceIoControl"}),
              hostsim::host().Ops());
    std::vector<std::vector<long long>> writes;
    for (const auto& c : hostsim::host().calls)
        if (c.op == "modbus_write_register" || c.op == "modbus_write_bit") writes.push_back(c.ints);
    // 30 and 24 arrive tenfold as 300 and 240; the two stop commands write 0 to different places,
    // 320 to coil 41 and 100 to register 8.
    EXPECT_EQ((std::vector<std::vector<long long>>{{26, 300}, {29, 240}, {41, 0}, {8, 0}}), writes);
    EXPECT_EQ(100, dev().request_state);
}

}  // namespace
}  // namespace orvane_test
