// Non-blocking name resolution: a queue of owned requests and one thread that
// answers them with getaddrinfo. See name_resolver.h.
#include "comm/name_resolver.h"
#include <arpa/inet.h>
#include <netdb.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include "comm/socket.h"
#include "comm/socket_errors.h"
#include "foundation/threads.h"

// Turns a connection's partner or local-address name into IPv4 text without making the caller
// wait. The first call queues a request and returns pending; one thread takes requests in order,
// looks each up and stores the result; a later call of the same kind collects it and overwrites
// the connection's text. g_lock guards the queue and the thread flags, while each request has its
// own lock for the result, so polling never waits for a look-up.
static const char SRC_ID[] = "name_resolver.cpp r1";

// query is written before the request is queued and only read afterwards, so it needs no lock;
// answer, error and done change together under lock.
struct name_request {
    std::mutex lock;
    char query[COMM_PARTNER_SIZE + 1] = {};
    char answer[COMM_PARTNER_SIZE + 1] = {};
    bool done = false;
    u32 error = 0;               // resolver error number when not found
    std::atomic<int> owners{2};  // the connection and the resolver
};

namespace {
std::mutex g_lock;
std::condition_variable g_wake;
std::condition_variable g_ended;
std::deque<name_request*> g_queue;
bool g_running = false;
bool g_stopping = false;
bool g_thread_alive = false;

// fetch_sub returns the count before the subtraction, so the owner that sees 1 is the last: 2
// becomes 1, then 1 becomes 0 and the object goes. Null is accepted, which lets a connection
// without a request be forgotten.
void release(name_request* request) {
    if (request != nullptr && request->owners.fetch_sub(1) == 1) delete request;
}

// Runs without g_lock, so a slow look-up does not hold up new requests. The text stays empty on
// failure, and resolve reads an empty answer as not found.
void answer(name_request* request) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int r = ::getaddrinfo(request->query, nullptr, &hints, &found);
    char text[INET_ADDRSTRLEN] = {};
    if (r == 0 && found != nullptr) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    }
    if (found != nullptr) ::freeaddrinfo(found);
    std::lock_guard<std::mutex> g(request->lock);
    contact_copy_text(request->answer, sizeof request->answer, text);
    request->error = r == 0 ? 0 : socket_errors_map_resolver_error(r);
    request->done = true;
}

void resolver_thread(void*) {
    for (;;) {
        name_request* request = nullptr;
        {
            std::unique_lock<std::mutex> g(g_lock);
            g_wake.wait(g, [] { return g_stopping || !g_queue.empty(); });
            // Stopping wins over queued work. Leaving the block also frees g_lock, which is taken
            // again below to drain the queue.
            if (g_stopping) break;
            request = g_queue.front();
            g_queue.pop_front();
        }
        answer(request);
        release(request);
    }
    std::lock_guard<std::mutex> g(g_lock);
    for (name_request* request : g_queue) {
        {
            std::lock_guard<std::mutex> r(request->lock);
            request->error = WSA_HOST_NOT_FOUND;
            request->done = true;
        }
        // Must come after the request's lock is let go, since it may delete the request together
        // with its mutex.
        release(request);
    }
    g_queue.clear();
    g_thread_alive = false;
    g_ended.notify_all();
}

bool is_address_or_empty(const char* text) {
    return text[0] == '\0' || std::strchr(text, '.') != nullptr || std::strchr(text, ':') != nullptr;
}

tvn_rc resolve(comm_desc* comm, u32 kind, char* text, u32 text_size, status_desc* status) {
    if (is_address_or_empty(text)) return TVN_RC_OKAY;
    // A connection has one request at a time; asking for the other kind meanwhile would otherwise
    // collect the wrong answer.
    if (comm->resolve_state != NAME_RESOLVER_IDLE && comm->resolve_state != kind)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    if (comm->resolve_state == NAME_RESOLVER_IDLE) {
        auto* request = new name_request;
        contact_copy_text(request->query, sizeof request->query, text);
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_running) {
            delete request;
            return status_set(status, TVN_RC_SHUTTING_DOWN, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
        }
        contact_copy_text(comm->resolve_query, sizeof comm->resolve_query, text);
        // Set while g_lock is still held, so both owners have their pointer before the thread can
        // take the request from the queue.
        comm->resolve_request = request;
        comm->resolve_state = kind;
        g_queue.push_back(request);
        g_wake.notify_all();
        return TVN_RC_PENDING;
    }
    name_request* request = comm->resolve_request;
    bool done;
    char found[COMM_PARTNER_SIZE + 1];
    u32 error;
    {
        // Everything is copied out here because name_resolver_forget below may free the request.
        std::lock_guard<std::mutex> g(request->lock);
        done = request->done;
        contact_copy_text(found, sizeof found, request->answer);
        error = request->error;
    }
    if (!done) return TVN_RC_PENDING;
    // Back to idle on success and failure alike, so a later call with a name starts a fresh
    // look-up.
    name_resolver_forget(comm);
    if (found[0] != '\0') {
        contact_copy_text(comm->resolve_answer, sizeof comm->resolve_answer, found);
        contact_copy_text(text, text_size, found);
        return TVN_RC_OKAY;
    }
    comm->resolve_answer[0] = '\0';
    // The reporter's message says why; the return code of a name not found is 7.
    (void)socket_errors_report_resolver_error(comm, error, COMM_CALL_GETHOSTBYNAME, status, __LINE__);
    status->return_code = TVN_RC_FILE_ERROR;
    return TVN_RC_FILE_ERROR;
}
}  // namespace

tvn_rc name_resolver_start(status_desc* status) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_running) return TVN_RC_OKAY;
        g_running = true;
        g_stopping = false;
        g_thread_alive = true;
    }
    // The flags are set before the thread exists, so it cannot see a stale g_stopping; a failed
    // start takes them back.
    tvn_rc rc = threads_start(resolver_thread, 0, nullptr, status);
    if (rc != TVN_RC_OKAY) {
        std::lock_guard<std::mutex> g(g_lock);
        g_running = false;
        g_thread_alive = false;
    }
    return rc;
}

// Clearing g_running makes resolve refuse new requests, so none joins the queue after the thread
// has drained it. The wait lets go of g_lock meanwhile and lasts 30 seconds at most.
void name_resolver_stop() {
    std::unique_lock<std::mutex> g(g_lock);
    if (!g_running) return;
    g_running = false;
    g_stopping = true;
    g_wake.notify_all();
    // A look-up in progress ends within the resolver's own time-outs.
    g_ended.wait_for(g, std::chrono::seconds(30), [] { return !g_thread_alive; });
}

tvn_rc name_resolver_resolve_partner(comm_desc* comm, status_desc* status) {
    return resolve(comm, NAME_RESOLVER_PARTNER, comm->contact->partner, sizeof comm->contact->partner, status);
}

tvn_rc name_resolver_resolve_local(comm_desc* comm, status_desc* status) {
    return resolve(comm, NAME_RESOLVER_LOCAL, comm->contact->local_address, sizeof comm->contact->local_address,
                   status);
}

// A look-up still running keeps its own share of the request, and its answer is then dropped
// unread.
void name_resolver_forget(comm_desc* comm) {
    release(comm->resolve_request);
    comm->resolve_request = nullptr;
    comm->resolve_state = NAME_RESOLVER_IDLE;
}
