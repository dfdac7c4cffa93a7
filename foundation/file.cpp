// The file object over the standard library's buffered streams, with the CRC
// envelope of the system's own binary files.
#include "foundation/file.h"

#include <cerrno>
#include <cstring>

#include "foundation/crc.h"
#include "foundation/file_spec.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"

// Opens, reads, writes and closes files through C streams, and can guard the content with a CRC
// kept in the first four bytes. The mode is chosen by file_set_crc_mode before the open. When
// reading, the open itself checks the whole content; when writing, it reserves the four bytes,
// file_write feeds the running CRC, and file_close goes back to fill them in. The record outlives
// the stream: after a close it keeps its filespec and CRC mode and can be opened again.
static const char SRC_ID[] = "file.cpp r1";

// Records an assertion under the expression text the object's users know it by.
#define FILE_ASSERT(expr, text) ((expr) ? (void)0 : soft_assert(text, SRC_ID, static_cast<u32>(__LINE__)))

// With an envelope, content starts at file offset 4.
static constexpr u32 CRC_ENVELOPE_SIZE = 4;
static constexpr u32 CRC_CHECK_BLOCK = 1024;

// The precondition shared by the functions below. The && order matters, as members may be read
// only once file is known not to be null.
static bool file_valid(const file_desc* file) {
    FILE_ASSERT(file != nullptr, "file_desc != NULL");
    FILE_ASSERT(file == nullptr || file->crc != nullptr, "file_desc->CRC_desc != NULL");
    return file != nullptr && file->crc != nullptr && file->filespec != nullptr;
}

static bool file_is_open(const file_desc* file) {
    if (!file_valid(file)) return false;
    FILE_ASSERT(file->file != nullptr, "file_desc->file != NULL");
    return file->file != nullptr;
}

// errno of the failed call; a call that failed without setting errno still fails.
static int last_error() { return errno != 0 ? errno : EIO; }

// The caller passes its own __LINE__, so the status points at the stream call that failed and not
// at this helper.
static tvn_rc file_error(file_desc* file, status_desc* status, int error, u32 line) {
    return status_errmap_set(status, error, file->filespec, SRC_ID, line);
}

static tvn_rc end_of_file(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_ERROR, MSG_FILE_SHORT_READ, SRC_ID, line, "");
}

file_desc* file_create() {
    auto* file = static_cast<file_desc*>(memory_alloc(sizeof(file_desc), SRC_ID, __LINE__));
    if (file == nullptr) return nullptr;
    // Zeroing makes the record a closed one: file is null, written is 0 and byte_count is 0.
    std::memset(file, 0, sizeof *file);
    file->crc = crc_create();
    file->filespec = file_spec_create();
    // Either member may be missing, so each is released only if it was made.
    if (file->crc == nullptr || file->filespec == nullptr) {
        if (file->crc != nullptr) crc_destroy(file->crc);
        if (file->filespec != nullptr) file_spec_destroy(file->filespec);
        memory_free(file);
        return nullptr;
    }
    file->CRC_mode = FILE_CRC_OFF;
    return file;
}

void file_destroy(file_desc* file) {
    if (file == nullptr) return;
    if (!file_valid(file)) return;
    crc_destroy(file->crc);
    file_spec_destroy(file->filespec);
    memory_free(file);
}

void file_set_crc_mode(file_desc* file, u8 mode) {
    if (!file_valid(file)) return;
    FILE_ASSERT(file->file == nullptr, "file_desc->file == NULL");
    // The mode can change only while closed, because open_stream decides then whether four bytes
    // are reserved or checked. A change in mid-file would leave the envelope and the content
    // offset out of step.
    if (file->file == nullptr) file->CRC_mode = mode;
}

