// Socket error mapping: errno to Winsock numbers, both error tables, the
// traceback ring and the texts that go with a report.
#include <cerrno>
#include <netdb.h>
#include "comm/socket.h"
#include "comm/socket_errors.h"
#include "comm/socket_options.h"
#include "comm_fixture.h"
#include "foundation/message_catalog.h"

// Follows a failed socket call into a status: errno becomes a Winsock number, a table turns
// protocol, call and number into a return code and a message, and a report function fills in the
// status. The socket layer and the resolver have tables of their own beside the stream table. With
// a connection the details go to the log part, and without one the number and the call's name go
// to the advanced part. Unexpected errors on a connection also log its traceback ring, which holds
// the latest socket calls.
TEST(SocketErrors, ErrnoBecomesTheWinsockNumber) {
    struct row {
        int error;
        u32 wsa;
    } rows[] = {{0, 0},
                {EINTR, 10004},
                {EACCES, 10013},
                {EINVAL, 10022},
                {EAGAIN, 10035},
                {EINPROGRESS, 10036},
                {EMSGSIZE, 10040},
                {ENOPROTOOPT, 10042},
                {EADDRINUSE, 10048},
                {EADDRNOTAVAIL, 10049},
                {ENETUNREACH, 10051},
                {ECONNABORTED, 10053},
                {ECONNRESET, 10054},
                {EPIPE, 10054},
                {ENOBUFS, 10055},
                {ENOTCONN, 10057},
                {ETIMEDOUT, 10060},
                {ECONNREFUSED, 10061},
                {EHOSTUNREACH, 10065}};
    // EPIPE and ECONNRESET both become 10054, so later steps cannot tell a write to a closed peer
    // from a reset.
    for (const row& r : rows) EXPECT_EQ(socket_errors_map_errno(r.error), r.wsa) << r.error;
    // An errno without a Winsock counterpart stays below the table and so is "unexpected".
    EXPECT_LT(socket_errors_map_errno(ENOENT), 10000u);
    EXPECT_EQ(socket_errors_map_stream_error(PROTOCOL_TCP, COMM_CALL_SEND, socket_errors_map_errno(ENOENT)).message, 208u);
}

// The same number can give different results by call and by protocol, so several rows differ in
// one column only. For example, 10014 is 4 with message 201 on connect but 1 with 208 on send, and
// 10051 on connect is 4 with 201 for protocol 2 but 3 with 225 for protocol 4. Code 20 comes
// without a message, because a call that would block is not an error to report. On connect, 10037
// and 10056 count as success.
TEST(SocketErrors, StreamTableRows) {
    struct row {
        u8 protocol;
        u32 call;
        u32 error;
        tvn_rc rc;
        u32 message;
    } rows[] = {
        {2, COMM_CALL_SEND, 0, 0, 0},          {2, COMM_CALL_SEND, 10004, 4, 226},
        {2, COMM_CALL_BIND, 10013, 4, 264},    {2, COMM_CALL_CONNECT, 10014, 4, 201},
        {2, COMM_CALL_SEND, 10014, 1, 208},    {2, COMM_CALL_BIND, 10022, 3, 206},
        {2, COMM_CALL_LISTEN, 10022, 3, 206},  {2, COMM_CALL_SEND, 10022, 1, 208},
        {2, COMM_CALL_RECEIVE, 10035, 20, 0},  {2, COMM_CALL_CONNECT, 10036, 20, 0},
        {2, COMM_CALL_CONNECT, 10037, 0, 0},   {2, COMM_CALL_CONNECT, 10056, 0, 0},
        {2, COMM_CALL_SOCKET, 10043, 10, 203}, {2, COMM_CALL_SEND, 10050, 10, 203},
        {2, COMM_CALL_BIND, 10048, 3, 206},    {2, COMM_CALL_BIND, 10049, 4, 209},
        {4, COMM_CALL_BIND, 10049, 3, 209},    {2, COMM_CALL_CONNECT, 10051, 4, 201},
        {4, COMM_CALL_CONNECT, 10051, 3, 225}, {2, COMM_CALL_SEND, 10053, 3, 202},
        {2, COMM_CALL_RECEIVE, 10054, 4, 245}, {2, COMM_CALL_SEND, 10058, 4, 245},
        {2, COMM_CALL_SEND, 10055, 4, 210},    {2, COMM_CALL_SEND, 10057, 4, 210},
        {2, COMM_CALL_RECEIVE, 10060, 4, 200}, {2, COMM_CALL_CONNECT, 10061, 3, 204},
        {2, COMM_CALL_CONNECT, 10065, 4, 225}, {4, COMM_CALL_CONNECT, 10065, 3, 225},
        {2, COMM_CALL_SEND, 10059, 1, 208},
    };
    for (const row& r : rows) {
        comm_error_mapping m = socket_errors_map_stream_error(r.protocol, r.call, r.error);
        EXPECT_EQ(m.return_code, r.rc) << r.error << " call " << r.call;
        EXPECT_EQ(m.message, r.message) << r.error << " call " << r.call;
    }
}

