// Saving and restoring a model's state. A model lists its fields once, in
// `template <class Io> void state(Io& io)`, as `io("name", field_)`; the same
// list then writes the fields to bytes (StateWriter) and reads them back
// (StateReader). The reader is strict: a value out of range, a length that
// does not fit or bytes left over are refused, and the message names the
// section and the field.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace veskel {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T, class Io>
concept HasState = requires(T& t, Io& io) {
    t.state(io);
};

class StateWriter {
public:
    static constexpr bool kLoading = false;
    explicit StateWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    template <class T>
    void operator()(const char* /*name*/, T& value) {
        put(value);
    }
    // An enumeration or a number that must stay within [0, last] when read back.
    template <class T>
    void bounded(const char* /*name*/, T& value, T /*last*/) {
        put(value);
    }
    void bytes(const char* /*name*/, void* data, std::size_t n) { raw(data, n); }
    // A check that only loading can fail: a state being saved is always whole.
    [[noreturn]] void fail(const std::string& what) const { throw StateError("saving a broken state: " + what); }

private:
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    template <class T>
    void put(T& v) {
        if constexpr (HasState<T, StateWriter>)
            v.state(*this);
        else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
            raw(&v, sizeof v);
        else if constexpr (requires { v.to_ullong(); }) {  // std::bitset
            for (std::size_t i = 0; i < v.size(); i += 8) {
                std::uint8_t b = 0;
                for (std::size_t j = 0; j < 8 && i + j < v.size(); ++j) b |= static_cast<std::uint8_t>(v[i + j] << j);
                raw(&b, 1);
            }
        } else if constexpr (requires { v.has_value(); }) {  // std::optional
            bool has = v.has_value();
            put(has);
            if (has) put(*v);
        } else if constexpr (IsStdArray<T>::value) {
            for (auto& e : v) put(e);
        } else {  // a sequence: vector, deque, string
            std::uint64_t n = v.size();
            put(n);
            for (auto& e : v) put(e);
        }
    }
    std::vector<std::uint8_t>& out_;
};

class StateReader {
public:
    static constexpr bool kLoading = true;
    StateReader(const std::uint8_t* data, std::size_t size, std::string section)
        : p_(data), end_(data + size), section_(std::move(section)) {}

    template <class T>
    void operator()(const char* name, T& value) {
        field_ = name;
        get(value);
    }
    template <class T>
    void bounded(const char* name, T& value, T last) {
        field_ = name;
        get(value);
        using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>;
        using N = typename U::type;
        const auto v = static_cast<N>(value);
        if constexpr (std::is_signed_v<N>)
            if (v < 0) fail("is " + std::to_string(v) + ", below 0");
        if (v > static_cast<N>(last))
            fail("is " + std::to_string(v) + ", above " + std::to_string(static_cast<N>(last)));
    }
    void bytes(const char* name, void* data, std::size_t n) {
        field_ = name;
        raw(data, n);
    }
    // Every byte of the section has been read.
    void finish() {
        if (p_ != end_)
            throw StateError("section " + section_ + ": " + std::to_string(end_ - p_) + " bytes left over after " +
                             field_);
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw StateError("section " + section_ + ", " + field_ + ": " + what);
    }

private:
    void raw(void* out, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) fail("the section ends inside it");
        std::memcpy(out, p_, n);
        p_ += n;
    }
    template <class T>
    void get(T& v) {
        if constexpr (HasState<T, StateReader>)
            v.state(*this);
        else if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t b = 0;
            raw(&b, 1);
            if (b > 1) fail("is " + std::to_string(b) + ", not 0 or 1");
            v = b != 0;
        } else if constexpr (std::is_floating_point_v<T>) {
            raw(&v, sizeof v);
            if (v != v) fail("is not a number");
        } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
            raw(&v, sizeof v);
        else if constexpr (requires { v.to_ullong(); }) {
            for (std::size_t i = 0; i < v.size(); i += 8) {
                std::uint8_t b = 0;
                raw(&b, 1);
                for (std::size_t j = 0; j < 8 && i + j < v.size(); ++j) v[i + j] = (b >> j) & 1;
            }
        } else if constexpr (requires { v.has_value(); }) {
            bool has = false;
            get(has);
            if (!has)
                v.reset();
            else {
                v.emplace();
                get(*v);
            }
        } else if constexpr (IsStdArray<T>::value) {
            for (auto& e : v) get(e);
        } else {
            std::uint64_t n = 0;
            get(n);
            // Every element takes at least a byte: a length beyond what is left is broken.
            if (n > static_cast<std::uint64_t>(end_ - p_)) fail("length " + std::to_string(n) + " runs past the end");
            v.clear();
            v.resize(static_cast<std::size_t>(n));
            for (auto& e : v) get(e);
        }
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::string section_;
    const char* field_ = "(start)";
};

}  // namespace veskel
