// One formatting argument with its recorded type. Callers of the message
// formatter, the status setters and the assertion log pass ordinary C++ values;
// a variadic template turns them into an array of msg_arg, so no C varargs and
// no caller-supplied text ever reaches printf as a format.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include "foundation/tvntypes.h"

struct msg_arg {
    enum class kind : u8 { signed_int, unsigned_int, floating, pointer, text };
    kind k = kind::signed_int;
    i64 i = 0;
    u64 u = 0;
    double d = 0.0;
    const void* p = nullptr;
    const char* s = nullptr;

    msg_arg() = default;
    template <class T>
        requires(std::is_integral_v<T> && std::is_signed_v<T>)
    msg_arg(T v) : k(kind::signed_int), i(v) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    msg_arg(T v) : k(kind::unsigned_int), u(v) {}
    msg_arg(bool v) : k(kind::signed_int), i(v ? 1 : 0) {}
    template <class T>
        requires std::is_floating_point_v<T>
    msg_arg(T v) : k(kind::floating), d(static_cast<double>(v)) {}
    msg_arg(const char* v) : k(kind::text), s(v ? v : "") {}
    msg_arg(char* v) : k(kind::text), s(v ? v : "") {}
    msg_arg(const std::string& v) : k(kind::text), s(v.c_str()) {}
    msg_arg(const void* v) : k(kind::pointer), p(v) {}
};

template <class... A>
inline std::array<msg_arg, sizeof...(A)> msg_make_args(const A&... a) {
    return {msg_arg(a)...};
}
