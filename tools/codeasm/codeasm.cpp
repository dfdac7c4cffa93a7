// codeasm: assembles the text form of a test script into its binary script
// field, or prints a binary script as text.
//
//   codeasm -a INPUT.txt OUTPUT.bin   text to a script field (u16 length + script)
//   codeasm -d INPUT.bin              a script field to text on standard output
//   codeasm -d -r INPUT.bin           the same for bare script bytes (no length field)
//
// Exit code 0 on success, 1 for a malformed input, 2 for usage or file errors.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/script_assembler.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: codeasm -a INPUT.txt OUTPUT.bin\n"
                 "       codeasm -d [-r] INPUT.bin\n");
    return 2;
}

bool read_file(const char* path, std::string* contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *contents = s.str();
    return true;
}

int assemble(const char* input, const char* output) {
    std::string text;
    if (!read_file(input, &text)) {
        std::fprintf(stderr, "codeasm: cannot read %s\n", input);
        return 2;
    }
    std::vector<u8> script, record;
    script_assembler_error error;
    if (script_assembler_assemble(text, &script, &error) != TVN_RC_OKAY) {
        std::fprintf(stderr, "%s:%u: %s\n", input, error.line, error.message.c_str());
        return 1;
    }
    if (script_assembler_record(script, &record) != TVN_RC_OKAY) {
        std::fprintf(stderr, "codeasm: script of %zu bytes is too long\n", script.size());
        return 1;
    }
    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    if (!out) {
        std::fprintf(stderr, "codeasm: cannot write %s\n", output);
        return 2;
    }
    return 0;
}

int disassemble(const char* input, bool raw) {
    std::string bytes;
    if (!read_file(input, &bytes)) {
        std::fprintf(stderr, "codeasm: cannot read %s\n", input);
        return 2;
    }
    const u8* data = reinterpret_cast<const u8*>(bytes.data());
    u32 length = static_cast<u32>(bytes.size());
    if (!raw) {
        u32 total = length >= 2 ? (u32(data[0]) << 8 | data[1]) : 0;
        if (total < 2 || total > length) {
            std::fprintf(stderr, "codeasm: %s: script length field %u does not fit %u bytes\n", input, total,
                         length);
            return 1;
        }
        data += 2;
        length = total - 2;
    }
    std::string text;
    tvn_rc rc = script_assembler_disassemble(data, length, &text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return rc == TVN_RC_OKAY ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "-a") == 0) return assemble(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "-d") == 0) return disassemble(argv[2], false);
    if (argc == 4 && std::strcmp(argv[1], "-d") == 0 && std::strcmp(argv[2], "-r") == 0)
        return disassemble(argv[3], true);
    return usage();
}
