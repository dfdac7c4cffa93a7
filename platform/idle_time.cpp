// Idle time from /proc/stat (see idle_time.h).
#include "platform/idle_time.h"
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

// Computes cumulative idle milliseconds per CPU from the kernel's statistics text.
// idle_time_get_ms copies the path under its lock, collects the leading cpu lines and hands them
// to idle_time_parse, which does the arithmetic without touching shared state. Failures along the
// way end in IDLE_TIME_UNREADABLE.
static const char SRC_ID[] = "idle_time.cpp r1";

namespace {

constexpr char DEFAULT_STAT_PATH[] = "/proc/stat";
// The cpu lines open the file; a machine with thousands of CPUs still fits.
constexpr std::size_t STAT_READ_LIMIT = 1u << 20;

// Guards g_stat_path, which may be replaced while another thread takes a reading.
std::mutex g_path_lock;
std::string g_stat_path = DEFAULT_STAT_PATH;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One unsigned decimal field; false for anything else or a value beyond u64.
bool take_number(std::string_view& rest, u64* value) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i == rest.size() || !is_digit(rest[i])) return false;
    u64 v = 0;
    for (; i < rest.size() && is_digit(rest[i]); ++i) {
        u64 digit = static_cast<u64>(rest[i] - '0');
        // Tests before multiplying, so v cannot wrap: with v at 1844674407370955161 a further
        // digit 5 just fits u64, a 6 is refused.
        if (v > (~0ull - digit) / 10) return false;
        v = v * 10 + digit;
    }
    // The text is consumed only on success; a failed call leaves rest and *value as they were.
    rest.remove_prefix(i);
    *value = v;
    return true;
}

}  // namespace

u32 idle_time_parse(std::string_view text, u64 ticks_per_second) {
    if (ticks_per_second == 0) return IDLE_TIME_UNREADABLE;
    bool have_total = false;
    u64 idle_ticks = 0;
    u64 cpus = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // A last line without a newline has end == npos, and substr then takes the whole
        // remainder.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The separator after "cpu" tells the total line from the "cpu0" style lines counted
        // below.
        if (starts_with(line, "cpu ") || starts_with(line, "cpu\t")) {
            std::string_view rest = line.substr(3);
            // Zeroed so that a missing iowait field adds nothing to the sum.
            u64 field[5] = {};
            // user nice system idle [iowait]: kernels before 2.5.41 have no iowait.
            int n = 0;
            while (n < 5 && take_number(rest, &field[n])) ++n;
            if (n < 4) return IDLE_TIME_UNREADABLE;
            if (field[3] > ~0ull - field[4]) return IDLE_TIME_UNREADABLE;
            idle_ticks = field[3] + field[4];
            have_total = true;
        } else if (starts_with(line, "cpu") && line.size() > 3 && is_digit(line[3])) {
            ++cpus;
        }
    }
    if (!have_total) return IDLE_TIME_UNREADABLE;
    // Without per-CPU lines the total counts as one CPU, which also avoids a division by zero.
    if (cpus == 0) cpus = 1;
    // The product can exceed 64 bits, hence the wider type. With 900 idle and 100 iowait ticks,
    // 100 ticks per second and 2 CPUs: 1000 * 1000 / 100 / 2 = 5000 ms.
    unsigned __int128 ms = static_cast<unsigned __int128>(idle_ticks) * 1000u;
    ms /= ticks_per_second;
    ms /= cpus;
    u32 reading = static_cast<u32>(ms);  // a cumulative counter: wrapping is expected
    // A genuine count that lands on the error value is reported one lower, as 0xFFFFFFFE.
    return reading == IDLE_TIME_UNREADABLE ? reading - 1 : reading;
}

void idle_time_set_stat_path(const char* path) {
    std::lock_guard<std::mutex> hold(g_path_lock);
    g_stat_path = path ? path : DEFAULT_STAT_PATH;
}

u32 idle_time_get_ms() {
    std::string path;
    {
        std::lock_guard<std::mutex> hold(g_path_lock);
        // Copied so that the lock is not held during file access.
        path = g_stat_path;
    }
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return IDLE_TIME_UNREADABLE;
    // Only the leading cpu lines matter; stop at the first other line.
    std::string text;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    // getline keeps the newline, which the parser needs to separate the joined lines, and it
    // reuses or grows one buffer, freed once after the loop.
    while ((length = getline(&line, &capacity, file)) > 0) {
        std::string_view view(line, static_cast<std::size_t>(length));
        if (!starts_with(view, "cpu")) break;
        text.append(view);
        // Checked after the append, so the text can pass the limit by up to one line.
        if (text.size() > STAT_READ_LIMIT) break;
    }
    std::free(line);
    std::fclose(file);
    long hz = sysconf(_SC_CLK_TCK);
    // Falls back to 100 ticks per second when sysconf gives no usable value.
    return idle_time_parse(text, hz > 0 ? static_cast<u64>(hz) : 100u);
}
