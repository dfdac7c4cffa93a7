// Message formatting (see msg.h). A replacement is produced by reading its token
// with our own parser, checking the argument's recorded type against the token's
// kind, and printing it with a printf format built here from the parsed pieces;
// all output is bounded by the caller's buffer.
#include "foundation/message_format.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include "foundation/message_catalog.h"
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "message_format.cpp r1";

namespace {

// Widths and precisions beyond this print nothing useful and would only make
// snprintf work hard; every buffer here is far smaller.
constexpr u32 NUMBER_LIMIT = 100000;

struct fmt_spec {
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    bool has_width = false;
    u32 width_number = 0;
    bool has_precision = false;
    u32 precision = 0;
    char conversion = 0;
    message_repl_type kind = MSG_REPL_NONE;
    u32 width = 0;  // the space the token claims
};

void fail(const char* expression, u32 line) { soft_assert(expression, SRC_ID, line); }
long format_number(u32 value, const char* token, char* output, u32 output_size);

// The kind of a conversion character without a size prefix.
message_repl_type kind_of_conversion(char c) {
    switch (c) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': return MSG_REPL_INT;
    case 'e': case 'f': case 'g': case 'E': case 'G': return MSG_REPL_DOUBLE;
    case 'c': return MSG_REPL_CHAR;
    case 'p': return MSG_REPL_POINTER;
    case 's': return MSG_REPL_TEXT;
    case ',': return MSG_REPL_THOUSANDS;
    case 'C': return MSG_REPL_WIDE_CHAR;
    case 'm': return MSG_REPL_MESSAGE;
    default: return MSG_REPL_NONE;
    }
}

u32 read_number(const char*& p) {
    u32 n = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        n = n * 10 + static_cast<u32>(*p - '0');
        if (n > NUMBER_LIMIT) n = NUMBER_LIMIT;
        ++p;
    }
    return n;
}

// Skips a precision ('.' and digits) at p, keeping its value for printing.
bool read_precision(const char*& p, fmt_spec& s) {
    if (*p != '.') return true;
    ++p;
    if (*p == '*') {
        fail("*format != '*'", __LINE__);
        return false;
    }
    s.has_precision = true;
    s.precision = read_number(p);
    return true;
}

// Reads the size prefix and conversion at p; advances p past the conversion.
bool read_kind(const char*& p, fmt_spec& s) {
    if (!(std::isalpha(static_cast<unsigned char>(*p)) || *p == ',')) {
        fail("isalpha(*format) || *format == ','", __LINE__);
        return false;
    }
    message_repl_type prefix = MSG_REPL_NONE;
    if (*p == 'h') prefix = MSG_REPL_SHORT;
    else if (*p == 'l') prefix = MSG_REPL_LONG;
    else if (*p == 'L') prefix = MSG_REPL_LONG_DOUBLE;
    if (prefix != MSG_REPL_NONE) {
        ++p;
        if (prefix == MSG_REPL_LONG && *p == 'l') ++p;  // "ll" is 64-bit here too
        if (!(std::isalpha(static_cast<unsigned char>(*p)) || *p == ',')) {
            fail("isalpha(*format) || *format == ','", __LINE__);
            return false;
        }
        s.kind = prefix;
    } else {
        s.kind = kind_of_conversion(*p);
        if (s.kind == MSG_REPL_NONE) {
            fail("ASSERT_FALSE", __LINE__);
            return false;
        }
    }
    s.conversion = *p++;
    return true;
}

// The strict token form: '%', at most one flag, width, precision, conversion,
// and nothing after it.
bool parse_token(const char* token, fmt_spec& s) {
    const char* p = token;
    if (*p != '%') {
        fail("*format == '%'", __LINE__);
        return false;
    }
    ++p;
    switch (*p) {
    case ' ': s.space = true; s.width += 1; ++p; break;
    case '+': s.plus = true; s.width += 1; ++p; break;
    case '#': s.hash = true; s.width += 2; ++p; break;
    case '-': s.minus = true; ++p; break;
    default: break;
    }
    if (*p == '*') {
        fail("*format != '*'", __LINE__);
        return false;
    }
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        while (*p == '0') {
            s.zero = true;
            ++p;
        }
        const char* digits = p;
        u32 n = read_number(p);
        if (p == digits) {
            fail("end_of_digits != format", __LINE__);
            return false;
        }
        s.has_width = true;
        s.width_number = n;
        s.width += n;
        if (s.width == 0) {
            fail("*width != 0", __LINE__);
            return false;
        }
    }
    if (!read_precision(p, s)) return false;
    if (!read_kind(p, s)) return false;
    if (*p != '\0') {
        fail("*(format+1) == '\\0'", __LINE__);
        s.kind = MSG_REPL_NONE;
        return false;
    }
    return true;
}

