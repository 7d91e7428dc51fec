#include "vault-platform/src/outbox_locks.hpp"

#include <utility>

namespace vault_platform {

OutboxLocks::DocumentHold::DocumentHold(OutboxLocks& locks, const vault_core::Id& document)
    : locks_(&locks), document_(document), all_(locks.all_) {
    {
        std::lock_guard guard(locks_->table_mu_);
        auto& slot = locks_->table_[document_];
        if (!slot) slot = std::make_unique<Entry>();
        entry_ = slot.get();
        ++entry_->users;  // counted before waiting: the entry outlives every waiter
    }
    entry_->mu.lock();
}

OutboxLocks::DocumentHold::DocumentHold(DocumentHold&& other) noexcept
    : locks_(other.locks_),
      document_(other.document_),
      entry_(std::exchange(other.entry_, nullptr)),
      all_(std::move(other.all_)) {}

void OutboxLocks::DocumentHold::release() {
    if (entry_ == nullptr) return;
    entry_->mu.unlock();
    {
        std::lock_guard guard(locks_->table_mu_);
        if (--entry_->users == 0) locks_->table_.erase(document_);
    }
    entry_ = nullptr;
    if (all_.owns_lock()) all_.unlock();
}

bool OutboxLocks::held_by_this_thread(const vault_core::Id& document) const {
    std::lock_guard guard(table_mu_);
    auto it = table_.find(document);
    return it != table_.end() && it->second->mu.held_by_this_thread();
}

}  // namespace vault_platform
