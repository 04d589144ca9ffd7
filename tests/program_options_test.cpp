// The command-line conventions shared by caravel, xfer and softmodem:
// --help, --version, "--opt=value" as "--opt value", and one line with
// exit status 2 for every mistake.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/app_process.h"

namespace {

// Runs the real program binaries as child processes and checks that they answer the common options
// and mistakes alike. One parameterised test does all the work for each row of a table: `run`
// starts the program in a fresh directory and returns its exit status with its joined output, and
// the test compares these with fixed patterns. The rows differ only in the program's name, a wrong
// value that suits that program, and the cause its message must give.
struct ProgramRun {
    int status = -1;
    std::string output;  // standard output and error together
};

// The child works in a temporary directory of its own, which also holds the output file, so runs
// can't disturb each other. The output has to be read before the tree is removed.
ProgramRun run(std::vector<std::string> args) {
    const std::string dir = apptest::make_temp_dir();
    apptest::SpawnOptions s;
    s.argv = std::move(args);
    s.out_file = dir + "/out.txt";
    s.cwd = dir;
    ProgramRun r;
    r.status = apptest::wait_exit(apptest::spawn(s), 20000);
    r.output = apptest::read_file(s.out_file);
    apptest::remove_tree(dir);
    return r;
}

struct Program {
    const char* name;
    std::vector<std::string> bad_value;  // a value given with "=" that is refused
    const char* bad_value_cause;
};

// GoogleTest finds this by argument lookup and prints the name for a row; without it, failures
// would show the struct as raw bytes.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// "<name> MAJOR.MINOR.PATCH\n".
bool is_version_line(const std::string& text, const std::string& name) {
    // rfind with position 0 tests only the start of the text, so the name must come first and be
    // followed by a space.
    const std::string prefix = name + " ";
    if (text.rfind(prefix, 0) != 0 || text.empty() || text.back() != '\n') return false;
    int dots = 0;
    bool digit_before = false;
    // The loop stops short of the final newline. Each dot must follow a digit and the text must
    // end in one: "1.2.3" passes, "1..2" fails at its second dot, and "1.2." fails at the end.
    for (std::size_t i = prefix.size(); i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            ++dots;
            digit_before = false;
        } else {
            return false;
        }
    }
    return dots == 2 && digit_before;
}

class ProgramOptions : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramOptions, HelpVersionAndMistakesAlike) {
    const Program& p = GetParam();
    const std::string program = apptest::binary(p.name);

    const ProgramRun version = run({program, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(is_version_line(version.output, p.name)) << version.output;

    const ProgramRun help = run({program, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("usage:"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;

    // One line naming the program, the mistake and where help is.
    const auto one_line = [&](const ProgramRun& r, const std::string& cause) {
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_EQ(r.output.rfind(std::string(p.name) + ": ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(cause), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("(" + std::string(p.name) + " --help for usage)\n"), std::string::npos) << r.output;
        // The first newline must also be the last character, which rules out a second line such as
        // a usage text.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "not one line: " << r.output;
    };
    one_line(run({program, "--no-such-option"}), "unknown option --no-such-option");
    one_line(run({program, "--no-such-option=1"}), "unknown option --no-such-option");
    // This argument list is otherwise well formed for the program, so the refusal must come from
    // the bad value alone.
    std::vector<std::string> args = {program};
    args.insert(args.end(), p.bad_value.begin(), p.bad_value.end());
    one_line(run(args), p.bad_value_cause);
}

const Program kPrograms[] = {
    {"xfer", {"send", "--line=none", "--protocol=zmodem", "--speed=9", "f.bin"}, "bad --speed '9'"},
    {"softmodem", {"--speed=fast"}, "bad --speed 'fast'"},
    {"caravel", {"--version=2"}, "--version"},
};

// Tests are named after the program, so a single one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramOptions, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& row) { return std::string(row.param.name); });

}  // namespace
