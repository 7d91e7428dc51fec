// Field extraction with a scripted model: availability first, the text and
// schema checks, the type objects that are offered, the two-turn
// conversation with its exact prompts and schemas, answers out of shape or
// failed, and the wait that ends before a slow model does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "TolvekHelper/capture/text_units.hpp"
#include "TolvekHelper/capture/understand.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What the scripted model was asked and how it answers.
struct Script {
    bool available = true;
    // Only the first answer is taken on each respond call. An empty queue makes respond fail with
    // "no answer scripted", so a test that scripts too few answers sees a failed turn, not a hang.
    std::deque<std::expected<Json, std::string>> answers;
    std::chrono::milliseconds delay{0};
    std::mutex mutex;
    std::vector<std::string> instructions;
    std::vector<std::string> prompts;
    std::vector<GenerationSchema> schemas;
    std::promise<void> sessionGone;  // when the first session is dropped
    // Guards sessionGone, so that only the first session destroyed fulfils the promise; a second
    // set_value on a std::promise would throw.
    std::once_flag goneOnce;
};

class ScriptedSession final : public ModelSession {
public:
    explicit ScriptedSession(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    ~ScriptedSession() override {
        // Fulfilling the promise here lets the slow-model test wait until the abandoned
        // conversation has let go of its session.
        std::call_once(s_->goneOnce, [&] { s_->sessionGone.set_value(); });
    }
    std::expected<Json, std::string> respond(const std::string& prompt, const GenerationSchema& schema) override {
        // The delay is slept before the lock is taken and before the prompt is recorded, so a slow
        // turn shows up in prompts only once its delay is over.
        std::this_thread::sleep_for(s_->delay);
        std::lock_guard lock(s_->mutex);
        s_->prompts.push_back(prompt);
        s_->schemas.push_back(schema);
        if (s_->answers.empty()) return std::unexpected("no answer scripted");
        auto a = std::move(s_->answers.front());
        s_->answers.pop_front();
        return a;
    }

private:
    std::shared_ptr<Script> s_;
};

class ScriptedModel final : public LanguageModel {
public:
    explicit ScriptedModel(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    bool isAvailable() override { return s_->available; }
    // Every call logs the instructions and hands out a fresh session sharing this one Script, so
    // all sessions draw on the same answer queue and logs.
    std::unique_ptr<ModelSession> open(const std::string& instructions) override {
        std::lock_guard lock(s_->mutex);
        s_->instructions.push_back(instructions);
        return std::make_unique<ScriptedSession>(s_);
    }

private:
    std::shared_ptr<Script> s_;
};

struct Fixture {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    // Five seconds is long enough for every scripted turn; only the slow-model test lowers this
    // limit.
    ModelParts parts{std::make_shared<ScriptedModel>(script), 5s};
    std::expected<Json, ReaderError> understand(std::string_view text, std::string_view schema,
                                                std::optional<std::string> expected = std::nullopt) {
        return DocumentReader::understand(text, schema, expected, parts);
    }
};

// Offered in this order: the type prompt and the Choice schema both list "ine" before "pasaporte".
// Of the three INE fields, one has a description and one has options.
const char* const twoTypes = R"([
  {"key": "ine", "label": "Credencial INE", "fields": [
    {"key": "nombre", "label": "Nombre", "description": "Nombre completo"},
    {"key": "sexo", "label": "Sexo", "options": ["H", "M"]},
    {"key": "curp", "label": "CURP"}]},
  {"key": "pasaporte", "label": "Pasaporte", "fields": []}])";

TEST(DocumentUnderstand, WithoutAModelNothingElseIsLookedAt) {
    Fixture f;
    f.script->available = false;
    for (const auto* schema : {"not json", "{}", "[]"}) {
        // 20001 characters would be refused as too long if the text were looked at, and none of
        // these schemas is valid; getting {"available": false} shows availability is checked
        // before text and schema.
        EXPECT_EQ(f.understand(std::string(20001, 'a'), schema).value(), (Json{{"available", false}}));
    }
    EXPECT_TRUE(f.script->instructions.empty());
    // The system model on this platform is never there.
    EXPECT_EQ(DocumentReader::understand("texto", twoTypes, std::nullopt).value(), (Json{{"available", false}}));
}