// Reads the whole content once and compares its CRC with the envelope; afterwards the
// position is at the start of the content.
static tvn_rc crc_check(file_desc* file, status_desc* status) {
    u8 probe;
    // Stream calls do not clear errno on success, so it is zeroed before each one; otherwise
    // last_error could report the leftover of some earlier call.
    errno = 0;
    // An empty file ends here with MSG_FILE_SHORT_READ, as it lacks even the envelope.
    if (std::fread(&probe, 1, 1, file->file) != 1)
        return std::feof(file->file) ? end_of_file(status, __LINE__)
                                     : file_error(file, status, last_error(), __LINE__);
    std::rewind(file->file);
    u8 envelope[CRC_ENVELOPE_SIZE];
    errno = 0;
    if (std::fread(envelope, 1, sizeof envelope, file->file) != sizeof envelope)
        return std::feof(file->file) ? end_of_file(status, __LINE__)
                                     : file_error(file, status, last_error(), __LINE__);
    u32 stored = crc_get_file_bytes(envelope);

    crc_reset(file->crc);
    u8 block[CRC_CHECK_BLOCK];
    for (;;) {
        errno = 0;
        std::size_t got = std::fread(block, 1, sizeof block, file->file);
        // Content of 2500 bytes arrives as 1024, 1024 and 452, and the short block ends the loop.
        // Content of 2048 bytes needs a third read that returns 0, which is kept from crc_update
        // because that asserts a size above 0.
        if (got > 0) crc_update(file->crc, block, static_cast<u32>(got));
        if (got < sizeof block) {
            // A short block means either end of file or a read error; only the first lets the
            // comparison go ahead.
            if (std::ferror(file->file)) return file_error(file, status, last_error(), __LINE__);
            break;
        }
    }
    u32 computed = crc_get(file->crc);
    crc_reset(file->crc);
    if (computed != stored)
        return status_set(status, TVN_RC_ERROR, MSG_FILE_BAD_CRC, SRC_ID, __LINE__, "");

    // The loop left the end-of-file mark set, and file_read refuses a stream in that state.
    // Rewinding clears it, and reading the envelope again moves the position to offset 4.
    std::rewind(file->file);
    errno = 0;
    if (std::fread(envelope, 1, sizeof envelope, file->file) != sizeof envelope)
        return file_error(file, status, last_error(), __LINE__);
    return TVN_RC_OKAY;
}

static tvn_rc file_crc_prepare(file_desc* file, status_desc* status) {
    if (file->open_mode == FILE_OPEN_WRITE) {
        static const u8 zeros[CRC_ENVELOPE_SIZE] = {};
        errno = 0;
        // Holds the place that file_close overwrites. It bypasses file_write, so these bytes enter
        // neither the CRC nor byte_count. If nothing is written afterwards the zeros stay and are
        // correct, since the CRC of empty content is 0.
        if (std::fwrite(zeros, 1, sizeof zeros, file->file) != sizeof zeros)
            return file_error(file, status, last_error(), __LINE__);
        crc_reset(file->crc);
        return TVN_RC_OKAY;
    }
    // Only FILE_OPEN_READ gets here, because open_stream refuses an envelope for the read-write
    // and append modes.
    return crc_check(file, status);
}

static tvn_rc open_stream(file_desc* file, const filespec_desc* spec, u32 open_mode, u8 type,
                          u8 access, status_desc* status) {
    if (!file_valid(file)) return TVN_RC_ERROR;
    FILE_ASSERT(file->file == nullptr, "file_desc->file == NULL");
    // Refused before anything is changed, so the stream that is already open keeps its name and
    // mode.
    if (file->file != nullptr)
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    // Copied before the open, so that file_error names this file even when fopen fails.
    file_spec_copy(file->filespec, spec);
    file->open_mode = open_mode;

    // Room for the longest mode, "w+b", and its terminating NUL.
    char mode[4] = {};
    switch (open_mode) {
    case FILE_OPEN_READ: mode[0] = 'r'; break;
    case FILE_OPEN_WRITE: mode[0] = 'w'; break;
    // The "w+" mode empties an existing file, so read-write access starts from nothing.
    case FILE_OPEN_READWRITE: std::memcpy(mode, "w+", 2); break;
    case FILE_OPEN_APPEND: mode[0] = 'a'; break;
    default:
        soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    }
    if (open_mode == FILE_OPEN_READWRITE || open_mode == FILE_OPEN_APPEND) {
        // The envelope cannot be kept right when content is rewritten or appended.
        FILE_ASSERT(file->CRC_mode == FILE_CRC_OFF, "file_desc->CRC_mode == FILE_CRC_OFF");
        if (file->CRC_mode != FILE_CRC_OFF)
            return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    }
    // strlen finds the first free position: "r" becomes "rb" and "w+" becomes "w+b".
    if (type == FILE_TYPE_BINARY) mode[std::strlen(mode)] = 'b';

    errno = 0;
    file->file = std::fopen(file_spec_get(file->filespec), mode);
    if (file->file == nullptr) return file_error(file, status, last_error(), __LINE__);

    file->access = access;
    file->byte_count = 0;
    if (file->CRC_mode == FILE_CRC_ON) {
        SOFT_ASSERT(type == FILE_TYPE_BINARY);
        // file_close stores an envelope only when this is 1, so an open that fails in preparation
        // must not leave it set.
        file->written = 0;
        tvn_rc rc = file_crc_prepare(file, status);
        if (rc != TVN_RC_OKAY) {
            if (file_spec_get(file->filespec)[0] != 0)
                status_set_advanced(status, MSG_FILE_NAME, "%s", file_spec_get(file->filespec));
            // Closing reports into a scratch status: the preparation's failure is the one to keep.
            u8 location = status != nullptr ? status_get_location(status) : 0;
            // The scratch status takes the location of the caller's status, or the client location
            // when there is none. If it cannot be made, the close has to report into the caller's
            // status after all.
            status_ptr scratch = status_make(location != 0 ? location : STATUS_LOCATION_CLIENT);
            file->written = 0;
            (void)file_close(file, scratch ? scratch.get() : status);
            FILE_ASSERT(file->file == nullptr, "file_desc->file == ((void *)0)");
            return rc;
        }
    }
    return TVN_RC_OKAY;
}

