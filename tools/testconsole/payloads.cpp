// The test console's payload files: each named by the digest of its bytes,
// listed after the setup record, and sent in chunks to E1 as far as the
// endpoints' answer asks for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "endpoint/command_codes.h"
#include "endpoint/payload_records.h"
#include "engine/script.h"
#include "foundation/md5.h"
#include "tools/testconsole/testconsole.h"

namespace testconsole {

namespace {

// Reads exactly n bytes at offset.
bool read_at(int fd, u8* out, u32 n, u64 offset) {
    // A single pread may return fewer bytes than asked, so each pass moves the pointer, the count
    // and the offset on by what came. A signal's interruption is retried; a return of 0 means the
    // file ended before n bytes were read, which fails like an error.
    while (n > 0) {
        ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<u32>(got);
        offset += static_cast<u64>(got);
    }
    return true;
}

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same descriptor twice. A failed open leaves fd() negative, which callers
// test before reading.
class open_file {
public:
    explicit open_file(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~open_file() {
        if (fd_ >= 0) ::close(fd_);
    }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Whether the script (a script field: u16 length, then the script) sends the
// payload file `id` (any payload file when id is null).
bool script_sends(const std::vector<u8>& field, const u8* id) {
    // Without the two length bytes there is no script, and the unsigned size() - 2 below would
    // wrap to a huge length.
    if (field.size() < 2) return false;
    const u8* script = field.data() + 2;
    const u32 length = static_cast<u32>(field.size() - 2);
    code_instr in{};
    // The walk ends at END, at the end of the field, or at the first instruction that does not
    // decode; sends after that point are not seen.
    for (u32 at = 0; at < length && script_decode(script, length, at, &in); at = in.next_offset) {
        if (in.opcode == OPCODE_END) break;
        const bool send = in.opcode == OPCODE_SEND_DISTRIBUTED || in.opcode == OPCODE_SEND_DISTRIBUTED_V2 ||
                          in.opcode == OPCODE_SEND_DISTRIBUTED_V3;
        // The length is compared before the bytes, so memcmp runs only on a blob of exactly
        // PAYLOAD_ID_SIZE bytes.
        if (send && in.data_type == DATA_TYPE_PAYLOAD_FILE &&
            (id == nullptr || (in.blob_length == PAYLOAD_ID_SIZE && std::memcmp(in.blob, id, PAYLOAD_ID_SIZE) == 0)))
            return true;
    }
    return false;
}

std::string bytes_json(const u8* bytes, u32 count) {
    std::string out = "[";
    for (u32 i = 0; i < count; ++i) out += std::string(i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
}

}  // namespace

bool load_payload(const std::string& spec, payload_file* out, std::string* why) {
    std::string path = spec;
    // Negative means that no prefix chose a target; send_payloads then works it out from the
    // scripts.
    out->target = -1;
    const struct {
        const char* prefix;
        int target;
    } prefixes[] = {{"e1:", FEPL_TARGET_E1}, {"e2:", FEPL_TARGET_E2}, {"both:", FEPL_TARGET_BOTH}};
    for (const auto& p : prefixes) {
        // rfind from position 0 matches only at the start of the text: "e2:data.bin" gives
        // FEPL_TARGET_E2 and the path "data.bin".
        if (path.rfind(p.prefix, 0) == 0) {
            out->target = p.target;
            path = path.substr(std::strlen(p.prefix));
        }
    }
    out->path = path;
    open_file file(path);
    struct stat st{};
    if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "cannot read the payload file " + path;
        return false;
    }
    // The upper bound keeps the cast to u32 exact. An empty file would give the send loop no chunk
    // at all, and so no closing chunk either.
    if (st.st_size == 0 || static_cast<u64>(st.st_size) > 0xFFFFFFFFull) {
        *why = "a payload file holds 1 to 4294967295 bytes: " + path;
        return false;
    }
    out->size = static_cast<u32>(st.st_size);
    md5_context md5;
    md5_init(&md5);
    // Hashing in pieces of 1 MiB keeps memory use independent of the file's size: 2500000 bytes
    // are read as 1048576, 1048576 and 402848.
    std::vector<u8> piece(1 << 20);
    for (u64 at = 0; at < out->size;) {
        const u32 n = static_cast<u32>(std::min<u64>(piece.size(), out->size - at));
        if (!read_at(file.fd(), piece.data(), n, at)) {
            *why = "cannot read the payload file " + path;
            return false;
        }
        md5_update(&md5, piece.data(), n);
        at += n;
    }
    md5_final(out->id, &md5);
    return true;
}

// Runs on the setup's own connection, after do_setup has sent the setup and before it reads the
// answer. False makes do_setup close the connection; true lets it go on to read that answer.
bool send_payloads(const options& o, int fd, const std::vector<u8>& e1_script, const std::vector<u8>& e2_script,
                   result& r) {
    step& st = r.add("payloads");
    const auto started = std::chrono::steady_clock::now();
    if (o.payloads.size() > PAYLOAD_LIST_MAX_ENTRIES) {
        r.fail(st, "more payload files than a list holds", 2);
        return false;
    }
    // The endpoints take a list only from a setup whose scripts send payload
    // files; any other would be read as the next command.
    if (!script_sends(e1_script, nullptr) && !script_sends(e2_script, nullptr)) {
        r.fail(st, "neither script sends a payload file, so the endpoints take no list", 2);
        return false;
    }
    auto list = std::make_unique<payload_list>();
    list->command = COMMAND_FEPL_LIST;
    list->count = static_cast<u32>(o.payloads.size());
    for (u32 i = 0; i < list->count; ++i) {
        const payload_file& f = o.payloads[i];
        int target = f.target;
        // Without a prefix, a file whose digest both scripts send goes to both endpoints, one that
        // only E1's script sends goes to E1, and otherwise the target is E2.
        if (target < 0) {
            const bool e1 = script_sends(e1_script, f.id), e2 = script_sends(e2_script, f.id);
            target = e1 && e2 ? FEPL_TARGET_BOTH : e1 ? FEPL_TARGET_E1 : FEPL_TARGET_E2;
        }
        list->entries[i].target = static_cast<u8>(target);
        list->entries[i].file.size = f.size;
        std::memcpy(list->entries[i].file.id, f.id, PAYLOAD_ID_SIZE);
    }
    std::vector<u8> buffer(PAYLOAD_RECORD_BUFFER_SIZE);
    u32 length = 0;
    status_holder s;
    if (payload_records_write_list(*list, buffer.data(), static_cast<u32>(buffer.size()), &length, s.s) !=
        TVN_RC_OKAY) {
        r.fail(st, "cannot build the payload list", 2);
        return false;
    }
    std::vector<u8> reply;
    std::string why;
    // Only recv_record fills why, so an empty why below means that the sending failed.
    if (!send_all(fd, buffer.data(), length, o.timeout_s) || !recv_record(fd, &reply, o.timeout_s, &why)) {
        r.fail(st, why.empty() ? "send failed" : why);
        return false;
    }
    st.num("files", list->count);
    // Index 2 is within the reply because recv_record rejects records shorter than 3 bytes.
    if (reply[2] != COMMAND_FEPL_LIST_REPLY) {
        // A refusal: the setup's answer follows.
        describe_unexpected(r, st, reply);
        return true;
    }
    payload_list_answer answer{};
    if (payload_records_read_list_answer(reply.data(), static_cast<u32>(reply.size()), list->count, 2, &answer,
                                         s.s) != TVN_RC_OKAY) {
        r.fail(st, "malformed payload list answer");
        return false;
    }
    st.raw("e1_needs", bytes_json(answer.e1_bytes, list->count));
    st.raw("e2_needs", bytes_json(answer.e2_bytes, list->count));

    // The chunks of every file asked for; the last chunk of all ends them.
    std::vector<u32> wanted;
    // The answer holds one byte per endpoint for each file, in list order, and only the value 1
    // asks for the bytes. Collecting the indexes first lets the loop below recognise the last
    // file; when none is wanted, no chunk is sent and the step still succeeds.
    for (u32 i = 0; i < list->count; ++i)
        if (answer.e1_bytes[i] == 1 || answer.e2_bytes[i] == 1) wanted.push_back(i);
    u64 sent = 0;
    std::vector<u8> data(PAYLOAD_CHUNK_DATA_MAX);
    for (size_t w = 0; w < wanted.size(); ++w) {
        const u32 i = wanted[w];
        const payload_file& f = o.payloads[i];
        // The chunks' target comes from the answer, not from the list: a file listed for both but
        // needed only by E2 travels with FEPL_TARGET_E2.
        const bool e1 = answer.e1_bytes[i] == 1, e2 = answer.e2_bytes[i] == 1;
        const u8 target = e1 && e2 ? FEPL_TARGET_BOTH : e1 ? FEPL_TARGET_E1 : FEPL_TARGET_E2;
        // The file is opened again by path, while its size and digest are those load_payload took,
        // so it must stay unchanged until it is sent.
        open_file file(f.path);
        for (u64 at = 0; at < f.size;) {
            const u32 n = static_cast<u32>(std::min<u64>(PAYLOAD_CHUNK_DATA_MAX, f.size - at));
            if (file.fd() < 0 || !read_at(file.fd(), data.data(), n, at)) {
                r.fail(st, "cannot read the payload file " + f.path, 2);
                return false;
            }
            const bool last = at + n == f.size;
            // With two wanted files, one of 2 * PAYLOAD_CHUNK_DATA_MAX + 1 bytes and one of
            // PAYLOAD_CHUNK_DATA_MAX, the commands are CHUNK, CHUNK, CHUNK_LAST, then a single
            // CHUNK_END.
            const u8 command = !last ? COMMAND_FEPL_CHUNK
                               : w + 1 == wanted.size() ? COMMAND_FEPL_CHUNK_END
                                                        : COMMAND_FEPL_CHUNK_LAST;
            if (payload_records_write_chunk(command, target, f.id, data.data(), n, buffer.data(),
                                            static_cast<u32>(buffer.size()), &length, s.s) != TVN_RC_OKAY ||
                !send_all(fd, buffer.data(), length, o.timeout_s)) {
                r.fail(st, "cannot send a chunk of " + f.path);
                return false;
            }
            at += n;
            // Counts file bytes without record headers, and once even when the target is both
            // endpoints.
            sent += n;
        }
    }
    st.num("bytes_sent", static_cast<long long>(sent));
    // Covers the time from before the list is built until the last chunk is handed to the socket;
    // do_setup's payload_ms runs on until the setup's answer arrives.
    st.num("ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                     .count());
    return true;
}

}  // namespace testconsole
