#pragma once
// Field extraction on the device: the web application describes the
// document types it knows and their fields; the language model is asked, in
// Spanish and in one conversation, which type the recognised text is (unless
// the caller already knows) and then for each field of that type, its
// answers held to schemas built from the description. The caller waits at
// most 40 seconds.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/capture/language_model.hpp"
#include "TolvekHelper/capture/reader.hpp"

namespace tolvek {
namespace DocumentModel {

struct FieldSpec {
    std::string key;    // property name in the schema, key in the result
    std::string label;  // what the model is told the field is
    std::optional<std::vector<std::string>> options;  // the only values allowed, when present
    friend bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

struct TypeSpec {
    std::string key;
    std::string label;
    std::vector<FieldSpec> fields;
    friend bool operator==(const TypeSpec&, const TypeSpec&) = default;
};

// A chosen type and the non-empty values found for its fields.
struct Understood {
    std::string type;
    Json fields = Json::object();
};

inline constexpr std::chrono::milliseconds defaultLimit{40000};
// The longest text accepted, and the part of it the model sees, in
// extended grapheme clusters.
inline constexpr std::size_t maxTextGraphemes = 20000;
inline constexpr std::size_t modelTextGraphemes = 3500;

// The conversation's instructions (315 bytes of UTF-8).
extern const std::string instructions;

// The type objects of the schema argument, in order, leaving out every type
// or field object that lacks a required key or has one of the wrong kind.
std::vector<TypeSpec> typeSpecs(const Json& types);

// Runs the conversation on its own thread and waits for it at most `limit`;
// nothing when the model is unavailable, fails, settles on no type or is
// late. A late conversation runs on to its end unobserved.
std::optional<Understood> understand(std::string_view text, const std::vector<TypeSpec>& types,
                                     const std::optional<std::string>& expected,
                                     const std::shared_ptr<LanguageModel>& model,
                                     std::chrono::milliseconds limit = defaultLimit);

}  // namespace DocumentModel

// The model and how long to wait for it; tests shorten the wait.
struct ModelParts {
    std::shared_ptr<LanguageModel> model = systemLanguageModel();
    std::chrono::milliseconds limit = DocumentModel::defaultLimit;
};

namespace DocumentReader {

// {"available": false} when there is no model (before any argument is
// looked at); "E_ARG" for a text over 20000 characters or a schema that is
// not a JSON array of objects; else {"available": true} with "type" and
// "fields" when a type was settled and its fields asked for.
std::expected<Json, ReaderError> understand(std::string_view text, std::string_view schemaJson,
                                            const std::optional<std::string>& expected,
                                            const ModelParts& parts = {});

}  // namespace DocumentReader
}  // namespace tolvek