// The printf form inside a text: flags in any number and order; p is just past '%'.
bool parse_embedded(const char*& p, fmt_spec& s) {
    for (;; ++p) {
        if (*p == '-') s.minus = true;
        else if (*p == '+') s.plus = true;
        else if (*p == ' ') s.space = true;
        else if (*p == '#') s.hash = true;
        else if (*p == '0') s.zero = true;
        else break;
    }
    if (*p == '*') {
        fail("*format != '*'", __LINE__);
        return false;
    }
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        s.has_width = true;
        s.width_number = read_number(p);
        s.width = s.width_number;
    }
    if (!read_precision(p, s)) return false;
    return read_kind(p, s);
}

// A printf format made only of characters this module chose: the validated
// flags, the two numbers, a length modifier for the C type passed, and conv.
void build_format(const fmt_spec& s, const char* length, char conv, char* out, size_t size) {
    char flags[8];
    size_t f = 0;
    if (s.minus) flags[f++] = '-';
    if (s.plus) flags[f++] = '+';
    if (s.space) flags[f++] = ' ';
    // Only the combinations that C defines: '#' for the alternate forms, '0' and
    // a precision only where they mean something.
    if (s.hash && std::strchr("oxXeEfgG", conv)) flags[f++] = '#';
    if (s.zero && !std::strchr("scp", conv)) flags[f++] = '0';
    flags[f] = '\0';
    char width[16] = "";
    char precision[16] = "";
    if (s.has_width) std::snprintf(width, sizeof width, "%u", s.width_number);
    if (s.has_precision && !std::strchr("cp", conv))
        std::snprintf(precision, sizeof precision, ".%u", s.precision);
    std::snprintf(out, size, "%%%s%s%s%s%c", flags, width, precision, length, conv);
}

bool is_integer_arg(const message_arg& a) {
    return a.k == message_arg::kind::signed_int || a.k == message_arg::kind::unsigned_int;
}
u64 raw_bits(const message_arg& a) {
    return a.k == message_arg::kind::signed_int ? static_cast<u64>(a.i) : a.u;
}
// A value that a 32-bit conversion would silently cut is refused instead:
// a wrong number in a status is worse than an empty one.
bool fits_32(const message_arg& a) {
    if (a.k == message_arg::kind::signed_int) return a.i >= INT32_MIN && a.i <= static_cast<i64>(UINT32_MAX);
    return a.u <= UINT32_MAX;
}
bool signed_conversion(char c) { return c == 'd' || c == 'i'; }
bool integer_conversion(char c) {
    return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X';
}
bool float_conversion(char c) {
    return c == 'e' || c == 'f' || c == 'g' || c == 'E' || c == 'G';
}

bool arg_fits(const fmt_spec& s, const message_arg& a) {
    switch (s.kind) {
    case MSG_REPL_INT: case MSG_REPL_THOUSANDS: case MSG_REPL_MESSAGE:
        return is_integer_arg(a) && fits_32(a);
    case MSG_REPL_SHORT: case MSG_REPL_LONG: case MSG_REPL_CHAR:
        return is_integer_arg(a);
    case MSG_REPL_LONG_DOUBLE: case MSG_REPL_DOUBLE: return a.k == message_arg::kind::floating;
    case MSG_REPL_POINTER: return a.k == message_arg::kind::pointer;
    case MSG_REPL_TEXT: return a.k == message_arg::kind::text;
    default: return false;
    }
}

// Pads a text in place with spaces on its right up to width, within size.
u32 pad_right(char* out, u32 length, u32 width, u32 size) {
    while (length < width && length + 1 < size) out[length++] = ' ';
    if (size > 0) out[length < size ? length : size - 1] = '\0';
    return length;
}

