// The command-line conventions of the system's programs (caravel, xfer,
// softmodem), on getopt_long: "--opt VALUE" and "--opt=VALUE" alike, unique
// abbreviations of long options, "--" ending the options, --help and
// --version, and one form for every mistake: a single line
// "<program>: <why> (<program> --help for usage)" on standard error and
// exit status 2.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace command_line {

inline constexpr int EXIT_USAGE = 2;

// Keys of the options every program has.
inline constexpr int KEY_HELP = 'h';
inline constexpr int KEY_VERSION = 0x100;

struct Option {
    const char* name;  // the long name, without "--"
    bool takes_value;
    int key;           // a short option letter, or a code from 0x101 up
};

// The option's name for messages: "--speed".
inline std::string option_name(const std::vector<Option>& options, int key) {
    for (const Option& o : options) {
        if (o.key == key) return std::string("--") + o.name;
    }
    if (key > 0 && key < 0x100) return std::string("-") + static_cast<char>(key);
    return "an option";
}

// Reads the options of argv[1..] in order: each goes to handle(key, value),
// which returns "" or what is wrong with it ("bad --speed '0' (50..115200)").
// Other arguments go to *operands in order; with stop_at_operand the first
// of them ends the options. false with one line in *error (without the
// program name); `context` ("for send") is added to unknown options.
inline bool parse(int argc, char** argv, const std::vector<Option>& options,
                  const std::function<std::string(int key, const char* value)>& handle,
                  std::vector<std::string>* operands, std::string* error, bool stop_at_operand = false,
                  const std::string& context = "") {
    std::vector<option> table;
    std::string shorts = stop_at_operand ? "+:" : ":";
    for (const Option& o : options) {
        table.push_back({o.name, o.takes_value ? required_argument : no_argument, nullptr, o.key});
        if (o.key > 0 && o.key < 0x100) {
            shorts.push_back(static_cast<char>(o.key));
            if (o.takes_value) shorts.push_back(':');
        }
    }
    table.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 0;  // glibc: start over, as for a new argv
    for (;;) {
        const int key = getopt_long(argc, argv, shorts.c_str(), table.data(), nullptr);
        if (key == -1) break;
        if (key == '?') {
            // An unknown long option is the argument just read.
            const std::string given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            std::string name = optopt != 0 ? option_name(options, optopt) : given.substr(0, given.find('='));
            *error = "unknown option " + name + (context.empty() ? "" : " " + context);
            return false;
        }
        if (key == ':') {
            *error = "option " + option_name(options, optopt) + " needs a value";
            return false;
        }
        if (std::string why = handle(key, optarg); !why.empty()) {
            *error = why;
            return false;
        }
    }
    for (int i = optind; i < argc; ++i) operands->push_back(argv[i]);
    return true;
}

// The one line of a command-line mistake; returns EXIT_USAGE.
inline int complain(const char* program, const std::string& why) {
    std::fprintf(stderr, "%s: %s (%s --help for usage)\n", program, why.c_str(), program);
    return EXIT_USAGE;
}

// "<program> <version>" on standard output.
inline void print_version(const char* program, const char* version) { std::printf("%s %s\n", program, version); }

}  // namespace command_line
