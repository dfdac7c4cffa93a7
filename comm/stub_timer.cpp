// Stand-in for the timer module's create/destroy pair until it lands.
#include <cstdlib>
struct timer_desc {
    int placeholder;
};
timer_desc* tvn_timer_create() { return static_cast<timer_desc*>(std::calloc(1, sizeof(timer_desc))); }
void tvn_timer_destroy(timer_desc* timer) { std::free(timer); }