// Prints one argument for a parsed conversion into out (size > 0). Returns the length
// the full text needs, as snprintf does (>= size means it was cut), or -1 when
// the argument does not fit the conversion (an assertion; out is left empty).
long format_one(const fmt_spec& s, const message_arg* a, char* out, u32 size) {
    out[0] = '\0';
    if (s.kind == MSG_REPL_WIDE_CHAR || s.kind == MSG_REPL_NONE) {
        fail("ASSERT_FALSE", __LINE__);
        return -1;
    }
    if (a == nullptr) {
        fail("argument != NULL", __LINE__);
        return -1;
    }
    if (!arg_fits(s, *a)) {
        fail("argument type fits its conversion", __LINE__);
        return -1;
    }
    char fmt[64];
    int n = 0;
    u64 bits = raw_bits(*a);
    char conv = s.conversion;
    switch (s.kind) {
    case MSG_REPL_INT:
        build_format(s, "", conv, fmt, sizeof fmt);
        if (signed_conversion(conv)) n = std::snprintf(out, size, fmt, static_cast<int>(static_cast<i32>(static_cast<u32>(bits))));
        else n = std::snprintf(out, size, fmt, static_cast<unsigned>(static_cast<u32>(bits)));
        break;
    case MSG_REPL_SHORT:
        if (!integer_conversion(conv)) conv = 'd';
        build_format(s, "", conv, fmt, sizeof fmt);
        if (signed_conversion(conv)) n = std::snprintf(out, size, fmt, static_cast<int>(static_cast<i16>(bits)));
        else n = std::snprintf(out, size, fmt, static_cast<unsigned>(static_cast<u16>(bits)));
        break;
    case MSG_REPL_LONG:
        if (!integer_conversion(conv)) conv = (a->k == message_arg::kind::signed_int) ? 'd' : 'u';
        build_format(s, "ll", conv, fmt, sizeof fmt);
        if (signed_conversion(conv)) n = std::snprintf(out, size, fmt, static_cast<long long>(bits));
        else n = std::snprintf(out, size, fmt, static_cast<unsigned long long>(bits));
        break;
    case MSG_REPL_LONG_DOUBLE: case MSG_REPL_DOUBLE:
        if (!float_conversion(conv)) conv = 'f';
        build_format(s, "", conv, fmt, sizeof fmt);
        n = std::snprintf(out, size, fmt, a->d);
        break;
    case MSG_REPL_CHAR:
        build_format(s, "", 'c', fmt, sizeof fmt);
        n = std::snprintf(out, size, fmt, static_cast<int>(static_cast<unsigned char>(bits)));
        break;
    case MSG_REPL_POINTER:
        build_format(s, "", 'p', fmt, sizeof fmt);
        n = std::snprintf(out, size, fmt, a->p);
        break;
    case MSG_REPL_TEXT:
        build_format(s, "", 's', fmt, sizeof fmt);
        n = std::snprintf(out, size, fmt, a->s ? a->s : "");
        break;
    case MSG_REPL_THOUSANDS: {
        char token[48];
        build_format(s, "", ',', token, sizeof token);
        return format_number(static_cast<u32>(bits), token, out, size);
    }
    case MSG_REPL_MESSAGE: {
        // One byte of the space is kept back, as the set's own terminator.
        u32 len = message_format_text(static_cast<u32>(bits), out, size > 1 ? size - 1 : size,
                                      nullptr, 0);
        return pad_right(out, len, s.width, size);
    }
    default:
        return -1;
    }
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

// Appends to a bounded buffer; at the limit records one assertion and cuts.
struct bounded_out {
    char* out;
    u32 size;
    u32 pos = 0;
    bool cut = false;
    bool put(char c) {
        if (cut) return false;
        if (pos + 1 >= size) {
            cut = true;
            fail("out_offset<buffer_size-1", __LINE__);
            return false;
        }
        out[pos++] = c;
        return true;
    }
    void put(const char* text) {
        while (*text && put(*text)) ++text;
    }
};

}  // namespace

tvn_bool message_format_parse_spec(const char* token, u32* width, message_repl_type* kind) {
    fmt_spec s;
    bool ok = token != nullptr && parse_token(token, s);
    if (token == nullptr) fail("format != NULL", __LINE__);
    if (ok && s.kind == MSG_REPL_NONE) {
        fail("*va_type != (msg_repl_type)0", __LINE__);
        ok = false;
    }
    if (width) *width = s.width;
    if (kind) *kind = ok ? s.kind : MSG_REPL_NONE;
    return ok ? bTRUE : bFALSE;
}