// This table must not be merged with the stream table, since the two disagree: 10022 on listen is
// 3 with 206 there but 1 with 208 here, and 10058 on send is 4 with 245 there but unexpected here.
// The rows 11005, 11010 and 11015 share message 284, while 11016 falls back to 208 and so pins the
// upper end of that range.
TEST(SocketErrors, SocketLayerTableRows) {
    struct row {
        u8 protocol;
        u32 call;
        u32 error;
        tvn_rc rc;
        u32 message;
    } rows[] = {
        {5, COMM_CALL_SEND, 0, 0, 0},          {5, COMM_CALL_BIND, 10022, 3, 206},
        {5, COMM_CALL_LISTEN, 10022, 1, 208},  {5, COMM_CALL_CONNECT, 10022, 1, 208},
        {5, COMM_CALL_RECEIVE, 10035, 20, 0},  {5, COMM_CALL_SOCKET, 10044, 4, 356},
        {5, COMM_CALL_SEND, 10045, 4, 283},    {5, COMM_CALL_BIND, 10048, 3, 206},
        {5, COMM_CALL_BIND, 10049, 4, 209},    {5, COMM_CALL_SEND, 10051, 4, 201},
        {4, COMM_CALL_SEND, 10051, 4, 225},    {5, COMM_CALL_SEND, 10054, 4, 245},
        {5, COMM_CALL_SEND, 10055, 3, 210},    {5, COMM_CALL_RECEIVE, 10060, 4, 200},
        {5, COMM_CALL_CONNECT, 10061, 3, 204}, {5, COMM_CALL_SEND, 11005, 4, 284},
        {5, COMM_CALL_SEND, 11010, 4, 284},    {5, COMM_CALL_SEND, 11015, 4, 284},
        {5, COMM_CALL_SEND, 11016, 1, 208},    {5, COMM_CALL_SEND, 10058, 1, 208},
    };
    for (const row& r : rows) {
        comm_error_mapping m = socket_options_map_error(r.protocol, r.call, r.error);
        EXPECT_EQ(m.return_code, r.rc) << r.error << " call " << r.call;
        EXPECT_EQ(m.message, r.message) << r.error << " call " << r.call;
    }
}

TEST(SocketErrors, ResolverTableRows) {
    struct row {
        u32 error;
        tvn_rc rc;
        u32 message;
    } rows[] = {{87, 4, 142}, {11001, 4, 142}, {11002, 3, 144}, {11003, 4, 144}, {11004, 3, 144}, {11999, 1, 153}};
    // Several numbers share a message, such as 11002, 11003 and 11004 with 144, so the advanced
    // part has to keep the raw number. The unlisted 11999 ends in the fallback, 1 with 153.
    for (const row& r : rows) {
        status_ptr s = make_status();
        EXPECT_EQ(socket_errors_report_resolver_error(nullptr, r.error, COMM_CALL_GETHOSTBYNAME, s.get(), 1), r.rc);
        EXPECT_EQ(s->primary.index, r.message);
        EXPECT_EQ(s->advanced.index, 154u);
        EXPECT_EQ(replacement(s->advanced, 0), std::to_string(r.error));
        EXPECT_EQ(replacement(s->advanced, 1), "gethostbyname");
    }
    // The resolver returns EAI codes, which are not errno values, so they need their own mapping.
    // EAI_NONAME becomes 11001, which the rows above turn into 4 with message 142.
    EXPECT_EQ(socket_errors_map_resolver_error(EAI_NONAME), 11001u);
    EXPECT_EQ(socket_errors_map_resolver_error(EAI_AGAIN), 11002u);
}

TEST(SocketErrors, ExpectedErrorOnAConnectionLogsOneLine) {
    comm_ptr c = make_tcp();
    comm_set_partner(c.get(), "10.1.2.3");
    comm_set_server_program(c.get(), "4711");
    status_ptr s = make_status();
    // The row points at this local array, so the catalog is unloaded before the array goes away.
    // The trailing %0 does not show up in the replacement text, which is plain TCP.
    char tcp_name[] = "TCP%0";
    const message_entry rows[] = {{5471, tcp_name, 0}};
    ASSERT_EQ(message_catalog_load_rows(rows, 1), TVN_RC_OKAY);
    // ECONNREFUSED becomes 10061, and the connect row for 10061 in the stream table gives 3 with
    // message 204.
    EXPECT_EQ(socket_errors_report_stream_error(PROTOCOL_TCP, c.get(), COMM_CALL_CONNECT, s.get(), 1, ECONNREFUSED), 3);
    message_catalog_unload();
    EXPECT_EQ(s->primary.index, 204u);
    EXPECT_EQ(replacement(s->primary, 0), "TCP");  // the protocol's name, from the catalog
    EXPECT_EQ(s->log.index, 211u);
    EXPECT_EQ(replacement(s->log, 0), "10.1.2.3");
    EXPECT_EQ(replacement(s->log, 2), "4711");
    EXPECT_EQ(replacement(s->log, 3), "10061");
    EXPECT_EQ(replacement(s->log, 4), "connect");
}

