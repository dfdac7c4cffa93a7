// Assertion records. A failed check appends one record to assert.err in the
// program directory and returns, because a check that a peer can trip must not
// take the endpoint down. Records are built whole on the failing thread and
// written under one lock, so records of concurrent threads never interleave;
// the text that soft_assert_log prepares belongs to the thread that prepared it.
#include "foundation/soft_assert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include "foundation/message_format.h"
#include "foundation/process_info.h"

static const char SRC_ID[] = "soft_assert.cpp r1";

namespace {

constexpr u32 LOG_TEXT_SIZE = 504;
constexpr u32 BUILD_LEVEL_SIZE = 608;
constexpr u32 EXPRESSION_FIELD = 201;
constexpr const char* BUILD_TEXT = "078";
constexpr const char* FILE_NAME = "assert.err";

thread_local char t_log_text[LOG_TEXT_SIZE];
// Set while this thread writes a record: a check that fails inside the writing
// (finding the program directory, say) goes to standard error, never back here.
thread_local bool t_writing = false;

std::mutex g_lock;  // guards the file and the build level
char g_build_level[BUILD_LEVEL_SIZE];

void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

enum class append_result { written, full, not_opened };

// Appends the record unless that would take the file past its limit.
append_result append_record(const std::string& path, const std::string& record) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return append_result::not_opened;
    struct stat st {};
    append_result result = append_result::written;
    if (::fstat(fd, &st) != 0 ||
        static_cast<u64>(st.st_size) + record.size() > SOFT_ASSERT_FILE_LIMIT) {
        result = append_result::full;
    } else {
        write_all(fd, record);
    }
    ::close(fd);
    return result;
}

}  // namespace

void soft_assert(const char* expression, const char* source_id, u32 line) {
    // The caller's error code and the time come first, before our own calls change them.
    int last_error = errno;
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);

    char shown[EXPRESSION_FIELD] = {};
    std::snprintf(shown, sizeof shown, "%s", expression ? expression : "");
    std::memcpy(shown + 197, "...", 3);  // seen only when the text reaches position 197

    char head[EXPRESSION_FIELD + 400];
    std::snprintf(head, sizeof head,
                  "====  %d:%d:%d %s, line: %u\nFailed assertion: %s\nLast WIN32 error: 0x%08X\n",
                  utc.tm_hour, utc.tm_min, utc.tm_sec, source_id ? source_id : "", line, shown,
                  static_cast<unsigned>(last_error));
    std::string first_part = head;  // rows 1 to 4 (the call-tree dump writes nothing)
    if (t_log_text[0] != '\0') {
        first_part += "Log was: ";
        first_part += t_log_text;
        first_part += "\n";
    }
    char tail[128];
    std::snprintf(tail, sizeof tail, "Build level: %s\nThread ID: %u\n", BUILD_TEXT,
                  soft_assert_get_thread_id());
    std::string record = first_part + tail;

    if (t_writing) {
        write_all(STDERR_FILENO, record);
        errno = last_error;
        return;
    }
    t_writing = true;
    std::string path = std::string(process_info_get_program_dir()) + "/" + FILE_NAME;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        append_result r = append_record(path, record);
        if (r == append_result::not_opened) r = append_record(FILE_NAME, record);
        if (r == append_result::written) write_all(STDERR_FILENO, first_part);
        else write_all(STDERR_FILENO, record);
    }
    t_writing = false;
    t_log_text[0] = '\0';
    errno = last_error;
}

int soft_assert_log_args(const char* format, const message_arg* args, u32 count) {
    char text[LOG_TEXT_SIZE];
    message_format_printf_v(text, sizeof text, format, args, count);
    std::memcpy(t_log_text, text, sizeof text);
    return 0;
}

void soft_assert_set_build_level(const char* text) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::snprintf(g_build_level, sizeof g_build_level, "%s", text ? text : "");
}

u32 soft_assert_get_thread_id() { return static_cast<u32>(::syscall(SYS_gettid)); }