void message_format_parse_replacements(const char* format, const message_arg* args, u32 arg_count,
                                       char** replacements, u32* count, char* buffer, u32 buffer_size) {
    if (count) *count = 0;
    if (format == nullptr || replacements == nullptr || count == nullptr) return;
    if (buffer == nullptr || buffer_size == 0) {
        fail("buffer_size > 0", __LINE__);
        return;
    }
    buffer[0] = '\0';
    if (std::strlen(format) >= MSG_FORMAT_COPY_SIZE) {
        fail("strlen(format) < sizeof(format_copy)", __LINE__);
        return;
    }
    char copy[MSG_FORMAT_COPY_SIZE];
    std::strcpy(copy, format);

    u32 offset = 0;
    u32 next_arg = 0;
    // The last non-empty text written, for the "..." of a set that ran out of room.
    u32 last_start = 0, last_end = 0;
    bool stopped = false;
    char* save = nullptr;
    for (char* token = strtok_r(copy, " ", &save); token; token = strtok_r(nullptr, " ", &save)) {
        if (*count == MSG_MAX_REPLACEMENTS) {
            fail("replacement_count <= MSG_MAX_REPLACEMENTS", __LINE__);
            break;
        }
        fmt_spec s;
        bool ok = parse_token(token, s);
        if (ok && s.kind == MSG_REPL_NONE) {
            fail("*va_type != (msg_repl_type)0", __LINE__);
            ok = false;
        }
        if (offset >= buffer_size) {  // not even room for an empty text
            stopped = true;
            break;
        }
        char* at = buffer + offset;
        *at = '\0';
        replacements[(*count)++] = at;
        if (!ok || s.kind == MSG_REPL_WIDE_CHAR) {
            if (ok) fail("ASSERT_FALSE", __LINE__);
            offset += 1;  // an empty text; no argument consumed
            continue;
        }
        u32 left = buffer_size - offset;
        if (s.kind != MSG_REPL_TEXT && offset + s.width + 1 >= buffer_size) {
            stopped = true;
            break;
        }
        const message_arg* a = next_arg < arg_count && args ? &args[next_arg] : nullptr;
        ++next_arg;
        long n = format_one(s, a, at, left);
        if (n < 0) {
            offset += 1;
            continue;
        }
        u32 written = static_cast<u32>(std::strlen(at));
        if (written > 0) {
            last_start = offset;
            last_end = offset + written;
        }
        if (static_cast<unsigned long>(n) >= left) {
            stopped = true;
            break;
        }
        offset += written + 1;
    }
    if (stopped && last_end > last_start) {
        u32 from = last_end - last_start >= 3 ? last_end - 3 : last_start;
        for (u32 i = from; i < last_end; ++i) buffer[i] = '.';
    }
}

namespace {
// The thousands form; returns what snprintf returns (the length the whole text needs).
long format_number(u32 value, const char* token, char* output, u32 output_size) {
    // Groups from the most significant: "%lu" for the first, ",%03lu" after it.
    char grouped[32];
    u32 groups[4];
    int ng = 0;
    u32 v = value;
    do {
        groups[ng++] = v % 1000;
        v /= 1000;
    } while (v != 0);
    int len = std::snprintf(grouped, sizeof grouped, "%u", groups[ng - 1]);
    for (int g = ng - 2; g >= 0; --g)
        len += std::snprintf(grouped + len, sizeof grouped - static_cast<size_t>(len), ",%03u", groups[g]);

    // Only the digits and precision directly after '%' carry over; a flag ends them.
    fmt_spec s;
    const char* p = token ? token : "%";
    if (*p == '%') ++p;
    while (*p == '0') ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        s.has_width = true;
        s.width_number = read_number(p);
    }
    if (*p == '.' && std::isdigit(static_cast<unsigned char>(p[1]))) {
        ++p;
        s.has_precision = true;
        s.precision = read_number(p);
    }
    char fmt[48];
    build_format(s, "", 's', fmt, sizeof fmt);
    int n = std::snprintf(output, output_size, fmt, grouped);
    if (n < 0) output[0] = '\0';
    return n;
}
}  // namespace

u32 message_format_number(u32 value, const char* token, char* output, u32 output_size) {
    if (output == nullptr || output_size == 0) {
        fail("buffer_size > 0", __LINE__);
        return 0;
    }
    long n = format_number(value, token, output, output_size);
    if (n < 0) return 0;
    return static_cast<u32>(n) < output_size ? static_cast<u32>(n) : output_size - 1;
}

