/*
 * Asks a language model to classify recognised document text and fill its fields, all in one
 * session opened with fixed instructions. The web application's JSON schema is turned into type
 * and field specifications. The conversation then picks the type, either the caller's expected key
 * or a key the model must choose from a constrained list. Next it asks for all of that type's
 * fields at once, against an object schema with a free string or a fixed choice per field. Only
 * non-empty string answers are kept. The model work runs on a detached thread that writes into a
 * shared box, so the caller can stop waiting at the deadline. The reader entry point checks its
 * arguments and wraps the outcome in JSON.
 */
#include "TolvekHelper/capture/understand.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TolvekHelper/capture/text_units.hpp"

namespace tolvek {
namespace DocumentModel {

// Given once when the session opens; both questions below are asked in the same session, after
// these rules.
const std::string instructions =
    "Lees documentos personales (sobre todo mexicanos) a partir del texto que reconoció la cámara del teléfono.\n"
    "Responde solo con datos que aparezcan escritos en el texto. Si un dato no aparece, déjalo vacío. No inventes.\n"
    "Fechas en formato AAAA-MM-DD. Nombres como aparecen. El texto puede tener errores de lectura.";

namespace {

// Null when the key is absent or not a string. The pointer points into `object` and is valid only
// while that object is.
const Json::string_t* stringAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const Json::string_t&>() : nullptr;
}

// "description" wins over "label" when both are strings. Options are kept only if every element is
// a string: with ["a", 1] the field stays a free string and is not dropped.
std::optional<FieldSpec> fieldSpec(const Json& f) {
    if (!f.is_object()) return std::nullopt;
    const Json::string_t* key = stringAt(f, "key");
    const Json::string_t* label = stringAt(f, "description");
    if (!label) label = stringAt(f, "label");
    if (!key || !label) return std::nullopt;
    FieldSpec spec{std::string(*key), std::string(*label), std::nullopt};
    if (const auto it = f.find("options"); it != f.end() && it->is_array() &&
                                           std::all_of(it->begin(), it->end(), [](const Json& o) { return o.is_string(); })) {
        spec.options = it->get<std::vector<std::string>>();
    }
    return spec;
}

// The conversation itself; an error for any failure of the model.
std::expected<std::optional<Understood>, std::string> run(LanguageModel& model, const std::string& text,
                                                          const std::vector<TypeSpec>& types,
                                                          const std::optional<std::string>& expected) {
    auto session = model.open(instructions);
    // Reported as an error; understand() turns errors and "no type" alike into an empty result.
    if (!session) return std::unexpected("no session");
    const std::string base = "Texto del documento:\n" + text;

    const TypeSpec* chosen = nullptr;
    std::string type;
    if (expected) {
        for (const auto& t : types) {
            if (t.key == *expected) {
                chosen = &t;
                break;
            }
        }
        // An expected key that is not among the types settles no type, and the model is never
        // asked.
        if (!chosen) return std::nullopt;
        type = *expected;
    } else {
        std::vector<std::string> keys;
        std::string options;
        for (const auto& t : types) {
            keys.push_back(t.key);
            if (!options.empty()) options += "; ";
            // For types a ("A") and b ("B") the prompt lists "a = A; b = B", while the schema
            // allows only "a" or "b".
            options += t.key + " = " + t.label;
        }
        const auto schema = GenerationSchema::choice("TipoDeDocumento", "Qué documento es", std::move(keys));
        auto answer = respondInShape(*session, base + "\n\n¿Qué tipo de documento es? Opciones: " + options, schema);
        if (!answer) return std::unexpected(answer.error());
        if (!answer->is_string()) return std::unexpected("type not a string");
        type = answer->get<std::string>();
        // The reply is looked up again among the keys; a reply that matches none gives no type and
        // is not an error.
        for (const auto& t : types) {
            if (t.key == type) {
                chosen = &t;
                break;
            }
        }
        if (!chosen) return std::nullopt;
    }

    std::vector<GenerationSchema::Property> properties;
    for (const auto& f : chosen->fields) {
        // A field with options gets a choice schema named by its key with an empty description;
        // any other field gets a plain string.
        properties.push_back({f.key, f.label,
                              f.options ? GenerationSchema::choice(f.key, "", *f.options) : GenerationSchema::string(),
                              true});
    }
    const auto schema = GenerationSchema::object("Campos", "Campos del formulario de " + chosen->label,
                                                 std::move(properties));
    auto content = respondInShape(
        *session, base + "\n\nLlena los campos de " + chosen->label + " con lo que aparezca en el texto.", schema);
    if (!content) return std::unexpected(content.error());

    Understood result{type, Json::object()};
    for (const auto& f : chosen->fields) {
        const auto it = content->find(f.key.c_str());
        // Missing, non-string or empty answers are left out, so `fields` holds only values that
        // were found. {"k": ""} yields no "k".
        if (it == content->end() || !it->is_string() || it->get_ref<const Json::string_t&>().empty()) continue;
        result.fields[f.key.c_str()] = *it;
    }
    return result;
}

// Where the conversation leaves its result. Shared with the conversation's
// thread, so it outlives a caller that stopped waiting.
struct ResultBox {
    // Guards `finished` and `value`; the waiter and the conversation thread both take it.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<Understood> value;
};

}  // namespace

std::vector<TypeSpec> typeSpecs(const Json& types) {
    std::vector<TypeSpec> out;
    if (!types.is_array()) return out;
    for (const auto& t : types) {
        if (!t.is_object()) continue;
        const Json::string_t* key = stringAt(t, "key");
        const Json::string_t* label = stringAt(t, "label");
        const auto fields = t.find("fields");
        if (!key || !label || fields == t.end() || !fields->is_array() ||
            !std::all_of(fields->begin(), fields->end(), [](const Json& f) { return f.is_object(); }))
            continue;
        TypeSpec spec{std::string(*key), std::string(*label), {}};
        for (const auto& f : *fields) {
            if (auto field = fieldSpec(f)) spec.fields.push_back(std::move(*field));
        }
        out.push_back(std::move(spec));
    }
    return out;
}

std::optional<Understood> understand(std::string_view text, const std::vector<TypeSpec>& types,
                                     const std::optional<std::string>& expected,
                                     const std::shared_ptr<LanguageModel>& model, std::chrono::milliseconds limit) {
    if (!model || !model->isAvailable()) return std::nullopt;
    // Shared with the thread, so a conversation that ends after the caller has returned still
    // writes into live memory.
    auto box = std::make_shared<ResultBox>();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    try {
        // Captures copies of everything, including only the first 3500 clusters of the text,
        // because `text`, `types` and `expected` may be gone before the detached thread runs.
        std::thread([box, model, text = std::string(graphemePrefix(text, modelTextGraphemes)), types, expected] {
            std::optional<Understood> value;
            try {
                if (auto r = run(*model, text, types, expected)) value = std::move(*r);
            } catch (...) {
                // A model that throws has failed like one that reports it.
            }
            {
                // Published under the lock before the notify, so a waiter that wakes always sees
                // both the value and the flag.
                std::lock_guard lock(box->mutex);
                box->value = std::move(value);
                box->finished = true;
            }
            box->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(box->mutex);
    // The predicate covers spurious wake-ups and a thread that finished before the wait began. On
    // timeout the thread keeps running, and its result is dropped with the last shared owner of
    // the box.
    if (!box->done.wait_until(lock, deadline, [&] { return box->finished; })) return std::nullopt;
    return std::move(box->value);
}

}  // namespace DocumentModel

namespace DocumentReader {

std::expected<Json, ReaderError> understand(std::string_view text, std::string_view schemaJson,
                                            const std::optional<std::string>& expected, const ModelParts& parts) {
    if (!parts.model || !parts.model->isAvailable()) return Json{{"available", false}};
    // The length check counts all clusters, even though the model sees at most the first 3500 of
    // them.
    if (graphemeCount(text) > DocumentModel::maxTextGraphemes) return std::unexpected(ReaderError{"E_ARG"});
    // Parses without exceptions; malformed JSON comes back as a discarded value and becomes
    // "E_ARG".
    const Json schema = Json::parse(schemaJson.begin(), schemaJson.end(), nullptr, false);
    if (schema.is_discarded() || !schema.is_array() ||
        !std::all_of(schema.begin(), schema.end(), [](const Json& t) { return t.is_object(); }))
        return std::unexpected(ReaderError{"E_ARG"});
    // Type objects that lack "key", "label" or an all-object "fields" are dropped here without an
    // error.
    const auto types = DocumentModel::typeSpecs(schema);
    auto result = DocumentModel::understand(text, types, expected, parts.model, parts.limit);
    // The model was there but settled nothing, failed or was late: only "available" is returned,
    // with no "type" or "fields".
    if (!result) return Json{{"available", true}};
    Json out{{"available", true}};
    out["type"] = std::move(result->type);
    out["fields"] = std::move(result->fields);
    return out;
}

}  // namespace DocumentReader
}  // namespace tolvek
