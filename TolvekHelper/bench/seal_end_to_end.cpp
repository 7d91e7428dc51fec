// Sealing the largest document the agent takes (a 25 MiB PDF uploaded as a
// capture) with "documentPrepareCreate", one "/v1/rpc" round trip, from the
// real program over a real data root, against what a user would do instead
// to get the same durable result: `age -e -r KEY -o FILE` then `sync FILE`,
// each its own process (posix_spawn, no shell). The agent's envelope must
// outlive a power loss too, so its flush stays in the measured time.
//
// Every result is checked: the agent's envelope is confirmed into the cache
// and opened through "/v1/open", age's file is decrypted by age, and both
// must give the PDF's sha256. Uploading the capture and the checks are not
// timed. Rounds interleave the two, alternating which goes first.
//
//   bench_tolvek_helper_seal_end_to_end      (BENCH_ROUNDS, default 7)

#include "agent_fixture.hpp"

namespace {

using namespace bench;

}  // namespace

int main() try {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    const int n = rounds();
    Fixture f;
    f.startAgent();
    f.makePersona();
    const auto ageKey = f.ageKey();
    const fs::path out = f.dir / "sealed.age", back = f.dir / "opened.pdf";

    auto agentOnce = [&]() {
        const auto doc = f.newDocument();
        const std::string body = f.prepareCreateBody(doc, f.capture());
        const std::string request = f.request("/v1/rpc", body);
        const auto t0 = Clock::now();
        const std::string answer = roundTrip(f.port, request);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        const Json j = Json::parse(bodyOf(answer));
        if (!j.contains("ok")) throw std::runtime_error("documentPrepareCreate: " + j.dump());
        const Json& prepared = j["ok"];
        const std::uint64_t envelope = f.plaintext.size() + 46;
        if (prepared["blobs"][0]["size"].get<std::uint64_t>() != envelope ||
            fs::file_size(prepared["blobPaths"][0].get<std::string>()) != envelope)
            throw std::runtime_error("documentPrepareCreate: the envelope is not the PDF's size plus 46 bytes");
        f.complete(doc);
        f.checkPlaintext(f.post("/v1/open", f.openBody(doc, prepared)));
        f.call("documentCacheEvict", Json::array({f.session, doc.documentId}));
        return s;
    };
    auto ageOnce = [&]() {
        std::error_code ec;
        fs::remove(out, ec);
        const double s = timed({{"/usr/bin/age", "-e", "-r", ageKey.second, "-o", out.string(), f.pdf.string()},
                                {"/usr/bin/sync", out.string()}});
        fs::remove(back, ec);
        run({"/usr/bin/age", "-d", "-i", ageKey.first.string(), "-o", back.string(), out.string()});
        if (sha256(readFile(back)) != f.plaintextSha) throw std::runtime_error("age -e: not the document's bytes");
        return s;
    };

    note("one round of each to warm up");
    agentOnce();
    ageOnce();
    std::vector<double> agentMs, ageMs, ratio;
    for (int i = 0; i < n; ++i) {
        double a = 0, y = 0;
        if (i % 2 == 0) {
            a = agentOnce();
            y = ageOnce();
        } else {
            y = ageOnce();
            a = agentOnce();
        }
        agentMs.push_back(a * 1e3);
        ageMs.push_back(y * 1e3);
        ratio.push_back(a / y);
    }
    std::printf("Sealing a 25 MiB PDF, %d interleaved rounds, median (min-max); every result opened and checked by "
                "sha256.\n",
                n);
    std::printf("| what | agent | yardstick | ratio |\n|---|---|---|---|\n");
    std::printf("| sealing a 25 MiB document (\"documentPrepareCreate\", whole HTTP round trip, envelope flushed) | %s "
                "ms | `age -e -r KEY -o FILE` then `sync FILE`: %s ms | %sx |\n",
                show(stats(agentMs)).c_str(), show(stats(ageMs)).c_str(), show(stats(ratio), 2).c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "seal_end_to_end: %s\n", e.what());
    return 1;
}
