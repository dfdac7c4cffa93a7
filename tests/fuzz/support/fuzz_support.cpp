// Shared ground of the fuzz harnesses (see fuzz_support.h).
#include "support/fuzz_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
// Set only where the sanitizer's header was included, so the code further down that calls it
// compiles under the same condition.
#define FUZZ_HAVE_SANITIZER 1
#endif

#include "comm/test_data.h"
#include "endpoint/command_context.h"
#include "endpoint/listener.h"
#include "endpoint/settings.h"
#include "foundation/file_spec.h"
#include "foundation/message_catalog.h"
#include "foundation/process_info.h"

namespace fuzz {

namespace {

// Marks the harness's own connections, which the loopback redirect leaves alone.
constexpr int OWN_MARK = 0x7a;

// Empty until an input is named; the reports then leave out their "input:" line.
std::string g_label;

// Removes the folder that home() made when the process ends normally.
struct home_folder {
    std::string path;
    // Stays false for a folder given through ENDPOINT_HOME, which belongs to the caller and must
    // survive the run.
    bool made = false;
    ~home_folder() {
        if (!made) return;
        // With an error code, a removal that fails is passed over; a filesystem exception leaving
        // a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The folder is settled on the first call and stays the same afterwards. A later change of
// ENDPOINT_HOME has no effect on it.
home_folder& home_state() {
    static home_folder h = [] {
        home_folder made;
        // A variable that is set but empty counts as not given.
        if (const char* given = std::getenv("ENDPOINT_HOME"); given != nullptr && given[0] != '\0') {
            made.path = given;
            return made;
        }
        // A writable array, since mkdtemp puts the real name in place of the X characters.
        char pattern[] = "/tmp/etvn_fuzz_XXXXXX";
        if (mkdtemp(pattern) == nullptr) fail("a program directory can be made", __FILE__, __LINE__);
        made.path = pattern;
        made.made = true;
        // The code under test finds its program directory through this variable, so it must name
        // the folder that the harness writes to.
        setenv("ENDPOINT_HOME", made.path.c_str(), 1);
        return made;
    }();
    return h;
}

#ifdef FUZZ_HAVE_SANITIZER
// The sanitizer calls this when it is about to end the process, a death that does not pass through
// fail().
void name_input_on_death() {
    if (!g_label.empty()) std::fprintf(stderr, "\ninput: %s\n", g_label.c_str());
}
#endif

}  // namespace

// The callback is installed with the first label only. Each call replaces the label, so a report
// names the latest input.
void set_input_label(const std::string& label) {
    // Only the replay driver names inputs; under libFuzzer the death callback
    // stays libFuzzer's, which saves the crashing input.
#ifdef FUZZ_HAVE_SANITIZER
    static const bool installed = [] {
        __sanitizer_set_death_callback(name_input_on_death);
        return true;
    }();
    (void)installed;
#endif
    g_label = label;
}

// Numbers the seeds from seed-000 and stops at the first that cannot be written. A harness without
// seeds counts as a failure too.
bool write_seeds(const char* folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int n = 0;
    for (const bytes& seed : fuzz_seeds()) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%03d", n++);
        std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        // A folder that could not be made shows up here: the file doesn't open and the stream is
        // bad.
        if (!out) return false;
    }
    return n > 0;
}

void fail(const char* promise, const char* file, int line) {
    // Also on standard output: a fuzzing run may have closed standard error
    // to quiet the decoders, and libFuzzer reports on a copy of it.
    for (std::FILE* out : {stdout, stderr}) {
        std::fprintf(out, "\nbroken promise: %s (%s:%d)%s%s\n", promise, file, line,
                     g_label.empty() ? "" : "\ninput: ", g_label.c_str());
        // abort() need not write out stdio buffers, so without this the message could be lost.
        std::fflush(out);
    }
    // Raises SIGABRT, which libFuzzer treats as a crash and saves the input for. No static
    // destructor runs, so a folder made by home() stays behind.
    std::abort();
}

// A failure must have both its return code and a message in the status. A code without a message
// does not count as explained. The status is not looked at for TVN_RC_OKAY.
bool consistent(tvn_rc rc, const status_desc* status) {
    if (rc == TVN_RC_OKAY) return true;
    return status->return_code == rc && status->primary.index != MSG_UNINITIALIZED;
}

const std::string& home() { return home_state().path; }

// Replaces a file of the same name. O_TRUNC matters here: a short input after a long one would
// otherwise keep the long one's tail. A size of 0 leaves an empty file.
std::string write_home_file(const char* name, const u8* data, size_t size) {
    std::string path = home() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_REQUIRE(fd >= 0, "the harness can write its program directory");
    size_t done = 0;
    // write() may take fewer bytes than it was offered, so the rest is offered again.
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        FUZZ_REQUIRE(n > 0, "the harness can write its program directory");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
}

void init_endpoint_process() {
    process_info_set_product(PRODUCT_ENDPOINT);
    FUZZ_REQUIRE(process_info_init() == TVN_RC_OKAY, "the process globals are made");
    // The variable lets a run choose another stage folder than the one compiled in.
    const char* stage = std::getenv("ETVN_STAGE");
    std::string folder = stage != nullptr ? stage : ETVN_STAGE_DIR;
    // Must come before ENDPOINT_HOME is pointed at the stage. If this were the first use of
    // home(), it would take the stage for the program directory, and inputs would be written
    // there.
    std::string own = home();
    setenv("ENDPOINT_HOME", folder.c_str(), 1);
    char error[200] = {};
    tvn_rc rc = message_catalog_load(error, sizeof error);
    // Put back before the result is looked at, so the harness's own directory is in force again
    // whichever way the load went.
    setenv("ENDPOINT_HOME", own.c_str(), 1);
    if (rc != TVN_RC_OKAY) std::fprintf(stderr, "%s", error);
    FUZZ_REQUIRE(rc == TVN_RC_OKAY, "the staged catalog loads (build the stage target first)");
}

// Passes the text through a real file, because settings_read takes a file spec. A caller without
// interest in the reason may give a null status; a private one then takes the failure and only the
// return code comes back.
tvn_rc read_settings(const std::string& text, status_desc* status) {
    const std::string path = write_home_file(SETTINGS_FILE_NAME, reinterpret_cast<const u8*>(text.data()), text.size());
    status_desc* own = status == nullptr ? status_create() : nullptr;
    if (own != nullptr) status_set_location(own, STATUS_LOCATION_MASTER);
    filespec_desc* spec = file_spec_create();
    file_spec_set(spec, path.c_str());
    tvn_rc rc = settings_read(spec, status != nullptr ? status : own);
    file_spec_destroy(spec);
    status_destroy(own);
    return rc;
}

// Puts a record into a command context without a listener or a connection to receive it from. What
// exceeds LISTENER_RECORD_BUFFER_SIZE is cut off, and record_length is the length after the cut.
endpoint_desc* command_for(comm_desc* console, const bytes& record) {
    endpoint_desc* desc = command_context_create();
    FUZZ_REQUIRE(desc != nullptr, "a command context is made");
    desc->owner = 1;
    command_context_set_console_comm(desc, console);
    u8* buffer = static_cast<u8*>(test_data_alloc_buffer(LISTENER_RECORD_BUFFER_SIZE));
    const u32 n = std::min<u32>(static_cast<u32>(record.size()), LISTENER_RECORD_BUFFER_SIZE);
    std::memcpy(buffer, record.data(), n);
    // The buffer is handed over by address, so it is not used after this call; the command below
    // is taken from the caller's record.
    command_context_set_record(desc, &buffer, LISTENER_RECORD_BUFFER_SIZE);
    desc->record_length = n;
    // The command stands at index 2. A record too short to have one gets command 0, and nothing
    // behind its end is read.
    desc->command = n >= RECORD_MIN_LENGTH ? record[2] : 0;
    return desc;
}

// Cuts the input by length fields that count their own two bytes. In 00 05 01 02 03 00 09 07 the
// first record takes five bytes; the second claims 9 with 3 left and takes those 3.
std::vector<bytes> split_records(const u8* data, size_t size) {
    std::vector<bytes> out;
    size_t at = 0;
    while (at < size) {
        size_t left = size - at;
        size_t length = left >= 2 ? (size_t{data[at]} << 8 | data[at + 1]) : left;
        // A claimed length of 0 would never move on. Taking the rest instead ends the loop, and
        // the odd bytes still reach the reader as a last record.
        if (length < 3 || length > left) length = left;
        out.emplace_back(data + at, data + at + length);
        at += length;
    }
    return out;
}

// Makes both ends of a TCP connection in one thread. The port is left at 0, so the system picks a
// free one and getsockname tells which.
loopback_pair loopback_connect() {
    loopback_pair pair;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return pair;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l) == 0) {
        pair.far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (pair.far >= 0 && ::connect(pair.far, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // The connection is already in the listener's queue once connect() has returned, so
            // this finds it there.
            pair.near = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    ::close(listener);
    // Half a pair is of no use: when near could not be made, far is closed and set to -1.
    if (pair.near < 0) {
        if (pair.far >= 0) ::close(pair.far);
        pair.far = -1;
        return pair;
    }
    // Five seconds for a send on the far end. If the code under test stops reading, the socket's
    // buffer fills up and send_all returns false, where it would otherwise block for good.
    timeval t{5, 0};
    ::setsockopt(pair.far, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    return pair;
}

// MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the harness. On false,
// part of the data may have been sent.
bool send_all(int fd, const u8* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Collects until the peer has been silent for ms, has closed, or an error occurs; the result
// doesn't tell which. The time counts afresh for each wait, so a steady sender can keep this going
// longer.
bytes drain(int fd, int ms) {
    bytes out;
    u8 chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

// Call this before any thread is started: unshare moves only the calling thread, and threads made
// earlier stay in the old network. False means the move was refused and nothing has changed. Later
// failures are fatal, as the process then already sits in a network whose loopback is down.
bool isolate_network(u16 redirect_to_port) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_REQUIRE(fd >= 0, "a socket can be made in the new network");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
    // The flags are read first so that setting them adds IFF_UP and keeps the others.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    FUZZ_REQUIRE(up, "loopback comes up in the new network");
    // 0 asks for no redirect. With 5000, an unmarked TCP connect to port 80 ends up at 5000, while
    // one that carries OWN_MARK reaches the port it names.
    if (redirect_to_port != 0) {
        // Without nft the records that name other ports only cost more time.
        const std::string rules = "nft add table ip fuzz && "
                                  "nft add chain ip fuzz out '{ type nat hook output priority -100; }' && "
                                  "nft add rule ip fuzz out meta mark != " + std::to_string(OWN_MARK) +
                                  " tcp dport != " + std::to_string(redirect_to_port) +
                                  " redirect to :" + std::to_string(redirect_to_port) + " 2>/dev/null";
        if (std::system(rules.c_str()) != 0) std::fprintf(stderr, "fuzz: no redirect of loopback ports (nft)\n");
    }
    return true;
}

// Gives 0 if the line isn't found. The 8 skips "Threads:", and strtoul passes over the blanks
// behind it.
u32 thread_count() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return static_cast<u32>(std::strtoul(line.c_str() + 8, nullptr, 10));
    return 0;
}

// The descriptor that is open for the listing itself is counted too, so compare two results and
// don't rely on one alone.
u32 open_file_count() {
    std::error_code ec;
    u32 n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// The length counts its own two bytes and the NUL, so 3 is an empty text. 00 06 38 30 31 00 has
// length 6 and gives "801". On false, the text is left as it was.
bool string_field_at(const bytes& record, size_t at, std::string* text) {
    if (at + 2 > record.size()) return false;
    const size_t length = (size_t{record[at]} << 8) | record[at + 1];
    if (length < 3 || at + length > record.size() || record[at + length - 1] != 0) return false;
    text->assign(reinterpret_cast<const char*>(&record[at + 2]));
    return true;
}

bool leave_handoff(const bytes& e2_reply, const char* default_port) {
    // The second field starts after the first one's text plus 3 bytes for length and NUL: with
    // port "10115" at 9, that is 9 + 5 + 3 = 17. Its text is not used, but it has to be well
    // formed.
    std::string port, e1_address;
    if (!string_field_at(e2_reply, 9, &port) || !string_field_at(e2_reply, 9 + port.size() + 3, &e1_address))
        return false;
    if (port != default_port) {
        const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
        // Checked while still an unsigned long; a cast to u16 would turn 65537 into port 1.
        FUZZ_REQUIRE(number > 0 && number <= 0xFFFF, "a hand-off port is a port");
        // The listener's thread ends before the next input, so that nothing of
        // this one is still running when libFuzzer looks for leaks.
        const u32 before = thread_count();
        // Connects and hangs up at once, which the hand-off's listener sees as an E1 that went
        // away.
        FUZZ_REQUIRE(poke(static_cast<u16>(number)), "a hand-off port is listening");
        // Waits up to 200 times 10 ms, so 2 s. The count was taken before the poke and includes
        // the listener's thread, so it has to drop below that.
        for (int i = 0; i < 200 && thread_count() >= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        FUZZ_REQUIRE(thread_count() < before, "a hand-off whose E1 went away ends");
    }
    return true;
}

// The mark is set before connecting, because the redirect is decided on a connection's first
// packet.
bool poke(u16 port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int mark = OWN_MARK;
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return connected;
}

// If the port cannot be had, listener_ is -1 and no thread runs; the destructor copes with both.
answering_peer::answering_peer(u16 port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    // Started last, since the thread reads listener_ without the lock.
    worker_ = std::thread([this] { serve(); });
}

answering_peer::~answering_peer() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    // Joined before the listener is closed: the thread may still be polling it, and a closed
    // descriptor's number can be given out again.
    if (worker_.joinable()) worker_.join();
    if (listener_ >= 0) ::close(listener_);
}

// Replaces answers still waiting from an earlier call, so none is carried over into the next
// input.
void answering_peer::answer_with(std::vector<bytes> answers) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_.assign(answers.begin(), answers.end());
}

// A signal sent to the process goes to a thread that doesn't block it. With SIGALRM blocked here,
// an alarm does not interrupt this thread's waits.
quiet_alarm::quiet_alarm() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old_);
}

// Must run on the thread that made the object, as the mask belongs to the thread.
quiet_alarm::~quiet_alarm() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void answering_peer::serve() {
    quiet_alarm quiet;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_) return;
        }
        // A bounded wait, so that stop_ is looked at about every 50 ms even if nobody connects.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One record in: the length, then the rest, each within 2 s.
        u8 head[2];
        bool got = drain_exact(fd, head, 2);
        size_t length = (size_t{head[0]} << 8) | head[1];
        if (got && length > 2) {
            bytes rest(length - 2);
            got = drain_exact(fd, rest.data(), rest.size());
        }
        bytes answer;
        bool have = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A record that did not arrive whole uses up no answer; its connection is just closed.
            if (got && !answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
                have = true;
            }
        }
        // Sent after the lock is released, so a slow receiver doesn't hold up answer_with() or the
        // destructor.
        if (have) send_all(fd, answer.data(), answer.size());
        ::close(fd);
    }
}

// The 2 s apply to each wait and start again with every piece received. On false, out may be
// partly filled.
bool drain_exact(int fd, u8* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static bool done = false;
    if (done) return 0;
    done = true;
    // Called before fuzz_init(), so that ENDPOINT_HOME is settled before any code under test looks
    // for it.
    fuzz::home();
    // Some seeds are written by the code under test, which wants its state.
    fuzz_init();
    if (const char* folder = std::getenv("FUZZ_WRITE_SEEDS"); folder != nullptr) {
        bool ok = fuzz::write_seeds(folder);
        std::fprintf(ok ? stdout : stderr, ok ? "seeds written to %s\n" : "cannot write seeds to %s\n", folder);
        // Leaves the process here so that no fuzzing starts. Unlike abort(), exit() runs static
        // destructors, which removes the folder that home() made.
        std::exit(ok ? 0 : 1);
    }
    return 0;
}
