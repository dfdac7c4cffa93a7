// Damaged /proc/stat texts against the idle-time reader: a text it cannot
// understand gives IDLE_TIME_UNREADABLE, never a crash, a read outside the text
// or a division by a CPU count of zero.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/mutate.h"
#include "platform/idle_time.h"

namespace {

TEST(IdleTimeRobustness, ParserSurvivesDamagedStatTexts) {
    const std::string text =
        "cpu  4705 356 584 3699176 23060 0 277 0 0 0\n"
        "cpu0 1393 280 290 1848346 11550 0 96 0 0 0\n"
        "cpu1 3312 76 294 1850830 11510 0 181 0 0 0\n"
        "intr 114930548 113199788 3 0 5 263 0 4 [...]\n"
        "btime 1130322911\n";
    ASSERT_NE(idle_time_parse(text, 100), IDLE_TIME_UNREADABLE);
    const std::vector<u8> valid(text.begin(), text.end());
    auto feed = [](mutate::exact_block& in) {
        std::string_view view(reinterpret_cast<const char*>(in.data()), in.size());
        for (u64 ticks : {u64{100}, u64{1}, u64{0}, ~u64{0}}) (void)idle_time_parse(view, ticks);
    };
    mutate::each_truncation(valid, feed);
    mutate::each_mutation(valid, 0x57A7u, 3000, feed);
    // Counters at and past 64 bits, no CPU lines, a bare "cpu".
    const std::string hostile[] = {
        "cpu 1 1 1 18446744073709551615 18446744073709551615\n",
        "cpu 1 1 1 99999999999999999999999999 1\ncpu0 1 1 1 1 1\n",
        "cpu 1 1 1 5 5\n",
        "cpu",
        "cpu ",
        "cpu0 1 2 3 4 5\n",
        std::string(4096, '9'),
    };
    for (const std::string& h : hostile) {
        mutate::exact_block in(std::vector<u8>(h.begin(), h.end()));
        feed(in);
    }
}

}  // namespace
