// CARAVEL's command-line checks, archive names and log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/caravel.h"

namespace {

// These tests call CARAVEL's helpers in process: the argument parser, the password wipe, the
// archive name rule and the log writer. Argv stands in for main's argument vector. It owns the
// strings in text and points ptrs into them, so text must not change size and an Argv must not be
// copied while its pointers are in use. Most tests are tables of rows run under SCOPED_TRACE,
// which names the failing row. The log tests swap the global caravel::input for a temporary file
// and read back what log_line wrote there.
struct Argv {
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> args) : text(std::move(args)) {
        for (auto& s : text) ptrs.push_back(s.data());
        // Ends the array as main's argv ends; argc() counts text, so this null is not counted as
        // an argument.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return ptrs.data(); }
};

// Builds a complete command line of ten strings, the program name and its nine arguments, so a
// test varies only what it is about.
Argv line(const char* portadd, const char* irq, const char* baud, const char* ordfile,
          const char* retries, const char* pass = "secret") {
    // Returned as a temporary, the Argv is built directly in the caller's variable and its
    // pointers stay good.
    return Argv({"caravel", portadd, irq, baud, "5551212", "Ada", "Lovelace", pass, ordfile, retries});
}

TEST(CaravelArgs, ConvertsTheNineArguments) {
    struct Row {
        const char* portadd;
        const char* irq;
        const char* baud;
        const char* retries;
        std::uint16_t want_port;
        std::uint16_t want_irq;
        std::int32_t want_speed;
        std::int16_t want_warp;
        std::int16_t want_retries;
    };
    // The line speed stops at 9600 while warp_level takes the low 16 bits of the baud asked for:
    // 19200 gives 9600 and 19200, and 100000 (186A0 hex) gives 9600 and 86A0 hex, which is -31072
    // as a signed 16-bit value. Port addresses are read as hexadecimal in either case, with or
    // without 0x. Retries of 65537 is 10001 hex, so 1 is left.
    const Row rows[] = {
        {"3F8", "4", "2400", "3", 0x3F8, 4, 2400, 2400, 3},
        {"2", "3", "19200", "1", 2, 3, 9600, 19200, 1},
        {"2F8", "3", "1200", "2", 0x2F8, 3, 1200, 1200, 2},
        {"0x3e8", "5", "9600", "65537", 0x3E8, 5, 9600, 9600, 1},  // retries: low 16 bits
        {"fff8", "15", "9601", "7", 0xFFF8, 15, 9600, 9601, 7},
        {"100", "2", "300", "1", 0x100, 2, 300, 300, 1},
        {"8", "10", "2400", "1", 8, 10, 2400, 2400, 1},
        {"1", "4", "100000", "2", 1, 4, 9600, static_cast<std::int16_t>(100000 & 0xFFFF), 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.portadd) + " " + r.irq + " " + r.baud + " " + r.retries);
        Argv a = line(r.portadd, r.irq, r.baud, "ORDER.TXT", r.retries);
        CaravelArgs args;
        const char* msg = nullptr;
        // An assertion, because the fields checked below mean nothing after a refused parse; the
        // message then tells why it was refused.
        ASSERT_EQ(caravel_parse_args(a.argc(), a.argv(), &args, &msg), ArgStatus::ok) << msg;
        EXPECT_EQ(args.portadd, r.want_port);
        EXPECT_EQ(args.irq, r.want_irq);
        EXPECT_EQ(args.speed, r.want_speed);
        EXPECT_EQ(args.warp_level, r.want_warp);
        EXPECT_EQ(args.retries, r.want_retries);
        EXPECT_STREQ(args.phone, "5551212");
        EXPECT_STREQ(args.first, "Ada");
        EXPECT_STREQ(args.last, "Lovelace");
        EXPECT_STREQ(args.pass, "secret");
        EXPECT_STREQ(args.ordfile, "ORDER.TXT");
        EXPECT_STREQ(args.archive, "ORDEROLD");
    }
}

