// CARAVEL's argument handling: the input's NUL-separated parts are
// argv[1..] (nine of them for a run).
//
// Must hold: every refusal has its message; an acceptance gives a speed of
// at least 1 and at most the cap, at least one attempt, and an archive name
// that is terminated, fits its field and differs from the order file.
#include <cstring>

#include "app/caravel.h"
#include "args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Argv args("caravel", data, size, 12);
    CaravelArgs out;
    const char* message = nullptr;
    const ArgStatus s = caravel_parse_args(args.argc(), args.argv(), &out, &message);
    if (s != ArgStatus::ok) {
        FUZZ_CHECK(message != nullptr && message[0] != '\0');
        return 0;
    }
    FUZZ_CHECK(out.speed >= 1 && out.speed <= CARAVEL_MAX_SPEED);
    FUZZ_CHECK(out.retries >= 1);
    FUZZ_CHECK(std::memchr(out.archive, '\0', sizeof out.archive) != nullptr);
    FUZZ_CHECK(std::strcmp(out.archive, out.ordfile) != 0);
    FUZZ_CHECK(out.pass != nullptr);
    return 0;
}
