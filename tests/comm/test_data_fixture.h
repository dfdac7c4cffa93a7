// A script's test-data state as the comm layer sees it, standing on its own:
// read positions cleared, a generator and pacing timers of its own, and at the
// end its receive buffers freed and its patterns given back.
#pragma once
#include <memory>

#include "comm/test_data.h"
#include "foundation/random.h"
#include "foundation/timer.h"

struct test_data_state_deleter {
    void operator()(test_data_state* state) const {
        test_data_free_conn_buffers(state);
        test_data_release_datatypes(state);
        random_destroy(state->random);
        timer_destroy(state->send_call_timer);
        timer_destroy(state->whole_send_timer);
        delete state;
    }
};
using test_data_state_ptr = std::unique_ptr<test_data_state, test_data_state_deleter>;

inline test_data_state_ptr make_test_data_state() {
    test_data_state_ptr state(new test_data_state{});
    test_data_clear_positions(state.get());
    state->random = random_create();
    state->send_call_timer = timer_create();
    state->whole_send_timer = timer_create();
    return state;
}
