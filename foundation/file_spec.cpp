// File specifications. On this platform only '/' separates folders: '\' and ':' are
// ordinary characters of Linux file names, and splitting at them would make the
// setters replace part of a real name.
#include "foundation/file_spec.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"

// Keeps file names in heap records, takes them apart and rebuilds them, and asks the platform for
// the size and time of the named file. Texts are split by folder_length and written by
// copy_bounded, which cuts them to the buffer and ends them with a NUL. The flags carry over
// between calls: path_only and filename_only tell the next setter whether to replace the whole
// text or keep its other part. On a fresh record, file_spec_set_path with "/tmp" and then
// file_spec_set_filename with "a.txt" gives "/tmp/a.txt".
static const char SRC_ID[] = "file_spec.cpp r1";

static bool is_separator(char c) { return c == FILE_SPEC_SEPARATOR; }

// Length of the folder part (up to and including the last separator).
static std::size_t folder_length(std::string_view text) {
    // In "/a/b.txt" the last separator is at position 2, so the folder part is the first 3
    // characters, "/a/".
    std::size_t pos = text.find_last_of(FILE_SPEC_SEPARATOR);
    return pos == std::string_view::npos ? 0 : pos + 1;
}

static void copy_bounded(char* buffer, u32 size, std::string_view text) {
    // The zero test has to come first, as size - 1 would wrap to the largest u32. With size 4,
    // "abcdef" is stored as "abc" and the NUL.
    if (buffer == nullptr || size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n != 0) std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

// Stores text as the file specification, cut to the buffer (the caller asserted the length).
static void store_text(filespec_desc* spec, std::string_view text) {
    copy_bounded(spec->filespec, FILE_SPEC_BUFFER_SIZE, text);
}

static bool spec_valid(const filespec_desc* spec) {
    SOFT_ASSERT(spec != nullptr);
    // Passes on a null record, so that one mistake raises one assertion and not two.
    SOFT_ASSERT(spec == nullptr || spec->filespec != nullptr);
    return spec != nullptr && spec->filespec != nullptr;
}

filespec_desc* file_spec_create() {
    auto* spec = static_cast<filespec_desc*>(memory_alloc(sizeof(filespec_desc), SRC_ID, __LINE__));
    if (spec == nullptr) return nullptr;
    spec->filespec = static_cast<char*>(memory_alloc(FILE_SPEC_BUFFER_SIZE, SRC_ID, __LINE__));
    // The record is given back as well, so a caller gets either a complete record or nullptr.
    if (spec->filespec == nullptr) {
        memory_free(spec);
        return nullptr;
    }
    spec->filespec[0] = 0;
    spec->path_only = bFALSE;
    spec->filename_only = bFALSE;
    spec->temporary = bFALSE;
    return spec;
}

void file_spec_destroy(filespec_desc* spec) {
    // Like free, destroying nothing is no error: owners release what they may not have made.
    if (spec == nullptr) return;
    if (!spec_valid(spec)) return;
    memory_free(spec->filespec);
    memory_free(spec);
}

const char* file_spec_copy(filespec_desc* dest, const filespec_desc* source) {
    if (!spec_valid(dest) || !spec_valid(source)) return "";
    // Copies the full buffer whatever the text length, so both records need FILE_SPEC_BUFFER_SIZE
    // bytes. memcpy must not be given overlapping memory, hence the test for copying a record onto
    // itself.
    if (dest != source) std::memcpy(dest->filespec, source->filespec, FILE_SPEC_BUFFER_SIZE);
    dest->filespec[FILESPEC_FILESPEC_SIZE] = 0;
    dest->path_only = source->path_only;
    dest->filename_only = source->filename_only;
    dest->temporary = source->temporary;
    return dest->filespec;
}

// The pointer leads into the record's own buffer: a later setter changes the text behind it, and
// file_spec_destroy ends its life.
const char* file_spec_get(const filespec_desc* spec) {
    if (!spec_valid(spec)) return "";
    return spec->filespec;
}

// Leaves filename_only clear even for a bare name; file_spec_get_filename finds that out later.
void file_spec_set(filespec_desc* spec, const char* filespec) {
    if (!spec_valid(spec)) return;
    SOFT_ASSERT(filespec != nullptr);
    if (filespec == nullptr) filespec = "";
    SOFT_ASSERT(strlen(filespec) <= FILESPEC_FILESPEC_SIZE);
    store_text(spec, filespec);
    spec->path_only = bFALSE;
    spec->filename_only = bFALSE;
    spec->temporary = bFALSE;
}

tvn_rc file_spec_set_checked(filespec_desc* spec, const char* text, status_desc* status) {
    if (!spec_valid(spec) || text == nullptr)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_FILESPEC_TOO_LONG, SRC_ID, __LINE__, "");
    std::string_view view(text);
    std::size_t folder = folder_length(view);
    // The limits are tested before store_text, which would cut an over-long name without a word
    // and could so name a different file.
    if (view.size() - folder > FILESPEC_PATH_SIZE || folder > FILESPEC_PATH_SIZE ||
        view.size() > FILESPEC_FILESPEC_SIZE) {
        status_set(status, TVN_RC_INVALID_VALUE, MSG_FILESPEC_TOO_LONG, SRC_ID, __LINE__, "");
        status_set_advanced(status, MSG_FILE_NAME, "%s", text);
        return TVN_RC_INVALID_VALUE;
    }
    store_text(spec, view);
    spec->path_only = bFALSE;
    spec->filename_only = bFALSE;
    spec->temporary = bFALSE;
    return TVN_RC_OKAY;
}