TEST(SocketErrors, UnexpectedErrorOnAConnectionLogsTheTraceback) {
    comm_ptr c = make_tcp();
    // Twelve entries go into a ring of ten, so the first two are overwritten and ten lines are
    // left to count.
    for (u32 i = 0; i < 12; ++i) socket_errors_traceback_add(c.get(), 100 + i, COMM_CALL_SEND, 0, 7);
    status_ptr s = make_status();
    // ETOOMANYREFS becomes 10059, which the stream table does not expect, hence 1 with message 208
    // and the longer log message 310.
    EXPECT_EQ(socket_errors_report_stream_error(PROTOCOL_TCP, c.get(), COMM_CALL_SEND, s.get(), 1, ETOOMANYREFS), 1);
    EXPECT_EQ(s->primary.index, 208u);
    EXPECT_EQ(s->log.index, 310u);
    EXPECT_EQ(replacement(s->log, 3), "10059");
    std::string traceback = replacement(s->log, 5);
    EXPECT_NE(traceback.find("Communication call traceback: "), std::string::npos);
    size_t lines = 0;
    for (size_t p = traceback.find(" send "); p != std::string::npos; p = traceback.find(" send ", p + 1)) ++lines;
    EXPECT_EQ(lines, 10u);
}

TEST(SocketErrors, UnexpectedErrorWithoutAConnectionNamesTheCall) {
    status_ptr s = make_status();
    EXPECT_EQ(socket_errors_report_stream_error(PROTOCOL_TCP, nullptr, COMM_CALL_LISTEN, s.get(), 1, ETOOMANYREFS), 1);
    EXPECT_EQ(s->advanced.index, 154u);
    EXPECT_EQ(replacement(s->advanced, 0), "10059");
    EXPECT_EQ(replacement(s->advanced, 1), "listen");
    // The log part stays empty because there is no connection to describe.
    EXPECT_EQ(s->log.index, 0u);
}

TEST(SocketErrors, FailedCallWhoseErrorMapsToSuccessIsStillAFailure) {
    status_ptr s = make_status();
    // The caller knows that the call failed, so an error number of 0 must not turn into return
    // code 0, or the caller would carry on as if the send had worked.
    EXPECT_EQ(socket_errors_report_stream_failed_call(PROTOCOL_TCP, nullptr, COMM_CALL_SEND, s.get(), 1, 0), TVN_RC_COMM_FAILURE);
    EXPECT_EQ(s->primary.index, 208u);
    status_ptr s2 = make_status();
    EXPECT_EQ(socket_options_report_failed_call(nullptr, COMM_CALL_SEND, s2.get(), 1, 0), TVN_RC_COMM_FAILURE);
    // The table itself keeps error 0 as success.
    status_ptr s3 = make_status();
    EXPECT_EQ(socket_options_report_socket_error(nullptr, COMM_CALL_SEND, s3.get(), 1, 0), 0);
    EXPECT_EQ(s3->primary.index, 0u);
}

TEST(SocketErrors, TracebackRingWrapsAndShowsTheNextIndex) {
    comm_ptr c = make_tcp();
    for (u32 i = 0; i < 11; ++i) socket_errors_traceback_add(c.get(), 1000 + i, COMM_CALL_RECEIVE, i, 3);
    EXPECT_EQ(c->traceback[0].line, 1010u);  // the eleventh entry overwrote the first
    EXPECT_EQ(c->traceback[1].line, 1001u);
    EXPECT_EQ(c->traceback_next, 1u);
    char text[1000];
    socket_errors_format_traceback(c.get(), text, sizeof text);
    EXPECT_EQ(std::string(text).rfind("\nCommunication call traceback: i= 1:\n", 0), 0u);
    // The newest entry sits in slot 0 but prints with the number 1, followed by the call's name,
    // the line and the last two arguments of the add.
    EXPECT_NE(std::string(text).find("     1 receive 1010 10 3\n"), std::string::npos);
    char small[20];
    socket_errors_format_traceback(c.get(), small, sizeof small);
    // Text that does not fit is cut to 19 characters, which leaves room for the terminating zero.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    socket_errors_traceback_add(nullptr, 1, 1, 1, 1);  // no connection: nothing happens
}
