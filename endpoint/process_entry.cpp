// The window layer on Linux. The start-up logic of startup_main does not depend
// on it: it only needs to run once on a thread of its own.
#include "endpoint/process_entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "endpoint/startup.h"
#include "foundation/identity.h"

namespace {

// The window's string table: the product title, the maker's line and the notice.
const char OPSYS_TITLE[] = "Network Performance Endpoint";
const char OPSYS_MAKER_LINE[] = "Performance-test endpoint for Linux";
const char OPSYS_RIGHTS_LINE[] = "All rights reserved.";

void* process_entry_startup_thread(void*) {
    startup_main(nullptr);
    // The main thread returned after its tear-down.
    process_entry_exit(0);
}

}  // namespace

void process_entry_exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void process_entry_run() {
    // Block the stop signals in every thread so that only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A peer that resets a connection must never end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("%s\nVersion: %d.%d (Build %s)\n%s\n%s\n", OPSYS_TITLE, PROCESS_INFO_VERSION_MAJOR,
                PROCESS_INFO_VERSION_MINOR, PROCESS_INFO_VERSION_BUILD, OPSYS_MAKER_LINE, OPSYS_RIGHTS_LINE);
    std::fflush(stdout);

    pthread_t thread;
    if (pthread_create(&thread, nullptr, process_entry_startup_thread, nullptr) != 0) {
        std::fprintf(stderr, "Couldn't start main thread\n");
    }
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    // File/Exit: the process ends with every thread, without tear-down.
    process_entry_exit(0);
}
