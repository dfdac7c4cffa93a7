// Shared ground of the fuzz harnesses. Each harness is one file that defines
// LLVMFuzzerTestOneInput (one hostile input through one decoder, checking what
// the decoder promises), fuzz_init (the process state the decoder needs, made
// once) and fuzz_seeds (valid inputs to start from, built as the robustness
// tests build theirs). The same file links either with libFuzzer (clang) or
// with the plain replay driver (every build), so a promise broken once stays
// tested by the input that broke it.
//
// A broken promise ends the process through fuzz::fail, which names the
// promise and the input, so libFuzzer keeps the input as a crash and the
// replay driver's test fails.
//
// LLVMFuzzerInitialize is defined here: it runs fuzz_init, and with
// FUZZ_WRITE_SEEDS naming a folder it then writes the seeds there and ends the
// process (so a libFuzzer binary can hand its seeds to its own corpus).
#pragma once
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
// Provided by each harness: its valid inputs, and its one-time set-up.
std::vector<std::vector<u8>> fuzz_seeds();
void fuzz_init();

struct comm_desc;
struct endpoint_desc;

namespace fuzz {

using bytes = std::vector<u8>;

[[noreturn]] void fail(const char* promise, const char* file, int line);
// Writes the seeds into folder as seed-NNN files; false when it cannot.
bool write_seeds(const char* folder);
// Names the input being run, for fail's message (the replay driver sets it).
void set_input_label(const std::string& label);

// What every decoder promises about a refusal: the status holds its code and a message.
bool consistent(tvn_rc rc, const status_desc* status);

// A text field that a reader filled ends within its array.
template <size_t N>
bool terminated(const char (&text)[N]) {
    return std::memchr(text, 0, N) != nullptr;
}

// The program directory of this process: ENDPOINT_HOME when the caller set
// one, else a fresh folder under /tmp that is removed at exit. Files the
// harnesses write (settings, catalogs, key files) and what the decoders write
// (assert.err, the audit file, the log) land there.
const std::string& home();
// Writes bytes to home()/name (mode 0600) and returns the path.
std::string write_home_file(const char* name, const u8* data, size_t size);

// The endpoint's process state that the command handlers take for granted:
// the product kind, the process globals (the global mutex guards the allow
// list and the audit file) and the catalog the build staged (ETVN_STAGE, else
// the build's stage folder), whose texts are the settings words and every
// message. Fails the process when the catalog does not load.
void init_endpoint_process();

// Writes text as endpoint.ini in home() and parses it into the settings;
// the result and, when status is given, the failure are the parser's.
tvn_rc read_settings(const std::string& text, status_desc* status = nullptr);

// Cuts an input into records by their own u16 length fields, as a peer's
// stream would be cut; a length below 3 or past the end takes the rest.
std::vector<bytes> split_records(const u8* data, size_t size);

// A TCP connection over loopback: `near` for the code under test (wrapped in a
// comm_desc by the caller), `far` for the harness's peer. Both -1 on failure.
struct loopback_pair {
    int near = -1;
    int far = -1;
};
loopback_pair loopback_connect();
// Sends all of data on fd (blocking, bounded by a 5 s send time-out).
bool send_all(int fd, const u8* data, size_t size);
// Reads what arrives on fd until the peer ends or `ms` pass without a byte.
bytes drain(int fd, int ms);
// Reads exactly n bytes, waiting at most 2 s for each part; false when they do not come.
bool drain_exact(int fd, u8* out, size_t n);

// Moves the process into a network namespace of its own with only loopback up,
// so that whatever address a hostile record names, a connection the code under
// test makes goes to loopback or fails at once. With a port, every TCP
// connection to loopback is sent to that port (where the harness's peer
// listens), so that a record naming another port reaches the peer instead of
// a refusal that the stream protocol retries for seconds. Call before any
// thread starts (threads inherit it). False when the process may not (not
// root): callers then keep away from the paths that connect out.
bool isolate_network(u16 redirect_to_port = 0);

// The number of threads and of open files of this process (from /proc).
u32 thread_count();
u32 open_file_count();

// The text of the string field at `at` of a record; false when the field does
// not lie inside the record or lacks its NUL.
bool string_field_at(const bytes& record, size_t at, std::string* text);

// For E2's presetup reply (port text and E1's address from byte 9): when its
// port is not default_port it is a hand-off listener waiting for an older
// E1's setup, and the harness plays that E1 going away (connects and
// leaves), so the listener's thread ends. False when the reply holds no port
// and address.
bool leave_handoff(const bytes& e2_reply, const char* default_port);

// Connects to 127.0.0.1:port past any redirect and closes again at once: a
// peer that comes and says nothing. False when nothing listens there.
bool poke(u16 port);

// A partner endpoint for the code under test, on 0.0.0.0:port of the isolated
// network: it accepts each connection, reads one record (bounded) and answers
// with the next answer queued, or closes when none is queued. Every wait is
// bounded; the thread ends with the object.
class answering_peer {
public:
    explicit answering_peer(u16 port);
    ~answering_peer();
    answering_peer(const answering_peer&) = delete;
    answering_peer& operator=(const answering_peer&) = delete;
    bool listening() const { return listener_ >= 0; }
    // Replaces the queued answers.
    void answer_with(std::vector<bytes> answers);

private:
    void serve();
    int listener_ = -1;
    bool stop_ = false;
    std::mutex lock_;
    std::deque<bytes> answers_;
    std::thread worker_;
};

// While it lives, this thread and the threads it starts leave SIGALRM to
// others. libFuzzer's watchdog ticks with it, and a tick would cut short a
// wait of the code under test (a poll that ends with EINTR), which never sees
// a signal in use; libFuzzer's own thread then takes the tick.
class quiet_alarm {
public:
    quiet_alarm();
    ~quiet_alarm();
    quiet_alarm(const quiet_alarm&) = delete;
    quiet_alarm& operator=(const quiet_alarm&) = delete;

private:
    sigset_t old_;
};

// A command context as the dispatcher makes one for a record that arrived on
// console: it owns the connection and a record buffer of the dispatcher's
// size holding the record (cut to it), and the record's code is the code the
// dispatcher chose.
endpoint_desc* command_for(comm_desc* console, const bytes& record);

// Calls a command handler's entry with a descriptor that the entry then owns,
// whether it takes the descriptor as a plain pointer or as a scoped owner.
template <class R, class Owner, class Desc>
R hand_to(R (*entry)(Owner), Desc* desc) {
    return entry(Owner(desc));
}

}  // namespace fuzz

#define FUZZ_REQUIRE(cond, promise)                                \
    do {                                                           \
        if (!(cond)) ::fuzz::fail(promise, __FILE__, __LINE__);    \
    } while (0)
