// One formatting argument with its recorded type. Callers of the message
// formatter, the status setters and the assertion log pass ordinary C++ values;
// a variadic template turns them into an array of message_arg, so no C varargs and
// no caller-supplied text ever reaches printf as a format.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include "foundation/basic_types.h"

struct message_arg {
    enum class kind : u8 { signed_int, unsigned_int, floating, pointer, text };
    kind k = kind::signed_int;
    i64 i = 0;
    u64 u = 0;
    double d = 0.0;
    const void* p = nullptr;
    const char* s = nullptr;

    message_arg() = default;
    template <class T>
        requires(std::is_integral_v<T> && std::is_signed_v<T>)
    message_arg(T v) : k(kind::signed_int), i(v) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    message_arg(T v) : k(kind::unsigned_int), u(v) {}
    message_arg(bool v) : k(kind::signed_int), i(v ? 1 : 0) {}
    template <class T>
        requires std::is_floating_point_v<T>
    message_arg(T v) : k(kind::floating), d(static_cast<double>(v)) {}
    message_arg(const char* v) : k(kind::text), s(v ? v : "") {}
    message_arg(char* v) : k(kind::text), s(v ? v : "") {}
    message_arg(const std::string& v) : k(kind::text), s(v.c_str()) {}
    message_arg(const void* v) : k(kind::pointer), p(v) {}
};

template <class... A>
inline std::array<message_arg, sizeof...(A)> message_arg_make_list(const A&... a) {
    return {message_arg(a)...};
}
