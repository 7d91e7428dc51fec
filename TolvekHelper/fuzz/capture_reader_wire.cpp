// What the agent reads from a recognition worker, which may have been taken
// over by the document it read: any bytes, cut into pieces of any size as a
// socket delivers them. The first byte sets the piece size. Nothing may
// crash, no frame may pass the size limit, and every message the agent
// accepts must be one the worker could have sent: encoded again, it gives
// back the same frame. Jobs (agent to worker) get the same round trip.

#include <cstring>

#include "TolvekHelper/capture/reader_wire.hpp"
#include "vault-core/fuzz/support/fuzz.hpp"

namespace {

using vault_fuzz::Bytes;
namespace Wire = tolvek::ReaderWire;

Bytes frame(const Wire::Message& m) {
    const auto f = vault_fuzz::must(Wire::encode(m));
    return Bytes(f.begin(), f.end());
}

Bytes concat(std::initializer_list<Bytes> parts, std::uint8_t piece) {
    Bytes out{piece};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Bytes> seeds() {
    using tolvek::ReadCode;
    using tolvek::ReaderError;
    using tolvek::ReadPage;
    using tolvek::ReadText;
    const ReadText passport{{ReadPage{{"PASAPORTE / PASSPORT", "Apellidos ERIKSSON",
                                       "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                                       "L898902C36UTO7408122F1204159ZE184226B<<<<<10"}}},
                            {}};
    const ReadText twoPages{{ReadPage{{"PÁGINA 1", "Ñandú"}}, ReadPage{}},
                            {ReadCode{tolvek::symbologyQR, "QR-TOLVEK-1"},
                             ReadCode{tolvek::symbologyPDF417, "PDF417 TOLVEK"}}};
    const auto job = Wire::encodeJob({90, true, 40});
    return {
        concat({frame(Wire::Ready{}), frame(Wire::StepDone{}), frame(Wire::StepDone{}),
                frame(Wire::Answer{passport, false})},
               0),
        concat({frame(Wire::StepDone{}), frame(Wire::Answer{twoPages, true})}, 3),
        concat({frame(Wire::Answer{std::unexpected(ReaderError{"E_BLOB_TYPE"}), false})}, 1),
        concat({Bytes(job.begin(), job.end())}, 0xFF),
    };
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    const std::uint8_t piece = in.byte();
    const auto stream = in.rest();
    if (piece == 0xFF) {
        // A job, as the worker reads it.
        if (const auto job = Wire::decodeJob(stream)) {
            const auto again = Wire::encodeJob(*job);
            FUZZ_CHECK(stream.size() == again.size() && std::memcmp(stream.data(), again.data(), again.size()) == 0);
        }
        return 0;
    }
    Wire::FrameReader frames;
    const std::size_t step = std::size_t{piece} + 1;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        if (!frames.feed(stream.subspan(at, std::min(step, stream.size() - at)))) return 0;
        while (auto payload = frames.next()) {
            FUZZ_CHECK(payload->size() <= Wire::maxFrameBytes);
            const auto message = Wire::decode(*payload);
            if (!message) continue;
            const auto again = Wire::encode(*message);
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(again->size() == payload->size() + 4 &&
                       std::memcmp(again->data() + 4, payload->data(), payload->size()) == 0);
        }
    }
    return 0;
}
