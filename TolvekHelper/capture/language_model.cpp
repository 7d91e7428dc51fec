#include "TolvekHelper/capture/language_model.hpp"

#include <algorithm>

namespace tolvek {
namespace {

class NoSystemModel final : public LanguageModel {
public:
    bool isAvailable() override { return false; }
    std::unique_ptr<ModelSession> open(const std::string&) override { return nullptr; }
};

}  // namespace

GenerationSchema GenerationSchema::string() { return GenerationSchema{}; }

GenerationSchema GenerationSchema::choice(std::string name, std::string description,
                                          std::vector<std::string> choices) {
    GenerationSchema s;
    s.kind = Kind::Choice;
    s.name = std::move(name);
    s.description = std::move(description);
    s.choices = std::move(choices);
    return s;
}

GenerationSchema GenerationSchema::object(std::string name, std::string description,
                                          std::vector<Property> properties) {
    GenerationSchema s;
    s.kind = Kind::Object;
    s.name = std::move(name);
    s.description = std::move(description);
    s.properties = std::move(properties);
    return s;
}

bool conforms(const GenerationSchema& schema, const Json& content) {
    switch (schema.kind) {
        case GenerationSchema::Kind::String:
            return content.is_string();
        case GenerationSchema::Kind::Choice:
            return content.is_string() &&
                   std::ranges::find(schema.choices, std::string_view(content.get_ref<const Json::string_t&>())) != schema.choices.end();
        case GenerationSchema::Kind::Object:
            break;
    }
    if (!content.is_object()) return false;
    for (const auto& [key, value] : content.items()) {
        const auto p = std::ranges::find(schema.properties, std::string_view(key), &GenerationSchema::Property::name);
        if (p == schema.properties.end()) return false;
        if (value.is_null() ? !p->optional : !conforms(p->schema, value)) return false;
    }
    return std::ranges::all_of(schema.properties, [&](const GenerationSchema::Property& p) {
        return p.optional || content.contains(p.name.c_str());
    });
}

std::shared_ptr<LanguageModel> systemLanguageModel() {
    static const auto model = std::make_shared<NoSystemModel>();
    return model;
}

std::expected<Json, std::string> respondInShape(ModelSession& session, const std::string& prompt,
                                                const GenerationSchema& schema) {
    auto answer = session.respond(prompt, schema);
    if (!answer) return answer;
    if (!conforms(schema, *answer)) return std::unexpected("answer out of shape");
    return answer;
}

}  // namespace tolvek
