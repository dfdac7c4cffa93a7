/*
 * Gives each test a fresh temporary directory and short closing pauses, and points the two sides
 * of a pair at one TCP port. With port 0 the listener must come first, since E1 needs the number
 * the system chose. The end timing is set without naming a pair, so TearDown passes null to drop
 * it before the next test.
 */
#include "interpreter_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

u16 interp_free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, so bind picks a free port and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(s);
    return ntohs(a.sin_port);
}

void interp_listen(side& e2, u16 port) {
    comm_set_server_program(e2.comm, std::to_string(port).c_str());
    // A failed ASSERT returns from this helper only; the caller runs on.
    ASSERT_EQ(e2.comm->ops.op_listen(e2.comm, nullptr, e2.status), TVN_RC_OKAY);
}

void interp_target(side& e1, u16 port) {
    comm_set_partner(e1.comm, "127.0.0.1");
    comm_set_server_program(e1.comm, std::to_string(port).c_str());
}

void Interpreter::SetUp() {
    char tmpl[] = "/tmp/interp_test_XXXXXX";
    // mkdtemp overwrites the X's in place, so tmpl holds the real path from here on.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    setenv("ENDPOINT_HOME", tmpl, 1);
    status_desc* s = status_create();
    status_set_location(s, STATUS_LOCATION_CLIENT);
    ASSERT_EQ(test_data_init(s), TVN_RC_OKAY);
    status_destroy(s);
    ASSERT_EQ(correlators_init(script_correlator_owner_ops()), TVN_RC_OKAY);
    ASSERT_EQ(shared_ports_init(), TVN_RC_OKAY);
    // The closing pauses stay in the order they come, only shorter.
    interpreter_end_timing quick;
    quick.e1_delay_limit_ms = 20;
    quick.stream_pause_ms = 10;
    quick.report_pause_ms = 10;
    quick.bounce_pause_ms = 50;
    quick.bounce_give_up_ms = 5000;
    interpreter_set_end_timing(&quick);
}

std::string Interpreter::assertion_records() {
    std::ifstream f(home / "assert.err");
    std::stringstream ss;
    // If the file can't be opened, nothing is copied and the result is empty.
    ss << f.rdbuf();
    return ss.str();
}

void Interpreter::TearDown() {
    interpreter_set_end_timing(nullptr);
    std::filesystem::remove_all(home);
}