TEST(CaravelArgs, RefusesWhatCannotBeUsed) {
    struct Row {
        std::vector<std::string> args;
        ArgStatus want;
        const char* text;  // fragment of the message
    };
    // The IRQ comes last here, out of command-line order, so that it can have a default.
    auto full = [](const char* portadd, const char* baud, const char* ordfile, const char* retries,
                   const char* irq = "4") {
        // Copies its arguments into strings, so the row with the temporary 200-character directory
        // does not keep a dangling pointer.
        return std::vector<std::string>{"caravel", portadd, irq, baud, "555", "A", "B", "pw", ordfile, retries};
    };
    // The rows sit just outside the accepted ranges: 9 and FF fall between the port numbers 1 to 8
    // and the addresses from 100, 10000 hex needs 17 bits, and 0 and 16 lie beyond IRQ 2 to 15.
    // The second row has only eight arguments.
    const Row rows[] = {
        {{"caravel"}, ArgStatus::usage, "usage: caravel portadd irq baud phone"},
        {{"caravel", "3F8", "4", "2400", "555", "A", "B", "pw", "ORDER.TXT"}, ArgStatus::usage, "usage"},
        {full("3G8", "2400", "ORDER.TXT", "3"), ArgStatus::bad_portadd, "hexadecimal"},
        {full("COM1", "2400", "ORDER.TXT", "3"), ArgStatus::bad_portadd, "hexadecimal"},
        {full("", "2400", "ORDER.TXT", "3"), ArgStatus::bad_portadd, "hexadecimal"},
        {full("10000", "2400", "ORDER.TXT", "3"), ArgStatus::bad_portadd, "hexadecimal"},
        // Neither a port number nor an address a UART's registers can have.
        {full("0", "2400", "ORDER.TXT", "3"), ArgStatus::bad_portadd, "100 to FFF8"},
        {full("9", "2400", "ORDER.TXT", "3"), ArgStatus::bad_portadd, "port number 1 to 8"},
        {full("FF", "2400", "ORDER.TXT", "3"), ArgStatus::bad_portadd, "Invalid port address"},
        {full("FFFF", "2400", "ORDER.TXT", "3"), ArgStatus::bad_portadd, "Invalid port address"},
        {full("3F8", "2400", "ORDER.TXT", "3", "99"), ArgStatus::bad_irq, "Invalid IRQ"},
        {full("3F8", "2400", "ORDER.TXT", "3", "-1"), ArgStatus::bad_irq, "2 to 15"},
        {full("3F8", "2400", "ORDER.TXT", "3", "65535"), ArgStatus::bad_irq, "2 to 15"},
        {full("3F8", "2400", "ORDER.TXT", "3", "0"), ArgStatus::bad_irq, "2 to 15"},
        {full("3F8", "2400", "ORDER.TXT", "3", "16"), ArgStatus::bad_irq, "2 to 15"},
        {full("3F8", "2400", "ORDER.TXT", "3", "4x"), ArgStatus::bad_irq, "2 to 15"},
        {full("3F8", "2400", "ORDER.TXT", "0"), ArgStatus::bad_retries, "Invalid # Of Retries."},
        {full("3F8", "2400", "ORDER.TXT", "-1"), ArgStatus::bad_retries, "Greater Than Zero"},
        {full("3F8", "2400", "ORDER.TXT", "x"), ArgStatus::bad_retries, "Greater Than Zero"},
        {full("3F8", "fast", "ORDER.TXT", "1"), ArgStatus::bad_speed, "baud"},
        {full("3F8", "2400", "ABCDEOLD", "1"), ArgStatus::bad_ordfile, "order file"},
        {full("3F8", "2400", "orders/", "1"), ArgStatus::bad_ordfile, "order file"},
        {full("3F8", "2400", (std::string(200, 'd') + "/ORDER.TXT").c_str(), "1"), ArgStatus::bad_ordfile,
         "too long"},
    };
    for (const Row& r : rows) {
        // Works on a copy of the row, so the trace below shows the arguments as written whatever
        // the parser does to its own.
        Argv a(r.args);
        SCOPED_TRACE(testing::PrintToString(r.args));
        CaravelArgs args;
        const char* msg = nullptr;
        EXPECT_EQ(caravel_parse_args(a.argc(), a.argv(), &args, &msg), r.want);
        // Must stop the test on null, since building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(msg, nullptr);
        EXPECT_NE(std::string(msg).find(r.text), std::string::npos) << msg;
    }
}

TEST(CaravelArgs, UsageAndRetriesTextsAreExact) {
    EXPECT_STREQ(CARAVEL_USAGE,
                 "\nusage: caravel portadd irq baud phone firstname lastname pass ordfile retries\n");
    EXPECT_STREQ(CARAVEL_BAD_RETRIES, "\nInvalid # Of Retries.  Enter a Number Greater Than Zero.\n");
}

// A password of "-" means that the environment supplies it. The same Argv is parsed twice, so a
// refused parse has to leave the "-" in place for the second one. The variable is removed at the
// end to keep it from later tests in this process.
TEST(CaravelArgs, DashPasswordComesFromTheEnvironment) {
    Argv a = line("3F8", "4", "2400", "ORDER.TXT", "1", "-");
    CaravelArgs args;
    ::unsetenv(PASSWORD_ENV);
    const char* msg = nullptr;
    EXPECT_EQ(caravel_parse_args(a.argc(), a.argv(), &args, &msg), ArgStatus::no_password);
    EXPECT_NE(std::string(msg).find("CARAVEL_PASSWORD"), std::string::npos);
    ::setenv(PASSWORD_ENV, "from env", 1);
    ASSERT_EQ(caravel_parse_args(a.argc(), a.argv(), &args, &msg), ArgStatus::ok);
    EXPECT_STREQ(args.pass, "from env");
    ::unsetenv(PASSWORD_ENV);
}

