// Opening the largest document the agent takes (a 25 MiB PDF) as the web
// application does it: one "/v1/open" round trip whose answer is the
// plaintext, from the real program over a real data root, against the tool a
// user would pick instead, `age -d -i KEY -o FILE` of the same bytes, run as
// its own process (posix_spawn, no shell, no pipe). Every answer and every
// file age wrote is checked by sha256 against the PDF. Rounds interleave the
// two, alternating which goes first.
//
// Memory: the agent's resident high-water mark during an open minus its
// resident size before it (the mark is reset through clear_refs first),
// measured in agents that sealed nothing: the first open of a fresh agent,
// and every open of one started with MALLOC_MMAP_THRESHOLD_=65536, so that
// glibc cannot hide a buffer by reusing memory freed by the open before.
//
//   bench_tolvek_helper_open_end_to_end      (BENCH_ROUNDS, default 7)

#include "agent_fixture.hpp"

namespace {

using namespace bench;

double mib(double bytes) { return bytes / (1 << 20); }

}  // namespace

int main() try {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    const int n = rounds();
    Fixture f;

    // One agent seals the document and confirms it; it stops before any
    // measurement, so no later agent has held a 25 MiB buffer before.
    note("sealing the 25 MiB document");
    f.startAgent();
    f.makePersona();
    const auto doc = f.newDocument();
    const Json created = Json::parse(bodyOf(f.post("/v1/rpc", f.prepareCreateBody(doc, f.capture()))));
    if (!created.contains("ok")) throw std::runtime_error("documentPrepareCreate: " + created.dump());
    const Json& prepared = created["ok"];
    f.complete(doc);
    // Each agent has its own session: the body is made anew per agent.
    std::string openBody;

    const auto ageKey = f.ageKey();
    const fs::path key = ageKey.first;
    const fs::path sealed = f.dir / "big.pdf.age", out = f.dir / "age-out.pdf";
    run({"/usr/bin/age", "-e", "-r", ageKey.second, "-o", sealed.string(), f.pdf.string()});

    Answer answer;  // reused: the client's memory is not the agent's
    auto openOnce = [&]() {
        answer.roundTrip(f.port, f.request("/v1/open", openBody));
        f.checkPlaintext(answer.text());
    };
    // Growth of resident memory over one open, in bytes.
    auto grows = [&]() {
        f.agent->resetPeak();
        const double before = static_cast<double>(f.agent->status("VmRSS:"));
        openOnce();
        return static_cast<double>(f.agent->status("VmHWM:")) - before;
    };

    note("memory: a fresh agent with MALLOC_MMAP_THRESHOLD_=65536");
    f.startAgent({"MALLOC_MMAP_THRESHOLD_=65536"});
    f.agent->settle();
    openBody = f.openBody(doc, prepared);
    std::vector<double> growth;
    for (int i = 0; i < n; ++i) growth.push_back(grows());

    note("time: a fresh agent, default allocator, interleaved with age");
    f.startAgent();
    f.agent->settle();
    openBody = f.openBody(doc, prepared);
    const double freshGrowth = grows();
    const double freshPeak = static_cast<double>(f.agent->status("VmHWM:"));
    auto ageOnce = [&]() {
        std::error_code ec;
        fs::remove(out, ec);
        const double s = timed({{"/usr/bin/age", "-d", "-i", key.string(), "-o", out.string(), sealed.string()}});
        if (sha256(readFile(out)) != f.plaintextSha) throw std::runtime_error("age -d: not the document's bytes");
        return s;
    };
    ageOnce();  // warms the page cache of the sealed file and of age itself
    openOnce();
    std::vector<double> agentMs, ageMs, ratio;
    for (int i = 0; i < n; ++i) {
        double a = 0, y = 0;
        auto agentOnce = [&]() {
            const std::string request = f.request("/v1/open", openBody);
            const auto t0 = Clock::now();
            answer.roundTrip(f.port, request);
            a = std::chrono::duration<double>(Clock::now() - t0).count();
            f.checkPlaintext(answer.text());
        };
        if (i % 2 == 0) {
            agentOnce();
            y = ageOnce();
        } else {
            y = ageOnce();
            agentOnce();
        }
        agentMs.push_back(a * 1e3);
        ageMs.push_back(y * 1e3);
        ratio.push_back(a / y);
    }

    const double blob = static_cast<double>(f.plaintext.size());
    std::vector<double> growthRatio;
    for (double g : growth) growthRatio.push_back(g / blob);
    std::vector<double> growthMib;
    for (double g : growth) growthMib.push_back(mib(g));
    std::printf("Opening a 25 MiB PDF, %d interleaved rounds, median (min-max); every answer checked by sha256.\n", n);
    std::printf("| what | agent | yardstick | ratio |\n|---|---|---|---|\n");
    std::printf("| a 25 MiB document through \"/v1/open\", whole HTTP round trip | %s ms | `age -d -i KEY -o FILE`, "
                "whole process: %s ms | %sx |\n",
                show(stats(agentMs)).c_str(), show(stats(ageMs)).c_str(), show(stats(ratio), 2).c_str());
    std::printf("| memory growth during the first open of a fresh agent | %.1f MiB (peak %.0f MiB) | the blob: %.1f MiB "
                "| %.2fx |\n",
                mib(freshGrowth), mib(freshPeak), mib(blob), freshGrowth / blob);
    std::printf("| memory growth during each open, agent started with MALLOC_MMAP_THRESHOLD_=65536 | %s MiB | the "
                "blob: %.1f MiB | %sx |\n",
                show(stats(growthMib), 1).c_str(), mib(blob), show(stats(growthRatio), 2).c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "open_end_to_end: %s\n", e.what());
    return 1;
}
