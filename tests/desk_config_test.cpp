// The desk host's unit configuration as a user may write it, or not: every
// bad file costs one line that names the file, the unit and what is wrong in
// the project's own words, and no file of any kind or size is read past a
// bound.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "record/units_file.h"
#include "temp_dir.h"

namespace orvane_test {
namespace {

// Writes configuration texts to a temporary file, loads them with kelvra::LoadUnits and compares
// the whole text of the ConfigError with the path, a colon and the expected words. The first test
// varies the content, the second the kind and size of the file. Nested supplies texts that are
// well formed at any depth, with as many closing brackets as opening ones inside a unit's config,
// so that depth alone can be the reason for a refusal.
std::string Nested(int depth)
{
    return R"({"units":[{"slave":1,"data_id":1,"config":{"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}}]}";
}

TEST(DeskConfigTest, BadFilesSayWhatIsWrongInOneLine)
{
    TempDir dir;
    const std::string path = dir / "units.json";
    // Puts a valid unit in front, so the error has to name the second one, counting from 1. This
    // prefix is 35 bytes long, which the expected columns and offsets below depend on.
    auto unit2 = [](const std::string& members) { return R"({"units":[{"slave":1,"data_id":1},{)" + members + "}]}"; };
    struct Case {
        const char* name;
        std::string text;
        std::string says;  // after "PATH: "; empty: the file loads
    };
    // Offsets count from 0 and columns from 1. In the UTF-8 rows 40 bytes of members follow the
    // 35-byte prefix, so the name's first byte is at offset 75, column 76; the row with an "a"
    // before the bad byte is one further. For a broken sequence the byte named is its first, as
    // with \xe7 in the character cut short. Slave 2.0 loads while data id 2.5 does not: the value
    // has to be whole, not its spelling.
    const Case cases[] = {
        {"data id beyond 64 bits signed", unit2(R"("slave":2,"data_id":9223372036854775808)"),
         "unit 2: data_id 9223372036854775808 outside 0..4294967295"},
        {"data id beyond 32 bits", unit2(R"("slave":2,"data_id":4294967296)"),
         "unit 2: data_id 4294967296 outside 0..4294967295"},
        {"largest data id", unit2(R"("slave":2,"data_id":4294967295)"), ""},
        {"negative data id", unit2(R"("slave":2,"data_id":-1)"), "unit 2: data_id -1 outside 0..4294967295"},
        {"data id with a fraction", unit2(R"("slave":2,"data_id":2.5)"), "unit 2: data_id 2.5 is not a whole number"},
        // A number is quoted as the file writes it, not as a double prints.
        {"data id beyond any integer", unit2(R"("slave":2,"data_id":1e300)"),
         "unit 2: data_id 1e300 outside 0..4294967295"},
        {"data id of 2^64", unit2(R"("slave":2,"data_id":18446744073709551616)"),
         "unit 2: data_id 18446744073709551616 outside 0..4294967295"},
        {"data id as text", unit2(R"("slave":2,"data_id":"7")"),
         "unit 2: \"data_id\" must be a number from 0 to 4294967295"},
        {"data id missing", unit2(R"("slave":2)"), "unit 2: \"data_id\" is missing (a number from 0 to 4294967295)"},
        {"data id null", unit2(R"("slave":2,"data_id":null)"),
         "unit 2: \"data_id\" must be a number from 0 to 4294967295"},
        {"slave 0", unit2(R"("slave":0,"data_id":2)"), "unit 2: slave 0 outside 1..247"},
        {"slave 248", unit2(R"("slave":248,"data_id":2)"), "unit 2: slave 248 outside 1..247"},
        {"slave beyond 64 bits", unit2(R"("slave":18446744073709551616,"data_id":2)"),
         "unit 2: slave 18446744073709551616 outside 1..247"},
        {"slave missing", unit2(R"("data_id":2)"), "unit 2: \"slave\" is missing (a slave id from 1 to 247)"},
        {"slave as a flag", unit2(R"("slave":true,"data_id":2)"), "unit 2: \"slave\" must be a slave id from 1 to 247"},
        {"slave written 2.0", unit2(R"("slave":2.0,"data_id":2)"), ""},
        {"nesting of a sane depth", Nested(20), ""},
        {"nesting past the bound", Nested(100), "nesting deeper than 64"},
        {"nesting past JsonCpp's own limit", Nested(5000), "nesting deeper than 64"},
        {"zero byte then junk", std::string(R"({"units":[{"slave":1,"data_id":1}]})") + '\0' + "junk",
         "line 1, column 36: a zero byte; a JSON text holds none"},
        // Bytes that are not UTF-8 would go on to the plug-in, the terminal
        // and the page as they are; the byte is named by its offset.
        {"UTF-8 in a string", unit2(R"("slave":2,"data_id":2,"config":{"name":"空调"})"), ""},
        {"a byte that starts no character", unit2("\"slave\":2,\"data_id\":2,\"config\":{\"name\":\"a\xff\"}"),
         "line 1, column 77 (byte offset 76): byte \\xff is not UTF-8, and a JSON text is UTF-8 throughout"},
        {"a character cut short", unit2("\"slave\":2,\"data_id\":2,\"config\":{\"name\":\"\xe7\xa9\"}"),
         "line 1, column 76 (byte offset 75): byte \\xe7 is not UTF-8, and a JSON text is UTF-8 throughout"},
        {"an overlong slash", unit2("\"slave\":2,\"data_id\":2,\"config\":{\"name\":\"\xc0\xaf\"}"),
         "line 1, column 76 (byte offset 75): byte \\xc0 is not UTF-8, and a JSON text is UTF-8 throughout"},
        {"a surrogate", unit2("\"slave\":2,\"data_id\":2,\"config\":{\"name\":\"\xed\xa0\x80\"}"),
         "line 1, column 76 (byte offset 75): byte \\xed is not UTF-8, and a JSON text is UTF-8 throughout"},
        {"the text's last byte", std::string(R"({"units":[{"slave":1,"data_id":1}]})") + "\n\xe7",
         "line 2, column 1 (byte offset 36): byte \\xe7 is not UTF-8, and a JSON text is UTF-8 throughout"},
    };
    for (const Case& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is complete before
        // LoadUnits opens the file. Each case overwrites the one before.
        std::ofstream(path, std::ios::trunc) << c.text;
        if (c.says.empty()) {
            EXPECT_NO_THROW(kelvra::LoadUnits(path)) << c.name;
            continue;
        }
        try {
            kelvra::LoadUnits(path);
            // Reached only when LoadUnits returns without throwing; otherwise a bad file that
            // loads would pass unnoticed.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const kelvra::ConfigError& e) {
            // Equality, not a search: extra words, a second line or a missing path fail. An
            // exception of another type is not caught here and fails the test.
            EXPECT_EQ(path + ": " + c.says, e.what()) << c.name;
        }
    }
}