TEST(CaravelArgs, WipedArgumentLeavesNothingVisible) {
    std::string pw = "hunter2";
    caravel_wipe_arg(pw.data());
    // Compares all seven bytes: wiping changes the characters but not the string's length, so
    // clearing only the first byte would fail here.
    EXPECT_EQ(pw, std::string(7, '\0'));
}

// The archive keeps the directory and takes up to five characters of the name after the last
// slash, then adds OLD. ORDERFILE.TXT becomes ORDEROLD and AB becomes ABOLD. ABCDEOLD would map
// onto itself, so it is refused, as is a path with no name after the slash.
TEST(CaravelArchive, NameRule) {
    struct Row {
        const char* ordfile;
        const char* want;  // nullptr: refused
    };
    const Row rows[] = {
        {"ORDER.TXT", "ORDEROLD"},
        {"12345.ORD", "12345OLD"},
        {"orders/ORDER.TXT", "orders/ORDEROLD"},
        {"/var/spool/q/ORDERFILE.TXT", "/var/spool/q/ORDEROLD"},
        {"ORD", "ORDOLD"},
        {"A", "AOLD"},
        {"ABCD", "ABCDOLD"},
        {"ABCDE", "ABCDEOLD"},
        {"x/AB", "x/ABOLD"},
        {"ABCDEOLD", nullptr},      // the archive would be the order file itself
        {"d/ABCDEOLD", nullptr},
        {"", nullptr},
        {"orders/", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ordfile);
        char out[ARCHIVE_NAME_MAX];
        bool ok = caravel_archive_name(r.ordfile, out, sizeof out);
        // The buffer is looked at only after success; a refusal promises nothing about its
        // contents.
        if (r.want) {
            ASSERT_TRUE(ok);
            EXPECT_STREQ(out, r.want);
        } else {
            EXPECT_FALSE(ok);
        }
    }
}

TEST(CaravelArchive, NameThatWouldNotFitIsRefused) {
    char out[9];
    EXPECT_TRUE(caravel_archive_name("ORDER.TXT", out, sizeof out));  // 8 characters and terminator
    EXPECT_STREQ(out, "ORDEROLD");
    EXPECT_FALSE(caravel_archive_name("ORDER.TXT", out, 8));
    // With its directory the result is d/ORDEROLD, ten characters and a terminator, too much for
    // nine bytes.
    EXPECT_FALSE(caravel_archive_name("d/ORDER.TXT", out, sizeof out));
    EXPECT_FALSE(caravel_archive_name("ORDER.TXT", out, 0));
}

class CaravelLog : public testing::Test {
protected:
    void SetUp() override { caravel::input = std::tmpfile(); }
    void TearDown() override {
        // tmpfile returns null on failure, and fclose must not be given null.
        if (caravel::input) std::fclose(caravel::input);
        caravel::input = nullptr;
    }
    // Reads the log back from its start. The flush and rewind are needed because a stream open for
    // both must be flushed or repositioned between writing and reading.
    std::string contents() {
        std::fflush(caravel::input);
        std::rewind(caravel::input);
        std::string s;
        // An int, so that a byte of FF hex stays distinct from EOF.
        int c;
        while ((c = std::fgetc(caravel::input)) != EOF) s.push_back(static_cast<char>(c));
        return s;
    }
};

TEST_F(CaravelLog, StartLineHasMonthDayYear) {
    log_line(LOG_START_FMT, 3, 5, 1995 % 100);
    EXPECT_EQ(contents(), "Running CARAVEL On 03/05/95\r\n");
}

TEST_F(CaravelLog, LongLinesAreWrittenWholeWithoutOverflow) {
    // The fixed text adds 23 characters, so the lines written are 24, 81, 82, 93, 323 and 5023
    // long.
    for (std::size_t len : {1u, 58u, 59u, 70u, 300u, 5000u}) {
        SCOPED_TRACE(len);
        std::rewind(caravel::input);
        std::fclose(caravel::input);
        // A new file for each length, so contents() sees one line only; TearDown closes the last.
        caravel::input = std::tmpfile();
        std::string name(len, 'N');
        log_line("Uploaded Order File: %s\r\n", name.c_str());
        EXPECT_EQ(contents(), "Uploaded Order File: " + name + "\r\n");
        // The buffer's last byte must remain the terminator however long the line was, or reading
        // it as a string would run past its end.
        EXPECT_EQ(caravel::log[sizeof caravel::log - 1], '\0');
    }
}

TEST(CaravelLogClosed, LineWithoutLogIsDropped) {
    caravel::input = nullptr;
    log_line("%s\r\n", "nothing");  // must neither crash nor write anywhere
    // The text is still formatted into caravel::log when no file is open; only the writing is left
    // out.
    EXPECT_STREQ(caravel::log, "nothing\r\n");
}

}  // namespace
