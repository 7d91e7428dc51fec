// "documentRecognize" of one passport data page (1800 x 1270 PNG, printed
// fields and the machine-readable zone), as the agent answers it: the
// reading procedure over the recognition pool, whose worker was started and
// warmed as at start-up, against what a user would run instead, the
// `tesseract` program on the same page with the same languages on one
// thread (`tesseract PAGE OUT -l spa+eng`, OMP_THREAD_LIMIT=1), started
// directly and waited for. The two run in turns, the order swapped every
// round; min/median/max over the rounds, and every answer checked: the
// agent's lines must be the program's non-empty lines and hold the page's
// zone.
//
// BENCH_ROUNDS rounds, default 9, as the README's figures were taken: a
// round takes about a second, so two more than the others' seven cost
// little.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "TolvekHelper/capture/zone.hpp"
#include "TolvekHelper/host/reading.hpp"
#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The program's lines: its output file, blank lines dropped.
std::vector<std::string> tesseractLines(const fs::path& page, const fs::path& outBase) {
    const std::string what = "tesseract";
    bench::waitOk(bench::spawn({"/usr/bin/tesseract", page.string(), outBase.string(), "-l", "spa+eng"},
                               {"OMP_THREAD_LIMIT=1"}),
                  what);
    std::ifstream in(outBase.string() + ".txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of(" \f\r") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

void BM_RecognizePassportPageAgainstTesseract(benchmark::State& state) {
    const bench::ScratchDir scratch("tolvek-bench-recognize");
    const fs::path dir = scratch.path();
    try {
        bench::run({"/bin/bash", CAPTURE_INPUTS_SCRIPT, (dir / "inputs").string()});
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("make_inputs.sh: ") + e.what()).c_str());
        return;
    }
    const fs::path input = dir / "inputs" / "passport_td3.png";
    const fs::path root = dir / "data";
    fs::create_directories(root / "tmp" / "capture");
    const fs::path capture = root / "tmp" / "capture" / "passport_td3.png";
    fs::copy_file(input, capture);

    tolvek::RecognitionPool::Options options{TOLVEK_READER_BIN};
    options.activity = nullptr;  // no logind on a benchmark machine to ask
    auto pool = std::make_shared<tolvek::RecognitionPool>(options);
    tolvek::ReadingParts parts{root};
    parts.pool = pool;
    const auto read = tolvek::readingProcedures(std::move(parts));
    pool->warmUp();  // as at start-up

    const std::vector<tolvek::Json> args{tolvek::Json(capture.string())};
    std::vector<double> agent, tool;
    std::vector<std::string> agentLines, toolLines;
    const auto runAgent = [&] {
        const auto t = Clock::now();
        auto answer = read("documentRecognize", args);
        agent.push_back(millisSince(t));
        if (!answer) throw std::runtime_error("documentRecognize failed: " + answer.error().code);
        std::vector<std::string> lines;
        for (const auto& l : (*answer)["pages"][0]["lines"]) lines.emplace_back(l.get<tolvek::Json::string_t>());
        if (!agentLines.empty() && lines != agentLines) throw std::runtime_error("the agent's answer changed");
        agentLines = std::move(lines);
    };
    const auto runTool = [&] {
        const auto t = Clock::now();
        auto lines = tesseractLines(input, dir / "out");
        tool.push_back(millisSince(t));
        if (!toolLines.empty() && lines != toolLines) throw std::runtime_error("tesseract's answer changed");
        toolLines = std::move(lines);
    };
    for (auto _ : state) {
        for (int round = 0, n = bench::envInt("BENCH_ROUNDS", 9); round < n; ++round) {
            if (round % 2 == 0) {
                runAgent();
                runTool();
            } else {
                runTool();
                runAgent();
            }
        }
    }
    // Both read the same page: the same lines, and the zone proved by its
    // check digits among them.
    const auto zone = tolvek::Mrz::find(agentLines);
    if (agentLines != toolLines || !zone || zone->front() != "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<") {
        std::ostringstream why;
        why << "answers differ or hold no zone; agent:";
        for (const auto& l : agentLines) why << " [" << l << "]";
        why << " tesseract:";
        for (const auto& l : toolLines) why << " [" << l << "]";
        state.SkipWithError(why.str().c_str());
        return;
    }
    const bench::Stats a = bench::stats(agent), t = bench::stats(tool);
    state.counters["agent_min_ms"] = a.min;
    state.counters["agent_median_ms"] = a.median;
    state.counters["agent_max_ms"] = a.max;
    state.counters["tesseract_min_ms"] = t.min;
    state.counters["tesseract_median_ms"] = t.median;
    state.counters["tesseract_max_ms"] = t.max;
    state.counters["ratio_median"] = a.median / t.median;
    state.counters["ratio_min"] = a.min / t.min;
}
BENCHMARK(BM_RecognizePassportPageAgainstTesseract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