u32 message_format_text(u32 message_index, char* output, u32 output_size,
                        char* const* replacements, u32 count) {
    if (output == nullptr || output_size == 0) {
        fail("buffer_size > 0", __LINE__);
        return 0;
    }
    output[0] = '\0';
    if (count > MSG_MAX_REPLACEMENTS) count = MSG_MAX_REPLACEMENTS;
    if (replacements == nullptr) count = 0;

    const message_entry* row = message_catalog_find_raw(message_index);
    if (row == nullptr || row->text == nullptr) {
        int n = std::snprintf(output, output_size,
                              "TVN%04u: Message not found.  Check your product documentation "
                              "and/or contact Orvo Customer Support.\n",
                              message_index);
        if (n >= 0 && static_cast<u32>(n) < output_size) return static_cast<u32>(n);
        n = std::snprintf(output, output_size, "TVN%04u", message_index);
        if (n >= 0 && static_cast<u32>(n) < output_size) return static_cast<u32>(n);
        output[0] = '\0';
        return 0;
    }

    bounded_out w{output, output_size};
    if (row->show_id) {
        if (!(MSG_ID_LENGTH + 2 <= output_size)) fail("MSG_ID_LENGTH + 2<=buffer_size", __LINE__);
        char id[24];
        std::snprintf(id, sizeof id, "TVN%04u: ", message_index);
        w.put(id);
    }
    bool final_line_feed = true;
    for (const char* t = row->text; *t && !w.cut;) {
        if (t[0] == '%' && t[1] == '0') {
            t += 2;
            if (*t == '\n') ++t;
            final_line_feed = false;
            continue;
        }
        if (t[0] == '%' && t[1] >= '1' && t[1] <= '9' && count > 0) {
            u32 k = static_cast<u32>(t[1] - '0');
            const char* text = k <= count ? replacements[k - 1] : "***error***";
            w.put(text ? text : "");
            t += 2;
            continue;
        }
        w.put(*t++);
    }
    if (final_line_feed) w.put('\n');
    output[w.pos] = '\0';
    return w.pos;
}

u32 message_format_v(u32 message_index, char* output, u32 output_size, const char* format,
                     const message_arg* args, u32 arg_count) {
    char buffer[MSG_FORMAT_REPL_SIZE];
    char* replacements[MSG_MAX_REPLACEMENTS + 1] = {};
    u32 count = 0;
    message_format_parse_replacements(format, args, arg_count, replacements, &count, buffer, sizeof buffer);
    return message_format_text(message_index, output, output_size, replacements, count);
}

void message_format_printf_append(std::string& out, const char* format, const message_arg* args, u32 arg_count) {
    if (format == nullptr) {
        fail("format != NULL", __LINE__);
        return;
    }
    u32 next_arg = 0;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        fmt_spec s;
        if (!parse_embedded(p, s)) {
            // Skip the rest of a bad conversion so its letters are not printed as text.
            while (*p && !std::isalpha(static_cast<unsigned char>(*p)) && *p != ' ') ++p;
            if (std::isalpha(static_cast<unsigned char>(*p))) ++p;
            continue;
        }
        const message_arg* a = (s.kind != MSG_REPL_WIDE_CHAR && next_arg < arg_count && args)
                               ? &args[next_arg] : nullptr;
        if (s.kind != MSG_REPL_WIDE_CHAR) ++next_arg;
        char small[2400];  // room for a whole catalog text of "%m"
        long n = format_one(s, a, small, sizeof small);
        if (n < 0) continue;
        if (static_cast<unsigned long>(n) < sizeof small) {
            out.append(small, static_cast<size_t>(n));
        } else {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            format_one(s, a, big.data(), static_cast<u32>(big.size()));
            out.append(big.c_str());
        }
    }
}

u32 message_format_printf_v(char* output, u32 output_size, const char* format, const message_arg* args,
                            u32 arg_count) {
    if (output == nullptr || output_size == 0) return 0;
    std::string text;
    message_format_printf_append(text, format, args, arg_count);
    u32 n = static_cast<u32>(text.size() < output_size ? text.size() : output_size - 1);
    std::memcpy(output, text.data(), n);
    output[n] = '\0';
    return n;
}
