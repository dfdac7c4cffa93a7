// Damaged report-forward headers at E1: whatever arrives as the first record
// from an E2 is answered at once and never accepted when no pair of this
// endpoint is named, and the header reader stays inside the record.
#include <thread>

#include "comm/comm_fixture.h"
#include "comm/test_data.h"
#include "common/mutate.h"
#include "common/report_console.h"
#include "endpoint/command_context.h"
#include "endpoint/report_forward.h"
#include "endpoint_samples.h"
#include "engine/report_sender.h"
#include "foundation/marshal.h"

namespace {

constexpr u32 RECORD_BUFFER = 5000;

// Runs the handler on E1's end of a loopback connection with `first` as the
// record that arrived; returns E1's answer.
bytes answer_to(const u8* first, u32 first_length) {
    u16 port = 0;
    fd_guard listener = raw_listener(&port);
    fd_guard far = raw_connect(port);
    fd_guard near = raw_accept(listener.fd);
    comm_ptr c = make_tcp();
    c->data_socket = near.release();
    c->connected = 1;
    c->connect_state = COMM_CONNECT_DONE;
    comm_set_partner(c.get(), "127.0.0.1");
    endpoint_desc* desc = command_context_create();
    command_context_set_console_comm(desc, c.release());
    u8* record = static_cast<u8*>(test_data_alloc_buffer(RECORD_BUFFER));
    std::memset(record, 0xA5, RECORD_BUFFER);
    u32 n = first_length < RECORD_BUFFER ? first_length : RECORD_BUFFER;
    if (n != 0) std::memcpy(record, first, n);
    command_context_set_record(desc, &record, RECORD_BUFFER);
    desc->record_length = n;
    std::thread handler([desc] {
        report_forward_handle(desc);
        command_context_destroy(desc);
    });
    bytes answer = read_record(far.fd);
    far = fd_guard();
    handler.join();
    return answer;
}

class ReportForwardRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        status = make_status();
        ASSERT_EQ(report_sender_init(status.get()), TVN_RC_OKAY);
    }
    void TearDown() override {
        report_forward_clear();
        report_sender_term();
    }
    status_ptr status;
};

TEST_F(ReportForwardRobustness, DamagedHeadersAreAnsweredAndRefused) {
    const bytes valid = samples::forward_header_bytes();
    ASSERT_GT(valid.size(), 9u);
    auto feed = [](mutate::exact_block& in) {
        bytes answer = answer_to(in.data(), in.size());
        ASSERT_EQ(answer.size(), 3u);
        EXPECT_NE(answer[2], REPORT_SENDER_CODE_REPLY_OK);
    };
    // As cut, and with the length field agreeing with what arrived.
    mutate::each_truncation(valid, [&](mutate::exact_block& in) {
        if (in.size() < 3) return;  // the dispatcher never hands over less than a record head
        feed(in);
        bytes fixed(in.data(), in.data() + in.size());
        marshal_put_u16(static_cast<u32>(fixed.size()), fixed.data());
        mutate::exact_block f(fixed);
        feed(f);
    });
    mutate::each_mutation(valid, 0x4F4Du, 300, [&](mutate::exact_block& in) {
        if (in.size() < 3) return;
        in.data()[2] = valid[2];  // the dispatcher chose this handler by the code
        feed(in);
    });
}

}  // namespace
