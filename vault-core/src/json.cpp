/*
 * Parses a byte span into a Value tree by recursive descent through the internal reader P. Its
 * value method dispatches on the first byte to the string, literal, number, array and object
 * readers, which all advance one shared cursor and recurse back into value for nested elements.
 * parse checks UTF-8 first, reads exactly one value and refuses anything but whitespace after it;
 * value_end reads one value from an offset and returns where the cursor stopped. Every refusal
 * returns the single error the caller passed in, kept in the reader, and strings are subspans of
 * the input, so the tree borrows the text.
 */
#include "vault-core/src/json.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "vault-core/src/canon/text.hpp"

namespace vault_core::json {

namespace {

bool is_space(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

std::string_view view_of(Text t) {
    return {reinterpret_cast<const char*>(t.data()), t.size()};
}

// Objects with more members than this switch from a linear scan to a hash
// set for the repeated-key check, so a long flat object stays linear.
constexpr std::size_t linear_key_scan = 16;

// The reader's state: the caller's error, the text and the cursor.
class P {
public:
    P(Text text, std::size_t pos, VaultError error) : text_(text), pos_(pos), error_(error) {}

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_ws() {
        while (!at_end() && is_space(text_[pos_])) ++pos_;
    }

    // Depth is 0 for the top value and each array or object passes depth + 1 to its elements, so
    // in "[[[[[[[[[1]]]]]]]]]" the nine brackets sit at depths 0 to 8 and the 1 at depth 9 is
    // refused; an empty innermost "[]" never calls value and passes.
    Result<Value> value(unsigned depth) {
        if (depth > max_depth || at_end()) return fail(error_);
        switch (text_[pos_]) {
            case '"': {
                auto s = string();
                if (!s) return fail(s.error());
                Value v;
                v.kind = Value::Kind::String;
                v.string = *s;
                return v;
            }
            case '[':
                return array(depth);
            case '{':
                return object(depth);
            case 't':
                return literal("true", Value::Kind::Bool, true);
            case 'f':
                return literal("false", Value::Kind::Bool, false);
            case 'n':
                return literal("null", Value::Kind::Null, false);
            default:
                // A leading '-' lands here and is refused, so negative numbers are never accepted.
                if (is_digit(text_[pos_])) return number();
                return fail(error_);
        }
    }

private:
    // Cursor on the opening quote; leaves it after the closing one.
    Result<Text> string() {
        if (at_end() || text_[pos_] != '"') return fail(error_);
        const std::size_t start = ++pos_;
        while (!at_end()) {
            const std::uint8_t b = text_[pos_];
            if (b == '"') {
                // The span excludes both quotes and keeps escapes as written, e.g. the text "a\"b"
                // yields the four bytes a, backslash, quote, b.
                Text span = text_.subspan(start, pos_ - start);
                ++pos_;
                return span;
            }
            // Raw control bytes below 0x20 are refused inside strings; escaped bytes are not
            // checked here.
            if (b < 0x20) return fail(error_);
            if (b == '\\') {
                // The escaped byte is taken whatever it is; a lone trailing
                // backslash leaves the string unterminated.
                if (pos_ + 1 >= text_.size()) return fail(error_);
                pos_ += 2;
                continue;
            }
            ++pos_;
        }
        return fail(error_);
    }

    Result<Value> literal(std::string_view word, Value::Kind kind, bool b) {
        // value has already ensured pos_ is inside the text, so the subtraction cannot wrap and
        // the length test keeps memcmp in bounds.
        if (text_.size() - pos_ < word.size() ||
            std::memcmp(text_.data() + pos_, word.data(), word.size()) != 0) {
            return fail(error_);
        }
        pos_ += word.size();
        Value v;
        v.kind = kind;
        v.boolean = b;
        return v;
    }

    Result<Value> number() {
        const std::size_t start = pos_;
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
        const std::size_t len = pos_ - start;
        // A single "0" passes but "01" is refused.
        if (len > 1 && text_[start] == '0') return fail(error_);
        // 18 digits always fit in 64 bits; longer runs are refused outright.
        if (len >= 19) return fail(error_);
        // Fractions and exponents are refused rather than read as an integer followed by junk.
        if (!at_end() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
            return fail(error_);
        }
        std::uint64_t n = 0;
        // E.g. "123" gives 1, 12, 123; with at most 18 digits the largest value is below 2^64, so
        // this cannot overflow.
        for (std::size_t i = start; i < pos_; ++i) n = n * 10 + (text_[i] - '0');
        Value v;
        v.kind = Value::Kind::Number;
        v.number = n;
        return v;
    }

    Result<Value> array(unsigned depth) {
        ++pos_;  // '['
        Value v;
        v.kind = Value::Kind::Array;
        skip_ws();
        // Handling "]" before the loop lets "[]" through, while "[1,]" still fails because value
        // refuses the ']'.
        if (!at_end() && text_[pos_] == ']') {
            ++pos_;
            return v;
        }
        for (;;) {
            skip_ws();
            auto item = value(depth + 1);
            if (!item) return fail(item.error());
            v.items.push_back(std::move(*item));
            skip_ws();
            if (at_end()) return fail(error_);
            // The post-increment consumes the separator or the closing bracket.
            const std::uint8_t b = text_[pos_++];
            if (b == ']') return v;
            if (b != ',') return fail(error_);
        }
    }

    Result<Value> object(unsigned depth) {
        ++pos_;  // '{'
        Value v;
        v.kind = Value::Kind::Object;
        skip_ws();
        if (!at_end() && text_[pos_] == '}') {
            ++pos_;
            return v;
        }
        // Filled only once an object reaches linear_key_scan members; small objects never touch
        // it.
        std::unordered_set<std::string_view> seen;
        for (;;) {
            skip_ws();
            auto key = string();
            if (!key) return fail(key.error());
            // The repeated key is refused before its value is read.
            if (repeated(v.members, seen, *key)) return fail(error_);
            skip_ws();
            if (at_end() || text_[pos_] != ':') return fail(error_);
            ++pos_;
            skip_ws();
            auto member = value(depth + 1);
            if (!member) return fail(member.error());
            v.members.push_back(Member{*key, std::move(*member)});
            skip_ws();
            if (at_end()) return fail(error_);
            const std::uint8_t b = text_[pos_++];
            if (b == '}') return v;
            if (b != ',') return fail(error_);
        }
    }

    // Whether `key` equals, byte for byte, a key already read in this object.
    static bool repeated(const std::vector<Member>& members,
                         std::unordered_set<std::string_view>& seen, Text key) {
        const std::string_view k = view_of(key);
        if (members.size() < linear_key_scan) {
            return std::any_of(members.begin(), members.end(),
                               [&](const Member& m) { return view_of(m.key) == k; });
        }
        // When the 17th key arrives, the set is filled once from the 16 existing keys; each later
        // key is then inserted, and a failed insert means a repeat.
        if (seen.empty()) {
            for (const Member& m : members) seen.insert(view_of(m.key));
        }
        return !seen.insert(k).second;
    }

    Text text_;
    std::size_t pos_;
    VaultError error_;
};

}  // namespace

Result<Value> parse(Text text, VaultError error) {
    // Only parse checks UTF-8; value_end skips this.
    if (!canon::is_valid_utf8(text)) return fail(error);
    P p(text, 0, error);
    p.skip_ws();
    auto v = p.value(0);
    if (!v) return v;
    p.skip_ws();
    // Anything but whitespace after the value makes the whole text fail.
    if (!p.at_end()) return fail(error);
    return v;
}

Result<std::size_t> value_end(Text text, std::size_t start, VaultError error) {
    // A start past the end is clamped to the size, so the reader sees at_end and fails instead of
    // reading out of range.
    P p(text, std::min(start, text.size()), error);
    p.skip_ws();
    auto v = p.value(0);
    if (!v) return fail(v.error());
    // The cursor stops right after the value's last byte, before any trailing whitespace.
    return p.pos();
}

}  // namespace vault_core::json
