// A console written out record by record, for the end-to-end tests whose
// payload transfers a well-behaved console never sends: it makes the presetup
// and sends the setup from the console's namespace, then leaves the payload
// records to the test. Every wait is bounded; the connection closes with it.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/endpoint_fixture.h"
#include "endpoint/console_records.h"
#include "endpoint/setup_records.h"
#include "engine/script_assembler.h"
#include "foundation/marshal.h"

namespace e2e {

// A TCP connection to address:port made from inside the namespace, whose
// sends that the endpoint does not take fail within 150 s; -1 when none is
// accepted within 10 s.
inline int payload_connect(const std::string& ns, const std::string& address, unsigned short port) {
    int s = connect_from_netns(ns, address, port, std::chrono::seconds(10));
    if (s >= 0) {
        timeval tv{150, 0};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return s;
}

class payload_console {
public:
    payload_console(const std::string& console_ns, const std::string& e1, const std::string& e2)
        : ns_(console_ns), e1_(e1), e2_(e2) {}

    // The presetup on a connection of its own, then the setup on a new one,
    // which stays open for the payload records. False when either fails.
    bool setup(const std::string& e1_script, const std::string& e2_script) {
        presetup_request req;
        req.versions[SETUP_CONSOLE_VERSION] = 71;
        req.versions[SETUP_CONSOLE_KIND] = 1;
        std::snprintf(req.partner, sizeof req.partner, "%s", e2_.c_str());
        std::snprintf(req.server_program, sizeof req.server_program, "10115");
        req.has_e2_requirements = 1;
        std::vector<u8> buffer(65535);
        u32 length = 0;
        status_ptr s = status_make(STATUS_LOCATION_CONSOLE);
        if (console_records_write_presetup(req, buffer.data(), 65535, &length, s.get()) != TVN_RC_OKAY) return false;
        presetup_reply reply;
        {
            control_connection c(payload_connect(ns_, e1_, CONTROL_PORT));
            if (!c.valid() || !c.send_bytes(bytes(buffer.begin(), buffer.begin() + length))) return false;
            std::optional<bytes> answer = c.read_record(std::chrono::seconds(60));
            if (!answer || console_records_read_presetup_reply(answer->data(), static_cast<u32>(answer->size()), 71,
                                                               &reply, s.get()) != TVN_RC_OKAY)
                return false;
        }
        run_name_ = reply.run_name;
        setup_e1_record rec;
        rec.command = 6;
        rec.e2_script = script_field(e2_script);
        rec.e1_script = script_field(e1_script);
        rec.report_mode = 1;
        std::snprintf(rec.run_name, sizeof rec.run_name, "%s", reply.run_name);
        std::snprintf(rec.console_report_port, sizeof rec.console_report_port, "10120");
        marshal_put_u32(1, rec.report_tag + 12);
        rec.partner.protocol = 2;
        std::snprintf(rec.partner.partner, sizeof rec.partner.partner, "%s", e2_.c_str());
        std::snprintf(rec.partner.server_program, sizeof rec.partner.server_program, "%s", reply.e2_port);
        rec.versions[SETUP_CONSOLE_VERSION] = 71;
        rec.versions[SETUP_CONSOLE_KIND] = 1;
        for (u32 i = SETUP_E1_VERSION; i < SETUP_VERSION_COUNT; ++i) rec.versions[i] = reply.versions[i];
        rec.correlator = 1;
        rec.has_share_mode = 1;
        rec.control.protocol = 2;
        std::snprintf(rec.control.partner, sizeof rec.control.partner, "%s", e2_.c_str());
        std::snprintf(rec.control.server_program, sizeof rec.control.server_program, "10115");
        rec.report_kind = 1;
        rec.firewall = 11;
        if (setup_records_write_setup_e1(rec, buffer.data(), 65535 - 8, &length, s.get()) != TVN_RC_OKAY) return false;
        connection_ = std::make_unique<control_connection>(payload_connect(ns_, e1_, CONTROL_PORT));
        return connection_->valid() && connection_->send_bytes(bytes(buffer.begin(), buffer.begin() + length));
    }
    bool send(const bytes& record) const { return connection_ && connection_->send_bytes(record); }
    std::optional<bytes> read(std::chrono::milliseconds timeout = std::chrono::seconds(150)) const {
        return connection_ ? connection_->read_record(timeout) : std::nullopt;
    }
    // Ends a setup that E1 accepted: the stop lets E2 go.
    bool stop() {
        std::vector<u8> buffer(512);
        u32 length = 0;
        status_ptr s = status_make(STATUS_LOCATION_CONSOLE);
        if (console_records_write_stop(run_name_.c_str(), 0, buffer.data(), 512, &length, s.get()) != TVN_RC_OKAY)
            return false;
        return send(bytes(buffer.begin(), buffer.begin() + length)) && read().has_value();
    }

private:
    std::string ns_, e1_, e2_, run_name_;
    std::unique_ptr<control_connection> connection_;
};

}  // namespace e2e
