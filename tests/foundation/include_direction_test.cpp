// Layers point down: every #include of the product folders names a header of
// its own layer or of one below it (platform, foundation, comm, engine,
// endpoint, tools), and the platform layer sees of the foundation only its
// basic types. Quoted and angle includes are both read, and a path is resolved
// the way the compiler finds it (beside the including file, then from the
// source root), so "../engine/x.h" or <engine/x.h> counts like "engine/x.h".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// What each layer may include: whole layers, and single headers of others.
struct layer_rule {
    const char* layer;
    std::set<std::string> layers;
    std::set<std::string> headers;
};

const std::vector<layer_rule>& rules() {
    static const std::vector<layer_rule> table = {
        {"platform", {"platform"}, {"foundation/basic_types.h"}},
        {"foundation", {"platform", "foundation"}, {}},
        {"comm", {"platform", "foundation", "comm"}, {}},
        {"engine", {"platform", "foundation", "comm", "engine"}, {}},
        {"endpoint", {"platform", "foundation", "comm", "engine", "endpoint"}, {}},
        {"tools", {"platform", "foundation", "comm", "engine", "endpoint", "tools"}, {}},
    };
    return table;
}

std::string first_component(const fs::path& relative) {
    return relative.empty() ? std::string() : relative.begin()->string();
}

struct scan_result {
    std::map<std::string, int> files_per_layer;
    std::map<std::string, int> includes_per_layer;
    std::vector<std::string> violations;
};

// Where the compiler would find `target` from `file`, relative to the root;
// empty when it is not in the tree (a system header).
std::string resolve(const fs::path& root, const fs::path& file, const std::string& target, bool quoted) {
    std::vector<fs::path> candidates;
    if (quoted) candidates.push_back(file.parent_path() / target);
    candidates.push_back(root / target);
    for (const fs::path& c : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(c, ec)) continue;
        fs::path canonical = fs::weakly_canonical(c, ec);
        return fs::relative(canonical, fs::weakly_canonical(root)).generic_string();
    }
    return {};
}

scan_result scan(const fs::path& root) {
    static const std::regex include_re(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    scan_result out;
    for (const layer_rule& r : rules()) {
        fs::path dir = root / r.layer;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            ++out.files_per_layer[r.layer];
            std::ifstream in(entry.path());
            std::string text;
            int number = 0;
            while (std::getline(in, text)) {
                ++number;
                std::smatch m;
                if (!std::regex_search(text, m, include_re)) continue;
                std::string target = m[2].str();
                std::string found = resolve(root, entry.path(), target, m[1].str() == "\"");
                if (found.empty()) continue;  // a system header
                ++out.includes_per_layer[r.layer];
                std::string to = first_component(found);
                if (r.layers.count(to) != 0 || r.headers.count(found) != 0) continue;
                std::ostringstream why;
                why << fs::relative(entry.path(), root).generic_string() << ":" << number << " includes " << found
                    << ": " << r.layer << " may include only";
                for (const std::string& l : r.layers) why << " " << l << "/";
                for (const std::string& h : r.headers) why << " " << h;
                out.violations.push_back(why.str());
            }
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

}  // namespace

TEST(IncludeDirection, EveryProductIncludePointsDown) {
    const fs::path root = ETVN_SOURCE_DIR;
    scan_result result = scan(root);
    // A scan that found nothing would pass for the wrong reason.
    for (const layer_rule& r : rules()) {
        EXPECT_GT(result.files_per_layer[r.layer], 0) << r.layer;
        EXPECT_GT(result.includes_per_layer[r.layer], 0) << r.layer;
    }
    EXPECT_TRUE(result.violations.empty()) << joined(result.violations);
}

// The scan itself, on a tree of its own: the spellings by which an upward
// include could slip past a checker that only read "layer/name.h".
TEST(IncludeDirection, ScanSeesEverySpellingOfAnUpwardInclude) {
    scratch_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path root = dir.path();
    auto put = [&](const std::string& name, const std::string& text) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << text;
    };
    for (const char* header : {"platform/clock.h", "foundation/basic_types.h", "foundation/status.h",
                               "comm/comm.h", "engine/script.h", "endpoint/settings.h", "tools/codeasm/local.h"})
        put(header, "#pragma once\n");
    put("platform/clock.cpp", "#include \"platform/clock.h\"\n#include \"foundation/basic_types.h\"\n"
                              "#include \"foundation/status.h\"\n#include <vector>\n");
    put("foundation/status.cpp", "#include \"foundation/status.h\"\n  #  include <comm/comm.h>\n");
    put("comm/comm.cpp", "#include \"../engine/script.h\"\n#include \"comm.h\"\n");
    put("engine/script.cpp", "#include \"comm/comm.h\"\n#include \"endpoint/settings.h\"\n");
    put("endpoint/settings.cpp", "#include \"engine/script.h\"\n#include \"tools/codeasm/local.h\"\n");
    put("tools/codeasm/main.cpp", "#include \"local.h\"\n#include \"endpoint/settings.h\"\n");

    std::vector<std::string> found = scan(root).violations;
    std::vector<std::string> where;
    for (const std::string& v : found) where.push_back(v.substr(0, v.find(" includes ")));
    std::sort(where.begin(), where.end());
    const std::vector<std::string> expected = {"comm/comm.cpp:1", "endpoint/settings.cpp:2", "engine/script.cpp:2",
                                               "foundation/status.cpp:2", "platform/clock.cpp:3"};
    EXPECT_EQ(where, expected) << joined(found);
}

// docs/layout.md is the newcomer's map of the tree: every module of the product
// folders has its row there, so a module added without one fails here.
TEST(LayoutMap, ListsEveryModuleOfTheProductFolders) {
    std::ifstream in(std::string(ETVN_SOURCE_DIR) + "/docs/layout.md");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::string map = text.str();
    for (const char* layer : {"platform", "foundation", "comm", "engine", "endpoint"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(ETVN_SOURCE_DIR) / layer)) {
            const fs::path& p = entry.path();
            if (p.extension() != ".h" && p.extension() != ".cpp") continue;
            const std::string row = "| " + p.stem().string() + " |";
            EXPECT_NE(map.find(row), std::string::npos) << layer << "/" << p.filename().string()
                                                        << " has no row in docs/layout.md";
        }
    }
}