TEST(DeskConfigTest, OnlyRegularFilesOfABoundedSizeAreRead)
{
    TempDir dir;
    const std::string fifo = dir / "fifo.json";
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string big = dir / "big.json";
    {
        // Valid JSON all the way, so only its size refuses it.
        std::ofstream out(big);
        // The padding alone is 1048576 bytes, exactly 1 MiB, and the 44 bytes of JSON around it
        // take the file over the bound. The enclosing block closes the stream, so the full size is
        // on disk before the file is loaded.
        out << R"({"units":[{"slave":1,"data_id":1}],"pad":")" << std::string(1024 * 1024, ' ') << "\"}";
    }
    const std::string missing = dir / "missing.json";
    const std::string folder = dir.path().string();
    // /dev/zero has no end, so a loader that read first and checked the size afterwards would not
    // come back from it.
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "/dev/zero: not a regular file"},     {fifo, fifo + ": not a regular file"},
        {folder, folder + ": is a folder, not a file"},     {big, big + ": larger than 1 MiB"},
        {missing, missing + ": No such file or directory"},
    };
    for (const auto& [file, says] : cases) {
        try {
            kelvra::LoadUnits(file);
            ADD_FAILURE() << file << ": loaded";
        } catch (const kelvra::ConfigError& e) {
            EXPECT_EQ(says, e.what());
        }
    }
}

}  // namespace
}  // namespace orvane_test