TEST(DocumentUnderstand, TextAndSchemaChecks) {
    Fixture f;
    // "é" written as e + combining acute is one character of three bytes.
    std::string e;
    // Each pass adds three bytes that form one character: 20000 characters in 60000 bytes. The
    // limit counts characters, so this text passes and one more character gives E_ARG.
    for (int i = 0; i < 20000; ++i) e += "e\xCC\x81";
    EXPECT_EQ(graphemeCount(e), 20000u);
    EXPECT_TRUE(f.understand(e, "[]").has_value());
    EXPECT_EQ(f.understand(e + "x", "[]").error(), ReaderError{"E_ARG"});
    // Only the first 3500 characters reach the model.
    ASSERT_FALSE(f.script->prompts.empty());
    // 21 is the length of "Texto del documento:\n", 3500 * 3 is the bytes of 3500 characters, and
    // 2 is the "\n\n" after them. The cut falls on a character boundary, not a byte count.
    EXPECT_EQ(f.script->prompts[0].substr(0, 21 + 3500 * 3 + 2),
              "Texto del documento:\n" + e.substr(0, 3500 * 3) + "\n\n");

    struct Case {
        const char* schema;
        bool accepted;
    };
    // Only a JSON array whose elements are all objects is accepted. Accepted ones here give only
    // {"available": true}; an object, a JSON string holding "[]", or an array with a non-object
    // element gives E_ARG.
    for (const Case c : {Case{"[]", true}, Case{"[{}]", true}, Case{"{}", false}, Case{"[1]", false},
                         Case{"[{}, \"x\"]", false}, Case{"not json", false}, Case{"", false}, Case{"\"[]\"", false}}) {
        SCOPED_TRACE(c.schema);
        auto r = f.understand("texto", c.schema);
        if (c.accepted) {
            EXPECT_EQ(r.value(), (Json{{"available", true}}));
        } else {
            EXPECT_EQ(r.error(), ReaderError{"E_ARG"});
        }
    }
}

TEST(DocumentUnderstand, TypeObjectsOffered) {
    // Kept are types "a" and "c". "b" has no fields, "d" has a non-string label, "e" has a
    // non-object field and "f" has fields as an object, so those are dropped. In "a", f2 (label 7)
    // and the keyless field are dropped, and a string or mixed options list yields no options.
    const auto types = DocumentModel::typeSpecs(Json::parse(R"([
      {"key": "a", "label": "A", "fields": [
        {"key": "f1", "description": "desc", "label": "lab"},
        {"key": "f2", "label": 7},
        {"key": "f3", "label": "L3", "options": "H"},
        {"key": "f4", "label": "L4", "options": ["x", 1]},
        {"key": "f5", "label": "L5", "options": ["x", "y"]},
        {"label": "no key"}]},
      {"key": "b", "label": "B"},
      {"key": "c", "label": "C", "fields": []},
      {"key": "d", "label": 1, "fields": []},
      {"key": "e", "label": "E", "fields": [1]},
      {"key": "f", "label": "F", "fields": {}}])"));
    using DocumentModel::FieldSpec;
    using DocumentModel::TypeSpec;
    // A field's second member is its description when there is one, else its label: f1 has "desc",
    // f3 has "L3".
    EXPECT_THAT(types, ElementsAre(TypeSpec{"a", "A",
                                            {FieldSpec{"f1", "desc", std::nullopt}, FieldSpec{"f3", "L3", std::nullopt},
                                             FieldSpec{"f4", "L4", std::nullopt},
                                             FieldSpec{"f5", "L5", std::vector<std::string>{"x", "y"}}}},
                                   TypeSpec{"c", "C", {}}));
    EXPECT_EQ(DocumentModel::instructions.size(), 315u);
}

