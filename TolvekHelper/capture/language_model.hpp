#pragma once
// The on-device language model behind field extraction, as a small interface
// of our own: whether a model is there, a conversation opened with
// instructions, and turns answered in a shape fixed by a schema. Debian
// ships no on-device model runtime, so the system model here reports itself
// unavailable; a runtime plugs in by implementing `LanguageModel`.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "TolvekHelper/http/json.hpp"

namespace tolvek {

// The shape a model's answer must have: a free string, one string out of a
// fixed list, or an object of named properties.
struct GenerationSchema {
    struct Property;
    enum class Kind { String, Choice, Object };

    Kind kind = Kind::String;
    std::string name;                  // Choice and Object
    std::string description;           // may be empty
    std::vector<std::string> choices;  // Choice: the only values allowed, in order
    std::vector<Property> properties;  // Object, in order

    static GenerationSchema string();
    static GenerationSchema choice(std::string name, std::string description, std::vector<std::string> choices);
    static GenerationSchema object(std::string name, std::string description, std::vector<Property> properties);
};

struct GenerationSchema::Property {
    std::string name;
    std::string description;
    GenerationSchema schema;
    bool optional = true;
};

// Whether an answer has the schema's shape. An object may leave out (or set
// to null) only optional properties and may hold no other keys.
bool conforms(const GenerationSchema& schema, const Json& content);

// One conversation: every turn sees the turns before it.
class ModelSession {
public:
    virtual ~ModelSession() = default;
    // The answer to the prompt in the schema's shape (the schema is shown to
    // the model with the prompt; default generation options), or the
    // model's failure as a text.
    virtual std::expected<Json, std::string> respond(const std::string& prompt, const GenerationSchema& schema) = 0;
};

class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    // Whether the model can answer now (present, ready and switched on).
    virtual bool isAvailable() = 0;
    // A new conversation with the given instructions, or nothing when the
    // model cannot open one.
    virtual std::unique_ptr<ModelSession> open(const std::string& instructions) = 0;
};

// The system's default model. Debian has no on-device model runtime: this
// one is never available.
std::shared_ptr<LanguageModel> systemLanguageModel();

// One turn whose answer is held to its schema: a model that answers out of
// shape has failed.
std::expected<Json, std::string> respondInShape(ModelSession& session, const std::string& prompt,
                                                const GenerationSchema& schema);

}  // namespace tolvek