// path + a separator when needed + name; an over-long result is an assertion and cut.
static void join(filespec_desc* spec, std::string_view path, std::string_view name) {
    // Joining in a separate buffer lets path and name point into the record's own text, which
    // store_text then overwrites with memcpy.
    char joined[FILE_SPEC_BUFFER_SIZE * 2 + 2];
    std::size_t n = path.size();
    if (n != 0) std::memcpy(joined, path.data(), n);
    if (n > 1 && !is_separator(path.back())) joined[n++] = FILE_SPEC_SEPARATOR;
    if (!name.empty()) std::memcpy(joined + n, name.data(), name.size());
    n += name.size();
    SOFT_ASSERT(n <= FILESPEC_FILESPEC_SIZE);
    store_text(spec, std::string_view(joined, n));
}

void file_spec_set_path(filespec_desc* spec, const char* path) {
    if (!spec_valid(spec)) return;
    SOFT_ASSERT(path != nullptr);
    if (path == nullptr) return;
    SOFT_ASSERT(strlen(path) < FILESPEC_PATH_SIZE);
    std::string_view new_path(path);
    // A path cut to 299 characters plus the separator that join may add gives a folder part of at
    // most 300.
    if (new_path.size() >= FILESPEC_PATH_SIZE) new_path = new_path.substr(0, FILESPEC_PATH_SIZE - 1);
    spec->temporary = bFALSE;
    // A text that may hold a file name keeps it: "/a/b.txt" with the path "/c" becomes "/c/b.txt".
    // An empty or folder-only text has none to keep and is replaced whole.
    if (spec->filespec[0] != 0 && !spec->path_only) {
        char name[FILE_SPEC_BUFFER_SIZE];
        std::string_view text(spec->filespec);
        copy_bounded(name, sizeof name, text.substr(folder_length(text)));
        join(spec, new_path, name);
        spec->filename_only = bFALSE;
    } else {
        store_text(spec, new_path);
        spec->path_only = bTRUE;
    }
}

void file_spec_get_path(const filespec_desc* spec, char* buffer, u32 size) {
    SOFT_ASSERT(buffer != nullptr);
    if (!spec_valid(spec) || buffer == nullptr || size == 0) return;
    // A folder-only text goes out whole, because it may lack the final separator: splitting "/tmp"
    // would leave just "/".
    std::string_view text(spec->filespec);
    if (text.empty() || spec->filename_only)
        copy_bounded(buffer, size, "");
    else if (spec->path_only)
        copy_bounded(buffer, size, text);
    else
        copy_bounded(buffer, size, text.substr(0, folder_length(text)));
}

void file_spec_set_filename(filespec_desc* spec, const char* input_filespec) {
    if (!spec_valid(spec)) return;
    SOFT_ASSERT(input_filespec != nullptr);
    if (input_filespec == nullptr) return;
    spec->temporary = bFALSE;
    // An empty text or a bare name has no folder to keep, so the input becomes the whole text.
    // Otherwise "/a/b.txt" with "c" gives "/a/c", as the kept folder already ends in its
    // separator.
    if (spec->filespec[0] != 0 && !spec->filename_only) {
        char folder[FILE_SPEC_BUFFER_SIZE];
        file_spec_get_path(spec, folder, sizeof folder);
        join(spec, folder, input_filespec);
        spec->path_only = bFALSE;
    } else {
        SOFT_ASSERT(strlen(input_filespec) <= FILESPEC_FILESPEC_SIZE);
        store_text(spec, input_filespec);
        spec->filename_only = bTRUE;
    }
}

void file_spec_get_filename(filespec_desc* spec, char* filename, u32 size) {
    SOFT_ASSERT(filename != nullptr);
    if (!spec_valid(spec) || filename == nullptr || size == 0) return;
    std::string_view text(spec->filespec);
    if (text.empty() || spec->path_only) {
        copy_bounded(filename, size, "");
    } else if (spec->filename_only) {
        copy_bounded(filename, size, text);
    } else {
        std::size_t folder = folder_length(text);
        copy_bounded(filename, size, text.substr(folder));
        // Remembers the finding, which is why this getter takes a record it can change; the next
        // file_spec_set_filename then replaces the whole text.
        if (folder == 0) spec->filename_only = bTRUE;
    }
}

