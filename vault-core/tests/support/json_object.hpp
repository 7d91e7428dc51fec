#pragma once
// A JSON object for table tests: ordered members with raw JSON values, so a
// case can replace, repeat, drop or reorder members and still be read.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vault_test {

// The text quoted as a JSON string, without escaping.
inline std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

struct JsonObject {
    std::vector<std::pair<std::string, std::string>> members;

    // Replaces the member in place, or appends it.
    JsonObject& set(const std::string& key, std::string raw) {
        for (auto& m : members) {
            if (m.first == key) {
                m.second = std::move(raw);
                return *this;
            }
        }
        members.emplace_back(key, std::move(raw));
        return *this;
    }
    // Appends even when the key is already there; the key is written as is.
    JsonObject& add(std::string key, std::string raw) {
        members.emplace_back(std::move(key), std::move(raw));
        return *this;
    }
    JsonObject& drop(const std::string& key) {
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
        return *this;
    }
    JsonObject& front(std::string key, std::string raw) {
        members.insert(members.begin(), {std::move(key), std::move(raw)});
        return *this;
    }
    std::string str() const {
        std::string s = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
            s += (i ? "," : "") + q(members[i].first) + ":" + members[i].second;
        }
        return s + "}";
    }
};

}  // namespace vault_test
