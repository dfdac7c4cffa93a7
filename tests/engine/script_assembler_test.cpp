// The codeasm command: text to a script field and back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/temp_home.h"

namespace {

// Runs the codeasm command as a child process on files in a temporary home, first from text to a
// script field with -a, then back with -d. Exit statuses and the files read by slurp are what gets
// checked.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ScriptAssemblerTool, AssemblesAndDisassemblesAScriptField) {
    TempHome home;
    ASSERT_TRUE(home.ok());
    const std::string tool = std::string(ETVN_TOOLS_DIR) + "/codeasm";
    const std::string text = "CONNECT_PORT 4000\nLOOP 2\nSEND 65535 0 2\nEND_LOOP\nDISCONNECT\nEND\n";
    std::ofstream(home.path() + "/in.txt") << "# a bulk send\n" << text;
    const std::string bin = home.path() + "/out.bin";
    ASSERT_EQ(std::system((tool + " -a " + home.path() + "/in.txt " + bin).c_str()), 0);
    const std::string field = slurp(bin);
    ASSERT_GE(field.size(), 2u);
    // The field opens with its length, high byte first, and the length counts its own two bytes,
    // so it equals the size of the whole file.
    EXPECT_EQ((unsigned(static_cast<unsigned char>(field[0])) << 8 | static_cast<unsigned char>(field[1])), field.size());

    const std::string printed = home.path() + "/out.txt";
    ASSERT_EQ(std::system((tool + " -d " + bin + " > " + printed).c_str()), 0);
    // The comment line of the input leaves no bytes in the field, so only the instructions come
    // back.
    EXPECT_EQ(slurp(printed), text);

    std::ofstream(home.path() + "/bad.txt") << "LOOP\n";
    EXPECT_NE(std::system((tool + " -a " + home.path() + "/bad.txt " + bin + " 2>/dev/null").c_str()), 0);
}

}  // namespace