const char* file_spec_find_extension(const filespec_desc* spec) {
    if (!spec_valid(spec) || spec->path_only) return nullptr;
    std::size_t filespec_length = std::strlen(spec->filespec);
    SOFT_ASSERT(filespec_length > 0);
    const char* end = spec->filespec + filespec_length;
    // Searches backwards, so "x.tar.gz" gives ".gz", and stops at a separator, so the dot in
    // "/a.b/c" is not taken for an extension. In a name such as ".profile" the whole name counts
    // as the extension.
    for (std::size_t i = filespec_length; i > 0; --i) {
        char c = spec->filespec[i - 1];
        if (c == '.') return spec->filespec + i - 1;
        if (is_separator(c)) {
            SOFT_ASSERT(spec->filename_only == bFALSE);
            return end;
        }
    }
    return end;
}

void file_spec_set_extension(filespec_desc* spec, const char* extension) {
    if (!spec_valid(spec)) return;
    SOFT_ASSERT(spec->path_only == bFALSE);
    SOFT_ASSERT(extension != nullptr);
    if (spec->path_only || extension == nullptr) return;
    spec->temporary = bFALSE;
    const char* old_extension = file_spec_find_extension(spec);
    SOFT_ASSERT(old_extension != nullptr);
    if (old_extension == nullptr) return;
    // Cuts the old extension off; without one, the pointer is at the NUL and nothing changes. For
    // "/a/b.txt" and ".c" the text is cut to "/a/b", and the new extension is then written at
    // offset 4.
    spec->filespec[old_extension - spec->filespec] = 0;
    if (*extension == 0) return;
    SOFT_ASSERT(*extension == '.');
    SOFT_ASSERT(strlen(extension) >= 1);
    SOFT_ASSERT(strlen(spec->filespec) + strlen(extension) <= FILESPEC_FILESPEC_SIZE);
    std::size_t used = std::strlen(spec->filespec);
    copy_bounded(spec->filespec + used, static_cast<u32>(FILE_SPEC_BUFFER_SIZE - used), extension);
}

// Works on plain text without a record, so no flag is consulted: "/tmp" splits into the folder "/"
// and the file name "tmp".
void file_spec_split_path(const char* text, char* buffer, u32 size) {
    if (text == nullptr) text = "";
    std::string_view view(text);
    copy_bounded(buffer, size, view.substr(0, folder_length(view)));
}

void file_spec_split_filename(const char* text, char* buffer, u32 size) {
    if (text == nullptr) text = "";
    std::string_view view(text);
    copy_bounded(buffer, size, view.substr(folder_length(view)));
}

u32 file_spec_get_size(const filespec_desc* spec) {
    if (!spec_valid(spec)) return 0;
    struct stat info {};
    // An empty file gives 0 just as a missing one or a folder does, so the result cannot tell
    // whether a file exists.
    if (stat(spec->filespec, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    if (static_cast<unsigned long long>(info.st_size) > 0xFFFFFFFFull) return 0xFFFFFFFF;
    return static_cast<u32>(info.st_size);
}

u32 file_spec_get_time(const filespec_desc* spec) {
    if (!spec_valid(spec)) return 0xFFFFFFFF;
    struct stat info {};
    // There is no test for a regular file here, unlike in file_spec_get_size, so a folder's time
    // is returned too.
    if (stat(spec->filespec, &info) != 0) return 0xFFFFFFFF;
    return file_spec_filetime_to_seconds(info.st_mtim);
}

u32 file_spec_filetime_to_seconds(const std::timespec& time) {
    // Only whole seconds count; the nanoseconds are dropped.
    if (time.tv_sec < 0 || static_cast<unsigned long long>(time.tv_sec) > 0xFFFFFFFFull)
        return 0xFFFFFFFF;
    return static_cast<u32>(time.tv_sec);
}

void file_spec_make_temporary(filespec_desc* spec) {
    // One counter for the process; names stay unique while fewer than 1000 are in use.
    static std::mutex counter_lock;
    static u32 counter = 0;
    if (!spec_valid(spec)) return;
    spec->filespec[0] = 0;
    {
        // Held over both the formatting and the increment, so two threads cannot take the same
        // number. Counter 10 gives "0000000A.010".
        std::lock_guard<std::mutex> hold(counter_lock);
        // "%08X.%03u" with the counter as both values.
        static const char hex[] = "0123456789ABCDEF";
        char* out = spec->filespec;
        for (int shift = 28; shift >= 0; shift -= 4) *out++ = hex[(counter >> shift) & 0xF];
        *out++ = '.';
        *out++ = static_cast<char>('0' + counter / 100);
        *out++ = static_cast<char>('0' + counter / 10 % 10);
        *out++ = static_cast<char>('0' + counter % 10);
        *out = 0;
        // Wrapping after 999 keeps the decimal part at three digits; at 1000 the first one would
        // no longer be a digit.
        if (++counter >= 1000) counter = 0;
    }
    spec->path_only = bFALSE;
    spec->filename_only = bTRUE;
    // A later file_spec_set_path puts the name into a folder but clears this mark.
    spec->temporary = bTRUE;
}