TEST(DocumentUnderstand, TheModelChoosesTheTypeThenFillsItsFields) {
    Fixture f;
    // The first answer picks the type and the second fills its fields. The empty curp is left out
    // of the result's fields.
    f.script->answers = {Json("ine"), Json{{"nombre", "ANNA MARIA"}, {"sexo", "M"}, {"curp", ""}}};
    EXPECT_EQ(f.understand("NOMBRE ANNA MARIA", twoTypes).value(),
              (Json{{"available", true}, {"type", "ine"}, {"fields", {{"nombre", "ANNA MARIA"}, {"sexo", "M"}}}}));
    ASSERT_EQ(f.script->instructions.size(), 1u);
    EXPECT_EQ(f.script->instructions[0], DocumentModel::instructions);
    ASSERT_EQ(f.script->prompts.size(), 2u);
    const std::string base = "Texto del documento:\nNOMBRE ANNA MARIA";
    EXPECT_EQ(f.script->prompts[0],
              base + "\n\n¿Qué tipo de documento es? Opciones: ine = Credencial INE; pasaporte = Pasaporte");
    EXPECT_EQ(f.script->prompts[1], base + "\n\nLlena los campos de Credencial INE con lo que aparezca en el texto.");

    const auto& type = f.script->schemas[0];
    EXPECT_EQ(type.kind, GenerationSchema::Kind::Choice);
    EXPECT_EQ(type.name, "TipoDeDocumento");
    EXPECT_EQ(type.description, "Qué documento es");
    EXPECT_THAT(type.choices, ElementsAre("ine", "pasaporte"));
    const auto& fields = f.script->schemas[1];
    EXPECT_EQ(fields.kind, GenerationSchema::Kind::Object);
    EXPECT_EQ(fields.name, "Campos");
    EXPECT_EQ(fields.description, "Campos del formulario de Credencial INE");
    // There is one property for each field, all optional; a field with options becomes a Choice
    // named by its key.
    ASSERT_EQ(fields.properties.size(), 3u);
    EXPECT_EQ(fields.properties[0].name, "nombre");
    EXPECT_EQ(fields.properties[0].description, "Nombre completo");
    EXPECT_EQ(fields.properties[0].schema.kind, GenerationSchema::Kind::String);
    EXPECT_EQ(fields.properties[1].schema.kind, GenerationSchema::Kind::Choice);
    EXPECT_EQ(fields.properties[1].schema.name, "sexo");
    EXPECT_THAT(fields.properties[1].schema.choices, ElementsAre("H", "M"));
    EXPECT_TRUE(fields.properties[0].optional && fields.properties[1].optional && fields.properties[2].optional);

    // A type with no fields, when chosen and answered, has empty fields.
    Fixture g;
    // Even a type with no fields gets its second turn, so a second answer is scripted.
    g.script->answers = {Json("pasaporte"), Json::object()};
    EXPECT_EQ(g.understand("texto", twoTypes).value(),
              (Json{{"available", true}, {"type", "pasaporte"}, {"fields", Json::object()}}));
}

TEST(DocumentUnderstand, AnswersWithoutAResult) {
    struct Case {
        const char* what;
        std::optional<std::string> expected;
        std::vector<std::expected<Json, std::string>> answers;
        std::size_t turns;
    };
    // Each case ends with nothing but {"available": true}. turns counts prompts sent: an unknown
    // expected type stops before any prompt.
    const Case cases[] = {
        {"expected type unknown: the model is not asked", "licencia", {}, 0},
        {"type answer not among the keys", std::nullopt, {Json("licencia")}, 1},
        {"type answer not a string", std::nullopt, {Json(3)}, 1},
        {"the model fails", std::nullopt, {std::unexpected("busy")}, 1},
        {"field value outside its options", "ine", {Json{{"sexo", "X"}}}, 1},
        {"field that is no property", "ine", {Json{{"edad", "40"}}}, 1},
        {"fields that are no object", "ine", {Json("ANNA")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.script->answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(f.understand("texto", twoTypes, c.expected).value(), (Json{{"available", true}}));
        EXPECT_EQ(f.script->prompts.size(), c.turns);
    }

    // With the type named, only the fields are asked for.
    Fixture named;
    // Because "ine" is given as expected, the type turn is skipped and the one scripted answer
    // goes to the fields turn.
    named.script->answers = {Json{{"curp", "EIAA740812MUTRRN09"}}};
    EXPECT_EQ(named.understand("texto", twoTypes, "ine").value(),
              (Json{{"available", true}, {"type", "ine"}, {"fields", {{"curp", "EIAA740812MUTRRN09"}}}}));
    ASSERT_EQ(named.script->prompts.size(), 1u);
    EXPECT_EQ(named.script->prompts[0],
              "Texto del documento:\ntexto\n\nLlena los campos de Credencial INE con lo que aparezca en el texto.");
}

TEST(DocumentUnderstand, ASlowModelIsNotWaitedForPastTheLimit) {
    Fixture f;
    f.parts.limit = 200ms;
    // 1500 ms is well past the 200 ms limit; the upper bound of 1400 ms below proves understand
    // did not wait for the answer.
    f.script->delay = 1500ms;
    f.script->answers = {Json{{"nombre", "ANNA"}}};
    // The future is taken before the call because the session may be dropped on another thread
    // after understand has returned.
    auto gone = f.script->sessionGone.get_future();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.understand("texto", twoTypes, "ine").value(), (Json{{"available", true}}));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 1400ms);
    // The conversation runs on to its end and leaves its late answer in a
    // box that nobody reads any more.
    EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
    // Counted only after sessionGone, since respond records the prompt after its delay; before
    // that the count could still be zero.
    EXPECT_EQ(f.script->prompts.size(), 1u);
}

}  // namespace
}  // namespace tolvek
