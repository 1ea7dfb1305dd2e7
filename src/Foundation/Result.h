#pragma once

#include <utility>
#include <variant>

// The outcome of work that completes asynchronously: a value or an error.
template <typename T, typename E>
class Result {
public:
    static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<0>(m_v); }
    T& value() & { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    const E& error() const { return std::get<1>(m_v); }

private:
    template <std::size_t I, typename V>
    Result(std::in_place_index_t<I> i, V&& v)
        : m_v(i, std::forward<V>(v))
    {
    }
    std::variant<T, E> m_v;
};

// A result that carries no value on success.
struct Unit {
};