tvn_rc file_open(file_desc* file, const filespec_desc* spec, u32 open_mode, u8 type, u8 access,
                 status_desc* status) {
    return open_stream(file, spec, open_mode, type, access, status);
}

tvn_rc file_open_memory(file_desc* file, const filespec_desc* spec, u32 open_mode, u8 type,
                        status_desc* status) {
    // The stream library of this platform has no memory-backed open; the file is opened
    // like any other, without an envelope.
    if (!file_valid(file)) return TVN_RC_ERROR;
    FILE_ASSERT(file->CRC_mode == FILE_CRC_OFF, "file_desc->CRC_mode == FILE_CRC_OFF");
    // Tested here because open_stream would accept an envelope for plain reading and writing.
    if (file->CRC_mode != FILE_CRC_OFF)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    return open_stream(file, spec, open_mode, type, 0, status);
}

static bool mode_reads(u32 mode) { return mode == FILE_OPEN_READ || mode == FILE_OPEN_READWRITE; }
static bool mode_writes(u32 mode) {
    return mode == FILE_OPEN_WRITE || mode == FILE_OPEN_APPEND || mode == FILE_OPEN_READWRITE;
}

tvn_rc file_read_some(file_desc* file, u32 length, void* buffer, u32* returned_length,
                      tvn_bool* end_of_file, status_desc* status) {
    FILE_ASSERT(buffer != nullptr, "buffer != NULL");
    FILE_ASSERT(returned_length != nullptr, "returned_length != NULL");
    FILE_ASSERT(end_of_file != nullptr, "end_of_file != NULL");
    if (!file_is_open(file) || buffer == nullptr || returned_length == nullptr ||
        end_of_file == nullptr)
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    FILE_ASSERT(file->open_mode == FILE_OPEN_READ || file->open_mode == FILE_OPEN_READWRITE, "file_desc->open_mode == FILE_OPEN_READ || file_desc->open_mode == FILE_OPEN_READWRITE");
    *end_of_file = bFALSE;
    *returned_length = 0;
    if (length == 0) return TVN_RC_OKAY;
    errno = 0;
    std::size_t got = std::fread(buffer, 1, length, file->file);
    *returned_length = static_cast<u32>(got);
    file->byte_count += static_cast<u32>(got);
    // Reaching the end is a result here, not an error. With 10 bytes left, a request for 16
    // returns 10 and sets end_of_file. With exactly 16 left it returns 16 and bFALSE, and the next
    // call returns 0 and bTRUE.
    if (got < length) {
        if (std::feof(file->file)) {
            *end_of_file = bTRUE;
            return TVN_RC_OKAY;
        }
        return file_error(file, status, last_error(), __LINE__);
    }
    return TVN_RC_OKAY;
}

// Delivers exactly length bytes or fails, unlike file_read_some. On a short read the bytes that
// did arrive are already in the buffer and counted in byte_count.
tvn_rc file_read(file_desc* file, u32 length, void* buffer, status_desc* status) {
    FILE_ASSERT(buffer != nullptr, "buffer != NULL");
    if (!file_is_open(file) || buffer == nullptr)
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    SOFT_ASSERT(mode_reads(file->open_mode));
    FILE_ASSERT(feof(file->file) == 0, "feof(file_desc->file) == 0");
    // The mark is set only by a read that tried to pass the end. Reading up to the last byte
    // leaves it clear, but once it is set even a request for 0 bytes fails.
    if (std::feof(file->file)) return end_of_file(status, __LINE__);
    if (length == 0) return TVN_RC_OKAY;
    errno = 0;
    std::size_t got = std::fread(buffer, 1, length, file->file);
    file->byte_count += static_cast<u32>(got);
    if (got < length)
        return std::feof(file->file) ? end_of_file(status, __LINE__)
                                     : file_error(file, status, last_error(), __LINE__);
    return TVN_RC_OKAY;
}

tvn_rc file_write(file_desc* file, const void* buffer, u32 length, status_desc* status) {
    FILE_ASSERT(buffer != nullptr, "buffer != NULL");
    if (!file_is_open(file) || buffer == nullptr)
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    SOFT_ASSERT(mode_writes(file->open_mode));
    if (length == 0) return TVN_RC_OKAY;
    errno = 0;
    if (std::fwrite(buffer, 1, length, file->file) != length)
        return file_error(file, status, last_error(), __LINE__);
    // Set only after a complete write; a failed one changes neither the CRC nor byte_count.
    file->written = 1;
    file->byte_count += length;
    // The CRC follows the order of the calls, not the file position. With an envelope, content
    // must therefore be written straight through, without file_seek in between.
    if (file->CRC_mode == FILE_CRC_ON) crc_update(file->crc, buffer, length);
    return TVN_RC_OKAY;
}

