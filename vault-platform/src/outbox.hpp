#pragma once
// Rows of the two outbox tables: document creations and updates sealed on
// this device that wait for the backend to accept them. The queries are
// members of `LocalDb`.

#include <cstdint>
#include <vector>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform {

using Bytes = std::vector<std::uint8_t>;

// One item of a blob list: a blob id and the size of its sealed envelope.
struct BlobRef {
    vault_core::Id blob_id{};
    std::uint64_t size = 0;

    friend bool operator==(const BlobRef&, const BlobRef&) = default;
};
using BlobList = std::vector<BlobRef>;

// A pending creation (table l_outbox).
struct OutboxRow {
    vault_core::Id op_id{};
    vault_core::Id family_id{};
    vault_core::Id persona_id{};
    std::uint32_t cp_version = 0;
    Bytes dek_wrap;
    Bytes header_ct;
    BlobList blobs;
    std::int64_t created_at = 0;

    friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

// A pending update or rekey of an existing document (table l_outbox_update,
// at most one per document).
struct UpdateRow {
    vault_core::Id document_id{};
    vault_core::Id op_id{};
    vault_core::Id family_id{};
    vault_core::Id persona_id{};
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t header_version = 0;
    std::int64_t row_version = 0;
    Bytes dek_wrap;
    Bytes header_ct;
    BlobList blobs;
    // The blobs among `blobs` that still have to be uploaded.
    std::vector<vault_core::Id> uploads;
    std::int64_t created_at = 0;

    friend bool operator==(const UpdateRow&, const UpdateRow&) = default;
};

// One pending document operation's row: a user's creation of a document
// (l_outbox) or change of it (l_outbox_update).
struct OutboxOp {
    enum class Table : std::uint8_t { Creation, Update };
    vault_core::Id user{};
    Table table = Table::Creation;
};

}  // namespace vault_platform
