// scripts/check-includes.py: the tree itself passes, and each kind of include it refuses is
// reported with its file and line in a small tree of three libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/config_tool/tool_fixture.h"

namespace {

const std::string kScript = std::string(ULKA_SOURCE_DIR) + "/scripts/check-includes.py";

// Runs the script from an empty scratch directory, so the tree it checks has to come from the root
// argument and not from the working directory.
tools_test::ToolRun check(const std::string &root) {
    tools_test::ScratchDir cwd;
    return tools_test::runProgram(kScript, {kScript, root}, cwd.path(), std::chrono::seconds(60));
}

// core is linked by mid; lone links nothing; core and mid are installed, lone is not.
void writeTree(const tools_test::ScratchDir &dir) {
    // The folders have to exist before the files below are written into them.
    for (const char *d : {"core/internal", "mid", "lone", "cmake", "tests/mid"}) {
        std::filesystem::create_directories(dir.path() + "/" + d);
    }
    dir.write("CMakeLists.txt", "foreach(dir core mid lone)\n  add_subdirectory(${dir})\nendforeach()\n");
    // The list runs over two lines and leaves ulka_lone out.
    dir.write("cmake/ulka_install.cmake", "set(ulka_installed_libraries ulka_mid\n    ulka_core)\n");
    dir.write("core/CMakeLists.txt", "ulka_library(ulka_core)\n");
    dir.write("mid/CMakeLists.txt", "# the middle layer\nulka_library(ulka_mid DEPS ulka_core)\n");
    dir.write("lone/CMakeLists.txt", "ulka_library(ulka_lone)\n");
    dir.write("tests/mid/CMakeLists.txt", "ulka_tests(mid DEPS ulka_mid)\n");
    dir.write("core/internal/wire.h", "#include <cstdint>\n");
    dir.write("core/core.h", "#include \"core/other.h\"\n");
    dir.write("core/other.h", "");
    // A library's own source may include its own internal header.
    dir.write("core/core.cpp", "#include \"core/core.h\"\n#include \"core/internal/wire.h\"\n");
    dir.write("mid/mid.h", "#include \"core/core.h\"\n");
    // This is allowed because mid links core; the same include in lone/lone.cpp is one of the
    // broken cases below.
    dir.write("mid/mid.cpp", "#include \"mid/mid.h\"\n#include \"core/internal/wire.h\"\n");
    dir.write("lone/lone.h", "#include <vector>\n");
    // The test target names only ulka_mid, yet core's internal header is expected to pass here as
    // well.
    dir.write("tests/mid/mid_test.cpp", "#include \"core/internal/wire.h\"\n");
}

}  // namespace

TEST(CheckIncludesScript, TheTreePasses) {
    const tools_test::ToolRun run = check(ULKA_SOURCE_DIR);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
}

// The baseline for the broken cases: since the untouched tree passes, a finding there comes from
// the one file the case writes.
TEST(CheckIncludesScript, TheSmallTreePasses) {
    tools_test::ScratchDir dir;
    writeTree(dir);
    const tools_test::ToolRun run = check(dir.path());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

namespace {

// The file is relative to the tree's root and gets the given content; out is the complete standard
// output expected, not a part of it.
struct BrokenRule {
    const char *name;
    const char *file;
    const char *content;
    const char *out;
};

// One process per case: each runs the script once, and a starved machine may take seconds a run.
class EachBrokenRule : public ::testing::TestWithParam<BrokenRule> {};

}  // namespace

TEST_P(EachBrokenRule, IsReportedWhereItIs) {
    const BrokenRule &c = GetParam();
    tools_test::ScratchDir dir;
    writeTree(dir);
    // mid/internal/x.h is added for all cases, although only the last one includes it. It is
    // harmless to the others, as their single expected finding shows.
    std::filesystem::create_directories(dir.path() + "/mid/internal");
    dir.write("mid/internal/x.h", "");
    // Replaces a file of the small tree, such as mid/mid.cpp, or adds a new one, such as
    // lone/lone.cpp.
    dir.write(c.file, c.content);
    const tools_test::ToolRun run = check(dir.path());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    // Exact comparison: a second finding, or a wrong line number, fails the case as surely as a
    // missed one.
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "check-includes: 1 include(s) break the rules\n");
}

// Line numbers count blank lines: in the second case the include follows one include and an empty
// line, so it is reported at 3. Brackets do not hide an internal header. The last case turns the
// link direction around: mid links core, which gives core no right to mid's internal headers.
INSTANTIATE_TEST_SUITE_P(
    CheckIncludesScript, EachBrokenRule,
    ::testing::Values(
        BrokenRule{"BareInclude", "mid/mid.cpp", "#include \"mid.h\"\n",
                   "mid/mid.cpp:1: bare include \"mid.h\": name its folder\n"},
        BrokenRule{"PublicHeaderQuotesAnInternalOne", "core/core.h",
                   "#include <cstdint>\n\n#include \"core/internal/wire.h\"\n",
                   "core/core.h:3: public header includes internal header core/internal/wire.h\n"},
        BrokenRule{"PublicHeaderBracketsAnInternalOne", "mid/mid.h", "#include <core/internal/wire.h>\n",
                   "mid/mid.h:1: public header includes internal header core/internal/wire.h\n"},
        BrokenRule{"InternalHeaderOfAnUnlinkedLibrary", "lone/lone.cpp", "#include \"core/internal/wire.h\"\n",
                   "lone/lone.cpp:1: internal header core/internal/wire.h of core/, which lone/ does not link\n"},
        BrokenRule{"InternalHeaderOfTheLibraryThatLinksIt", "core/internal/more.h",
                   "#include \"mid/internal/x.h\"\n",
                   "core/internal/more.h:1: internal header mid/internal/x.h of mid/, which core/ does not link\n"}),
    [](const ::testing::TestParamInfo<BrokenRule> &i) { return std::string(i.param.name); });