tvn_rc file_close(file_desc* file, status_desc* status) {
    if (!file_is_open(file)) return TVN_RC_ERROR;
    tvn_rc result = TVN_RC_OKAY;
    if (file->written == 1 && file->CRC_mode == FILE_CRC_ON) {
        u8 envelope[CRC_ENVELOPE_SIZE];
        crc_put_file_bytes(crc_get(file->crc), envelope);
        errno = 0;
        // Overwrites the four reserved bytes at offset 0, which is why this has to happen before
        // fclose. For a CRC of 0x04C11DB7 the bytes stored are B7 1D C1 04.
        if (std::fseek(file->file, 0, SEEK_SET) != 0 ||
            std::fwrite(envelope, 1, sizeof envelope, file->file) != sizeof envelope)
            result = file_error(file, status, last_error(), __LINE__);
        else
            crc_reset(file->crc);
    }
    // These two streams belong to the whole process, so they are flushed and left open for other
    // users.
    if (file->file == stdout || file->file == stderr) {
        std::fflush(file->file);
    } else {
        errno = 0;
        // The C library releases the stream even when fclose fails, so a failed close is
        // reported and never retried: a second fclose would act on a freed stream.
        if (std::fclose(file->file) != 0 && result == TVN_RC_OKAY)
            result = file_error(file, status, last_error(), __LINE__);
    }
    // Cleared after a failed close as well, so the record counts as closed and can be opened
    // again. The filespec stays, and file_delete depends on it.
    file->file = nullptr;
    file->access = 0;
    file->written = 0;
    return result;
}

// Works on the name left by the last open, so the file must have been opened through this record
// and closed again.
tvn_rc file_delete(file_desc* file, status_desc* status) {
    if (!file_valid(file)) return TVN_RC_ERROR;
    SOFT_ASSERT(file->file == nullptr);
    SOFT_ASSERT_SAYING(file_spec_get(file->filespec)[0] != 0, "filespec_get(file->filespec)[0] != 0");
    if (file->file != nullptr || file_spec_get(file->filespec)[0] == 0)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    if (std::remove(file_spec_get(file->filespec)) == 0) return TVN_RC_OKAY;
    // A file that may not be removed is at least emptied.
    filespec_desc* spec = file_spec_create();
    if (spec == nullptr)
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    // open_stream copies its argument into file->filespec, so a separate record is passed to keep
    // it from copying the filespec onto itself.
    file_spec_copy(spec, file->filespec);
    // Opening for writing cuts the file to length 0. This path needs FILE_CRC_OFF; with an
    // envelope the open is refused and the content stays.
    tvn_rc rc = file_open_memory(file, spec, FILE_OPEN_WRITE, FILE_TYPE_TEXT, status);
    file_spec_destroy(spec);
    if (rc != TVN_RC_OKAY) return rc;
    // TVN_RC_OKAY from here means the file was emptied and still exists.
    return file_close(file, status);
}

int file_rewind(file_desc* file) {
    if (!file_is_open(file)) return -1;
    // Also clears the end-of-file mark, so file_read works again after the end was reached.
    std::rewind(file->file);
    return 0;
}

int file_seek(file_desc* file, long offset, int origin) {
    if (!file_is_open(file)) return 1;
    // Any failure is folded into 1, whatever fseek returned. A successful seek clears the
    // end-of-file mark.
    return std::fseek(file->file, offset, origin) != 0 ? 1 : 0;
}

long file_tell(file_desc* file) {
    if (!file_is_open(file)) return -1;
    // Counts from the start of the file, so with an envelope the first content byte is at 4, while
    // byte_count starts at 0. The result is -1 both for a closed file and for a failed ftell.
    return std::ftell(file->file);
}

int file_use_stdout(file_desc* file) {
    if (!file_valid(file)) return 0;
    FILE_ASSERT(file->CRC_mode != FILE_CRC_ON, "file_desc->CRC_mode != FILE_CRC_ON");
    SOFT_ASSERT(file->file == nullptr);
    // An envelope needs a seek back to offset 0 at close, which standard output cannot promise, so
    // the CRC mode must be off.
    if (file->CRC_mode == FILE_CRC_ON || file->file != nullptr) return 0;
    // Gives later write errors a name to report, since file_error reads the filespec.
    file_spec_set(file->filespec, "stdout");
    file->file = stdout;
    file->open_mode = FILE_OPEN_WRITE;
    file->byte_count = 0;
    return 0;
}
