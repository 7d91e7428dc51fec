#pragma once
// A small strict JSON reader for the content records the web application
// writes (document headers, trip parts, profiles). It accepts a subset of
// JSON: only unsigned integers below 10^18, at most 8 levels of nesting below
// the top value, and no repeated key (by raw bytes) within one object.
// Strings stay undecoded views into the caller's text; escapes are decoded
// only by the string checks that look at contents (profile/chars.hpp), so
// reading copies no plaintext. Every refusal is reported as the one error
// the caller chose.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vault-core/src/error.hpp"

namespace vault_core::json {

using Text = std::span<const std::uint8_t>;

struct Member;

// One value of the tree. It borrows the text it was read from and must not
// outlive it. Only the fields of its kind are meaningful.
struct Value {
    enum class Kind : std::uint8_t { String, Number, Bool, Null, Array, Object };

    Kind kind = Kind::Null;
    Text string;                  // String: the bytes between the quotes, escapes as written
    std::uint64_t number = 0;     // Number
    bool boolean = false;         // Bool
    std::vector<Value> items;     // Array, in input order
    std::vector<Member> members;  // Object, in input order

    bool is_string() const { return kind == Kind::String; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_null() const { return kind == Kind::Null; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }
};

struct Member {
    Text key;  // the bytes between the key's quotes, escapes as written
    Value value;
};

// Deepest nesting level a value may have; the top-level value is level 0.
inline constexpr unsigned max_depth = 8;

// Reads the whole text (valid UTF-8, one value, whitespace around it).
Result<Value> parse(Text text, VaultError error);

// The offset just past the one value that begins at the first non-whitespace
// byte at or after `start` (whitespace after it is not included). Used to
// find a value's extent for editing a text in place; does not check UTF-8.
Result<std::size_t> value_end(Text text, std::size_t start, VaultError error);

}  // namespace vault_core::json
